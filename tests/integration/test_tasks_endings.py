"""How real tasks end other than by success, and what each ending leaves: time limit, cancellation
by the coordinator and at shutdown, non-zero exit, memory limit, refused signatures and resources,
unknown runtimes, and hostile names that must touch nothing outside the work folder."""

import os
import re
import signal
import time
import uuid

import pytest

from tasks_support import (MIB, TASK_WAIT, kill_processes_mentioning,  # noqa: F401
                           own_worker, processes_mentioning, shared, tree, worker)
from velloquin_coord.signing import sign_manifest

# One core of the two and 512 MiB: a task asks for the whole core by default, so a reservation
# that is never released makes every later task of the module fail.
WORKER_ARGS = ["--cpu-limit", "50", "--memory-limit", "512"]
FULL = {"cpu": 1.0, "memoryBytes": 256 * MIB, "gpu": "none"}

# Starts a grandchild carrying a marker, says so, then waits for a file named "go" in its task
# folder (if asked) and finally sleeps; ignores SIGTERM so that only a real kill ends it.
LINGER = """\
import os, signal, subprocess, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
marker = sys.argv[1]
subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", marker])
print("ready", flush=True)
if len(sys.argv) > 2:
    while not os.path.exists(os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "go")):
        time.sleep(0.05)
    print("went on", flush=True)
time.sleep(600)
"""


def linger_manifest(w, wait_for_go=False, **fields):
    marker = f"velloquin-marker-{uuid.uuid4().hex}"
    args = [marker] + (["go"] if wait_for_go else [])
    return w.script_manifest(LINGER, args=args, **fields), marker


def wait_log_line(w, manifest, line, since):
    return w.coord.wait_frame(since=since, dir="in", type="job.log", timeout=TASK_WAIT,
                              **{"envelope.payload.jobId": manifest["jobId"],
                                 "envelope.payload.line": line})


@pytest.mark.parametrize("timeout_sec", [1, 0])
def test_timeout_kills_the_whole_process_tree(shared, timeout_sec):
    manifest, marker = linger_manifest(shared, timeoutSec=timeout_sec)
    try:
        outcome = shared.run(manifest)
        assert outcome.failure() == (
            "TIMEOUT", f"TIMEOUT: task exceeded timeout of {timeout_sec}s", False)
        assert outcome.lines() == ["ready"]
        assert processes_mentioning(marker) == []
        assert shared.log_lines("WARN", "Task timed out; killing process group")
    finally:
        kill_processes_mentioning(marker)


@pytest.mark.parametrize("cancel", [
    {"taskId": True},
    {},
    {"taskId": None, "reason": "user asked"},
], ids=["job-and-task", "whole-job", "null-task-with-reason"])
def test_job_cancel_ends_the_task_and_other_cancels_do_not(shared, cancel):
    manifest, marker = linger_manifest(shared, wait_for_go=True)
    job_id, task_id = manifest["jobId"], manifest["taskId"]
    try:
        since = shared.request_count()
        assign = shared.assign(manifest)
        wait_log_line(shared, manifest, "ready", assign["index"])
        received = len(shared.log_lines("INFO", "Received job.cancel"))
        for other in ({"jobId": job_id, "taskId": task_id + "-other"},
                      {"jobId": job_id + "-other"}, {"jobId": job_id.upper()}):
            shared.coord.send_envelope("job.cancel", other)
        deadline = time.monotonic() + 60
        while len(shared.log_lines("INFO", "Received job.cancel")) < received + 3:
            assert time.monotonic() < deadline, shared.log_text()[-3000:]
            time.sleep(0.05)
        # The task is still running: it goes on when told to.
        (shared.work / "tasks" / f"{task_id}-attempt-1" / "go").touch()
        wait_log_line(shared, manifest, "went on", assign["index"])

        payload = {"jobId": job_id}
        for key, value in cancel.items():
            payload[key] = task_id if value is True else value
        shared.coord.send_envelope("job.cancel", payload)
        outcome = shared.collect(manifest, assign, since)
        assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                     False)
        assert outcome.lines() == ["ready", "went on"]
        assert processes_mentioning(marker) == []
        shared.check_clean(job_id, outcome.final["index"])
        assert shared.log_lines("WARN", "Task cancelled; killing process group")
    finally:
        kill_processes_mentioning(marker)


