"""Container tasks on the real daemon through the local coordinator.

Three kinds of worker: one whose container client is the real podman (the project's own
containers.conf and busybox image from scripts/podman-env; skipped with the script's reason where
podman cannot run containers), one whose client is a stand-in that claims NVIDIA support and
only prints "hi", and one whose clients all fail. The clients are reached through a recording script placed first on the daemon's
PATH, which keeps every call's argument vector and environment; a stand-in `docker` that always
fails sits next to it, so the daemon settles on podman even where a docker daemon runs.

Every wait has a bound; nothing sleeps for a fixed time to wait for an event.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from daemon_process import DAEMON, clean_env
from tasks_support import MIB, Worker, completed_keys, processes_mentioning, sha256

REPO = pathlib.Path(__file__).resolve().parents[2]
IMAGE = "localhost/velloquin-test-busybox:1"
RUN = uuid.uuid4().hex[:8]  # in every task id of this module, to tell our containers apart
MARKER = ("CONTAINER_TEST_MARKER", "passed-through")  # an ordinary variable of the daemon's
IMAGE_MESSAGE = ("EXECUTION_FAILED: Container task must specify metadata.image "
                 "(e.g. 'python:3.11-slim')")
GPU_MESSAGE = ("EXECUTION_FAILED: Container task requires GPU, but host OCI runtime lacks NVIDIA "
               "Container Toolkit / CDI support")
TASK_WAIT = 120.0

RECORDER = """#!/bin/sh
# Stand-in for the container client {client}: records this call, then {what}.
call="{records}/$(/usr/bin/date +%s%N)-$$-{client}"
printf '%s\\0' "$@" >"$call.argv.part"
/usr/bin/env -0 >"$call.env.part"
/usr/bin/readlink /proc/$$/fd/0 >"$call.stdin"
/usr/bin/mv "$call.env.part" "$call.env" && /usr/bin/mv "$call.argv.part" "$call.argv"
{then}
"""

NO_DOCKER = 'echo "Cannot connect to the Docker daemon (stand-in)" >&2\nexit 1'
NO_PODMAN = 'echo "podman stand-in: not available" >&2\nexit 125'
NVIDIA_PODMAN = """case "$1" in
  info) echo '{"host": {"ociRuntime": {"name": "runc"}}, "runtimes": {"NVIDIA": {}}}' ;;
  run) printf 'hi\\r\\n' ;;
esac
exit 0"""


class Call:
    def __init__(self, client, argv, env, stdin):
        self.client = client
        self.argv = argv
        self.env = env
        self.stdin = stdin  # what the call's standard input was connected to

    def __repr__(self):
        return f"{self.client} {self.argv}"


class Clients:
    """A folder of stand-in client scripts for the daemon's PATH, and the calls they recorded."""

    def __init__(self, base, docker=NO_DOCKER, podman=None):
        self.bin = pathlib.Path(base) / "bin"
        self.records = pathlib.Path(base) / "calls"
        self.bin.mkdir(parents=True)
        self.records.mkdir()
        if podman is None:
            real = shutil.which("podman")
            assert real, "no podman on PATH"
            podman = f'exec {real} "$@"'
        for client, then in (("docker", docker), ("podman", podman)):
            path = self.bin / client
            path.write_text(RECORDER.format(client=client, records=self.records, then=then,
                                            what=then.splitlines()[0]))
            path.chmod(0o755)

    def path_env(self):
        return f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    def calls(self):
        out = []
        for argv_file in sorted(self.records.glob("*.argv")):
            stem = argv_file.name[:-len(".argv")]
            argv = [a.decode("utf-8", "surrogateescape")
                    for a in argv_file.read_bytes().split(b"\0")[:-1]]
            env = {}
            for entry in (self.records / f"{stem}.env").read_bytes().split(b"\0")[:-1]:
                name, _, value = entry.decode("utf-8", "surrogateescape").partition("=")
                env[name] = value
            stdin = (self.records / f"{stem}.stdin").read_text().strip()
            out.append(Call(stem.rsplit("-", 1)[1], argv, env, stdin))
        return out

    def runs(self, container):
        return [c for c in self.calls() if c.argv[:1] == ["run"] and container in c.argv]


