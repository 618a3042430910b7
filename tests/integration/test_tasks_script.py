"""Python tasks on the real daemon with the real interpreter and NumPy: a verified output, the
script's environment and task_meta.json, the job.log stream (the 4,096-byte cut, invalid UTF-8)
and GPU dispatch."""

import json
import os

import pytest

from tasks_support import (MIB, completed_keys, kill_processes_mentioning,  # noqa: F401
                           own_worker, sha256, shared, worker)

# The daemon's own environment holds GPU selections and secrets that a task must not see.
WORKER_ENV = {"CUDA_VISIBLE_DEVICES": "0", "HIP_VISIBLE_DEVICES": "0",
              "NVIDIA_VISIBLE_DEVICES": "all", "UNRELATED_SECRET": "do-not-leak"}

NUMPY_STATS = """\
import json, os, sys, time
import numpy as np
values = np.loadtxt(os.path.join(os.environ["VELLOQUIN_INPUT_DIR"], sys.argv[1]))
print("loaded", values.size, "values")
print("numpy", np.__version__, file=sys.stderr)
time.sleep(0.3)
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "w") as f:
    json.dump({"count": int(values.size), "sum": float(values.sum()),
               "dot": float(values @ values)}, f, sort_keys=True)
print("done")
"""


def test_numpy_task_uploads_a_verified_output(shared):
    numbers = "\n".join(str(i) for i in range(1, 101)).encode()
    job = shared.coord.submit_job({
        "runtime": "python", "entrypoint": "main.py", "args": ["numbers.txt"],
        "inputs": [{"content": NUMPY_STATS, "filename": "main.py"},
                   {"content": numbers.decode(), "filename": "numbers.txt"}],
        "outputFilename": "stats.json", "timeoutSec": 60,
        "expectOutput": '{"count": 100, "dot": 338350.0, "sum": 5050.0}',
    })
    summary = shared.coord.wait_job(job["jobId"], timeout=120)
    # "completed" means the coordinator found the uploaded artifact equal to the reported
    # reference, its copy's SHA-256 equal to the digest and the content equal to expectOutput.
    assert summary["status"] == "completed", summary["error"]
    result = summary["result"]
    assert set(result) == completed_keys(with_output=True)
    assert result["exitCode"] == 0 and result["attempt"] == 1
    assert result["workerId"] == shared.worker_id
    out = result["output"]
    assert out["filename"] == "stats.json" and "shared" not in out
    content = shared.coord.artifact_content(out["artifactId"])
    assert out["sha256"] == sha256(content) and out["sizeBytes"] == len(content)
    assert result["computeMs"] >= 300  # the script sleeps 0.3 s
    assert result["durationMs"] >= (result["downloadMs"] + result["computeMs"]
                                    + result["uploadMs"])
    seen_ms = summary["coordinatorTimings"]["assignToFinishedMs"]
    assert result["durationMs"] <= seen_ms + 5
    assert [(entry["stream"], entry["line"]) for entry in summary["logs"]
            if entry["stream"] == "stdout"] == [("stdout", "loaded 100 values"),
                                                ("stdout", "done")]
    assert [entry["line"].split()[0] for entry in summary["logs"]
            if entry["stream"] == "stderr"] == ["numpy"]
    started = summary["started"]
    assert summary["times"]["assigned"] * 1000 - 50 <= started["startedAt"] \
        <= summary["times"]["finished"] * 1000 + 50
    # The upload: init, one chunk, finalize, in that order, and nothing else after the inputs.
    requests = shared.coord.artifact_requests()
    uploads = [r for r in requests if r["method"] != "GET"
               and (r.get("artifactId") == out["artifactId"]
                    or out["artifactId"] in r["path"])]
    assert [(r["method"], r["path"].rsplit("/", 2)[-2:] if r["method"] == "PUT" else r["path"])
            for r in uploads] == [
        ("POST", "/api/artifacts/init"),
        ("PUT", ["chunks", "0"]),
        ("POST", f"/api/artifacts/{out['artifactId']}/finalize")]
    shared.check_clean(job["jobId"], shared.final_frame(job["jobId"])["index"])


