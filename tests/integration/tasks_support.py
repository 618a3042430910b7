"""Running tasks on the real daemon through the local coordinator, and checking what the outside
sees afterwards: the frames of the task, its artifact requests, the work folder, leftover processes
and the heartbeat's list of active tasks.

Every wait has a bound; nothing sleeps for a fixed time to wait for an event.
"""

import hashlib
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import time
import uuid

import pytest

from daemon_process import DAEMON, DAEMON_COMMAND, clean_env

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "coordinator"))

from velloquin_coord.testing import PYTHON, CoordinatorProcess  # noqa: E402

FINAL = ("task.completed", "task.failed")
MIB = 1024 * 1024
TASK_WAIT = 120.0  # generous: a loaded 2-core machine


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wait_for_binary(timeout=300.0):
    """The binary is rebuilt now and then and may be missing for a moment."""
    deadline = time.monotonic() + timeout
    while not (DAEMON.is_file() and os.access(DAEMON, os.X_OK)):
        if time.monotonic() > deadline:
            pytest.fail(f"no daemon binary at {DAEMON}")
        time.sleep(0.5)


def processes_mentioning(text):
    """(pid, argv, cwd) of every live process whose arguments or working directory contain
    `text`; zombies have neither and are not listed."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
            try:
                cwd = os.readlink(f"/proc/{entry}/cwd")
            except OSError:
                cwd = ""
        except OSError:
            continue
        if any(text in a for a in argv) or text in cwd:
            found.append((int(entry), argv, cwd))
    return found


def kill_processes_mentioning(text):
    """Ends processes that a test's own scripts started (found by a marker in their arguments)."""
    for pid, _, _ in processes_mentioning(text):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def tree(root, skip=()):
    """Every path under `root` (relative), except those under the names in `skip`."""
    root = pathlib.Path(root)
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = pathlib.Path(dirpath).relative_to(root)
        if rel.parts and rel.parts[0] in skip:
            continue
        for name in dirnames + filenames:
            if not rel.parts and name in skip:
                continue
            out.add(str(rel / name))
    return out


class Outcome:
    """Everything the coordinator saw of one task, from its assignment to its final report."""

    def __init__(self, manifest, assign, frames, requests):
        self.manifest = manifest
        self.assign = assign
        self.frames = frames
        self.requests = requests  # artifact requests from the assignment to the final report
        self.final = frames[-1]
        self.type = self.final["type"]
        self.payload = self.final["envelope"]["payload"]
        started = [f for f in frames if f["type"] == "task.started"]
        self.started = started[0]["envelope"]["payload"] if started else None
        self.log_frames = [f for f in frames if f["type"] == "job.log"]
        self.logs = [(f["envelope"]["payload"]["stream"], f["envelope"]["payload"]["line"])
                     for f in self.log_frames]

    def lines(self, stream="stdout"):
        return [line for s, line in self.logs if s == stream]

    def failure(self):
        assert self.type == "task.failed", self.describe()
        return self.payload["code"], self.payload["message"], self.payload["retryable"]

    def requests_for(self, artifact_id, method="GET"):
        return [r for r in self.requests
                if r["method"] == method and r["path"] == f"/api/artifacts/{artifact_id}"]

    def upload_requests(self):
        return [r for r in self.requests
                if r["method"] in ("POST", "PUT")]

    def describe(self):
        logs = "\n".join(f"  [{s}] {line[:300]}" for s, line in self.logs[-30:])
        return f"{self.type} {json.dumps(self.payload)[:2000]}\nlast log lines:\n{logs}"