def container_prefix(worker_id):
    """Every container of one worker starts with this."""
    return f"velloquin-{sha256(worker_id.encode())[:8]}-"


def container_of(w, manifest):
    """The run's container name: the worker's prefix, the task id with anything but ASCII
    letters, digits and "-" made "-" (at most 31 characters), and a hash of id and attempt."""
    task_id = manifest["taskId"]
    part = "".join(c if c.isascii() and (c.isalnum() or c == "-") else "-" for c in task_id)
    run = sha256(task_id.encode() + b"\0" + str(manifest["attempt"]).encode())[:12]
    return f"{container_prefix(w.worker_id)}{part[:31]}-{run}"


def task_dir(w, manifest):
    return w.work / "tasks" / f"{manifest['taskId']}-attempt-{manifest['attempt']}"


HARDENING = ["--cap-drop=ALL", "--security-opt=no-new-privileges", "--pids-limit", "256",
             "--read-only", "--tmpfs", "/tmp:rw,nosuid,nodev,mode=1777"]


def fixed_args(w, manifest, cpu="1.00", memory="268435456b", name=None):
    """The twenty-six arguments that every run of the client begins with: the nineteen of the
    task's caps and mounts, then the hardening every run gets by default."""
    tdir = task_dir(w, manifest)
    return ["run", "--rm", "--name", name or container_of(w, manifest), "--network=none",
            "--cpus", cpu, "--memory", memory,
            "-v", f"{tdir}/inputs:/workspace/input:ro",
            "-v", f"{tdir}/outputs:/workspace/output:rw",
            "-w", "/workspace/input",
            "-e", "VELLOQUIN_INPUT_DIR=/workspace/input",
            "-e", f"VELLOQUIN_OUTPUT_PATH=/workspace/output/{manifest['outputFilename']}",
            *HARDENING]


def assert_no_secrets(w, calls):
    """The client runs with the daemon's environment, minus the daemon's own settings."""
    assert calls
    leaks = []
    for call in calls:
        where = [f"argument {i}" for i, a in enumerate(call.argv) if w.token in a]
        where += [f"variable {k}" for k, v in call.env.items() if w.token in k or w.token in v]
        where += [f"variable {k}" for k in call.env
                  if k.startswith("VELLOQUIN_") and f"variable {k}" not in where]
        if where:
            leaks.append(f"{call.client} {' '.join(call.argv[:3])}: {', '.join(where)}")
    assert leaks == [], "the daemon's settings reach the client:\n" + "\n".join(leaks)
    assert all(call.env.get(MARKER[0]) == MARKER[1] for call in calls)


def redacted(w, value):
    """Text for a failure message, without the room token should it have leaked into `value`."""
    return json.dumps(value, ensure_ascii=False).replace(w.token, "<token>")


def supported_runtimes(w):
    [worker] = [x for x in w.coord.workers() if x["workerId"] == w.worker_id]
    return worker["register"]["capabilities"]["supportedRuntimes"]


def start_worker(base, clients, env=None):
    w = Worker(base, env={"PATH": clients.path_env(), MARKER[0]: MARKER[1], **(env or {})})
    w.clients = clients
    w.task_count = 0
    return w.start()


def container_manifest(w, label, image=IMAGE, **fields):
    w.task_count += 1
    fields.setdefault("metadata", {"image": image})
    manifest = w.manifest(entrypoint=fields.pop("entrypoint", ""), runtime="container",
                          taskId=f"ctr-{RUN}-{label}-{w.task_count}", **fields)
    if manifest["metadata"] is None:
        del manifest["metadata"]
    return manifest


def stop_worker(w):
    status = w.stop()
    assert status == 0, f"daemon exit status {status}:\n{w.log_text()[-4000:]}"


# ----- the real podman