def test_script_without_output_completes_without_upload(shared):
    manifest = shared.script_manifest("print('nothing to leave')\n")
    outcome = shared.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    assert set(outcome.payload) == completed_keys(with_output=False)
    assert outcome.payload["exitCode"] == 0
    assert outcome.lines() == ["nothing to leave"]
    assert outcome.upload_requests() == []


ENV_DUMP = """\
import json, os, sys
meta_path = os.environ.get("VELLOQUIN_TASK_META")
with open(meta_path, "rb") as f:
    meta = f.read().decode("utf-8")
report = {"env": dict(os.environ), "argv": sys.argv, "cwd": os.getcwd(),
          "stdin": sys.stdin.read(), "meta": meta, "meta_path": meta_path,
          "cache_root_exists": os.path.isdir(os.environ.get("KAGGLEHUB_CACHE", "/nonexistent"))}
with open(os.environ["VELLOQUIN_OUTPUT_PATH"], "w") as f:
    json.dump(report, f)
"""

# What a task may find in its environment, besides the manifest's own entries.
COPIED = {"PATH", "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "TEMP", "TMP",
          "LOCALAPPDATA", "APPDATA", "USERPROFILE", "PROGRAMFILES", "PROGRAMDATA",
          "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "VIRTUAL_ENV", "CONDA_PREFIX",
          "HOME", "LANG", "LC_ALL", "TMPDIR"}
SET_BY_DAEMON = {"KAGGLEHUB_CACHE", "HF_HOME", "TORCH_HOME", "VELLOQUIN_GPU_ENABLED",
                 "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "OMP_NUM_THREADS",
                 "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                 "PYTHONUNBUFFERED", "VELLOQUIN_TASK_DIR", "VELLOQUIN_INPUT_DIR",
                 "VELLOQUIN_OUTPUT_PATH", "VELLOQUIN_TASK_META"}
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")


def run_env_dump(w, **fields):
    manifest = w.script_manifest(ENV_DUMP, **fields)
    outcome = w.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    return manifest, json.loads(w.coord.artifact_content(outcome.payload["output"]["artifactId"]))


def test_script_environment_is_cleaned_and_described(shared):
    extra = shared.put(b"extra input\n", "data.txt")
    extra["shared"] = True
    manifest, report = run_env_dump(
        shared, inputs=[extra], args=["first", "--flag", "", "ü"],
        env={"PATH": "/opt/task/bin:/usr/bin", "OMP_NUM_THREADS": "7",
             "TASK_SETTING": "a=b c"},
        resources={"cpu": 1.1, "memoryBytes": 64 * MIB, "gpu": "none"},
        metadata={"b": [1, 2, {"z": True, "a": None}], "a": "ü", "n": -5, "e": {}, "l": []})
    env = report["env"]
    task_dir = str(shared.work / "tasks" / f"{manifest['taskId']}-attempt-1")
    input_dir = f"{task_dir}/inputs"
    output_path = f"{task_dir}/outputs/output.txt"

    # GPU hidden whatever the daemon's environment says; thread variables from cpu 1.1 = 2,
    # except the one the manifest replaces; the manifest's PATH replaces the copied one.
    assert env["CUDA_VISIBLE_DEVICES"] == "" and env["HIP_VISIBLE_DEVICES"] == ""
    assert env["VELLOQUIN_GPU_ENABLED"] == "0"
    assert "NVIDIA_VISIBLE_DEVICES" not in env and "PYTORCH_ENABLE_MPS_FALLBACK" not in env
    assert env["OMP_NUM_THREADS"] == "7"
    assert [env[k] for k in THREAD_VARS[1:]] == ["2", "2", "2"]
    assert env["PATH"] == "/opt/task/bin:/usr/bin" and env["TASK_SETTING"] == "a=b c"
    assert env["PYTHONUNBUFFERED"] == "1"
    assert env["VELLOQUIN_TASK_DIR"] == task_dir and env["VELLOQUIN_INPUT_DIR"] == input_dir
    assert env["VELLOQUIN_OUTPUT_PATH"] == output_path
    assert env["VELLOQUIN_TASK_META"] == report["meta_path"] == f"{task_dir}/task_meta.json"
    assert env["KAGGLEHUB_CACHE"] == f"{task_dir}/.ml-cache"
    assert env["HF_HOME"] == f"{task_dir}/.ml-cache/huggingface"
    assert env["TORCH_HOME"] == f"{task_dir}/.ml-cache/torch"
    assert report["cache_root_exists"]
    # Confined (the default), the task's home and scratch space are its own, in its workspace.
    assert env["HOME"] == task_dir
    assert env["TMPDIR"] == env["TEMP"] == env["TMP"] == f"{task_dir}/.tmp"

    # Nothing else of the daemon's environment: no token, no room, no coordinator, no secrets.
    allowed = COPIED | SET_BY_DAEMON | set(manifest["env"]) | {"LC_CTYPE"}
    assert set(env) <= allowed, sorted(set(env) - allowed)
    # (Names only in the messages: a value might be the token.)
    leaked = [name for name in ("VELLOQUIN_TOKEN", "VELLOQUIN_ROOM_ID", "VELLOQUIN_COORDINATOR",
                                "VELLOQUIN_WORK_DIR", "UNRELATED_SECRET") if name in env]
    assert leaked == []
    holding_token = [name for name, value in env.items() if shared.token in value]
    assert holding_token == []

    # Command line, working directory, standard input.
    assert report["argv"] == [f"{input_dir}/main.py", "first", "--flag", "", "ü"]
    assert report["cwd"] == task_dir
    assert report["stdin"] == ""

    # task_meta.json: two-space indentation, keys in byte order at every level, no final newline.
    expected_meta = {
        "args": manifest["args"], "attempt": 1, "entrypoint": "main.py", "inputDir": input_dir,
        "inputs": manifest["inputs"], "jobId": manifest["jobId"],
        "metadata": manifest["metadata"], "outputPath": output_path,
        "roomId": shared.coord.room, "taskId": manifest["taskId"]}
    assert report["meta"] == json.dumps(expected_meta, indent=2, sort_keys=True,
                                        ensure_ascii=False)


