"""Jobs end to end against a scripted worker: inputs, signed assignment, logs, report, output."""

import asyncio
import hashlib
import hmac
import json
import os

import pytest

from peer import FakeWorker
from velloquin_coord.signing import canonical_manifest
from velloquin_coord.testing import CoordinatorProcess

TOKEN = "job-token"
ROOM = "room-j"


def upper_case_inputs(manifest, inputs):
    logs = [f"{name}: {len(data)} bytes" for name, data in sorted(inputs.items())]
    return logs, b"".join(data.upper() for _, data in sorted(inputs.items())), None


def serve(coord, worker):
    asyncio.run(asyncio.wait_for(worker.run(), 120))


def write_job(tmp_path, **job_def):
    path = tmp_path / f"{job_def.get('name', 'job')}.json"
    path.write_text(json.dumps(job_def))
    return path


def test_job_file_runs_to_completion_and_exits_zero(tmp_path, coordinator_factory):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "a.txt").write_bytes(b"alpha\n")
    job = write_job(tmp_path, name="upper", jobId="job-upper", runtime="python",
                    entrypoint="main.py", inputs=["data/a.txt", {"content": "beta", "filename":
                                                               "b.txt", "shared": True}],
                    args=["--n", "2"], env={"MODE": "fast"}, timeoutSec=30,
                    resources={"cpu": 2.0}, metadata={"tag": 7}, outputFilename="up.txt",
                    expectOutput="ALPHA\nBETA")
    coord = coordinator_factory(room=ROOM, token=TOKEN, jobs=[job],
                                args=["--exit-when-done", "--summary",
                                     str(tmp_path / "summary.json")])
    worker = FakeWorker(coord.url, ROOM, TOKEN, upper_case_inputs)
    serve(coord, worker)
    assert coord.wait_exit(60) == 0

    (assign,) = worker.assignments
    m = assign["manifest"]
    want_sig = hmac.new(TOKEN.encode(), canonical_manifest(m).encode(), hashlib.sha256)
    assert assign["signature"] == want_sig.hexdigest()
    assert (m["jobId"], m["roomId"], m["runtime"], m["entrypoint"], m["outputFilename"]) == \
        ("job-upper", ROOM, "python", "main.py", "up.txt")
    assert (m["args"], m["env"], m["timeoutSec"], m["metadata"]) == \
        (["--n", "2"], {"MODE": "fast"}, 30, {"tag": 7})
    assert m["resources"] == {"cpu": 2.0, "gpu": "none", "memoryBytes": 256 * 1024 * 1024}
    assert [(i["filename"], i["sizeBytes"], i["sha256"], i.get("shared")) for i in m["inputs"]] == [
        ("a.txt", 6, hashlib.sha256(b"alpha\n").hexdigest(), None),
        ("b.txt", 4, hashlib.sha256(b"beta").hexdigest(), True)]

    (summary,) = json.loads((tmp_path / "summary.json").read_text())
    assert summary["status"] == "completed" and summary["error"] is None
    assert [entry["line"] for entry in summary["logs"]] == ["a.txt: 6 bytes", "b.txt: 4 bytes"]
    with open(summary["outputPath"], "rb") as f:
        assert f.read() == b"ALPHA\nBETA"
    assert summary["outputPath"] == os.path.join(coord.state_dir, "outputs", "job-upper", "up.txt")
    out = coord.stdout()
    assert "job upper (job-upper" in out and "completed" in out and "[stdout] a.txt: 6 bytes" in out
    assert "jobs: 1 of 1 completed" in out


def fail_every_task(manifest, inputs):
    return ["about to fail"], None, "EXECUTION_FAILED"


def wrong_digest(report):
    report["output"]["sha256"] = "0" * 64


@pytest.mark.parametrize("work, tamper, status, error, expect", [
    (fail_every_task, None, "failed", "EXECUTION_FAILED: it broke", None),
    (upper_case_inputs, wrong_digest, "error", "output sha256", None),
    (upper_case_inputs, None, "error", "differs from expectOutput", "x"),
], ids=["task-failed", "output-digest-mismatch", "unexpected-output"])
def test_unsuccessful_job_exits_non_zero(tmp_path, coordinator_factory, work, tamper, status, error,
                                         expect):
    job = write_job(tmp_path, runtime="python", entrypoint="main.py",
                    inputs=[{"content": "x", "filename": "x.txt"}], expectOutput=expect)
    coord = coordinator_factory(room=ROOM, token=TOKEN, jobs=[job],
                                args=["--exit-when-done", "--summary",
                                     str(tmp_path / "summary.json")])
    serve(coord, FakeWorker(coord.url, ROOM, TOKEN, work, tamper=tamper))
    assert coord.wait_exit(60) == 1
    (summary,) = json.loads((tmp_path / "summary.json").read_text())
    assert summary["status"] == status and error in summary["error"]
    assert "jobs: 0 of 1 completed" in coord.stdout()