class Worker:
    """One coordinator and one daemon joined to its room, for the tasks of a test or a module.

    The daemon's configuration (token included) travels in its environment; `env` adds to it.
    """

    def __init__(self, base, args=(), env=None, heartbeat=1, command=None, command_prefix=()):
        self.base = pathlib.Path(base)
        self.command_prefix = list(command_prefix)  # runs the daemon (a wrapper's arguments)
        self.root = self.base / "daemon"
        self.work = self.root / "work"
        self.log_path = self.root / "daemon.log"
        self.args = ["--heartbeat-interval-sec", str(heartbeat), *args]
        self.extra_env = dict(env or {})
        self.command = command or DAEMON_COMMAND
        self.token = secrets.token_hex(16)
        self.coord = None
        self.proc = None
        self.worker_id = None

    def start(self):
        wait_for_binary()
        self.coord = CoordinatorProcess(self.base / "coord", room="tasks-room", token=self.token)
        self.coord.start()
        self.root.mkdir(parents=True, exist_ok=True)
        env = clean_env(VELLOQUIN_COORDINATOR=self.coord.url, VELLOQUIN_ROOM_ID=self.coord.room,
                        VELLOQUIN_TOKEN=self.token, VELLOQUIN_STATE_DIR=self.root / "state",
                        VELLOQUIN_WORK_DIR=self.work, VELLOQUIN_PYTHON=PYTHON)
        env.update({k: str(v) for k, v in self.extra_env.items()})
        with open(self.log_path, "ab") as log:  # the child keeps its own descriptor
            self.proc = subprocess.Popen([*self.command_prefix, *self.command, *self.args],
                                         env=env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            worker = self.coord.wait_worker(timeout=120)
        except TimeoutError:
            raise AssertionError(f"the daemon did not register:\n{self.log_text()}") from None
        self.worker_id = worker["workerId"]
        return self

    def stop(self, timeout=60.0):
        """SIGINT, then the exit status (the daemon is killed if it does not stop in time)."""
        status = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGINT)
            try:
                status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.coord is not None:
            self.coord.stop()
        return status

    def log_text(self):
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self, level, message):
        return [line for line in self.log_text().splitlines()
                if f" {level} " in line and message in line]

    # ----- tasks

    def put(self, data, filename="input.bin"):
        """Stores bytes as an artifact; returns its manifest reference."""
        if len(data) > 16 * MIB:  # large ones by path: the control API limits its bodies
            staging = self.base / f"upload-{uuid.uuid4().hex}"
            staging.write_bytes(data)
            ref = self.coord.put_artifact(path=staging, filename=filename)
            staging.unlink()
        else:
            ref = self.coord.put_artifact(data, filename=filename)
        return {k: ref[k] for k in ("artifactId", "filename", "sha256", "sizeBytes")}

    def manifest(self, entrypoint="main.py", inputs=(), **fields):
        suffix = uuid.uuid4().hex[:10]
        manifest = {
            "jobId": f"job-{suffix}", "taskId": f"task-{suffix}", "roomId": self.coord.room,
            "attempt": 1, "runtime": "python", "entrypoint": entrypoint, "args": [], "env": {},
            "inputs": list(inputs), "outputFilename": "output.txt", "timeoutSec": 60,
            "resources": {"cpu": 1.0, "memoryBytes": 256 * MIB, "gpu": "none"},
        }
        manifest.update(fields)
        return manifest

    def script_manifest(self, script, inputs=(), **fields):
        """A Python task whose entrypoint main.py is `script`, before the other inputs."""
        main = self.put(script.encode("utf-8"), "main.py")
        return self.manifest("main.py", [main, *inputs], **fields)

    def frame_count(self):
        return self.coord.status()["counts"]["frames"]

    def request_count(self):
        return self.coord.status()["counts"]["artifactRequests"]

    def assign(self, manifest, signature=None):
        """Sends the assignment; returns the recorded outgoing frame."""
        return self.coord.assign(manifest, signature=signature)

    def collect(self, manifest, assign, requests_since, timeout=TASK_WAIT):
        """Waits for the task's final report and returns its Outcome after checking the order of
        its frames."""
        job_id = manifest["jobId"]
        key = {"dir": "in", "envelope.payload.jobId": job_id,
               "envelope.payload.taskId": manifest["taskId"]}
        frames = []
        position = assign["index"] + 1
        deadline = time.monotonic() + timeout
        while not frames or frames[-1]["type"] not in FINAL:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no final report for {job_id} within {timeout} s; frames "
                                     f"{[f['type'] for f in frames]}\n{self.log_text()[-6000:]}")
            try:
                first = self.coord.wait_frame(since=position, timeout=min(left, 60), **key)
            except TimeoutError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"daemon exited ({self.proc.returncode}):\n"
                                         f"{self.log_text()[-6000:]}") from None
                continue
            batch = self.coord.frames(since=first["index"], **key)
            for frame in batch:
                frames.append(frame)
                position = frame["index"] + 1
                if frame["type"] in FINAL:
                    break
        requests = self.coord.artifact_requests(since=requests_since)
        outcome = Outcome(manifest, assign, frames, requests)
        check_frame_order(outcome)
        return outcome

    def run(self, manifest, signature=None, clean=True, timeout=TASK_WAIT):
        """Assigns a task and waits for its final report; with `clean`, also checks that nothing
        of the task is left behind."""
        requests_since = self.request_count()
        assign = self.assign(manifest, signature)
        outcome = self.collect(manifest, assign, requests_since, timeout)
        if clean:
            self.check_clean(outcome.manifest["jobId"], outcome.final["index"])
        return outcome

    def final_frame(self, job_id):
        finals = [f for f in self.coord.frames(dir="in", **{"envelope.payload.jobId": job_id})
                  if f["type"] in FINAL]
        assert len(finals) == 1, finals
        return finals[0]

    def check_clean(self, job_id, final_index):
        """After the final report: no task folder, no process working in one, no partial download
        in the cache, no further frame of the task, and the next heartbeats list no task."""
        tasks = self.work / "tasks"
        left = sorted(os.listdir(tasks)) if tasks.is_dir() else []
        assert left == [], f"task folders left behind: {left}"
        procs = processes_mentioning(str(tasks))
        assert procs == [], f"processes left behind: {procs}"
        assert_no_partial_files(self.work)
        beat = self.next_heartbeat(final_index)
        if beat["envelope"]["payload"]["activeTaskIds"]:
            # That heartbeat may have been built just before the clean-up; the next is not.
            beat = self.next_heartbeat(beat["index"])
        assert beat["envelope"]["payload"]["activeTaskIds"] == [], beat["envelope"]["payload"]
        later = self.coord.frames(since=final_index + 1, dir="in",
                                  **{"envelope.payload.jobId": job_id})
        assert later == [], [f["type"] for f in later]

    def next_heartbeat(self, after_index):
        return self.coord.wait_frame(since=after_index + 1, dir="in", type="worker.heartbeat",
                                     timeout=60)


