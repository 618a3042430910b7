"""The daemon under load, through the local coordinator: more endless WebAssembly runs than cores,
a flood of incoming frames, a task that prints as fast as it can, and a heartbeat interval too
large for the clock. Each checks what the outside sees: reports on time, heartbeats on time
(the largest gap between two in the coordinator's journal), and the daemon's resident memory.
"""

import os
import time

import pytest

from tasks_support import TASK_WAIT, own_worker  # noqa: F401
from test_wasm_tasks import LOOP, NO_RESOURCES, assemble, wasm_manifest

MIB = 1024 * 1024
HEARTBEAT = 1  # seconds, for every worker here
# A heartbeat may come late by a scheduling hiccup on a loaded machine, never by whole periods.
MAX_HEARTBEAT_GAP = HEARTBEAT + 1.5


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def heartbeat_gaps(w, since, until):
    """Gaps (seconds) between consecutive heartbeats received between two journal indexes."""
    beats = [f["mono"] for f in w.coord.frames(since=since, dir="in", type="worker.heartbeat")
             if f["index"] <= until]
    return [b - a for a, b in zip(beats, beats[1:])]


def wait_started(w, manifest, since):
    return w.coord.wait_frame(since=since, dir="in", type="task.started", timeout=TASK_WAIT,
                              **{"envelope.payload.taskId": manifest["taskId"]})


def test_endless_modules_beyond_the_cores_time_out_while_the_daemon_answers(own_worker,
                                                                           tmp_path):
    w = own_worker(heartbeat=HEARTBEAT)
    module = assemble(LOOP, tmp_path)
    runs = 2 * (os.cpu_count() or 1) + 1
    limited = [wasm_manifest(w, module, timeoutSec=1, resources=NO_RESOURCES)
               for _ in range(runs)]
    victim = wasm_manifest(w, module, timeoutSec=600, resources=NO_RESOURCES,
                           metadata={"wasmFuel": 2**62})  # only the cancellation may end it
    first = w.frame_count()
    victim_assign = w.assign(victim)
    wait_started(w, victim, victim_assign["index"])
    assigns = [w.assign(m) for m in limited]
    starts = [wait_started(w, m, a["index"]) for m, a in zip(limited, assigns)]

    # Every run is busy now: the daemon must still read and act on a cancel at once.
    cancel = w.coord.send_envelope("job.cancel", {"jobId": victim["jobId"],
                                                  "taskId": victim["taskId"]})
    victim_outcome = w.collect(victim, victim_assign, 0)
    outcomes = [w.collect(m, a, 0) for m, a in zip(limited, assigns)]

    assert victim_outcome.failure()[0] == "CANCELLED", victim_outcome.describe()
    cancel_delay = victim_outcome.final["mono"] - cancel["mono"]
    run_times = []
    for outcome, start in zip(outcomes, starts):
        assert outcome.failure() == ("TIMEOUT", "TIMEOUT: WASM task exceeded timeout of 1s",
                                     False), outcome.describe()
        run_times.append(outcome.final["mono"] - start["mono"])
    # From the last heartbeat before the load to the first one after it.
    before = w.coord.frames(since=0, dir="in", type="worker.heartbeat")
    before = [f for f in before if f["index"] < first]
    last = max(o.final["index"] for o in outcomes + [victim_outcome])
    after = w.next_heartbeat(last)
    gaps = heartbeat_gaps(w, before[-1]["index"] if before else first, after["index"])
    print(f"\n{runs} endless modules: started to TIMEOUT max {max(run_times):.2f} s; "
          f"job.cancel answered in {cancel_delay * 1000:.0f} ms; "
          f"largest heartbeat gap {max(gaps):.2f} s over {len(gaps)} gaps")
    assert max(run_times) <= 3.0, run_times
    assert cancel_delay <= 1.0, cancel_delay
    assert len(gaps) >= 1 and max(gaps) <= MAX_HEARTBEAT_GAP, gaps


def send_acks(w, count):
    """Sends `count` ack frames back to back and waits until the daemon has read the last."""
    record = w.coord._request("POST", "/control/send",
                              {"kind": "envelope", "type": "ack", "payload": {},
                               "repeat": count}, timeout=600)
    last_id = record["envelope"]["id"]
    deadline = time.monotonic() + 300
    while last_id not in w.log_text():
        assert time.monotonic() < deadline, "the daemon did not read the last ack"
        assert w.proc.poll() is None, w.log_text()[-4000:]
        time.sleep(0.2)