def test_job_without_a_worker_ends_in_error(tmp_path, coordinator_factory):
    job = write_job(tmp_path, runtime="wasm", entrypoint="m.wasm")
    coord = coordinator_factory(room=ROOM, token=TOKEN, jobs=[job],
                                args=["--exit-when-done", "--worker-wait", "0.5"])
    assert coord.wait_exit(60) == 1
    assert "no worker registered" in coord.stdout()


def test_jobs_through_the_control_api(tmp_path, coordinator_factory):
    (tmp_path / "in.txt").write_bytes(b"gamma")
    coord = coordinator_factory(room=ROOM, token=TOKEN)
    submitted = coord.submit_job({"runtime": "python", "entrypoint": "main.py",
                                  "inputs": ["in.txt"]}, base_dir=tmp_path)
    assert submitted["status"] == "pending"
    worker = FakeWorker(coord.url, ROOM, TOKEN, upper_case_inputs)
    asyncio.run(asyncio.wait_for(worker.run(stop_after=1), 120))
    done = coord.wait_job(submitted["jobId"], timeout=60)
    assert done["status"] == "completed"
    with open(done["outputPath"], "rb") as f:
        assert f.read() == b"GAMMA"
    assert done["coordinatorTimings"]["assignToFinishedMs"] >= 0
    frames = coord.frames(dir="in", **{"envelope.payload.jobId": submitted["jobId"]})
    assert [f["type"] for f in frames] == ["task.started", "job.log", "task.completed"]
    assert all(f["issues"] == [] for f in frames)


def test_job_is_lost_when_its_connection_closes(coordinator_factory):
    coord = coordinator_factory(room=ROOM, token=TOKEN)
    submitted = coord.submit_job({"runtime": "python", "entrypoint": "main.py",
                                  "timeoutSec": 3600})
    worker = FakeWorker(coord.url, ROOM, TOKEN, upper_case_inputs, hang_up=True)
    asyncio.run(asyncio.wait_for(worker.run(), 120))
    done = coord.wait_job(submitted["jobId"], timeout=60)
    assert done["status"] == "lost" and "connection closed" in done["error"]
    assert done["started"]["taskId"] == submitted["taskId"]


def test_job_file_with_a_missing_input_is_refused_at_start(tmp_path):
    job = write_job(tmp_path, runtime="python", entrypoint="main.py", inputs=["nope.txt"])
    coord = CoordinatorProcess(tmp_path / "c", room=ROOM, token=TOKEN, jobs=[job])
    with pytest.raises(RuntimeError, match="nope.txt"):
        coord.start()
    assert coord.proc.returncode == 1
    assert not os.path.exists(os.path.join(coord.state_dir, "port"))


EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                       "numpy-stats", "job.json")


def run_python_task(manifest, inputs):
    """Runs the task as the daemon would: script and inputs in one folder, output path given."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        for name, data in inputs.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        out = os.path.join(work, manifest["outputFilename"] + ".out")
        env = dict(os.environ, VELLOQUIN_INPUT_DIR=work, VELLOQUIN_OUTPUT_PATH=out,
                   **manifest["env"])
        done = subprocess.run(["/usr/bin/python3", "-u", os.path.join(work, manifest["entrypoint"]),
                               *manifest["args"]], env=env, capture_output=True, timeout=120)
        if done.returncode != 0:
            return done.stderr.decode().splitlines(), None, "EXECUTION_FAILED"
        with open(out, "rb") as f:
            return done.stdout.decode().splitlines(), f.read(), None


def test_example_job_gives_its_expected_output(coordinator_factory):
    pytest.importorskip("numpy")
    coord = coordinator_factory(room=ROOM, token=TOKEN, jobs=[EXAMPLE],
                                args=["--exit-when-done"])
    serve(coord, FakeWorker(coord.url, ROOM, TOKEN, run_python_task))
    assert coord.wait_exit(60) == 0, coord.stdout()
    assert "[stdout] sum 5050, mean 50.5" in coord.stdout()
    assert '    | {"count": 100, "dot": 338350, "mean": 50.5, "sum": 5050}' in coord.stdout()
