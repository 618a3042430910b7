"""The control channel of the real daemon: status and drain through the local coordinator, and
a socket that only the daemon's own user may use."""

import os
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from daemon_process import DAEMON, clean_env
from tasks_support import Worker

NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}


def control(state_dir, *args, user=None, binary=DAEMON):
    cmd = [str(binary), *args, "--state-dir", str(state_dir)]
    if user:
        cmd = ["runuser", "-u", user, "--", *cmd]
    return subprocess.run(cmd, capture_output=True, text=True, env=clean_env(), timeout=60)


def waiting_script(marker):
    """A task that runs until `marker` exists (the test decides when it may finish)."""
    return (f"import os, time\n"
            f"while not os.path.exists({str(marker)!r}):\n"
            f"    time.sleep(0.05)\n"
            f"print('done')\n")


def start_waiting(worker, marker, count):
    tasks = []
    for _ in range(count):
        m = worker.script_manifest(waiting_script(marker), resources=NO_RESOURCES)
        assign = worker.assign(m)
        worker.coord.wait_frame(since=assign["index"] + 1, dir="in", type="task.started",
                                timeout=120, **{"envelope.payload.taskId": m["taskId"]})
        tasks.append((m, assign))
    return tasks


@pytest.fixture
def worker(tmp_path):
    w = Worker(tmp_path)
    w.start()
    yield w
    w.stop()


def test_drain_lets_running_tasks_finish_then_exits(worker, tmp_path):
    state = worker.root / "state"
    mode = stat.S_IMODE(os.stat(state / "control.sock").st_mode)
    assert mode == 0o600, oct(mode)
    marker = tmp_path / "go"
    running = start_waiting(worker, marker, 2)

    status = control(state, "status")
    assert status.returncode == 0, status.stderr
    assert "connection: connected" in status.stdout
    assert "2 running" in status.stdout
    for m, _ in running:
        assert any(m["taskId"] in line and "python" in line and "running" in line
                   for line in status.stdout.splitlines()), status.stdout

    drained = control(state, "drain")
    assert drained.returncode == 0, drained.stderr
    assert "draining: 2 running" in drained.stdout, drained.stdout
    assert "admission:  draining" in control(state, "status").stdout

    # Meanwhile a new assignment is refused, retryably, and the daemon stays up.
    third = worker.script_manifest("print('third')\n", resources=NO_RESOURCES)
    refused = worker.run(third, clean=False)
    assert refused.failure()[0] == "NO_ELIGIBLE_WORKER" and refused.failure()[2] is True
    assert refused.started is None
    assert worker.proc.poll() is None

    marker.touch()
    assert worker.proc.wait(120) == 0, worker.log_text()[-3000:]
    for m, _ in running:
        assert worker.final_frame(m["jobId"])["type"] == "task.completed"


def test_second_drain_stops_at_once(worker, tmp_path):
    state = worker.root / "state"
    running = start_waiting(worker, tmp_path / "never", 2)
    assert "draining" in control(state, "drain").stdout
    assert worker.proc.poll() is None
    second = control(state, "drain")
    assert second.returncode == 0 and "stopping now" in second.stdout, second.stdout
    assert worker.proc.wait(120) == 0, worker.log_text()[-3000:]
    for m, _ in running:
        assert worker.final_frame(m["jobId"])["type"] == "task.failed"


def test_idle_drain_exits_and_no_daemon_is_reported(worker):
    state = worker.root / "state"
    assert "stopping now" in control(state, "drain").stdout
    assert worker.proc.wait(120) == 0
    gone = control(state, "status")
    assert gone.returncode == 1 and "cannot reach the daemon" in gone.stderr, gone.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="running a client as another user needs root")
@pytest.mark.skipif(shutil.which("runuser") is None, reason="runuser (util-linux) is missing")
def test_control_socket_refuses_other_users():
    # A world-readable place, so that only the socket itself stands in the way.
    base = tempfile.mkdtemp(prefix="velloquin-control-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        binary = os.path.join(base, "velloquin-daemon")
        shutil.copy2(DAEMON, binary)
        os.chmod(binary, 0o755)
        w = Worker(os.path.join(base, "w"))
        w.start()
        try:
            for d in [w.base, w.root, w.root / "state"]:
                os.chmod(d, 0o755)
            state = w.root / "state"
            assert control(state, "status", binary=binary).returncode == 0

            denied = control(state, "status", user="nobody", binary=binary)
            assert denied.returncode == 1 and "Permission denied" in denied.stderr, denied.stderr

            # Even with the file opened up, the daemon checks who is calling.
            os.chmod(state / "control.sock", 0o666)
            refused = control(state, "drain", user="nobody", binary=binary)
            assert refused.returncode == 1, refused.stdout
            assert "without an answer" in refused.stderr, refused.stderr
            deadline = time.monotonic() + 30
            while not w.log_lines("WARN", "Refused a control connection from another user"):
                assert time.monotonic() < deadline, w.log_text()[-2000:]
                time.sleep(0.1)
            assert w.proc.poll() is None  # the refused drain did nothing
            assert "admission:  open" in control(state, "status", binary=binary).stdout
        finally:
            assert w.stop() == 0
    finally:
        shutil.rmtree(base, ignore_errors=True)