@pytest.fixture(scope="module")
def podman_conf(tmp_path_factory):
    """The project's podman setup; skips the real-podman tests with the script's reason."""
    env = dict(os.environ, VELLOQUIN_PODMAN_DIR=str(tmp_path_factory.mktemp("podman")))
    try:
        done = subprocess.run([str(REPO / "scripts" / "podman-env")], env=env, timeout=300,
                              capture_output=True, text=True)
    except subprocess.TimeoutExpired:
        pytest.skip("scripts/podman-env did not finish within 300 s")
    if done.returncode != 0:
        pytest.skip(done.stderr.strip() or f"scripts/podman-env exited {done.returncode}")
    return done.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def real(podman_conf, tmp_path_factory):
    base = tmp_path_factory.mktemp("real")
    w = start_worker(base / "worker", Clients(base / "clients"),
                     env={"CONTAINERS_CONF": podman_conf})
    w.containers_conf = podman_conf
    try:
        yield w
    finally:
        stop_worker(w)


def podman_containers(w):
    """Names of all containers in podman's storage, running or not."""
    done = subprocess.run(["podman", "ps", "-a", "--format", "{{.Names}}"], capture_output=True,
                          text=True, timeout=120,
                          env=dict(os.environ, CONTAINERS_CONF=w.containers_conf))
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def assert_no_container_left(w, manifest):
    """No container of this module in podman's storage at once, and the container's monitor
    (conmon, which names it) gone soon after."""
    assert [n for n in podman_containers(w) if f"-ctr-{RUN}-" in n] == []
    name = container_of(w, manifest)
    deadline = time.monotonic() + 30
    while processes_mentioning(name):
        assert time.monotonic() < deadline, processes_mentioning(name)
        time.sleep(0.1)


def test_echo_through_podman_logs_hi_and_completes(real):
    manifest = container_manifest(real, "echo", args=["echo", "hi"])
    outcome = real.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    assert set(outcome.payload) == completed_keys(with_output=False)
    assert outcome.payload["exitCode"] == 0
    assert outcome.logs == [("stdout", "hi")]
    [run] = real.clients.runs(container_of(real, manifest))
    assert run.argv == [*fixed_args(real, manifest), IMAGE, "echo", "hi"]
    assert run.stdin == "/dev/null"
    assert "container" in supported_runtimes(real)


IO_SCRIPT = """\
cat data.txt
pwd
ls /workspace/input
echo x >/workspace/input/new
echo "write status $?"
env
tr a-z A-Z <data.txt >"$VELLOQUIN_OUTPUT_PATH"
"""


def test_output_is_uploaded_and_input_is_read_only(real):
    data = "alpha beta\ngamma\n"
    real.task_count += 1
    job = real.coord.submit_job({
        "runtime": "container", "entrypoint": "", "args": ["sh", "-c", IO_SCRIPT],
        "taskId": f"ctr-{RUN}-io-{real.task_count}",
        "inputs": [{"content": data, "filename": "data.txt"}],
        "env": {"GREETING": "hello there"}, "metadata": {"image": IMAGE, "note": [1, 2]},
        "outputFilename": "upper.txt", "timeoutSec": 60, "expectOutput": data.upper(),
    })
    summary = real.coord.wait_job(job["jobId"], timeout=TASK_WAIT)
    # "completed" means the coordinator found the upload equal to the reported reference, its
    # copy's SHA-256 equal to the digest and the content equal to expectOutput.
    assert summary["status"] == "completed", redacted(real, [summary["error"], summary["logs"]])
    out = summary["result"]["output"]
    assert out["filename"] == "upper.txt"
    content = real.coord.artifact_content(out["artifactId"])
    assert content == data.upper().encode() and out["sha256"] == sha256(content)

    stdout = [e["line"] for e in summary["logs"] if e["stream"] == "stdout"]
    stderr = [e["line"] for e in summary["logs"] if e["stream"] == "stderr"]
    assert stdout[:5] == ["alpha beta", "gamma", "/workspace/input", "data.txt",
                          "write status 1"], redacted(real, stdout[:5])
    assert len(stderr) == 1 and "/workspace/input/new" in stderr[0] \
        and "Read-only file system" in stderr[0], stderr
    env = dict(line.partition("=")[::2] for line in stdout[5:])
    seen = {k: env.get(k) for k in ("VELLOQUIN_INPUT_DIR", "VELLOQUIN_OUTPUT_PATH", "GREETING")}
    assert seen == {"VELLOQUIN_INPUT_DIR": "/workspace/input",
                    "VELLOQUIN_OUTPUT_PATH": "/workspace/output/upper.txt",
                    "GREETING": "hello there"}
    assert not any(real.token in line for line in stdout + stderr)
    assert not any(k.startswith("VELLOQUIN_") for k in env
                   if k not in ("VELLOQUIN_INPUT_DIR", "VELLOQUIN_OUTPUT_PATH"))
    [run] = [c for c in real.clients.calls() if c.argv[:1] == ["run"] and IO_SCRIPT in c.argv]
    assert run.argv[3].startswith(container_prefix(real.worker_id) + f"ctr-{RUN}-io-"), run.argv
    assert run.argv[26:] == ["-e", "GREETING=hello there", IMAGE, "sh", "-c", IO_SCRIPT]


