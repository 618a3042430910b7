"""Holding back work: a daemon outside its active hours, paused by hand, or on a machine busy
with other programs refuses new assignments retryably while its heartbeats go on."""

import os
import subprocess
import sys
import time

import pytest

from daemon_process import DAEMON, clean_env
from tasks_support import Worker

NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}


def control(state_dir, *args):
    return subprocess.run([str(DAEMON), *args, "--state-dir", str(state_dir)],
                          capture_output=True, text=True, env=clean_env(), timeout=60)


def window_excluding_now():
    """A one-hour window that starts two hours from now (local time)."""
    now = time.localtime()
    start = (now.tm_hour + 2) % 24
    return f"{start:02d}:{now.tm_min:02d}-{(start + 1) % 24:02d}:{now.tm_min:02d}"


def assert_refused(worker, text):
    outcome = worker.run(worker.script_manifest("print('x')\n", resources=NO_RESOURCES),
                         clean=False)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("NO_ELIGIBLE_WORKER", True), outcome.describe()
    assert text in message, message
    assert outcome.started is None
    # Heartbeats go on while the worker holds back.
    worker.next_heartbeat(outcome.final["index"])


def test_outside_active_hours_work_is_refused(tmp_path):
    window = window_excluding_now()
    w = Worker(tmp_path, args=["--active-hours", window])
    w.start()
    try:
        assert_refused(w, "outside active hours " + window)
        status = control(w.root / "state", "status")
        assert f"pause:      yes (outside active hours {window})" in status.stdout, status.stdout
        assert len(w.log_lines("INFO", "Holding back work")) == 1, w.log_text()[-2000:]
    finally:
        assert w.stop() == 0


def test_pause_and_resume_by_hand(tmp_path):
    w = Worker(tmp_path)
    w.start()
    try:
        state = w.root / "state"
        assert "pause:      no" in control(state, "status").stdout
        paused = control(state, "pause")
        assert paused.returncode == 0 and "paused" in paused.stdout, paused.stderr
        assert_refused(w, "paused by the owner")
        assert "pause:      yes (paused by the owner)" in control(state, "status").stdout

        resumed = control(state, "resume")
        assert resumed.returncode == 0 and "resumed" in resumed.stdout, resumed.stderr
        done = w.run(w.script_manifest("print('after')\n", resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
        assert len(w.log_lines("INFO", "Holding back work")) == 1
        assert len(w.log_lines("INFO", "Taking work again")) == 1
    finally:
        assert w.stop() == 0


def test_busy_machine_holds_back_work(tmp_path):
    """Programs outside the daemon keep every processor busy: within the 10 s of the rule (and
    a generous margin) the daemon holds back work. Resuming needs 30 quiet seconds, which a
    shared test machine cannot promise; the unit tests cover it."""
    w = Worker(tmp_path, args=["--pause-when-busy", "5"])
    w.start()
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 2)]
    try:
        state = w.root / "state"
        deadline = time.monotonic() + 120
        while "the machine is busy" not in (status := control(state, "status").stdout):
            assert time.monotonic() < deadline, status + w.log_text()[-2000:]
            time.sleep(0.5)
        assert_refused(w, "the machine is busy: others above 5 % CPU")
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        assert w.stop() == 0


def test_hold_options_are_checked(tmp_path):
    for option, bad in [("--active-hours", "9-17"), ("--active-hours", "09:00-09:00"),
                        ("--active-hours", "25:00-01:00"), ("--pause-when-busy", "0"),
                        ("--pause-when-busy", "101")]:
        out = subprocess.run([str(DAEMON), "--room-id", "r", "--token", "t", option, bad,
                              "--state-dir", str(tmp_path / "s"), "--work-dir", str(tmp_path / "w")],
                             capture_output=True, text=True, env=clean_env(), timeout=60)
        assert out.returncode != 0 and option in out.stderr, (bad, out.stderr)