def test_cancel_during_download_stops_the_download(shared):
    data = os.urandom(3 * MIB)
    ref = shared.put(data, "data.bin")
    # Two failed attempts keep the download busy for at least 750 ms.
    shared.coord.add_fault("fail", times=2, status=503, artifactId=ref["artifactId"])
    manifest = shared.script_manifest("print('ran')\nimport time\ntime.sleep(600)\n",
                                      inputs=[ref])
    since = shared.request_count()
    assign = shared.assign(manifest)
    first = _wait_request(shared, ref["artifactId"], since)
    assert first["status"] == 503
    shared.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"]})
    outcome = shared.collect(manifest, assign, since)
    assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                 False)
    # The retry pause was cut short: no range was fetched and the task never ran.
    statuses = [r["status"] for r in outcome.requests_for(ref["artifactId"])]
    assert statuses in ([503], [503, 503]), statuses
    assert outcome.lines() == []
    shared.check_clean(manifest["jobId"], outcome.final["index"])


def _wait_request(w, artifact_id, since, timeout=TASK_WAIT):
    deadline = time.monotonic() + timeout
    while True:
        found = [r for r in w.coord.artifact_requests(since=since)
                 if r["path"] == f"/api/artifacts/{artifact_id}"]
        if found:
            return found[0]
        assert time.monotonic() < deadline, "no download request"
        time.sleep(0.05)


def test_shutdown_cancels_the_running_task_and_reports_before_exit(own_worker):
    w = own_worker()
    manifest, marker = linger_manifest(w)
    try:
        since = w.request_count()
        assign = w.assign(manifest)
        wait_log_line(w, manifest, "ready", assign["index"])
        w.proc.send_signal(signal.SIGINT)
        assert w.proc.wait(60) == 0, w.log_text()[-3000:]
        outcome = w.collect(manifest, assign, since, timeout=10)
        assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                     False)
        assert outcome.lines() == ["ready"]
        assert processes_mentioning(marker) == []
        assert processes_mentioning(str(w.work / "tasks")) == []
        assert sorted(os.listdir(w.work / "tasks")) == []
        assert w.log_lines("INFO", "Shutdown signal received; terminating active tasks")
    finally:
        kill_processes_mentioning(marker)


@pytest.mark.parametrize("script,code,stderr_tail", [
    ("import sys\nprint('about to fail')\nsys.exit(2)\n", 2, None),
    ("print('about to fail')\nraise ValueError('boom')\n", 1, "ValueError: boom"),
    ("import os\nprint('about to fail', flush=True)\nos._exit(255)\n", 255, None),
], ids=["exit-2", "exception", "exit-255"])
def test_non_zero_exit_fails_retryably(shared, script, code, stderr_tail):
    outcome = shared.run(shared.script_manifest(script))
    assert outcome.failure() == (
        "EXECUTION_FAILED", f"EXECUTION_FAILED: python process exited with code {code}", True)
    assert outcome.lines() == ["about to fail"]
    if stderr_tail:
        assert outcome.lines("stderr")[-1] == stderr_tail
    assert any(f"code=EXECUTION_FAILED" in line
               for line in shared.log_lines("WARN", "Task execution failed"))


def test_memory_limit_ends_the_task(shared):
    script = ("import numpy as np, time\nblock = np.ones(700 * 1024 * 1024, dtype=np.uint8)\n"
              "print('allocated', flush=True)\ntime.sleep(600)\n")
    outcome = shared.run(shared.script_manifest(script, resources=dict(FULL, memoryBytes=MIB)))
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    m = re.fullmatch(r"EXECUTION_FAILED: task exceeded configured memory limit \((\d+) bytes "
                     r"used\)", message)
    assert m and int(m.group(1)) > 512 * MIB, message


def wrong_token_signature(manifest):
    return sign_manifest(b"not-the-room-token", manifest)


def signature_of_other(w, manifest):
    return w.coord.sign_manifest(dict(manifest, args=["changed"]))


@pytest.mark.parametrize("make_signature", [
    lambda w, m: "0" * 64,
    lambda w, m: "",
    lambda w, m: wrong_token_signature(m),
    lambda w, m: signature_of_other(w, m),
], ids=["zeros", "empty", "wrong-token", "other-manifest"])
def test_bad_signature_is_refused_before_anything_happens(shared, make_signature):
    ref = shared.put(os.urandom(100), "data.bin")
    manifest = shared.script_manifest("print('never')\n", inputs=[ref])
    outcome = shared.run(manifest, signature=make_signature(shared, manifest))
    assert [f["type"] for f in outcome.frames] == ["task.failed"]
    assert outcome.failure() == ("INVALID_SIGNATURE",
                                 "Task manifest HMAC signature verification failed", False)
    assert outcome.requests == []
    lines = shared.log_lines("ERROR", "Task manifest HMAC-SHA256 verification failed!")
    assert any(manifest["taskId"] in line for line in lines)
    assert not log_mentions_token(shared)