NET_SCRIPT = """\
ls /sys/class/net
ip -o link
nc -w 2 192.0.2.1 80
echo "nc status $?"
"""


def test_no_network_but_loopback(real):
    # 192.0.2.1 is a documentation address; with --network=none there is no route to it, so no
    # packet leaves the machine.
    manifest = container_manifest(real, "net", args=["sh", "-c", NET_SCRIPT])
    outcome = real.run(manifest, clean=False)
    assert outcome.type == "task.completed", outcome.describe()
    stdout = outcome.lines("stdout")
    assert stdout[0] == "lo" and len(stdout) == 3, stdout
    link = stdout[1].split()
    assert link[1] == "lo:" and "LOOPBACK" in link[2] and "UP" in link[2].strip("<>").split(","), \
        stdout[1]
    assert stdout[2] != "nc status 0" and stdout[2].startswith("nc status "), stdout
    assert any("192.0.2.1" in line and "unreachable" in line
               for line in outcome.lines("stderr")), outcome.logs
    assert "--network=none" in real.clients.runs(container_of(real, manifest))[0].argv


HARDENED_SCRIPT = """\
grep CapEff /proc/self/status
touch /etc/planted 2>/dev/null; echo "root write $?"
echo scratch >/tmp/scratch && echo "tmp write $(cat /tmp/scratch)"
cat /sys/fs/cgroup/pids.max 2>/dev/null || cat /sys/fs/cgroup/pids/pids.max
echo written >"$VELLOQUIN_OUTPUT_PATH"
"""


def test_runs_hardened_and_still_writes_its_output(real):
    # No capability left, an image it cannot change but a /tmp it can, a process limit; and the
    # task's output still arrives.
    manifest = container_manifest(real, "hardened", args=["sh", "-c", HARDENED_SCRIPT])
    outcome = real.run(manifest, clean=False)
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.lines("stdout") == ["CapEff:\t0000000000000000", "root write 1",
                                       "tmp write scratch", "256"], outcome.logs
    content = real.coord.artifact_content(outcome.payload["output"]["artifactId"])
    assert content == b"written\n"


READY_THEN_SLEEP = ["sh", "-c", "echo ready; sleep 60"]
# As process 1 of its container, sh ignores SIGTERM unless it traps it: without the trap,
# podman's forced removal waits its ten seconds of grace before it kills.
ENDS_ON_TERM = ["sh", "-c", "trap 'exit 143' TERM; echo ready; sleep 60 & wait"]


