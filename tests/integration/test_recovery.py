"""Recovering from faults on the real daemon through the local coordinator: a restart after the
daemon was killed in the middle of its tasks, the per-task disk limit, and numbers on the
command line.

Every wait has a bound; nothing sleeps for a fixed time to wait for an event.
"""

import os
import signal
import subprocess
import time
import uuid

import pytest

from daemon_process import DAEMON, clean_env
from tasks_support import MIB, TASK_WAIT, Worker, processes_mentioning
from test_wasm_tasks import compile_c
from test_containers import (Clients, container_manifest, container_of, podman_conf,
                             podman_containers, start_worker)

__all__ = ["podman_conf"]  # a fixture, used by name

CLEAN_WITHIN = 15.0  # after the new start: nothing of the killed run is left

# A task that starts a grandchild (which outlives the interpreter when the daemon is killed),
# leaves a file in its workspace, and then either waits for its end or finishes. A workspace
# shared with an earlier run shows as "stale".
TASK = """\
import os, subprocess, sys, time
task_dir = os.environ["VELLOQUIN_TASK_DIR"]
left = os.path.join(task_dir, "left-by-a-run")
print("stale" if os.path.exists(left) else "fresh", flush=True)
open(left, "w").close()
if sys.argv[1] == "hang":
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)", sys.argv[2]])
    print("ready", flush=True)
    time.sleep(300)
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "w") as out:
    out.write("done")
"""


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.1)


def wait_ready(w, manifest, assign):
    w.coord.wait_frame(since=assign["index"] + 1, timeout=TASK_WAIT, dir="in", type="job.log",
                       **{"envelope.payload.jobId": manifest["jobId"],
                          "envelope.payload.line": "ready"})