def log_mentions_token(w):
    return w.token in w.log_text()  # never shown: only the answer reaches a failure message


@pytest.mark.parametrize("resources", [
    {"cpu": 1.5}, {"cpu": 64.0}, {"cpu": 1.00001}, {"memoryBytes": 512 * MIB + 1},
    {"memoryBytes": 2 ** 64 - 1},
], ids=["cpu-1.5", "cpu-64", "cpu-just-over", "memory-over", "memory-max"])
def test_resources_beyond_capacity_are_refused(shared, resources):
    manifest = shared.script_manifest("print('never')\n", resources=dict(FULL, **resources))
    outcome = shared.run(manifest)
    assert [f["type"] for f in outcome.frames] == ["task.failed"]
    assert outcome.failure() == ("NO_ELIGIBLE_WORKER", "Worker local resource limits currently full",
                                 True)
    assert outcome.requests == []
    assert shared.log_lines("WARN", "Local resource guard rejected task (capacity full)")


def test_admission_counts_running_tasks_and_their_release(shared):
    half = dict(FULL, cpu=0.5, memoryBytes=128 * MIB)
    job_id = f"job-{uuid.uuid4().hex[:10]}"
    running = []
    markers = []
    try:
        for _ in range(2):
            manifest, marker = linger_manifest(shared, resources=half)
            manifest["jobId"] = job_id
            markers.append(marker)
            since = shared.request_count()
            assign = shared.assign(manifest)
            wait_log_line(shared, manifest, "ready", assign["index"])
            running.append((manifest, assign, since))
        beat = shared.next_heartbeat(running[-1][1]["index"])
        beat = shared.next_heartbeat(beat["index"])
        assert sorted(beat["envelope"]["payload"]["activeTaskIds"]) == \
            sorted(m["taskId"] for m, _, _ in running)

        # 1.0 core is taken: a little more is refused, a millionth of a core still fits.
        refused = shared.run(shared.script_manifest("print('never')\n",
                                                    resources=dict(half, cpu=0.00001,
                                                                   memoryBytes=0)),
                             clean=False)
        assert refused.failure()[0] == "NO_ELIGIBLE_WORKER"
        memory_refused = shared.run(shared.script_manifest(
            "print('never')\n", resources=dict(half, cpu=0.0, memoryBytes=256 * MIB + 1)),
            clean=False)
        assert memory_refused.failure()[0] == "NO_ELIGIBLE_WORKER"
        tiny = shared.run(shared.script_manifest("print('fits')\n",
                                                 resources=dict(half, cpu=0.000001,
                                                                memoryBytes=256 * MIB)),
                          clean=False)
        assert tiny.type == "task.completed" and tiny.lines() == ["fits"], tiny.describe()

        # One cancel for the job ends both of its tasks.
        shared.coord.send_envelope("job.cancel", {"jobId": job_id})
        outcomes = [shared.collect(m, a, s) for m, a, s in running]
        assert [o.failure()[0] for o in outcomes] == ["CANCELLED", "CANCELLED"]
        last = max(outcomes, key=lambda o: o.final["index"])
        shared.check_clean(job_id, last.final["index"])
        # Both reservations are gone: the whole core is available again.
        again = shared.run(shared.script_manifest("print('whole core')\n"))
        assert again.lines() == ["whole core"]
    finally:
        for marker in markers:
            kill_processes_mentioning(marker)


@pytest.mark.parametrize("runtime", ["Python", "PYTHON", "", "wasm32", "gpu "])
def test_unknown_runtime_is_not_implemented(shared, runtime):
    outcome = shared.run(shared.script_manifest("print('never')\n", runtime=runtime))
    assert outcome.failure() == (
        "NOT_IMPLEMENTED", f"NOT_IMPLEMENTED: runtime '{runtime}' is not implemented yet", False)
    assert outcome.logs == []


def outside_snapshot(w):
    """Every path in the test's folder except the daemon's cache, state and log and the
    coordinator's folder."""
    base = w.root.parent
    paths = tree(base, skip=("coord",))
    return {p for p in paths if p != "daemon/work/tasks"
            and not p.startswith(("daemon/work/cache", "daemon/state"))}