def check_frame_order(outcome):
    """At most one task.started and it comes first; job.log only between it and the final
    report; exactly one final report, last; every frame as the coordinator's checker wants it."""
    types = [f["type"] for f in outcome.frames]
    assert types.count("task.started") <= 1, types
    assert sum(t in FINAL for t in types) == 1 and types[-1] in FINAL, types
    if "task.started" in types:
        assert types[0] == "task.started", types
    assert set(types[1:-1]) <= {"job.log"}, types
    if "job.log" in types:
        assert types[0] == "task.started", types
    for frame in outcome.frames:
        assert frame["issues"] == [], (frame["type"], frame["issues"])
        payload = frame["envelope"]["payload"]
        assert payload["jobId"] == outcome.manifest["jobId"]
        assert payload["taskId"] == outcome.manifest["taskId"]
    for frame in outcome.log_frames:
        assert frame["envelope"]["payload"]["stream"] in ("stdout", "stderr")


def assert_no_partial_files(work):
    cache = pathlib.Path(work) / "cache"
    parts = sorted(p.name for p in cache.glob("*.part")) if cache.is_dir() else []
    assert parts == [], f"partial downloads left in the cache: {parts}"


def completed_keys(with_output):
    keys = {"attempt", "computeMs", "downloadMs", "durationMs", "exitCode", "jobId", "taskId",
            "uploadMs", "workerId"}
    return keys | {"output"} if with_output else keys


@pytest.fixture(scope="module")
def worker(tmp_path_factory, request):
    """One coordinator and daemon shared by a module's tests; the module may set WORKER_ARGS and
    WORKER_ENV. Fault rules are cleared before each use."""
    args = getattr(request.module, "WORKER_ARGS", ())
    env = getattr(request.module, "WORKER_ENV", {})
    w = Worker(tmp_path_factory.mktemp("worker"), args=args, env=env)
    try:
        w.start()
        yield w
    finally:
        status = w.stop()
        assert status == 0, f"daemon exit status {status}:\n{w.log_text()[-4000:]}"


@pytest.fixture
def shared(worker):
    worker.coord.clear_faults()
    assert worker.proc.poll() is None, f"the daemon has exited:\n{worker.log_text()[-4000:]}"
    yield worker
    worker.coord.clear_faults()


@pytest.fixture
def own_worker(tmp_path):
    """Starts a dedicated worker (`own_worker(args=[...], env={...})`); stopped at the end."""
    started = []

    def start(**kwargs):
        w = Worker(tmp_path / f"w{len(started)}", **kwargs)
        started.append(w)
        return w.start()

    yield start
    for w in started:
        w.stop()