@pytest.mark.parametrize("how,timeout_sec,args,expected", [
    ("timeout", 1, READY_THEN_SLEEP, "TIMEOUT: container exceeded timeout of 1s"),
    # 0 counts as one second for the timer; the message keeps the manifest's value.
    ("timeout", 0, ENDS_ON_TERM, "TIMEOUT: container exceeded timeout of 0s"),
    ("cancel", 60, ENDS_ON_TERM, "CANCELLED: container task cancelled"),
    ("cancel", 60, READY_THEN_SLEEP, "CANCELLED: container task cancelled"),
])
def test_timeout_and_cancellation_remove_the_container(real, how, timeout_sec, args, expected):
    manifest = container_manifest(real, how, args=args, timeoutSec=timeout_sec)
    name = container_of(real, manifest)
    requests_since = real.request_count()
    began = time.monotonic()
    assign = real.assign(manifest)
    if how == "cancel":
        real.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in",
                              type="job.log", **{"envelope.payload.jobId": manifest["jobId"],
                                                 "envelope.payload.line": "ready"})
        real.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"],
                                                "taskId": manifest["taskId"]})
    outcome = real.collect(manifest, assign, requests_since)
    assert time.monotonic() - began < 55  # long before the container's sleep would end
    code = expected.split(":")[0]
    assert outcome.failure() == (code, expected, False)
    if how == "cancel":
        assert outcome.logs == [("stdout", "ready")]
    else:
        assert outcome.logs in ([], [("stdout", "ready")])
    # Gone when the report came: no container of this module in podman's storage, no process
    # (client or conmon) naming it; and the removal ran exactly once, after the run.
    assert_no_container_left(real, manifest)
    calls = [c for c in real.clients.calls() if name in c.argv]
    assert [c.argv[:2] for c in calls] == [["run", "--rm"], ["rm", "-f"]], calls
    # A short grace before the kill, not podman's default ten seconds.
    assert calls[1].argv == ["rm", "-f", "-t", "2", name] and calls[1].client == "podman"
    assert_no_secrets(real, calls)
    word = "timed out" if how == "timeout" else "cancelled"
    warned = real.log_lines("WARN", f"Container {word}; force-removing")
    assert [line for line in warned if manifest["taskId"] in line and name in line], \
        real.log_text()[-3000:]
    real.check_clean(manifest["jobId"], outcome.final["index"])


def control(w, *args):
    return subprocess.run([str(DAEMON), *args, "--state-dir", str(w.root / "state")],
                          capture_output=True, text=True, env=clean_env(), timeout=60)


def container_status(w, name):
    done = subprocess.run(["podman", "inspect", "--format", "{{.State.Status}}", name],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, CONTAINERS_CONF=w.containers_conf))
    return done.stdout.strip()


def test_paused_daemon_pauses_the_container_and_its_time_limit(real):
    """While the daemon holds back work its running container is paused through the client
    (without the daemon's settings), stays paused past its time limit, and completes once
    resumed: suspended time does not count."""
    limit = 12
    manifest = container_manifest(
        real, "pause", timeoutSec=limit,
        args=["sh", "-c", "echo ready; while [ ! -e /workspace/output/go ]; do sleep 0.1; done;"
                          " echo done"])
    name = container_of(real, manifest)
    requests_since = real.request_count()
    began = time.monotonic()
    assign = real.assign(manifest)
    real.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in", type="job.log",
                          **{"envelope.payload.jobId": manifest["jobId"],
                             "envelope.payload.line": "ready"})
    paused = control(real, "pause")
    try:
        assert paused.returncode == 0, paused.stderr
        deadline = time.monotonic() + 120
        while container_status(real, name) != "paused":
            assert time.monotonic() < deadline, real.log_text()[-3000:]
            time.sleep(0.2)
        # It could end now if it ran; it stays paused past its time limit.
        (task_dir(real, manifest) / "outputs" / "go").touch()
        while time.monotonic() < began + limit + 3:
            time.sleep(0.5)
        assert container_status(real, name) == "paused"
    finally:
        resumed = control(real, "resume")
    assert resumed.returncode == 0, resumed.stderr
    outcome = real.collect(manifest, assign, requests_since)
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.logs == [("stdout", "ready"), ("stdout", "done")]
    calls = [c for c in real.clients.calls() if name in c.argv]
    assert [c.argv[:2] for c in calls] == [["run", "--rm"], ["pause", name], ["unpause", name]]
    assert_no_secrets(real, calls)
    assert [line for line in real.log_lines("INFO", "Task suspended") if manifest["taskId"] in line]
    real.check_clean(manifest["jobId"], outcome.final["index"])


def nvidia_here(w):
    done = subprocess.run(["podman", "info", "--format", "json"], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, CONTAINERS_CONF=w.containers_conf))
    return "nvidia" in done.stdout.lower()