def test_task_meta_without_metadata_or_args(shared):
    manifest, report = run_env_dump(shared, attempt=3)
    task_dir = str(shared.work / "tasks" / f"{manifest['taskId']}-attempt-3")
    assert report["cwd"] == task_dir
    meta = report["meta"]
    assert '"args": [],' in meta and '"metadata": null,' in meta and '"attempt": 3,' in meta
    assert json.loads(meta)["inputs"] == manifest["inputs"]
    assert not meta.endswith("\n")


@pytest.mark.parametrize("cpu,threads", [(0.0, "1"), (0.5, "1"), (1.0, "1"), (1.1, "2"),
                                         (2.0, "2")])
def test_thread_variables_follow_cpu_rounded_up(shared, cpu, threads):
    _, report = run_env_dump(shared, resources={"cpu": cpu, "memoryBytes": MIB, "gpu": "none"})
    assert [report["env"][k] for k in THREAD_VARS] == [threads] * 4


LONG_LINES = """\
import sys
out = sys.stdout
out.write("a" * 5000 + "\\n")                  # 5000 bytes
out.write("b" * 4096 + "\\n")                  # exactly 4096
out.write("c" * 4095 + "\\u00e9" + "\\n")      # 2-byte character over byte 4096
out.write("d" * 4094 + "\\u20ac" + "x\\n")     # 3-byte character over byte 4096
out.write("e" * 4093 + "\\U0001F600" + "y\\n") # 4-byte character over byte 4096
out.write("f" * 4094 + "\\u00e9" + "zz\\n")    # 2-byte character ending at byte 4096
out.write("g" * 4097 + "\\r\\n")               # carriage return before the line feed
sys.stderr.write("h" * 10000 + "\\n")
out.write("last line without a line feed")
"""


def test_long_lines_are_cut_at_4096_bytes_on_a_character_boundary(shared):
    outcome = shared.run(shared.script_manifest(LONG_LINES))
    assert outcome.type == "task.completed", outcome.describe()
    cut = "...[truncated]"
    assert outcome.lines("stdout") == [
        "a" * 4096 + cut,
        "b" * 4096,
        "c" * 4095 + cut,
        "d" * 4094 + cut,
        "e" * 4093 + cut,
        "f" * 4094 + "\u00e9" + cut,
        "g" * 4096 + cut,
        "last line without a line feed",
    ]
    assert outcome.lines("stderr") == ["h" * 4096 + cut]


