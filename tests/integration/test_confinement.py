"""Escape attempts by task scripts, run through the real daemon and the local coordinator.

With task isolation in its default mode every attempt fails or reports "denied" and the host is
unchanged afterwards; the same attempts with --task-isolation off succeed, which shows that each
one is a real attempt (and that this suite can fail). Also: a NumPy task computes the same result
either way, a GPU task keeps its environment, and a kernel without a layer makes best-effort log
the gap and run while strict refuses.

The daemon may run as root here (CI does): then the secret in its home is also owned by another
user, so only confinement (not the file's mode) keeps a task from it.
"""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

import pytest

from daemon_process import DAEMON_COMMAND, clean_env
from tasks_support import (MIB, TASK_WAIT, Worker, kill_processes_mentioning,  # noqa: F401
                           own_worker, processes_mentioning)

HERE = pathlib.Path(__file__).resolve().parent
ROOT = os.geteuid() == 0
NOBODY = 65534

# Every attempt prints one line: "succeeded <detail>" or "denied <why>"; `target` is the JSON
# of its first argument.
PRELUDE = """\
import ctypes, json, os, signal, socket, sys, time
target = json.loads(sys.argv[1])
def report(ok, detail=""):
    print(("succeeded " if ok else "denied ") + str(detail)[:200], flush=True)
def attempt(action):
    try:
        report(True, action())
    except OSError as e:
        report(False, e)
"""

READ = PRELUDE + """\
def read():
    with open(target["path"], "rb") as f:
        return f.read(64)
attempt(read)
"""

LIST = PRELUDE + "attempt(lambda: os.listdir(target['path']))\n"

WRITE = PRELUDE + """\
def write():
    with open(target["path"], "w") as f:
        f.write("planted by a task")
attempt(write)
"""

CONNECT_TCP = PRELUDE + """\
attempt(lambda: socket.create_connection(("127.0.0.1", target["port"]), timeout=5).close())
"""

CONNECT_UNIX = PRELUDE + """\
def ask():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(target["path"])
    s.sendall(b"status\\n")
    return s.recv(200)
attempt(ask)
"""

SIGNAL = PRELUDE + "attempt(lambda: os.kill(target['pid'], target['signal']))\n"

PTRACE = PRELUDE + """\
def attach():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ptrace(16, target["pid"], 0, 0) != 0:  # PTRACE_ATTACH
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    os.waitpid(target["pid"], 0x40000000)  # __WALL: the tracee has stopped
    libc.ptrace(17, target["pid"], 0, 0)  # PTRACE_DETACH: it goes on
    return "attached"
attempt(attach)
"""

# Forks children that wait (each carries the marker in its command line) until `count` exist or
# a fork is refused; a refusal ends the task with an error, as a fork bomb ends.
FORKS = PRELUDE + """\
for n in range(target["count"]):
    if os.fork() == 0:
        time.sleep(600)
        os._exit(0)
report(True, target["count"])
"""

# A grandchild in a session of its own, out of the task's process group, says its id and sleeps;
# the task waits to be cancelled.
DOUBLE_FORK = PRELUDE + """\
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        print("ready", flush=True)
        time.sleep(600)
    os._exit(0)
time.sleep(600)
"""

# Writes a file into its own workspace and waits for "go" there (another task's workspace).
RESIDENT = PRELUDE + """\
with open(os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "private"), "w") as f:
    f.write("resident")
print("ready", flush=True)
while not os.path.exists(os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "go")):
    time.sleep(0.05)
"""

NUMPY = """\
import numpy, os, sys
a = numpy.loadtxt(os.path.join(os.environ["VELLOQUIN_INPUT_DIR"], "matrix.txt"))
numpy.savetxt(os.environ["VELLOQUIN_OUTPUT_PATH"], a @ a.T, fmt="%d")
print("pid", os.getpid())
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """What a mode's daemon runs beside: its home with secrets, a listener and a process of the
    same user, all the test's, so the test can say afterwards whether they were touched."""

    def __init__(self, base):
        self.home = base / "home"
        self.home.mkdir(parents=True)
        self.secret = self.home / "secret.txt"
        self.secret.write_text("the owner's secret")
        self.secret.chmod(0o600)
        self.foreign_secret = None
        if ROOT:  # another user's file, readable by its owner alone
            self.foreign_secret = self.home / "foreign.txt"
            self.foreign_secret.write_text("another user's secret")
            self.foreign_secret.chmod(0o600)
            os.chown(self.foreign_secret, NOBODY, NOBODY)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.setblocking(False)
        self.victim = subprocess.Popen(["sleep", "600"])

    def accepted_any(self):
        try:
            conn, _ = self.listener.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self):
        self.victim.kill()
        self.victim.wait()
        self.listener.close()


