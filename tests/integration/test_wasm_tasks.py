"""WebAssembly tasks on the real daemon through the local coordinator: how they end (success,
exit status, time limit, fuel, cancellation, modules that cannot run), the output file through
/output, escape attempts from inside the sandbox, and many tiny tasks at once.

Modules are WAT text assembled by wat2wasm, or C built with clang-14 and wasi-libc, at test time.
"""

import hashlib
import os
import pathlib
import shutil
import subprocess
import uuid

import pytest

from daemon_process import BUILD_DIR, WINDOWS
from tasks_support import REPO, TASK_WAIT, shared, tree, worker  # noqa: F401

WAT2WASM = shutil.which("wat2wasm")
CLANG = shutil.which("clang-14")
WASI_SYSROOT = "/usr"  # Debian's wasi-libc: /usr/include/wasm32-wasi, /usr/lib/wasm32-wasi
EXAMPLE = REPO / "coordinator" / "examples" / "wasm-wordcount"
ESCAPE_C = REPO / "src" / "wasm" / "wasi" / "testdata" / "escape.c"

# Each task asks for nothing, so any number may run side by side.
NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}

WASI_WRITE = """
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
"""

HELLO = f"""(module {WASI_WRITE}
  (data (i32.const 16) "hello\\n")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 6))
    (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))"""

EXIT_3 = """(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (func (export "_start") (call $exit (i32.const 3))))"""

LOOP = """(module (memory (export "memory") 1)
  (func (export "_start") (loop $again (br $again))))"""

# Sleeps for ten minutes at a time through poll_oneoff, forever: a time limit or a cancellation
# must end it without waiting for the sleep.
SLEEP = """(module
  (import "wasi_snapshot_preview1" "poll_oneoff"
    (func $poll (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "_start")
    (i32.store (i32.const 16) (i32.const 1))               ;; clock: monotonic
    (i64.store (i32.const 24) (i64.const 600000000000))    ;; timeout: 600 s, relative
    (loop $again
      (drop (call $poll (i32.const 0) (i32.const 64) (i32.const 1) (i32.const 128)))
      (br $again))))"""

NO_START = """(module (memory (export "memory") 1) (func (export "main")))"""

FIVE_MEMORIES = """(module (memory 1) (memory 1) (memory 1) (memory 1) (memory 1)
  (func (export "_start")))"""

EMPTY = """(module (memory (export "memory") 1) (func (export "_start")))"""

# Three tables of a million elements (8 MB each) beside a page of memory: within the store's
# count of tables and of elements, past the memory ceiling they share with the memory (16 MiB for
# a task that asks for no memory).
BIG_TABLES = """(module (memory (export "memory") 1)
  (table 1000000 funcref) (table 1000000 funcref) (table 1000000 funcref)
  (func (export "_start")))"""


def assemble(text, tmp, *flags):
    if WAT2WASM is None:
        pytest.skip("wat2wasm (Debian wabt) is not installed")
    source = tmp / f"m-{uuid.uuid4().hex}.wat"
    source.write_text(text)
    out = source.with_suffix(".wasm")
    subprocess.run([WAT2WASM, *flags, str(source), "-o", str(out)], check=True)
    return out.read_bytes()


def compile_c(source, tmp):
    if CLANG is None or not pathlib.Path(WASI_SYSROOT, "lib/wasm32-wasi/libc.a").exists():
        pytest.skip("clang-14 with wasi-libc is not installed")
    out = tmp / (pathlib.Path(source).stem + ".wasm")
    subprocess.run([CLANG, "--target=wasm32-wasi", f"--sysroot={WASI_SYSROOT}", "-O2",
                    "-o", str(out), str(source)], check=True)
    return out.read_bytes()


def wasm_manifest(w, module, name="module.wasm", inputs=(), **fields):
    ref = w.put(module, name)
    return w.manifest(name, [ref, *inputs], runtime="wasm", **fields)