@pytest.mark.parametrize("label,metadata,gpu,expected", [
    ("no-metadata", None, "none", IMAGE_MESSAGE),
    ("no-image", {"name": IMAGE}, "none", IMAGE_MESSAGE),
    ("number-image", {"image": 5}, "none", IMAGE_MESSAGE),
    ("array-metadata", [{"image": IMAGE}], "none", IMAGE_MESSAGE),
    ("text-metadata", IMAGE, "none", IMAGE_MESSAGE),
    ("gpu", {"image": IMAGE}, "required", GPU_MESSAGE),
])
def test_refused_before_the_client_runs(real, label, metadata, gpu, expected):
    if gpu == "required" and real.clients.calls()[1].argv[:1] == ["info"] and nvidia_here(real):
        pytest.skip("this machine's podman reports an NVIDIA runtime")
    manifest = container_manifest(real, label, metadata=metadata, args=["echo", "hi"],
                                  resources={"cpu": 1.0, "memoryBytes": 256 * MIB, "gpu": gpu})
    outcome = real.run(manifest, clean=False)
    assert outcome.failure() == ("EXECUTION_FAILED", expected, True)
    assert outcome.logs == []
    assert [c for c in real.clients.calls() if container_of(real, manifest) in c.argv] == []


@pytest.mark.parametrize("label,entrypoint,args,status,logs", [
    ("exit", "", ["sh", "-c", "echo before; echo oops >&2; exit 3"], 3,
     [("stdout", "before"), ("stderr", "oops")]),
    # The client's own failure (nothing to execute) arrives with the client's exit status.
    ("missing-program", "/bin/no-such-program", [], 127, None),
])
def test_non_zero_exit_fails_retryably(real, label, entrypoint, args, status, logs):
    manifest = container_manifest(real, label, entrypoint=entrypoint, args=args)
    outcome = real.run(manifest, clean=False)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    if status == 127:
        # The runtime's own words follow the status.
        assert message.startswith(f"EXECUTION_FAILED: container exited with status {status} "
                                  "(the container runtime failed: "), message
        assert "no-such-program" in message, message
    else:
        assert message == f"EXECUTION_FAILED: container exited with status {status}"
    if logs is not None:  # two readers: the order within a stream is kept, not across them
        assert sorted(outcome.logs) == sorted(logs)
    else:
        assert outcome.lines("stdout") == []
        assert any("no-such-program" in line for line in outcome.lines("stderr")), outcome.logs
    [run] = real.clients.runs(container_of(real, manifest))
    assert run.argv == [*fixed_args(real, manifest), IMAGE, *([entrypoint] if entrypoint else []),
                        *args]


@pytest.mark.parametrize("label,args", [("term", ENDS_ON_TERM), ("noterm", READY_THEN_SLEEP)])
def test_stopping_the_daemon_cancels_a_running_container(podman_conf, tmp_path, label, args):
    # SIGTERM while the container runs: with or without a handler for SIGTERM in the container,
    # the task reports CANCELLED before the daemon exits (its flush limit is 10 s) and nothing
    # of the container is left.
    clients = Clients(tmp_path / "clients")
    w = start_worker(tmp_path / "worker", clients, env={"CONTAINERS_CONF": podman_conf})
    w.containers_conf = podman_conf
    manifest = container_manifest(w, f"stop-{label}", args=args)
    name = container_of(w, manifest)
    try:
        assign = w.assign(manifest)
        w.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in", type="job.log",
                           **{"envelope.payload.jobId": manifest["jobId"],
                              "envelope.payload.line": "ready"})
        assert len(clients.runs(name)) == 1
        w.proc.send_signal(signal.SIGTERM)
        status = w.proc.wait(60)
        assert status == 0, f"daemon exit status {status}:\n{w.log_text()[-3000:]}"
        final = w.final_frame(manifest["jobId"])["envelope"]["payload"]
        assert (final["code"], final["message"]) == (
            "CANCELLED", "CANCELLED: container task cancelled"), w.log_text()[-3000:]
        assert name not in podman_containers(w)
        deadline = time.monotonic() + 30  # conmon may outlive the container for a moment
        while processes_mentioning(name):
            assert time.monotonic() < deadline, processes_mentioning(name)
            time.sleep(0.1)
    finally:
        w.stop()
        subprocess.run(["podman", "rm", "-f", "--ignore", name], capture_output=True, timeout=120,
                       env=dict(os.environ, CONTAINERS_CONF=podman_conf))