def kill_and_restart(w):
    """SIGKILL, then the same daemon (state, work folder, coordinator) started again; returns
    the time of the new start once it has registered."""
    w.proc.kill()
    w.proc.wait(30)
    since = w.frame_count()
    env = clean_env(VELLOQUIN_COORDINATOR=w.coord.url, VELLOQUIN_ROOM_ID=w.coord.room,
                    VELLOQUIN_TOKEN=w.token, VELLOQUIN_STATE_DIR=w.root / "state",
                    VELLOQUIN_WORK_DIR=w.work, **{k: str(v) for k, v in w.extra_env.items()})
    from velloquin_coord.testing import PYTHON
    env["VELLOQUIN_PYTHON"] = PYTHON
    started = time.monotonic()
    with open(w.log_path, "ab") as log:
        w.proc = subprocess.Popen([str(DAEMON), *w.args], env=env, stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    w.coord.wait_frame(since=since, timeout=120, dir="in", type="worker.register")
    return started


def leftovers(w, marker):
    tasks = w.work / "tasks"
    return {
        "workspaces": sorted(os.listdir(tasks)) if tasks.is_dir() else [],
        "partial downloads": sorted(p.name for p in (w.work / "cache").glob("*.part")),
        "processes": [argv for _, argv, _ in processes_mentioning(marker)],
    }


@pytest.fixture
def worker(tmp_path):
    w = Worker(tmp_path / "w")
    w.start()
    try:
        yield w
    finally:
        w.stop()


@pytest.mark.parametrize("isolation", ["off", "best-effort"])
def test_restart_after_a_kill_ends_the_old_task_and_runs_it_again(tmp_path, isolation):
    w = Worker(tmp_path / "w", args=["--task-isolation", isolation])
    w.start()
    try:
        marker = f"recovery-grandchild-{uuid.uuid4().hex}"
        manifest = w.script_manifest(TASK, args=["hang", marker])
        assign = w.assign(manifest)
        wait_ready(w, manifest, assign)
        # A download in flight when the daemon dies leaves its temporary file.
        (w.work / "cache" / f"{'0' * 64}.{uuid.uuid4()}.part").write_bytes(b"x" * MIB)

        w.proc.send_signal(signal.SIGKILL)
        w.proc.wait(30)
        before = leftovers(w, marker)
        assert before["workspaces"] and before["partial downloads"], before
        if isolation == "off":
            # The fault this recovers from: the interpreter died with the daemon, its child did
            # not.
            assert before["processes"], before
        else:
            # Confined, the interpreter is the first process of its PID namespace: its end (by
            # the daemon's death) takes the grandchild with it.
            wait_until("the confined task's processes are gone",
                       lambda: leftovers(w, marker)["processes"] == [], 30)

        started = kill_and_restart(w)
        wait_until("the killed run's leftovers are gone",
                   lambda: leftovers(w, marker) == {"workspaces": [], "partial downloads": [],
                                                    "processes": []},
                   max(0.0, started + CLEAN_WITHIN - time.monotonic()))
        messages = ["Removed leftover task workspaces", "Removed unfinished downloads"]
        if isolation == "off":
            messages.append("Ended leftover task processes")
        for message in messages:
            assert w.log_lines("INFO", message), w.log_text()[-3000:]

        # The same task id and attempt again: a fresh workspace, and it completes.
        again = dict(manifest, args=["finish", marker])
        outcome = w.run(again)
        assert outcome.type == "task.completed", outcome.describe()
        assert outcome.lines() == ["fresh"]
    finally:
        w.stop()


def test_a_workspace_that_exists_is_not_shared(worker):
    # A folder for the run that is already there (a leftover no start-up clean-up could remove)
    # fails the task instead of mixing the two runs' files.
    w = worker
    manifest = w.script_manifest(TASK, args=["finish", "-"])
    taken = w.work / "tasks" / f"{manifest['taskId']}-attempt-{manifest['attempt']}"
    taken.mkdir(parents=True)
    (taken / "left-by-a-run").write_text("")
    outcome = w.run(manifest, clean=False)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    assert message == ("failed to prepare task workspace: the folder "
                       f"{taken} already exists"), message
    assert outcome.logs == []
    # Not this run's folder, so not this run's to remove either.
    assert (taken / "left-by-a-run").exists()


def test_restart_after_a_kill_removes_the_container(podman_conf, tmp_path):
    clients = Clients(tmp_path / "clients")
    w = start_worker(tmp_path / "worker", clients, env={"CONTAINERS_CONF": podman_conf})
    w.containers_conf = podman_conf
    manifest = container_manifest(w, "crash", args=["sh", "-c", "echo ready; sleep 120"])
    name = container_of(w, manifest)
    try:
        assign = w.assign(manifest)
        wait_ready(w, manifest, assign)
        w.proc.send_signal(signal.SIGKILL)
        w.proc.wait(30)
        assert name in podman_containers(w)  # the container outlives the daemon
        started = kill_and_restart(w)
        wait_until("the killed run's container and workspace are gone",
                   lambda: name not in podman_containers(w)
                   and not processes_mentioning(name)
                   and not os.listdir(w.work / "tasks"),
                   max(5.0, started + CLEAN_WITHIN - time.monotonic()))
        assert [line for line in w.log_lines("INFO", "Removed leftover containers")
                if name in line], w.log_text()[-3000:]

        outcome = w.run(dict(manifest, args=["echo", "again"]))
        assert outcome.type == "task.completed", outcome.describe()
        assert outcome.logs == [("stdout", "again")]
    finally:
        w.stop()
        subprocess.run(["podman", "rm", "-f", "--ignore", name], capture_output=True, timeout=120,
                       env=dict(os.environ, CONTAINERS_CONF=podman_conf))


WRITER = """\
import os, sys, time
size = int(sys.argv[1]) * 1024 * 1024
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "wb") as out:
    out.write(b"x" * size)
    out.flush()
print("written", flush=True)
if sys.argv[2] == "linger":
    time.sleep(300)
"""


def test_a_python_task_past_its_disk_limit_is_ended(tmp_path):
    w = Worker(tmp_path / "w", args=["--task-disk-limit-mb", "4"])
    w.start()
    try:
        assert any('disk_per_task="4 MiB"' in line
                   for line in w.log_lines("INFO", "Limits in force")), w.log_text()
        within = w.run(w.script_manifest(WRITER, args=["2", "exit"]))
        assert within.type == "task.completed", within.describe()

        began = time.monotonic()
        outcome = w.run(w.script_manifest(WRITER, args=["12", "linger"]))
        assert outcome.failure() == (
            "EXECUTION_FAILED", "EXECUTION_FAILED: task exceeded its disk limit of 4 MiB", True)
        # Confined, the write is cut at the file size limit (one byte past the disk limit) and
        # the task may say so before it ends; else the watch ends it first.
        cut = [("stderr", "OSError: [Errno 27] File too large")]
        assert outcome.logs in ([], [("stdout", "written")]) or outcome.logs[-1:] == cut, \
            outcome.logs
        assert time.monotonic() - began < 250  # long before the task's own end
    finally:
        w.stop()


# Ways to take disk space that a count of file sizes misses; each takes far more than 4 MiB and
# then waits, so only the disk limit can end the task.
DISK_ESCAPES = {
    "preallocated beyond its size": """
import ctypes, os
fd = os.open(os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "held"), os.O_CREAT | os.O_RDWR)
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong]
assert libc.fallocate(fd, 1, 0, 64 << 20) == 0, os.strerror(ctypes.get_errno())  # KEEP_SIZE
""",
    "written to a file whose name is gone": """
import os
path = os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "hidden")
f = open(path, "wb")
os.unlink(path)
for _ in range(24):
    f.write(b"x" * (1 << 20))
f.flush()
""",
    "put in a folder the daemon may not read": """
import os
d = os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "locked")
os.mkdir(d)
with open(os.path.join(d, "data"), "wb") as f:
    f.write(b"x" * (24 << 20))
os.chmod(d, 0)
""",
    "spread over many one-byte files": """
import os
d = os.path.join(os.environ["VELLOQUIN_TASK_DIR"], "many")
os.mkdir(d)
for i in range(4096):
    with open(os.path.join(d, str(i)), "wb") as f:
        f.write(b"x")
""",
}
LINGER = """
import time
print("written", flush=True)
time.sleep(300)
"""


def test_disk_taken_in_hidden_ways_counts_against_the_limit(tmp_path):
    w = Worker(tmp_path / "w", args=["--task-disk-limit-mb", "4"])
    w.start()
    try:
        for name, script in DISK_ESCAPES.items():
            outcome = w.run(w.script_manifest(script + LINGER))
            assert outcome.failure() == (
                "EXECUTION_FAILED", "EXECUTION_FAILED: task exceeded its disk limit of 4 MiB",
                True), (name, outcome.describe())
            assert outcome.logs == [("stdout", "written")], (name, outcome.describe())
        # The workspaces went, the folder made unreadable included.
        assert list((w.work / "tasks").iterdir()) == []
    finally:
        w.stop()


# Writes 12 MiB into its output in 64 KiB blocks and says how far it got and why it stopped.
DISK_FILLER_C = r"""
#include <errno.h>
#include <stdio.h>
#include <string.h>
int main(void) {
  static char block[65536];
  memset(block, 'x', sizeof block);
  FILE* out = fopen("/output/out.bin", "wb");
  if (!out) { printf("open failed errno=%d\n", errno); return 2; }
  setvbuf(out, NULL, _IONBF, 0);
  long written = 0;
  while (written < 12L * 1024 * 1024) {
    size_t n = fwrite(block, 1, sizeof block, out);
    written += (long)n;
    if (n < sizeof block) {
      printf("stopped after %ld bytes: %s\n", written, errno == ENOSPC ? "nospc" : strerror(errno));
      return 1;
    }
  }
  printf("wrote everything\n");
  return 0;
}
"""


def test_a_webassembly_task_cannot_write_past_its_disk_limit(tmp_path):
    source = tmp_path / "fill.c"
    source.write_text(DISK_FILLER_C)
    module = compile_c(source, tmp_path)
    w = Worker(tmp_path / "w", args=["--task-disk-limit-mb", "4"])
    w.start()
    try:
        ref = w.put(module, "fill.wasm")
        outcome = w.run(w.manifest("fill.wasm", [ref], runtime="wasm", timeoutSec=60,
                                   outputFilename="out.bin"))
        assert outcome.failure() == (
            "EXECUTION_FAILED", "EXECUTION_FAILED: WASM module exited with non-zero WASI status 1",
            True), outcome.describe()
        [(stream, line)] = outcome.logs
        assert stream == "stdout" and line.endswith("nospc"), line
        written = int(line.split()[2])
        # The module itself (tens of KiB) shares the budget with what it writes.
        assert 3 * MIB < written <= 4 * MIB, line
    finally:
        w.stop()


# Makes up to 5000 empty folders in its output folder and says how many it made and why it
# stopped: folders take disk blocks though no file grows.
FOLDER_FILLER_C = r"""
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
int main(void) {
  char name[64];
  int made = 0;
  for (; made < 5000; ++made) {
    snprintf(name, sizeof name, "/output/d%04d", made);
    if (mkdir(name, 0777) != 0) {
      printf("stopped after %d folders: %s\n", made, errno == ENOSPC ? "nospc" : strerror(errno));
      return 1;
    }
  }
  printf("made %d folders\n", made);
  return 0;
}
"""


def test_a_webassembly_task_cannot_fill_its_disk_limit_with_empty_folders(tmp_path):
    source = tmp_path / "folders.c"
    source.write_text(FOLDER_FILLER_C)
    module = compile_c(source, tmp_path)
    w = Worker(tmp_path / "w", args=["--task-disk-limit-mb", "4"])
    w.start()
    try:
        ref = w.put(module, "folders.wasm")
        outcome = w.run(w.manifest("folders.wasm", [ref], runtime="wasm", timeoutSec=60))
        assert outcome.failure() == (
            "EXECUTION_FAILED", "EXECUTION_FAILED: WASM module exited with non-zero WASI status 1",
            True), outcome.describe()
        [(stream, line)] = outcome.logs
        assert stream == "stdout" and line.endswith("nospc"), line
        made = int(line.split()[2])
        # A block of 4 KiB each; the module (tens of KiB) shares the budget.
        assert 900 < made < 1024, line
    finally:
        w.stop()


def test_a_container_past_its_disk_limit_is_removed(podman_conf, tmp_path):
    clients = Clients(tmp_path / "clients")
    # The limit from the environment this time.
    w = start_worker(tmp_path / "worker", clients,
                     env={"CONTAINERS_CONF": podman_conf, "VELLOQUIN_TASK_DISK_LIMIT_MB": "4"})
    w.containers_conf = podman_conf
    script = 'head -c 12582912 /dev/zero >"$VELLOQUIN_OUTPUT_PATH"; echo written; sleep 120'
    manifest = container_manifest(w, "disk", args=["sh", "-c", script])
    name = container_of(w, manifest)
    try:
        outcome = w.run(manifest)
        assert outcome.failure() == (
            "EXECUTION_FAILED", "EXECUTION_FAILED: task exceeded its disk limit of 4 MiB", True)
        assert name not in podman_containers(w)
    finally:
        w.stop()
        subprocess.run(["podman", "rm", "-f", "--ignore", name], capture_output=True, timeout=120,
                       env=dict(os.environ, CONTAINERS_CONF=podman_conf))


@pytest.mark.parametrize("args,mentions", [
    (["--memory-limit", "18446744073709551616"], ["--memory-limit", "18446744073709551616"]),
    (["--cpu-limit", "0x10"], ["--cpu-limit", "0x10"]),
    (["--heartbeat-interval-sec", " 5"], ["--heartbeat-interval-sec"]),
    (["--gpu=false"], ["--gpu"]),
    (["--task-disk-limit-mb", "1.5"], ["--task-disk-limit-mb", "1.5"]),
])
def test_numbers_and_flags_refused_on_the_command_line(tmp_path, args, mentions):
    out = subprocess.run([str(DAEMON), "--room-id", "r", "--token", "t", *args],
                         capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=60)
    assert out.returncode not in (0, 1), out
    for m in mentions:
        assert m in out.stderr, out.stderr
    assert not (tmp_path / ".velloquin").exists()