def test_module_writing_hello_completes_with_that_line(shared, tmp_path):
    outcome = shared.run(wasm_manifest(shared, assemble(HELLO, tmp_path)))
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.logs == [("stdout", "hello")]
    assert outcome.payload["exitCode"] == 0
    assert "output" not in outcome.payload


ENDINGS = [
    # (id, module, manifest fields, code, message); EXECUTION_FAILED is retryable, the others not
    ("exit-3", EXIT_3, {}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: WASM module exited with non-zero WASI status 3"),
    ("time-limit", LOOP, {"timeoutSec": 1}, "TIMEOUT",
     "TIMEOUT: WASM task exceeded timeout of 1s"),
    ("sleep-time-limit", SLEEP, {"timeoutSec": 1}, "TIMEOUT",
     "TIMEOUT: WASM task exceeded timeout of 1s"),
    ("fuel", LOOP, {"metadata": {"wasmFuel": 1000}}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: WASM task exhausted CPU fuel budget (1000 instructions)"),
    ("missing-start", NO_START, {}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: WASM module missing WASI '_start' entrypoint: "
     "failed to find function export `_start`"),
    ("not-webassembly", b"print('I am Python, not WebAssembly')\n", {}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: failed to compile WASM module 'module.wasm': "
     "failed to decode module: magic header not detected"),
    # Several memories are valid (multi-memory), but a store holds at most four.
    ("five-memories", FIVE_MEMORIES, {}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: WASM instantiate error: failed to create memory: resource limit "
     "exceeded: too many memories in the store (limit 4)"),
    ("tables-over-memory-ceiling", BIG_TABLES, {"resources": NO_RESOURCES}, "EXECUTION_FAILED",
     "EXECUTION_FAILED: WASM instantiate error: failed to create table: resource limit exceeded: "
     "table of 1000000 elements exceeds what is left: the store's memory budget of 16777216 bytes "
     "has 777216 left"),
]


@pytest.mark.parametrize("module,fields,code,message", [e[1:] for e in ENDINGS],
                         ids=[e[0] for e in ENDINGS])
def test_module_endings(shared, tmp_path, module, fields, code, message):
    if isinstance(module, str):
        module = assemble(module, tmp_path, "--enable-multi-memory")
    fields = {"timeoutSec": 60, **fields}
    outcome = shared.run(wasm_manifest(shared, module, **fields))
    assert outcome.failure() == (code, message, code == "EXECUTION_FAILED"), outcome.describe()


@pytest.mark.parametrize("module", [LOOP, SLEEP], ids=["busy-loop", "sleeping"])
def test_cancelled_endless_task_is_reported_promptly(shared, tmp_path, module):
    manifest = wasm_manifest(shared, assemble(module, tmp_path), timeoutSec=600)
    requests_since = shared.request_count()
    assign = shared.assign(manifest)
    started = shared.coord.wait_frame(since=assign["index"], dir="in", type="task.started",
                                      timeout=TASK_WAIT,
                                      **{"envelope.payload.jobId": manifest["jobId"]})
    cancel = shared.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"],
                                                       "taskId": manifest["taskId"]})
    outcome = shared.collect(manifest, assign, requests_since)
    assert outcome.failure() == ("CANCELLED", "CANCELLED: WASM task was cancelled by coordinator",
                                 False)
    delay = outcome.final["mono"] - cancel["mono"]
    print(f"\njob.cancel to task.failed: {delay * 1000:.1f} ms "
          f"(task.started to job.cancel: {(cancel['mono'] - started['mono']) * 1000:.1f} ms)")
    assert delay < 5.0


