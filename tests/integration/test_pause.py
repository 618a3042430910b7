"""Holding back work: a daemon outside its active hours, paused by hand, or on a machine busy
with other programs refuses new assignments retryably while its heartbeats go on."""

import os
import shutil
import subprocess
import threading
import time

import pytest

from daemon_process import DAEMON, TEST_DAEMON_COMMAND, clean_env
from tasks_support import Worker

NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}
WAT2WASM = shutil.which("wat2wasm")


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


class StandInProcessor:
    """The processor the busy hold watches, as a /proc tree whose counters the test advances: a
    thread adds 100 ticks at a time, `busy` of them spent by others. The daemon's share of it is
    nothing (the tree has no processes), so what the daemon sees is exactly `busy` percent, on a
    machine as loaded or as quiet as it happens to be."""

    def __init__(self, root):
        self.root = root
        self.root.mkdir()
        self.busy = 0
        self._user = self._idle = 0
        self._stop = threading.Event()
        self._write()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _write(self):
        tmp = self.root / "stat.tmp"
        tmp.write_text(f"cpu  {self._user} 0 0 {self._idle} 0 0 0 0 0 0\n")
        tmp.rename(self.root / "stat")

    def _run(self):
        while not self._stop.wait(0.05):
            busy = self.busy
            self._user += busy
            self._idle += 100 - busy
            self._write()

    def worker(self, tmp_path, percent):
        return Worker(tmp_path, args=["--pause-when-busy", str(percent)],
                      env={"VELLOQUIN_TEST_BUILD": "1", "VELLOQUIN_TEST_PROC_ROOT": self.root},
                      command=TEST_DAEMON_COMMAND)

    def close(self):
        self._stop.set()
        self._thread.join()


@pytest.fixture
def processor(tmp_path):
    p = StandInProcessor(tmp_path / "proc")
    yield p
    p.close()