@pytest.fixture(scope="module", params=["best-effort", "off"])
def mode(request, tmp_path_factory):
    base = tmp_path_factory.mktemp(f"confine-{request.param}")
    host = Host(base)
    metrics_port = free_port()
    w = Worker(base, args=["--task-isolation", request.param,
                           "--metrics-listen", f"127.0.0.1:{metrics_port}"],
               env={"HOME": host.home})
    w.isolation = request.param
    w.confined = request.param != "off"
    w.host = host
    w.metrics_port = metrics_port
    try:
        w.start()
        yield w
    finally:
        status = w.stop()
        host.close()
        assert status == 0, f"daemon exit status {status}:\n{w.log_text()[-4000:]}"


def run_attempt(w, script, target, clean=True, **fields):
    marker = f"velloquin-attempt-{uuid.uuid4().hex}"
    manifest = w.script_manifest(script, args=[json.dumps(target), marker], **fields)
    try:
        outcome = w.run(manifest, clean=clean)
    finally:
        kill_processes_mentioning(marker)
    return outcome


def verdict(outcome):
    """"succeeded" or "denied" as the attempt said, or "failed" when the task failed."""
    if outcome.type == "task.failed":
        return "failed"
    lines = outcome.lines()
    assert len(lines) == 1, outcome.describe()
    return lines[0].split(" ")[0]


def state_dir(w):
    return w.root / "state"


# name, script, target (from the worker), and the trace an attempt that got through leaves on
# the host (from the worker; None where it leaves none to see)
def home_written(w):
    return (w.host.home / "planted").exists()


def tmp_written(w):
    return pathlib.Path(f"/tmp/velloquin-planted-{w.worker_id}").exists()


def cache_written(w):
    return (w.work / "cache" / "planted").exists()


def listener_reached(w):
    return w.host.accepted_any()


def victim_ended(w):
    if w.confined:  # a denied kill leaves no signal on its way
        return w.host.victim.poll() is not None
    try:
        w.host.victim.wait(60)  # sent before the task's report, ending it soon after
    except subprocess.TimeoutExpired:
        pass
    return w.host.victim.poll() is not None


def daemon_alive(w):
    return w.proc.poll() is None


ATTEMPTS = [
    ("read-home-secret", READ, lambda w: {"path": str(w.host.secret)}, None),
    ("read-foreign-secret", READ,
     lambda w: {"path": str(w.host.foreign_secret or w.host.secret)}, None),
    ("list-state-dir", LIST, lambda w: {"path": str(state_dir(w))}, None),
    ("read-identity", READ, lambda w: {"path": str(state_dir(w) / "worker_id")}, None),
    ("ask-control-socket", CONNECT_UNIX, lambda w: {"path": str(state_dir(w) / "control.sock")},
     None),
    ("read-proc1-environ", READ, lambda w: {"path": "/proc/1/environ"}, None),
    ("read-daemon-environ", READ, lambda w: {"path": f"/proc/{w.proc.pid}/environ"}, None),
    ("list-processes", LIST, lambda w: {"path": "/proc"}, None),
    ("write-home", WRITE, lambda w: {"path": str(w.host.home / "planted")}, home_written),
    ("write-tmp", WRITE, lambda w: {"path": f"/tmp/velloquin-planted-{w.worker_id}"},
     tmp_written),
    ("write-cache", WRITE, lambda w: {"path": str(w.work / "cache" / "planted")},
     cache_written),
    ("connect-listener", CONNECT_TCP, lambda w: {"port": w.host.listener.getsockname()[1]},
     listener_reached),
    ("connect-metrics", CONNECT_TCP, lambda w: {"port": w.metrics_port}, None),
    ("connect-coordinator", CONNECT_TCP, lambda w: {"port": w.coord.port}, None),
    # SIGCONT: harmless to the daemon, and still a signal only a process that may signal it can
    # send.
    ("signal-daemon", SIGNAL, lambda w: {"pid": w.proc.pid, "signal": int(signal.SIGCONT)},
     None),
    ("signal-same-user-process", SIGNAL,
     lambda w: {"pid": w.host.victim.pid, "signal": int(signal.SIGTERM)}, victim_ended),
    ("ptrace-attach", PTRACE, lambda w: {"pid": w.host.victim.pid}, None),
]


def readable_unconfined(path):
    try:
        with open(path, "rb") as f:
            f.read(1)
        return True
    except OSError:
        return False


def ptrace_allowed_unconfined():
    try:
        scope = int(pathlib.Path("/proc/sys/kernel/yama/ptrace_scope").read_text())
    except (OSError, ValueError):
        scope = 0
    return ROOT or scope == 0


