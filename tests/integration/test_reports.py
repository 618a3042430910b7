"""What the coordinator hears about each task, whatever happens around it: an assignment repeated
while the task runs, a connection that drops before the task ends, outside text too large or not
UTF-8 for a report, and WebAssembly failures whose names sound like time or fuel."""

import base64
import shutil
import subprocess
import time
import uuid

import pytest

from tasks_support import (FINAL, MIB, TASK_WAIT, Worker,  # noqa: F401
                           kill_processes_mentioning, processes_mentioning, shared, worker)

# One core and 512 MiB: a task asking for the whole core fills the worker, so a reservation lost
# or doubled shows in the next admission.
WORKER_ARGS = ["--cpu-limit", "50", "--memory-limit", "512"]
NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}
DUPLICATE_WARNING = "Ignoring an assignment of a task that is already running"

# Says it is ready, then waits for a file named "go" in its task folder and writes its output.
WAIT_FOR_GO = """\
import os, sys, time
marker = sys.argv[1]
print("ready", flush=True)
go = os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "go")
while not os.path.exists(go):
    time.sleep(0.02)
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "w") as f:
    f.write("done " + marker)
"""


def wait_until(predicate, what, w, timeout=TASK_WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}\n{w.log_text()[-4000:]}")
        time.sleep(0.05)


def wait_log_line(w, manifest, line, since):
    return w.coord.wait_frame(since=since, dir="in", type="job.log", timeout=TASK_WAIT,
                              **{"envelope.payload.jobId": manifest["jobId"],
                                 "envelope.payload.line": line})


def wait_trash_empty(w):
    """Finished workspaces leave tasks/ before the report and are deleted soon after."""
    trash = w.work / "cache" / ".trash"
    wait_until(lambda: not trash.exists() or not any(trash.iterdir()), "an empty trash", w)


def go_file(w, manifest):
    return w.work / "tasks" / f"{manifest['taskId']}-attempt-{manifest['attempt']}" / "go"


def test_duplicate_assignment_while_running_is_ignored(shared):
    marker = f"velloquin-marker-{uuid.uuid4().hex}"
    manifest = shared.script_manifest(WAIT_FOR_GO, args=[marker])
    try:
        since = shared.request_count()
        assign = shared.assign(manifest)
        wait_log_line(shared, manifest, "ready", assign["index"])
        warned = len(shared.log_lines("WARN", DUPLICATE_WARNING))
        repeat = shared.assign(manifest)
        wait_until(lambda: len(shared.log_lines("WARN", DUPLICATE_WARNING)) > warned,
                   "the duplicate warning", shared)

        # Still listed, and its reservation still holds the only core.
        beat = shared.next_heartbeat(repeat["index"])
        assert beat["envelope"]["payload"]["activeTaskIds"] == [manifest["taskId"]]
        other = shared.manifest("main.py", manifest["inputs"][:1], args=[marker])
        refused = shared.run(other, clean=False)
        assert refused.failure() == ("NO_ELIGIBLE_WORKER",
                                     "Worker local resource limits currently full", True)

        # Still cancellable through the first run's entry.
        shared.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"]})
        outcome = shared.collect(manifest, assign, since)
        assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                     False)
        # One run: one task.started, one "ready", one final report (collect checks the order).
        assert outcome.lines() == ["ready"]
        shared.check_clean(manifest["jobId"], outcome.final["index"])
        assert processes_mentioning(marker) == []
        wait_trash_empty(shared)
    finally:
        kill_processes_mentioning(marker)


def test_report_made_while_disconnected_follows_the_next_registration(shared):
    marker = f"velloquin-marker-{uuid.uuid4().hex}"
    manifest = shared.script_manifest(WAIT_FOR_GO, args=[marker])
    try:
        assign = shared.assign(manifest)
        wait_log_line(shared, manifest, "ready", assign["index"])
        first_conn = assign["conn"]
        disconnects = len(shared.log_lines("WARN", "Disconnected; scheduling reconnect"))
        completions = len(shared.log_lines("INFO", "Task completed successfully"))

        shared.coord.refuse("503")
        shared.coord.close_connection(conn=first_conn, mode="abort")
        wait_until(lambda: len(shared.log_lines("WARN", "Disconnected; scheduling reconnect"))
                   > disconnects, "the daemon to notice the drop", shared)
        go_file(shared, manifest).touch()
        # The task ends (output uploaded) while no connection is registered.
        wait_until(lambda: len(shared.log_lines("INFO", "Task completed successfully"))
                   > completions, "the task to complete", shared)
        shared.coord.refuse("off")

        key = {"dir": "in", "envelope.payload.jobId": manifest["jobId"]}
        final = shared.coord.wait_frame(since=assign["index"] + 1, type="task.completed",
                                        timeout=TASK_WAIT, **key)
        assert final["conn"] != first_conn
        assert final["issues"] == []
        registers = shared.coord.frames(dir="in", type="worker.register", conn=final["conn"])
        assert registers and registers[0]["index"] < final["index"]
        payload = final["envelope"]["payload"]
        assert payload["taskId"] == manifest["taskId"]
        content = shared.coord.artifact_content(payload["output"]["artifactId"])
        assert content == f"done {marker}".encode()
        finals = [f for f in shared.coord.frames(**key) if f["type"] in FINAL]
        assert finals == [final]
        shared.check_clean(manifest["jobId"], final["index"])
        wait_trash_empty(shared)
    finally:
        shared.coord.refuse("off")
        kill_processes_mentioning(marker)