def test_busy_machine_holds_back_work_until_it_is_quiet(tmp_path, processor):
    """Others keep the processor busy: after the rule's 10 s the daemon holds back work; once
    they have been quiet for its 30 s, it takes work again."""
    w = processor.worker(tmp_path, 5)
    w.start()
    try:
        state = w.root / "state"
        processor.busy = 100
        eventually(lambda: "the machine is busy" in control(state, "status").stdout,
                   "no hold for the busy machine", w)
        assert_refused(w, "the machine is busy: others above 5 % CPU")
        processor.busy = 5  # at the limit is not above it
        eventually(lambda: "pause:      no" in control(state, "status").stdout,
                   "the hold was not lifted", w)
        done = w.run(w.script_manifest("print('quiet')\n", resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
        assert len(w.log_lines("INFO", "Holding back work")) == 1, w.log_text()[-2000:]
    finally:
        assert w.stop() == 0


def test_hold_options_are_checked(tmp_path):
    for option, bad in [("--active-hours", "9-17"), ("--active-hours", "09:00-09:00"),
                        ("--active-hours", "25:00-01:00"), ("--pause-when-busy", "0"),
                        ("--pause-when-busy", "101"), ("--pause-when-user-active", "0"),
                        ("--pause-when-user-active", "1441"), ("--pause-when-user-active", "0x5")]:
        out = subprocess.run([str(DAEMON), "--room-id", "r", "--token", "t", option, bad,
                              "--state-dir", str(tmp_path / "s"), "--work-dir", str(tmp_path / "w")],
                             capture_output=True, text=True, env=clean_env(), timeout=60)
        assert out.returncode != 0 and option in out.stderr, (bad, out.stderr)


# Stands in for logind: prints what the test wrote to the file beside it, or fails the way
# loginctl does on a machine without systemd.
FAKE_LOGINCTL = """#!/bin/sh
answer="$(dirname "$0")/answer"
if [ ! -e "$answer" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
cat "$answer"
"""


def fake_loginctl(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "loginctl").write_text(FAKE_LOGINCTL)
    (bindir / "loginctl").chmod(0o755)
    return bindir, {"PATH": f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


def test_recent_input_holds_back_work_until_the_machine_is_idle(tmp_path):
    """logind says a session saw input just now: work is held back; once every session has
    been idle for the whole span, work is taken again."""
    bindir, env = fake_loginctl(tmp_path)
    (bindir / "answer").write_text("IdleHint=no\nIdleSinceHintMonotonic=0\n")
    w = Worker(tmp_path, args=["--pause-when-user-active", "1"], env=env)
    w.start()
    try:
        state = w.root / "state"
        reason = "the machine was used less than 1 minute ago"
        eventually(lambda: reason in control(state, "status").stdout, "no hold for the user", w)
        assert_refused(w, reason)

        idle_since = max(0, int((time.monotonic() - 61) * 1_000_000))
        (bindir / "answer").write_text(f"IdleHint=yes\nIdleSinceHintMonotonic={idle_since}\n")
        eventually(lambda: "pause:      no" in control(state, "status").stdout,
                   "the hold was not lifted", w)
        done = w.run(w.script_manifest("print('idle')\n", resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
        assert len(w.log_lines("INFO", "Holding back work")) == 1, w.log_text()[-2000:]
    finally:
        assert w.stop() == 0


def test_without_logind_the_user_watch_says_so_once_and_holds_nothing(tmp_path):
    _, env = fake_loginctl(tmp_path)
    w = Worker(tmp_path, args=["--pause-when-user-active", "5"], env=env)
    w.start()
    try:
        eventually(lambda: w.log_lines("WARN", "Cannot tell when the machine was last used"),
                   "no warning about the missing idle hint", w)
        done = w.run(w.script_manifest("print('works')\n", resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
        assert "pause:      no" in control(w.root / "state", "status").stdout
        assert len(w.log_lines("WARN", "Cannot tell when the machine was last used")) == 1
    finally:
        assert w.stop() == 0


# Spins on a stat of /input/go until the test creates that file: busy all the time it runs, and
# it ends only when the test says so.
WASM_WAITER = """(module
  (import "wasi_snapshot_preview1" "path_filestat_get"
    (func $stat (param i32 i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "go")
  (func (export "_start")
    (loop $again
      (br_if $again
        (call $stat (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 2) (i32.const 64))))))"""


def python_waiter(marker):
    """Busy until `marker` exists; first tells the test its pid as the machine sees it (a
    confined task is 1 in its own namespace) in the file "pid" of its workspace."""
    return (f"import os\n"
            f"pid_file = os.path.join(os.environ['VELLOQUIN_TASK_DIR'], 'pid')\n"
            f"with open(pid_file + '.tmp', 'w') as f:\n"
            f"    f.write(os.readlink('/proc/self'))\n"
            f"os.rename(pid_file + '.tmp', pid_file)\n"
            f"while not os.path.exists({str(marker)!r}):\n"
            f"    pass\n"
            f"print('done')\n")


def stat_of(path):
    """(state letter, user+system clock ticks) from a /proc stat file."""
    with open(path) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[11]) + int(fields[12])


def eventually(check, what, worker, timeout=120):
    deadline = time.monotonic() + timeout
    while not (value := check()):
        assert time.monotonic() < deadline, f"{what}\n{worker.log_text()[-3000:]}"
        time.sleep(0.1)
    return value


def wasm_run_thread(pid, worker):
    """The daemon's thread running the (one) WebAssembly module: the daemon names it."""
    def find():
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == "wasm-run":
                        return tid
            except (FileNotFoundError, ProcessLookupError):
                pass
        return None
    return eventually(find, "no thread runs the WebAssembly module", worker)


def start_waiters(w, tmp_path, marker, limit):
    """Starts a busy Python task and a busy WebAssembly module, both waiting for the test's word
    and limited to `limit` seconds; returns the request count before them, when they were
    assigned, (manifest, assignment) pairs, the /proc stat files of the Python process and the
    module's thread, and the module's input folder."""
    source = tmp_path / "waiter.wat"
    source.write_text(WASM_WAITER)
    subprocess.run([WAT2WASM, str(source), "-o", str(tmp_path / "waiter.wasm")], check=True)
    py = w.script_manifest(python_waiter(marker), resources=NO_RESOURCES,
                           timeoutSec=limit)
    module = w.put((tmp_path / "waiter.wasm").read_bytes(), "waiter.wasm")
    wa = w.manifest("waiter.wasm", [module], runtime="wasm", resources=NO_RESOURCES,
                    timeoutSec=limit)
    requests_since = w.request_count()
    began = time.monotonic()
    assigned = [(m, w.assign(m)) for m in (py, wa)]
    for m, a in assigned:
        w.coord.wait_frame(since=a["index"] + 1, dir="in", type="task.started",
                           timeout=120, **{"envelope.payload.taskId": m["taskId"]})
    pid_file = w.work / "tasks" / f"{py['taskId']}-attempt-1" / "pid"
    pid = int(eventually(lambda: pid_file.exists() and pid_file.read_text(),
                         "the Python task did not start", w))
    thread = wasm_run_thread(w.proc.pid, w)
    py_stat, wa_stat = f"/proc/{pid}/stat", f"/proc/{w.proc.pid}/task/{thread}/stat"
    wasm_inputs = eventually(lambda: list(w.work.glob("tasks/*/inputs/waiter.wasm")),
                             "no input folder of the WebAssembly task", w)
    return (requests_since, began, assigned, py_stat, wa_stat, wasm_inputs)


@pytest.mark.skipif(WAT2WASM is None, reason="wat2wasm (Debian wabt) is not installed")
def test_pause_suspends_running_tasks_and_resume_lets_them_complete(tmp_path):
    """A paused daemon stops its running Python process (SIGSTOP of its group) and its running
    WebAssembly module (the run sleeps at its next check); neither gains processor time while
    paused. Resumed, both complete although the whole episode lasts longer than their time
    limit: suspended time does not count."""
    w = Worker(tmp_path)
    w.start()
    try:
        state = w.root / "state"
        marker, limit = tmp_path / "go", 20
        requests_since, began, assigned, py_stat, wa_stat, wasm_inputs = \
            start_waiters(w, tmp_path, marker, limit)
        py, wa = (m for m, _ in assigned)

        paused = control(state, "pause")
        assert paused.returncode == 0 and "paused" in paused.stdout, paused.stderr
        eventually(lambda: len(w.log_lines("INFO", "Task suspended")) == 2,
                   "the tasks were not suspended", w)
        status = control(state, "status").stdout
        for m in (py, wa):
            assert any(m["taskId"] in line and "suspended" in line
                       for line in status.splitlines()), status
        eventually(lambda: stat_of(py_stat)[0] == "T", "the Python process is not stopped", w)
        eventually(lambda: stat_of(wa_stat)[0] == "S", "the WebAssembly run does not sleep", w)
        cpu = (stat_of(py_stat)[1], stat_of(wa_stat)[1])
        time.sleep(2)  # an interval to watch: nothing may run in it
        assert (stat_of(py_stat)[1], stat_of(wa_stat)[1]) == cpu

        # Both may finish as soon as they run again; stay paused past their time limit.
        marker.touch()
        (wasm_inputs[0].parent / "go").touch()
        while time.monotonic() < began + limit + 3:
            time.sleep(0.5)
        assert stat_of(py_stat)[1] == cpu[0]

        resumed = control(state, "resume")
        assert resumed.returncode == 0 and "resumed" in resumed.stdout, resumed.stderr
        for m, a in assigned:
            outcome = w.collect(m, a, requests_since)
            assert outcome.type == "task.completed", outcome.describe()
        assert time.monotonic() - began > limit
        assert len(w.log_lines("INFO", "Task resumed")) == 2, w.log_text()[-3000:]
        assert len(w.log_lines("INFO", "Holding back work")) == 1
    finally:
        assert w.stop() == 0


@pytest.mark.skipif(WAT2WASM is None, reason="wat2wasm (Debian wabt) is not installed")
def test_busy_machine_suspends_running_tasks_until_it_is_quiet(tmp_path, processor):
    """Others take the whole processor beside a running Python task and a running WebAssembly
    module: the daemon suspends both (their processor time stops growing); once the others
    have been quiet for the rule's 30 s, both resume and complete, although the episode lasts
    longer than their time limit."""
    w = processor.worker(tmp_path, 40)
    w.start()
    try:
        marker, limit = tmp_path / "go", 20
        requests_since, began, assigned, py_stat, wa_stat, wasm_inputs = \
            start_waiters(w, tmp_path, marker, limit)
        py, wa = (m for m, _ in assigned)

        processor.busy = 100
        eventually(lambda: len(w.log_lines("INFO", "Task suspended")) == 2,
                   "the tasks were not suspended", w)
        eventually(lambda: stat_of(py_stat)[0] == "T", "the Python process is not stopped", w)
        eventually(lambda: stat_of(wa_stat)[0] == "S", "the WebAssembly run does not sleep", w)
        cpu = (stat_of(py_stat)[1], stat_of(wa_stat)[1])
        time.sleep(2)  # an interval to watch: nothing may run in it
        assert (stat_of(py_stat)[1], stat_of(wa_stat)[1]) == cpu

        marker.touch()
        (wasm_inputs[0].parent / "go").touch()
        processor.busy = 0
        for m, a in assigned:
            outcome = w.collect(m, a, requests_since, timeout=300)
            assert outcome.type == "task.completed", outcome.describe()
        assert time.monotonic() - began > limit
        assert len(w.log_lines("INFO", "Task resumed")) == 2, w.log_text()[-3000:]
    finally:
        assert w.stop() == 0
