"""Transfer caps and the transfer window: parallel downloads and uploads share one cap and take
the time it allows, and a task assigned outside the transfer hours waits for them, visibly and
without using up its time limit, on a clock the test turns."""

import hashlib
import os
import time

import pytest

from daemon_process import TEST_DAEMON_COMMAND
from tasks_support import MIB, Worker
from test_pause import NO_RESOURCES, control, eventually

KBPS = 8192
BYTES_PER_SECOND = KBPS * 125  # kilobits of 1000 bits
SIZE = 16 * MIB
TASKS = 4


@pytest.fixture
def capped(tmp_path):
    started = []

    def start(*args):
        w = Worker(tmp_path / f"w{len(started)}", args=list(args))
        started.append(w)
        return w.start()

    yield start
    for w in started:
        assert w.stop() == 0


def run_all(w, manifests):
    requests_since = w.request_count()
    assigned = [(m, w.assign(m)) for m in manifests]
    outcomes = [w.collect(m, a, requests_since, timeout=600) for m, a in assigned]
    for o in outcomes:
        assert o.type == "task.completed", o.describe()
    return requests_since, outcomes


def assert_within_cap(seconds, total_bytes):
    expected = total_bytes / BYTES_PER_SECOND
    assert abs(seconds - expected) <= 0.10 * expected, \
        f"{total_bytes} bytes took {seconds:.1f} s; the cap allows {expected:.1f} s"
    return expected


def test_parallel_downloads_share_the_cap(capped):
    w = capped("--max-download-kbps", str(KBPS))
    refs = [w.put(os.urandom(SIZE), f"in{i}.bin") for i in range(TASKS)]
    script = w.put(b"print('ok')\n", "main.py")
    manifests = [w.manifest("main.py", [script, ref], resources=NO_RESOURCES) for ref in refs]
    began = time.time()
    requests_since, outcomes = run_all(w, manifests)
    ids = {ref["artifactId"] for ref in refs}
    gets = [r for r in w.coord.artifact_requests(since=requests_since)
            if r["method"] == "GET" and r["path"].rsplit("/", 1)[-1] in ids]
    assert sum(1 for r in gets if r["status"] == 206) == TASKS * SIZE // (2 * MIB)
    # To the final reports: the coordinator finishes a range once the socket buffers take it,
    # before the daemon has read (and paid for) all of it.
    elapsed = max(o.final["t"] for o in outcomes) - began
    expected = assert_within_cap(elapsed, TASKS * SIZE)
    print(f"downloads: {TASKS}x{SIZE // MIB} MiB in {elapsed:.1f} s (cap allows {expected:.1f} s)")


WRITE_OUTPUT = f"""
import os
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "wb") as f:
    f.write(os.urandom({SIZE}))
"""


def test_parallel_uploads_share_the_cap(capped):
    w = capped("--max-upload-kbps", str(KBPS))
    manifests = [w.script_manifest(WRITE_OUTPUT, resources=NO_RESOURCES,
                                   outputFilename="output.bin") for _ in range(TASKS)]
    requests_since, outcomes = run_all(w, manifests)
    uploads = [r for r in w.coord.artifact_requests(since=requests_since)
               if r["method"] in ("POST", "PUT")]
    inits = [r["t"] for r in uploads if r["path"] == "/api/artifacts/init"]
    finals = [r["t"] for r in uploads if r["path"].endswith("/finalize")]
    assert len(inits) == len(finals) == TASKS
    for o in outcomes:
        assert o.payload["output"]["sizeBytes"] == SIZE
    elapsed = max(finals) - min(inits)
    expected = assert_within_cap(elapsed, TASKS * SIZE)
    print(f"uploads: {TASKS}x{SIZE // MIB} MiB in {elapsed:.1f} s (cap allows {expected:.1f} s)")


def test_a_closed_transfer_window_delays_the_download(tmp_path):
    clock = tmp_path / "clock"
    clock.write_text("12:00\n")
    w = Worker(tmp_path / "w", args=["--transfer-hours", "22:00-06:00"],
               env={"VELLOQUIN_TEST_BUILD": "1", "VELLOQUIN_TEST_CLOCK_FILE": clock},
               command=TEST_DAEMON_COMMAND)
    w.start()
    try:
        data = os.urandom(MIB)
        ref = w.put(data, "input.bin")
        script = ("import hashlib, os\n"
                  "path = os.path.join(os.environ['VELLOQUIN_INPUT_DIR'], 'input.bin')\n"
                  "print(hashlib.sha256(open(path, 'rb').read()).hexdigest())\n")
        limit = 3
        manifest = w.script_manifest(script, [ref], resources=NO_RESOURCES, timeoutSec=limit)
        requests_since = w.request_count()
        assign = w.assign(manifest)
        state = w.root / "state"

        def waiting_task():
            out = control(state, "status").stdout
            line = next((l for l in out.splitlines() if manifest["taskId"] in l), "")
            return line if "waiting for transfer hours 22:00-06:00" in line else None

        eventually(waiting_task, "the task does not wait for the transfer hours", w)
        # Past its time limit while it waits: the limit does not run before the download.
        eventually(lambda: (line := waiting_task()) and float(line.split()[2]) > limit + 1,
                   "the wait ended early", w, timeout=120)
        assert w.coord.artifact_requests(since=requests_since) == []

        clock.write_text("22:00\n")
        outcome = w.collect(manifest, assign, requests_since)
        assert outcome.type == "task.completed", outcome.describe()
        assert outcome.lines() == [hashlib.sha256(data).hexdigest()]
        assert outcome.requests_for(ref["artifactId"])
        assert len(w.log_lines("INFO", "Waiting for the transfer hours")) == 1
    finally:
        assert w.stop() == 0
