"""The control channel of the real daemon: status and drain through the local coordinator, and
a socket that only the daemon's own user may use."""

import os
import pathlib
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

            # Even with the file opened up, the daemon checks who is calling (and our own client
            # would not even ask a daemon of another user: a raw connection asks).
            os.chmod(state / "control.sock", 0o666)
            refused = control(state, "drain", user="nobody", binary=binary)
            assert refused.returncode == 1, refused.stdout
            assert "belongs to another user (uid 0)" in refused.stderr, refused.stderr
            raw = subprocess.run(
                ["runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.connect(sys.argv[1])\n"
                 "try:\n"
                 "    s.sendall(b'drain\\n')\n"
                 "    print(len(s.recv(4096)))\n"
                 "except OSError:\n"
                 "    print(0)\n", str(state / "control.sock")],
                capture_output=True, text=True, timeout=60)
            assert raw.stdout.strip() == "0", raw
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


def daemon_run(args, env=None, timeout=120):
    """Runs the daemon to its end (it is expected to refuse to start)."""
    return subprocess.run([str(DAEMON), "--coordinator", "http://127.0.0.1:9", "--room-id", "r",
                           *args], capture_output=True, text=True, timeout=timeout,
                          env=clean_env(VELLOQUIN_TOKEN="t", **(env or {})))


def test_a_second_daemon_on_the_same_work_directory_is_refused(worker, tmp_path):
    marker = tmp_path / "go"
    (m, assign), = start_waiting(worker, marker, 1)
    second = daemon_run(["--state-dir", str(tmp_path / "other-state"),
                         "--work-dir", str(worker.work)])
    assert second.returncode != 0, second.stdout
    assert f"another daemon (pid {worker.proc.pid}) uses this work directory" in second.stderr, \
        second.stderr
    # The first one's running task kept its workspace and completes.
    marker.touch()
    done = worker.collect(m, assign, 0)
    assert done.type == "task.completed", done.describe()


@pytest.mark.skipif(os.geteuid() != 0, reason="folders of another user need root to make")
def test_folders_others_own_or_can_write_are_refused(tmp_path):
    nobody = 65534
    cases = [
        ("state folder of another user", "state", lambda p: os.chown(p, nobody, nobody),
         "belongs to another user"),
        ("state folder anyone may write", "state", lambda p: os.chmod(p, 0o777),
         "can be written by other users"),
        ("work folder anyone may write", "work", lambda p: os.chmod(p, 0o1777),
         "can be written by other users"),
        ("tasks folder made a link", "work/tasks",
         lambda p: (os.rmdir(p), os.symlink(tmp_path, p)), "symbolic link"),
    ]
    for name, folder, spoil, message in cases:
        root = tmp_path / name.replace(" ", "-")
        for d in ("state", "work", "work/tasks"):
            (root / d).mkdir(parents=True)
        spoil(root / folder)
        (tmp_path / "keep").write_text("the owner's")
        refused = daemon_run(["--state-dir", str(root / "state"), "--work-dir", str(root / "work")])
        assert refused.returncode != 0, (name, refused.stdout)
        assert message in refused.stderr, (name, refused.stderr)
        assert (tmp_path / "keep").exists(), name
        assert not (root / "state" / "control.sock").exists(), name


LISTENER = """
import os, socket, sys
os.setgid(65534)
os.setuid(65534)
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.recv(4096)
        c.sendall(b'{"ok":true,"state":"draining","message":"draining"}\\n')
    except OSError:
        pass
    c.close()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a listener of another user needs root to start")
def test_the_client_believes_no_listener_of_another_user():
    """A careless owner's state folder that anyone may write: another user listens on the
    control socket first. The owner's commands do not take its word."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="velloquin-planted-", dir="/tmp"))
    os.chmod(base, 0o755)
    state = base / "state"
    state.mkdir()
    os.chmod(state, 0o777)
    listener = subprocess.Popen(["/usr/bin/python3", "-c", LISTENER, str(state / "control.sock")],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline().strip() == "listening"
        for command in ("status", "drain"):
            answer = control(state, command)
            assert answer.returncode != 0, answer.stdout
            assert "belongs to another user" in answer.stderr, answer.stderr
            assert "draining" not in answer.stdout
    finally:
        listener.kill()
        listener.wait()
        shutil.rmtree(base, ignore_errors=True)