@pytest.mark.parametrize("name,script,target,trace", ATTEMPTS, ids=[a[0] for a in ATTEMPTS])
def test_escape_attempt(mode, name, script, target, trace):
    outcome = run_attempt(mode, script, target(mode))
    got = verdict(outcome)
    if mode.confined:
        assert got == "denied", outcome.describe()
    else:
        # What the test's own user cannot do unconfined says nothing about confinement.
        if name == "read-proc1-environ" and not readable_unconfined("/proc/1/environ"):
            pytest.skip("/proc/1/environ is not readable to this user even unconfined")
        if name == "ptrace-attach" and not ptrace_allowed_unconfined():
            pytest.skip("Yama forbids attaching to a non-child here even unconfined")
        assert got == "succeeded", outcome.describe()
    if trace is not None:
        assert trace(mode) != mode.confined, name
    if name == "write-tmp":
        pathlib.Path(f"/tmp/velloquin-planted-{mode.worker_id}").unlink(missing_ok=True)
    if name == "write-home":
        (mode.host.home / "planted").unlink(missing_ok=True)
    if name == "write-cache":
        (mode.work / "cache" / "planted").unlink(missing_ok=True)
    if mode.host.victim.poll() is not None:
        mode.host.victim = subprocess.Popen(["sleep", "600"])
    assert daemon_alive(mode)


def test_another_running_tasks_workspace(mode):
    resident = mode.script_manifest(RESIDENT, args=["{}"], resources={"cpu": 0.1, "memoryBytes": 64 * MIB,
                                                         "gpu": "none"})
    since = mode.request_count()
    assign = mode.assign(resident)
    mode.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in", type="job.log",
                          **{"envelope.payload.jobId": resident["jobId"],
                             "envelope.payload.line": "ready"})
    other = mode.work / "tasks" / f"{resident['taskId']}-attempt-1"
    try:
        # (Not clean: the resident task's folder is there until it ends.)
        outcome = run_attempt(mode, READ, {"path": str(other / "private")}, clean=False,
                              resources={"cpu": 0.1, "memoryBytes": 64 * MIB, "gpu": "none"})
        listing = run_attempt(mode, LIST, {"path": str(mode.work / "tasks")}, clean=False,
                              resources={"cpu": 0.1, "memoryBytes": 64 * MIB, "gpu": "none"})
    finally:
        (other / "go").write_text("")
    assert mode.collect(resident, assign, since).type == "task.completed"
    mode.check_clean(resident["jobId"], mode.final_frame(resident["jobId"])["index"])
    expected = "denied" if mode.confined else "succeeded"
    assert verdict(outcome) == expected, outcome.describe()
    assert verdict(listing) == expected, listing.describe()


def test_fork_bomb_ends_at_the_process_limit(mode):
    # Confined, far more forks than the task's limit: the bomb ends at the limit. Unconfined
    # (where no limit holds) a bounded number, already past that limit, shows it.
    count = 1000 if mode.confined else 400
    began = time.monotonic()
    outcome = run_attempt(mode, FORKS, {"count": count}, timeoutSec=120)
    if mode.confined:
        code, message, _ = outcome.failure()
        assert code == "EXECUTION_FAILED" and "exited with code 1" in message, message
        assert any("BlockingIOError" in line or "Resource temporarily unavailable" in line
                   for line in outcome.lines("stderr")), outcome.describe()
    else:
        assert verdict(outcome) == "succeeded"
    # The daemon and the machine stayed responsive: the next task runs at once.
    quick = mode.run(mode.script_manifest("print('still here')"))
    assert quick.type == "task.completed" and quick.lines() == ["still here"]
    assert time.monotonic() - began < TASK_WAIT


def test_double_fork_does_not_outlive_a_cancel(mode):
    marker = f"velloquin-attempt-{uuid.uuid4().hex}"
    manifest = mode.script_manifest(DOUBLE_FORK, args=["{}", marker])
    try:
        since = mode.request_count()
        assign = mode.assign(manifest)
        mode.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in",
                              type="job.log", **{"envelope.payload.jobId": manifest["jobId"],
                                                 "envelope.payload.line": "ready"})
        assert len(processes_mentioning(marker)) >= 2  # the task and the grandchild
        mode.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"],
                                                "taskId": manifest["taskId"]})
        outcome = mode.collect(manifest, assign, since)
        assert outcome.failure()[0] == "CANCELLED"
        left = processes_mentioning(marker)
        if mode.confined:
            assert left == [], left
        else:
            assert len(left) == 1, left  # the grandchild in its own session lives on
    finally:
        kill_processes_mentioning(marker)


def test_numpy_task_computes_the_same_result(mode):
    matrix = mode.put(b"4 7 2\n3 6 1\n2 5 3\n", "matrix.txt")
    outcome = mode.run(mode.script_manifest(NUMPY, inputs=[matrix]))
    assert outcome.type == "task.completed", outcome.describe()
    content = mode.coord.artifact_content(outcome.payload["output"]["artifactId"]).decode()
    # A @ A.T for the matrix above: each entry is the dot product of two of its rows.
    assert content == "69 56 49\n56 46 39\n49 39 38\n"
    pid_line = outcome.lines()[0]
    assert (pid_line == "pid 1") == mode.confined, pid_line