def test_room_token_never_reaches_the_client(real):
    manifest = container_manifest(real, "env", args=["env"])
    outcome = real.run(manifest, clean=False)
    assert outcome.type == "task.completed", redacted(real, outcome.describe())
    assert not any(real.token in line for _, line in outcome.logs)
    calls = real.clients.calls()
    # The probe at start-up (docker first, then podman), this run, and whatever ran before.
    assert [c.client for c in calls[:2]] == ["docker", "podman"], calls[:2]
    assert calls[0].argv[0] == "info" and calls[1].argv[0] == "info", calls[:2]
    assert real.clients.runs(container_of(real, manifest))
    assert_no_secrets(real, calls)
    assert all(c.env.get("CONTAINERS_CONF") == real.containers_conf for c in calls)


# ----- a stand-in client that claims NVIDIA support and only prints "hi"


@pytest.fixture(scope="module")
def nvidia(tmp_path_factory):
    base = tmp_path_factory.mktemp("nvidia")
    w = start_worker(base / "worker", Clients(base / "clients", podman=NVIDIA_PODMAN))
    try:
        yield w
    finally:
        stop_worker(w)


def run_recorded(w, manifest):
    outcome = w.run(manifest, clean=False)
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.logs == [("stdout", "hi")]
    runs = [c for c in w.clients.calls() if c.argv[:1] == ["run"]
            and f"{task_dir(w, manifest)}/inputs:/workspace/input:ro" in c.argv]
    assert len(runs) == 1, runs
    assert runs[0].stdin == "/dev/null"
    assert_no_secrets(w, runs)
    return runs[0].argv


def test_argument_vector_of_the_plain_example(nvidia):
    manifest = container_manifest(nvidia, "alpine", image="alpine", args=["echo", "hi"])
    tdir = task_dir(nvidia, manifest)
    assert run_recorded(nvidia, manifest) == [
        "run", "--rm", "--name", container_of(nvidia, manifest), "--network=none",
        "--cpus", "1.00", "--memory", "268435456b",
        "-v", f"{tdir}/inputs:/workspace/input:ro",
        "-v", f"{tdir}/outputs:/workspace/output:rw",
        "-w", "/workspace/input",
        "-e", "VELLOQUIN_INPUT_DIR=/workspace/input",
        "-e", "VELLOQUIN_OUTPUT_PATH=/workspace/output/output.txt",
        *HARDENING, "alpine", "echo", "hi"]


ENV = {"ZED": "last", "_under": "", "ALPHA": "a=b", "Mid": "x y", "BETA": "ü"}
ENV_ARGS = ["-e", "ALPHA=a=b", "-e", "BETA=ü", "-e", "Mid=x y", "-e", "ZED=last",
            "-e", "_under="]


@pytest.mark.parametrize("fields,cpu,memory,extra", [
    # GPU required on a runtime that reports NVIDIA ("NVIDIA" in capitals in its info), the env
    # entries in byte order of their names, an entrypoint, and caps raised to their minimums.
    ({"resources": {"cpu": 0.1, "memoryBytes": 1000, "gpu": "required"}, "env": ENV,
      "entrypoint": "/bin/run-task", "args": ["a b", "", "--flag"]},
     "0.25", "67108864b", ["--gpus", "all", *ENV_ARGS, "alpine", "/bin/run-task", "a b", "",
                           "--flag"]),
    # Any other gpu value never asks for GPUs.
    ({"resources": {"cpu": 0.333, "memoryBytes": 300 * MIB, "gpu": "optional"}, "env": ENV,
      "args": ["echo", "hi"]},
     "0.33", "314572800b", [*ENV_ARGS, "alpine", "echo", "hi"]),
    ({"resources": {"cpu": 0.5, "memoryBytes": 64 * MIB, "gpu": "Required"}},
     "0.50", "67108864b", ["alpine"]),
    ({"resources": {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}, "outputFilename": "r.bin"},
     "0.25", "67108864b", ["alpine"]),
])
def test_argument_vector_table(nvidia, fields, cpu, memory, extra):
    manifest = container_manifest(nvidia, "table", image="alpine", **fields)
    assert run_recorded(nvidia, manifest) == [
        *fixed_args(nvidia, manifest, cpu=cpu, memory=memory), *extra]