def test_memory_stays_flat_over_100000_frames_beside_a_long_run(own_worker, tmp_path):
    w = own_worker(heartbeat=HEARTBEAT)
    # A module that runs throughout: its time-limit ticker races a wait ten times a second.
    module = assemble(LOOP, tmp_path)
    # Fuel for far longer than the test: only the cancellation may end it.
    long_run = wasm_manifest(w, module, timeoutSec=600, resources=NO_RESOURCES,
                             metadata={"wasmFuel": 2**62})
    assign = w.assign(long_run)
    wait_started(w, long_run, assign["index"])

    send_acks(w, 10_000)  # the allocator's pools and the log's buffers reach their working size
    before = rss_bytes(w.proc.pid)
    send_acks(w, 100_000)
    after = rss_bytes(w.proc.pid)
    print(f"\nresident memory: {before / MIB:.1f} MiB before, {after / MIB:.1f} MiB after "
          f"100,000 frames")
    # A leak of a listener per frame came to about 100 MiB here.
    assert after - before < 8 * MIB, (before, after)

    w.coord.send_envelope("job.cancel", {"jobId": long_run["jobId"],
                                         "taskId": long_run["taskId"]})
    assert w.collect(long_run, assign, 0).failure()[0] == "CANCELLED"


FLOOD = """
import sys
line = "x" * 100 + "\\n"
while True:
    sys.stdout.write(line)
"""


def test_task_flooding_its_output_keeps_memory_bounded_and_reports_on_time(own_worker):
    w = own_worker(heartbeat=HEARTBEAT)
    limit = 5
    manifest = w.script_manifest(FLOOD, timeoutSec=limit)
    baseline = rss_bytes(w.proc.pid)
    first = w.frame_count()
    assign = w.assign(manifest)
    started = wait_started(w, manifest, assign["index"])
    peak = baseline
    final = None
    deadline = time.monotonic() + TASK_WAIT
    while final is None:
        assert time.monotonic() < deadline, "no final report"
        peak = max(peak, rss_bytes(w.proc.pid))
        try:
            final = w.coord.wait_frame(since=started["index"], dir="in", timeout=0.2,
                                       type="task.failed",
                                       **{"envelope.payload.taskId": manifest["taskId"]})
        except TimeoutError:
            pass
    outcome = w.collect(manifest, assign, 0)
    assert outcome.failure()[0] == "TIMEOUT", outcome.describe()
    report_delay = outcome.final["mono"] - started["mono"]
    gaps = heartbeat_gaps(w, first, outcome.final["index"])
    dropped = [line for line in outcome.lines() if line.startswith("[velloquin-daemon: ")]
    kept = [line for line in outcome.lines() if line == "x" * 100]
    print(f"\nflood for {limit} s: {len(kept)} lines forwarded, {len(dropped)} drop notices "
          f"(first {dropped[:1]}); resident memory {baseline / MIB:.1f} MiB before, peak "
          f"{peak / MIB:.1f} MiB; TIMEOUT report {report_delay:.2f} s after the start; "
          f"largest heartbeat gap {max(gaps):.2f} s")
    assert dropped, "no line told how many lines were dropped"
    # Lines flow between the notices: a run of dropped lines ends with one notice.
    assert len(kept) > 10 * len(dropped), (len(kept), len(dropped))
    assert peak - baseline < 48 * MIB, (baseline, peak)
    assert report_delay <= limit + 3, report_delay
    assert max(gaps) <= MAX_HEARTBEAT_GAP, gaps


def test_heartbeat_interval_beyond_the_clock_means_one_heartbeat(own_worker):
    w = own_worker(heartbeat=18446744073709551615)
    beat = w.coord.wait_frame(dir="in", type="worker.heartbeat", timeout=60)
    with pytest.raises(TimeoutError):
        w.coord.wait_frame(since=beat["index"] + 1, dir="in", type="worker.heartbeat",
                           timeout=3)
    assert w.proc.poll() is None