@pytest.mark.parametrize("task_id", ["../../escape", "../escape", "a/b", "..", ".", "",
                                     "ABS"])
def test_hostile_task_id_touches_nothing_outside_the_work_folder(shared, task_id):
    if task_id == "ABS":
        task_id = f"/tmp/velloquin-abs-{uuid.uuid4().hex}"
    # What the task folder would be if the name were joined as it is: make it exist with
    # something in it, so that a clean-up there would be seen.
    target = os.path.normpath(os.path.join(shared.work, "tasks", f"{task_id}-attempt-1"))
    sentinel = None
    if not target.startswith(str(shared.work / "tasks") + "/"):
        os.makedirs(target, exist_ok=True)
        sentinel = os.path.join(target, "keep.txt")
        with open(sentinel, "w") as f:
            f.write("keep")
    try:
        before = outside_snapshot(shared)
        ref = shared.put(b"print('never')\n", "main.py")
        manifest = shared.manifest("main.py", inputs=[ref], taskId=task_id)
        outcome = shared.run(manifest)
        code, message, retryable = outcome.failure()
        assert (code, retryable) == ("EXECUTION_FAILED", True)
        assert message.startswith("failed to prepare task workspace: "), message
        assert outcome.requests == []
        assert outside_snapshot(shared) == before
        if sentinel:
            with open(sentinel) as f:
                assert f.read() == "keep"
            assert sorted(os.listdir(target)) == ["keep.txt"]
    finally:
        if sentinel:
            os.remove(sentinel)
            os.rmdir(target)


@pytest.mark.parametrize("output_filename", ["../out.txt", "a/b.txt", "", "..", ".",
                                             "/tmp/velloquin-absolute-output"])
def test_output_filename_that_is_not_a_plain_name_fails_the_workspace(shared, output_filename):
    before = outside_snapshot(shared)
    manifest = shared.script_manifest(
        "import os\nopen(os.environ['VELLOQUIN_OUTPUT_PATH'], 'w').write('x')\n",
        outputFilename=output_filename)
    outcome = shared.run(manifest)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    assert message.startswith("failed to prepare task workspace: "), message
    assert outcome.logs == [] and outcome.upload_requests() == []
    assert outside_snapshot(shared) == before
    assert not os.path.exists("/tmp/velloquin-absolute-output")


ESCAPE = "import pathlib\npathlib.Path(__file__).with_name('escaped.txt').write_text('ran')\n"


@pytest.mark.parametrize("entrypoint", ["../inputs/main.py", "../../../outside.py",
                                        "../../../../outside.py", "ABS", "missing.py"])
def test_entrypoint_outside_the_input_folder_is_not_found(shared, entrypoint):
    for folder in (shared.work, shared.root):
        (folder / "outside.py").write_text(ESCAPE)
    if entrypoint == "ABS":
        entrypoint = str(shared.root / "outside.py")
    try:
        main = shared.put(b"print('never')\n", "main.py")
        manifest = shared.manifest(entrypoint, inputs=[main])
        outcome = shared.run(manifest)
        input_dir = shared.work / "tasks" / f"{manifest['taskId']}-attempt-1" / "inputs"
        assert outcome.failure() == (
            "EXECUTION_FAILED",
            f"EXECUTION_FAILED: entrypoint script '{entrypoint}' not found in task input dir "
            f"'{input_dir}'", True)
        assert outcome.logs == []
        for folder in (shared.work, shared.root):
            assert not (folder / "escaped.txt").exists()
    finally:
        for folder in (shared.work, shared.root):
            (folder / "outside.py").unlink()


def test_background_grandchild_holding_the_pipes_does_not_hold_the_task(shared):
    marker = f"velloquin-marker-{uuid.uuid4().hex}"
    script = ("import subprocess, sys\n"
              "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)', "
              "sys.argv[1]])\nprint('parent done')\n")
    try:
        # The grandchild sleeps for ten minutes; the task must end long before.
        outcome = shared.run(shared.script_manifest(script, args=[marker]), clean=False,
                             timeout=60)
        assert outcome.type == "task.completed", outcome.describe()
        assert outcome.lines() == ["parent done"]
    finally:
        kill_processes_mentioning(marker)
    shared.check_clean(outcome.manifest["jobId"], outcome.final["index"])