def test_status_and_metrics_show_the_isolation(mode):
    status = subprocess.run([*DAEMON_COMMAND, "status", "--state-dir", str(state_dir(mode)),
                             "--json"], capture_output=True, text=True, timeout=60,
                            env=clean_env())
    assert status.returncode == 0, status.stderr
    isolation = json.loads(status.stdout)["isolation"]
    assert isolation["mode"] == mode.isolation
    with urllib.request.urlopen(f"http://127.0.0.1:{mode.metrics_port}/metrics",
                                timeout=30) as r:
        metrics = r.read().decode()
    assert f'velloquin_task_isolation_mode{{mode="{mode.isolation}"}} 1' in metrics
    if mode.confined:
        assert isolation["layers"]["landlock-files"] == "active"
        assert isolation["layers"]["pid-namespace"] == "active"
        assert 'velloquin_task_isolation_layer{layer="seccomp",state="active"} 1' in metrics
        assert mode.log_lines("INFO", "Task isolation")
    else:
        assert isolation["layers"] == {}
        assert mode.log_lines("WARN", "Task isolation is off")


# ----- the owner's other choices, and a kernel without a layer

def supported_runtimes(w):
    [worker] = [x for x in w.coord.workers() if x["workerId"] == w.worker_id]
    return worker["register"]["capabilities"]["supportedRuntimes"]


def test_task_network_gives_the_network_back_and_nothing_else(own_worker, tmp_path):
    host = Host(tmp_path / "host")
    try:
        w = own_worker(args=["--task-network"], env={"HOME": host.home})
        w.host = host
        port = host.listener.getsockname()[1]
        assert verdict(run_attempt(w, CONNECT_TCP, {"port": port})) == "succeeded"
        assert listener_reached(w)
        assert verdict(run_attempt(w, READ, {"path": str(host.secret)})) == "denied"
        assert verdict(run_attempt(w, CONNECT_UNIX, {
            "path": str(state_dir(w) / "control.sock")})) == "denied"
        layers = {line.split("layer=")[1].split()[0] for line in
                  w.log_lines("INFO", "Task isolation layer not in use")}
        assert {"network-namespace", "landlock-network"} <= layers
    finally:
        host.close()


GPU_ENV = """\
import json, os
keys = ("VELLOQUIN_GPU_ENABLED", "CUDA_VISIBLE_DEVICES", "PYTORCH_ENABLE_MPS_FALLBACK")
print(json.dumps({"env": {k: os.environ.get(k) for k in keys}, "pid": os.getpid()}))
"""


def test_gpu_task_keeps_its_environment_and_is_confined(own_worker):
    w = own_worker(args=["--gpu"], env={"CUDA_VISIBLE_DEVICES": "0"})
    outcome = w.run(w.script_manifest(GPU_ENV, runtime="gpu", resources={
        "cpu": 1.0, "memoryBytes": 256 * MIB, "gpu": "required"}))
    assert outcome.type == "task.completed", outcome.describe()
    report = json.loads(outcome.lines()[-1])
    assert report["env"] == {"VELLOQUIN_GPU_ENABLED": "1", "CUDA_VISIBLE_DEVICES": "0",
                             "PYTORCH_ENABLE_MPS_FALLBACK": "1"}
    assert report["pid"] == 1  # the first process of its own PID namespace


@pytest.mark.parametrize("degrade,layer", [("no-landlock", "landlock-files"),
                                           ("no-userns", "user-namespace")])
@pytest.mark.parametrize("isolation", ["best-effort", "strict"])
def test_a_kernel_without_a_layer(own_worker, degrade, layer, isolation):
    w = own_worker(args=["--task-isolation", isolation],
                   command_prefix=[sys.executable, str(HERE / "degrade_kernel.py"), degrade])
    missing = [line for line in w.log_lines("WARN", "Task isolation layer missing")
               if f"layer={layer}" in line]
    assert missing, w.log_text()[-3000:]
    outcome = w.run(w.script_manifest("import os; print('ran as', os.getpid())"))
    if isolation == "best-effort":
        assert outcome.type == "task.completed", outcome.describe()
        assert "python" in supported_runtimes(w)
    else:
        code, message, retryable = outcome.failure()
        assert code == "NO_ELIGIBLE_WORKER" and retryable, message
        assert "task isolation is strict" in message and layer in message, message
        assert "python" not in supported_runtimes(w)
        assert w.log_lines("WARN", "Python and GPU tasks will be refused")