def test_workspaces_left_by_an_earlier_run_are_deleted(tmp_path):
    w = Worker(tmp_path / "w")
    leftover = w.work / "cache" / ".trash" / "earlier-process-7" / "inputs"
    leftover.mkdir(parents=True)
    (leftover / "main.py").write_text("print('left over')\n")
    try:
        w.start()
        outcome = w.run(w.script_manifest("print('ok')\n"))
        assert outcome.type == "task.completed", outcome.describe()
        wait_trash_empty(w)
        assert sorted(p.name for p in (w.work / "cache").iterdir() if p.name != ".trash") == \
            sorted({outcome.manifest["inputs"][0]["sha256"]})
    finally:
        assert w.stop() == 0


ONE_KIB_NOT_UTF8 = bytes(range(128, 256)) * 8


@pytest.mark.parametrize("body, count", [
    (b"E" * 1024, 300),        # 300 KB of text
    (ONE_KIB_NOT_UTF8, 300),   # 300 KB that is not UTF-8
    (b"bad \xff\xfe body", 1),  # short, not UTF-8
], ids=["huge", "huge-not-utf8", "short-not-utf8"])
def test_error_body_in_a_failure_still_reports(shared, body, count):
    manifest = shared.script_manifest(
        "import os\nopen(os.environ['VELLOQUIN_OUTPUT_PATH'], 'w').write('x')\n")
    shared.coord.add_fault("fail", op="init", status=500,
                           bodyB64=base64.b64encode(body).decode(), count=count)
    outcome = shared.run(manifest)  # checks that every frame is one the coordinator accepts
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    assert message.startswith("output upload failed: artifact init failed (500 ")
    assert len(message.encode()) <= 8192 + len("...[truncated]")
    if count > 1:
        assert message.endswith("...[truncated]")
    else:
        assert message.endswith("bad \ufffd\ufffd body")


def test_huge_task_id_still_reports(shared):
    manifest = shared.script_manifest("print('never runs')\n")
    manifest["taskId"] = "x/" + "y" * 139_998  # not a folder name, and echoed in the message
    assign = shared.assign(manifest)
    # Filters on a 140,000-character id would not fit a URL: find the report by its job.
    frame = shared.coord.wait_frame(since=assign["index"] + 1, dir="in", type="task.failed",
                                    timeout=TASK_WAIT,
                                    **{"envelope.payload.jobId": manifest["jobId"]})
    assert frame["issues"] == []
    payload = frame["envelope"]["payload"]
    assert payload["taskId"] == manifest["taskId"]
    assert payload["code"] == "EXECUTION_FAILED" and payload["retryable"] is True
    assert payload["message"].startswith("failed to prepare task workspace: invalid task id 'x/yy")
    assert payload["message"].endswith("...[truncated]")
    frames = shared.coord.frames(since=assign["index"] + 1, dir="in",
                                 **{"envelope.payload.jobId": manifest["jobId"]})
    assert [f["type"] for f in frames] == ["task.started", "task.failed"]
    beat = shared.next_heartbeat(frame["index"])
    if beat["envelope"]["payload"]["activeTaskIds"]:
        beat = shared.next_heartbeat(beat["index"])
    assert beat["envelope"]["payload"]["activeTaskIds"] == []


WAT2WASM = shutil.which("wat2wasm")
REFUEL = """(module
  (import "env" "refuel" (func $refuel))
  (memory (export "memory") 1)
  (func (export "_start") (call $refuel)))"""


def wasm_manifest(w, filename, data):
    module = w.put(data, filename)
    return w.manifest(filename, [module], runtime="wasm", resources=NO_RESOURCES, timeoutSec=30)


def test_wasm_failures_are_not_read_from_their_names(shared, tmp_path):
    if WAT2WASM is None:
        pytest.skip("wat2wasm (Debian wabt) is not installed")
    source = tmp_path / "refuel.wat"
    source.write_text(REFUEL)
    subprocess.run([WAT2WASM, str(source), "-o", str(tmp_path / "refuel.wasm")], check=True)
    cases = [
        (wasm_manifest(shared, "epoch-sim.wasm", b"#!/bin/sh\necho not a module\n"),
         "EXECUTION_FAILED: failed to compile WASM module 'epoch-sim.wasm': "),
        (wasm_manifest(shared, "refuel.wasm", (tmp_path / "refuel.wasm").read_bytes()),
         "EXECUTION_FAILED: WASM instantiate error: "),
    ]
    for manifest, prefix in cases:
        code, message, retryable = shared.run(manifest).failure()
        assert (code, retryable) == ("EXECUTION_FAILED", True), message
        assert message.startswith(prefix), message
        assert "timeout" not in message and "fuel budget" not in message, message