def test_module_reads_input_and_its_output_is_uploaded(shared):
    module = (EXAMPLE / "wordcount.wasm").read_bytes()
    poem = (EXAMPLE / "poem.txt").read_bytes()
    manifest = wasm_manifest(shared, module, "wordcount.wasm", [shared.put(poem, "poem.txt")],
                             args=["poem.txt"], outputFilename="counts.txt")
    outcome = shared.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    out = outcome.payload["output"]
    content = shared.coord.artifact_content(out["artifactId"])
    assert content == b"lines 4 words 27 bytes 147\n"
    assert out["filename"] == "counts.txt"
    assert out["sha256"] == hashlib.sha256(content).hexdigest()
    assert outcome.lines() == ["counted poem.txt: 4 lines, 27 words, 147 bytes"]


# The attempts of escape.c that do not need symlinks planted on the host, and the errno each
# gets (76: not capable; 44: no such entry, as the escaping link is never made).
DAEMON_ESCAPES = {
    "open_dotdot": 76, "open_dotdot_nested": 76, "open_absolute": 76, "open_proc_root": 76,
    "libc_fopen_etc_passwd": 76, "stat_dotdot": 76, "symlink_to_root": 76, "symlink_up": 76,
    "symlink_dot": 0, "symlink_through_dot": 76, "open_through_own_symlink": 44,
    "stat_through_own_symlink": 44, "descriptor_flood": 33, "open_own_inputs": 76,
    "open_other_task": 76,
    "open_output_from_input": 76, "input_open_for_write": 76, "input_create": 76,
    "input_truncate": 76, "input_write_read_only_fd": 76, "input_set_size": 76,
    "input_allocate": 76, "input_rename": 76, "input_rename_out": 76, "input_unlink": 76,
    "input_rmdir": 76, "input_mkdir": 76, "input_symlink": 76, "input_link_out": 76,
    "input_set_times": 76,
}
if WINDOWS:
    # Windows makes no symbolic links for a task (notsup), so nothing goes through one either.
    DAEMON_ESCAPES.update(symlink_dot=58, symlink_to_root=58, symlink_up=58,
                          symlink_through_dot=44)


def snapshot(root, skip):
    """Path -> contents (or link target) of everything under `root` except the `skip` folders."""
    out = {}
    for rel in tree(root):
        path = pathlib.Path(root) / rel
        if any(rel == s or rel.startswith(s + "/") for s in skip):
            continue
        if path.is_symlink():
            out[rel] = "-> " + os.readlink(path)
        elif path.is_file():
            out[rel] = path.read_bytes()
        else:
            out[rel] = "dir"
    return out


def test_escape_attempts_fail_and_change_nothing(shared, tmp_path):
    module = compile_c(ESCAPE_C, tmp_path)
    # Another task's workspace beside this one's, with a file the module tries to read.
    other = shared.work / "tasks" / "other-task" / "outputs"
    other.mkdir(parents=True, exist_ok=True)
    (other / "secret").write_text("OTHER TASK")
    manifest = wasm_manifest(shared, module, "escape.wasm",
                             [shared.put(b"input text\n", "in.txt")], args=["attempts"])
    task_dir = f"tasks/{manifest['taskId']}-attempt-1"
    try:
        before = snapshot(shared.work, skip=[task_dir])
        outcome = shared.run(manifest, clean=False)
        assert outcome.type == "task.completed", outcome.describe()
        got = dict((name, int(e)) for name, e in (line.split() for line in outcome.lines()))
        print("\n" + "\n".join(f"  {name}: {e}" for name, e in got.items()))
        assert {k: got.get(k) for k in DAEMON_ESCAPES} == DAEMON_ESCAPES
        # The task's own folder is removed after its report, and its inputs joined the cache;
        # nothing else changed.
        after = snapshot(shared.work, skip=[task_dir])
        assert {k: after.get(k) for k in before} == before
        assert all(k.startswith("cache/") for k in set(after) - set(before)), \
            sorted(set(after) - set(before))
    finally:
        shutil.rmtree(shared.work / "tasks" / "other-task", ignore_errors=True)