def test_container_names_are_unique_per_run(nvidia):
    # Ids that read alike once sanitized, and a second attempt of one id, each get their own
    # container; every name carries this worker's prefix and stays within 63 characters.
    names = {}
    for label, task_id, attempt in [
        ("dot", "c8.x", 1), ("underscore", "c8_x", 1), ("second attempt", "c8.x", 2),
        # One "-" for each character, however many bytes it takes.
        ("accents", "tâche-1€", 1), ("long", "L" * 80, 1),
    ]:
        manifest = container_manifest(nvidia, "name", image="alpine")
        manifest["taskId"] = f"{task_id}-{RUN}-{nvidia.task_count}"
        manifest["attempt"] = attempt
        argv = run_recorded(nvidia, manifest)
        assert argv[2] == "--name"
        names[label] = argv[3]
        assert argv[3] == container_of(nvidia, manifest)
        assert argv[3].startswith(container_prefix(nvidia.worker_id)) and len(argv[3]) <= 63
    assert len(set(names.values())) == len(names), names
    assert names["accents"].startswith(container_prefix(nvidia.worker_id) + "t-che-1-")


def test_gpu_support_probed_once_at_start_up(nvidia):
    calls = nvidia.clients.calls()
    probes = [c for c in calls if c.argv[:1] == ["info"]]
    assert [c.client for c in probes] == ["docker", "podman"], probes
    assert calls[:2] == probes
    assert "container" in supported_runtimes(nvidia)


# ----- no usable client at all


def test_without_a_working_client_container_tasks_are_not_implemented(tmp_path):
    clients = Clients(tmp_path / "clients", podman=NO_PODMAN)
    w = start_worker(tmp_path / "worker", clients)
    try:
        assert "container" not in supported_runtimes(w)
        manifest = container_manifest(w, "none", args=["echo", "hi"])
        outcome = w.run(manifest, clean=False)
        assert outcome.failure() == (
            "NOT_IMPLEMENTED",
            "NOT_IMPLEMENTED: No running OCI container daemon (docker/podman) detected on this "
            f"worker for task {manifest['taskId']}", False)
        assert outcome.logs == []
        calls = clients.calls()
        assert [(c.client, c.argv[0]) for c in calls] == [("docker", "info"), ("podman", "info")]
    finally:
        stop_worker(w)


FAILING_RUN_PODMAN = """case "$1" in
  info) echo '{"host": {"ociRuntime": {"name": "runc"}}}' ;;
  run) echo 'Trying to pull docker.io/library/nope:1...' >&2
       echo 'Error: initializing source docker://nope:1: reading manifest 1: name unknown' >&2
       exit 125 ;;
esac
exit 0"""


def test_runtime_failure_carries_the_runtimes_own_words(tmp_path):
    clients = Clients(tmp_path / "clients", podman=FAILING_RUN_PODMAN)
    w = start_worker(tmp_path / "worker", clients)
    try:
        manifest = container_manifest(w, "runtime", args=["echo", "hi"])
        outcome = w.run(manifest, clean=False)
        said = "Error: initializing source docker://nope:1: reading manifest 1: name unknown"
        assert outcome.failure() == (
            "EXECUTION_FAILED",
            f"EXECUTION_FAILED: container exited with status 125 (the container runtime failed: "
            f"{said})", True)
        [line] = w.log_lines("WARN", "The container runtime failed; the task did not run")
        assert manifest["taskId"] in line and "status=125" in line and said in line, line
    finally:
        stop_worker(w)


def test_client_gone_after_start_up_fails_the_spawn(tmp_path):
    clients = Clients(tmp_path / "clients", podman=NVIDIA_PODMAN)
    # Only the stand-ins on PATH, so that nothing else answers to "podman" once it is gone.
    w = Worker(tmp_path / "worker", env={"PATH": str(clients.bin), MARKER[0]: MARKER[1]})
    w.clients, w.task_count = clients, 0
    w.start()
    try:
        assert "container" in supported_runtimes(w)
        (clients.bin / "podman").unlink()
        manifest = container_manifest(w, "spawn", args=["echo", "hi"])
        outcome = w.run(manifest, clean=False)
        code, message, retryable = outcome.failure()
        assert (code, retryable) == ("EXECUTION_FAILED", True)
        assert message.startswith("EXECUTION_FAILED: failed to spawn podman container: ") \
            and len(message) > len("EXECUTION_FAILED: failed to spawn podman container: "), message
        assert outcome.logs == []
    finally:
        stop_worker(w)