INVALID_UTF8 = """\
import sys
out = sys.stdout.buffer
out.write(b"before\\n")
out.write(b"bad \\xff line\\n")
out.write(b"cut \\xe2\\x82 short\\n")
for i in range(300):  # well past a pipe's capacity: a reader that stopped would block us
    out.write(b"%04d " % i + b"x" * 995 + b"\\n")
sys.stderr.buffer.write(b"err \\xc3\\n")
sys.stderr.buffer.write(b"err after\\n")
out.write(b"after\\n")
out.flush()
"""


def test_invalid_utf8_lines_are_forwarded_with_replacement_and_reading_goes_on(shared):
    outcome = shared.run(shared.script_manifest(INVALID_UTF8, timeoutSec=60))
    assert outcome.type == "task.completed", outcome.describe()
    stdout = outcome.lines("stdout")
    assert len(stdout) == 304, stdout[:5]
    assert stdout[0] == "before"
    assert stdout[1].startswith("bad \ufffd") and stdout[1].endswith(" line")
    assert set(stdout[1][4:-5]) == {"\ufffd"}
    assert stdout[2].startswith("cut \ufffd") and stdout[2].endswith(" short")
    assert set(stdout[2][4:-6]) == {"\ufffd"}
    assert stdout[3:303] == [f"{i:04d} " + "x" * 995 for i in range(300)]
    assert stdout[303] == "after"
    assert outcome.lines("stderr") == ["err \ufffd", "err after"]


GPU_PROBE = """\
import os
print("script", os.environ.get("VELLOQUIN_GPU_ENABLED"), repr(os.environ.get("CUDA_VISIBLE_DEVICES")),
      repr(os.environ.get("HIP_VISIBLE_DEVICES")), os.environ.get("PYTORCH_ENABLE_MPS_FALLBACK"),
      os.environ.get("NVIDIA_VISIBLE_DEVICES"))
"""


def test_gpu_runtime_refused_without_gpu_opt_in(shared):
    manifest = shared.script_manifest(GPU_PROBE, runtime="gpu",
                                      resources={"cpu": 1.0, "memoryBytes": MIB,
                                                 "gpu": "required"})
    outcome = shared.run(manifest)
    assert outcome.failure() == (
        "EXECUTION_FAILED",
        f"EXECUTION_FAILED: GPU execution is disabled by worker hardware limits for task "
        f"{manifest['taskId']}", True)
    assert outcome.logs == []
    # A python task asking for a GPU on this worker still sees none.
    outcome = shared.run(shared.script_manifest(
        GPU_PROBE, resources={"cpu": 1.0, "memoryBytes": MIB, "gpu": "required"}))
    assert outcome.lines() == ["script 0 '' '' None None"]


def test_gpu_dispatch_with_gpu_opt_in(own_worker):
    w = own_worker(args=["--gpu"], env={"CUDA_VISIBLE_DEVICES": "0", "HIP_VISIBLE_DEVICES": "1",
                                        "NVIDIA_VISIBLE_DEVICES": "all"})
    gpu = {"cpu": 1.0, "memoryBytes": MIB, "gpu": "required"}
    manifest = w.script_manifest(GPU_PROBE, runtime="gpu", resources=gpu)
    outcome = w.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.logs == [
        ("stdout", f"[velloquin-gpu] Dispatching task {manifest['taskId']} with host GPU "
                   f"acceleration enabled"),
        ("stdout", "script 1 '0' '1' 1 all")]

    # "none" in the task's resources means no GPU, for either runtime.
    none = dict(gpu, gpu="none")
    manifest = w.script_manifest(GPU_PROBE, runtime="gpu", resources=none)
    assert w.run(manifest).failure() == (
        "EXECUTION_FAILED",
        f"EXECUTION_FAILED: GPU execution is disabled by worker hardware limits for task "
        f"{manifest['taskId']}", True)
    assert w.run(w.script_manifest(GPU_PROBE, resources=none)).lines() == \
        ["script 0 '' '' None None"]
    # A python task asking for a GPU on a worker that offers one sees it, without the
    # dispatcher's line.
    assert w.run(w.script_manifest(GPU_PROBE, resources=gpu)).lines() == \
        ["script 1 '0' '1' 1 all"]