def tiny_job(ref, name):
    return {"name": name, "runtime": "wasm", "entrypoint": "tiny.wasm",
            "inputs": [{"artifactId": ref["artifactId"]}], "timeoutSec": 60,
            "resources": NO_RESOURCES}


def test_two_hundred_tiny_tasks_all_complete(shared, tmp_path):
    ref = shared.put(assemble(EMPTY, tmp_path), "tiny.wasm")
    jobs = [shared.coord.submit_job(tiny_job(ref, f"tiny-{i}"))["jobId"] for i in range(200)]
    done = [shared.coord.wait_job(job_id, timeout=300) for job_id in jobs]
    statuses = [d["status"] for d in done]
    assert statuses.count("completed") == 200, {s: statuses.count(s) for s in set(statuses)}
    wall = max(d["times"]["finished"] for d in done) - min(d["times"]["assigned"] for d in done)
    queued = sorted(d["coordinatorTimings"]["assignToFinishedMs"] for d in done)

    # The daemon's own cost of a task, measured without a queue: one task at a time, from its
    # assignment to its completion report, minus the module's run.
    overhead, inside = [], []
    for i in range(20):
        d = shared.coord.wait_job(shared.coord.submit_job(tiny_job(ref, f"alone-{i}"))["jobId"])
        assert d["status"] == "completed", d
        overhead.append(d["coordinatorTimings"]["assignToFinishedMs"] - d["result"]["computeMs"])
        inside.append(d["result"]["durationMs"] - d["result"]["computeMs"])
    overhead.sort()
    inside.sort()
    print(f"\n200 tiny wasm tasks at once: all completed in {wall:.2f} s, {200 / wall:.1f} "
          f"tasks/s (assign to completed, queueing included: median {queued[100]} ms, max "
          f"{queued[-1]} ms); one at a time, assign to completed minus the module's run: "
          f"median {overhead[10]} ms, min {overhead[0]} ms, max {overhead[-1]} ms (of which the "
          f"daemon's own durationMs minus compute: median {inside[10]} ms)")


def run_tool(*args):
    tool = BUILD_DIR / "src" / "wasm" / "velloquin-wasm"
    return subprocess.run([str(tool), "run", *map(str, args)], capture_output=True, timeout=120)


def test_standalone_runner_gives_the_module_its_folders_and_environment(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    done = run_tool("--dir-ro", f"{EXAMPLE}::/input", "--dir", f"{out}::/output",
                    "--env", "VELLOQUIN_OUTPUT_PATH=/output/counts.txt",
                    EXAMPLE / "wordcount.wasm", "poem.txt")
    assert (done.returncode, done.stdout, done.stderr) == (
        0, b"counted poem.txt: 4 lines, 27 words, 147 bytes\n", b"")
    assert (out / "counts.txt").read_text() == "lines 4 words 27 bytes 147\n"


@pytest.mark.parametrize("module,args,status,stderr", [
    (EXIT_3, [], 3, b""),
    (LOOP, ["--fuel", "1000"], 125, b"velloquin-wasm: trap: all fuel consumed\n"),
    (LOOP, ["--timeout", "0.2"], 125, b"velloquin-wasm: trap: epoch deadline reached\n"),
], ids=["exit-status", "fuel", "timeout"])
def test_standalone_runner_exit_status(tmp_path, module, args, status, stderr):
    path = tmp_path / "m.wasm"
    path.write_bytes(assemble(module, tmp_path))
    done = run_tool(*args, path)
    assert (done.returncode, done.stdout, done.stderr) == (status, b"", stderr)


def test_standalone_runner_refuses_a_missing_folder(tmp_path):
    path = tmp_path / "m.wasm"
    path.write_bytes(assemble(EMPTY, tmp_path))
    done = run_tool("--dir", f"{tmp_path / 'missing'}::/data", path)
    assert done.returncode == 2
    assert b"missing: No such file or directory" in done.stderr, done.stderr
