#!/usr/bin/env python3
"""Artifact transfer and per-task overhead of the real daemon against the local coordinator, each
as a ratio to a reference run beside it on the same machine:

- download of a 256 MiB input through the daemon (its downloadMs: 2 MiB ranges, SHA-256, cache
  insert, link) against curl fetching the same 2 MiB ranges from the same coordinator;
- upload of a 256 MiB output (uploadMs: SHA-256, init, 2 MiB chunks with their digests,
  finalize) against curl sending the same requests with digests computed beforehand;
- a cache hit (downloadMs of a second task with the same input: full re-hash and a hard link)
  against `sha256sum` of the same file;
- the daemon's own cost per task: assign to task.completed as the coordinator sees it, minus the
  interpreter's own start-up (`python3 -c 'import numpy'`) measured beside it.

Usage: bench/transfer_bench.py [--daemon PATH] [--size-mib 256] [--repeat 3] [--tasks 20]
Run with Debian's /usr/bin/python3 (the coordinator needs its aiohttp and msgpack).
"""

import argparse
import json
import hashlib
import os
import pathlib
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "coordinator"))

from velloquin_coord.testing import PYTHON, CoordinatorProcess  # noqa: E402

MIB = 1024 * 1024
PIECE = 2 * MIB
FINAL = ("task.completed", "task.failed")


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


class Bench:
    def __init__(self, daemon, base):
        self.daemon_path = daemon
        self.base = pathlib.Path(base)
        self.token = secrets.token_hex(16)
        self.coord = CoordinatorProcess(self.base / "coord", room="bench", token=self.token)
        self.proc = None

    def start(self):
        self.coord.start()
        root = self.base / "daemon"
        root.mkdir(parents=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELLOQUIN_")}
        env.update(NO_COLOR="1", VELLOQUIN_COORDINATOR=self.coord.url,
                   VELLOQUIN_ROOM_ID=self.coord.room, VELLOQUIN_TOKEN=self.token,
                   VELLOQUIN_STATE_DIR=str(root / "state"), VELLOQUIN_WORK_DIR=str(root / "work"),
                   VELLOQUIN_PYTHON=PYTHON)
        self.log = open(root / "daemon.log", "ab")
        self.proc = subprocess.Popen([self.daemon_path, "--cache-max-mb", "4096"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.coord.wait_worker(timeout=120)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.coord.stop()

    def put_path(self, path, filename):
        ref = self.coord.put_artifact(path=path, filename=filename)
        return {k: ref[k] for k in ("artifactId", "filename", "sha256", "sizeBytes")}

    def run_task(self, script_ref, inputs=(), args=(), timeout=600):
        """Assigns a task; returns (final payload, seconds from assignment to final report on the
        coordinator's clock)."""
        suffix = uuid.uuid4().hex[:10]
        manifest = {"jobId": f"job-{suffix}", "taskId": f"task-{suffix}",
                    "roomId": self.coord.room, "attempt": 1, "runtime": "python",
                    "entrypoint": "main.py", "args": list(args), "env": {},
                    "inputs": [script_ref, *inputs], "outputFilename": "output.bin",
                    "timeoutSec": timeout,
                    "resources": {"cpu": 1.0, "memoryBytes": 256 * MIB, "gpu": "none"}}
        assign = self.coord.assign(manifest)
        position = assign["index"] + 1
        deadline = time.monotonic() + timeout + 60
        while True:
            frame = self.coord.wait_frame(since=position, dir="in", timeout=60,
                                          **{"envelope.payload.jobId": manifest["jobId"]})
            position = frame["index"] + 1
            if frame["type"] in FINAL:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("no final report")
        payload = frame["envelope"]["payload"]
        if frame["type"] != "task.completed":
            raise RuntimeError(f"task failed: {payload}")
        return payload, frame["mono"] - assign["mono"]

    # ----- references with curl, signed like the daemon's requests

    def header_lines(self, method, path):
        headers = self.coord.signed_headers(method, path)
        return [f'header = "{k}: {v}"' for k, v in headers.items()]

    def curl_config(self, entries, path):
        """Writes a curl config of several transfers (one process, kept-alive connections)."""
        blocks = []
        for entry in entries:
            blocks.append("\n".join(entry))
        pathlib.Path(path).write_text("\nnext\n".join(blocks) + "\n")
        return path

    def curl_download(self, ref, out_path, config_path):
        api = f"/api/artifacts/{ref['artifactId']}"
        size = ref["sizeBytes"]
        with open(out_path, "wb"):
            pass
        parts = []
        entries = []
        for i, first in enumerate(range(0, size, PIECE)):
            last = min(first + PIECE, size) - 1
            part = f"{out_path}.{i}"
            parts.append(part)
            entries.append([f'url = "{self.coord.url}{api}"', f'range = "{first}-{last}"',
                            f'output = "{part}"', "silent", "fail",
                            *self.header_lines("GET", api)])
        self.curl_config(entries, config_path)
        start = time.perf_counter()
        subprocess.run(["curl", "-K", config_path], check=True)
        elapsed = time.perf_counter() - start
        with open(out_path, "wb") as out:  # joining is not timed
            for part in parts:
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
                os.remove(part)
        return elapsed

    def curl_upload(self, path, config_dir):
        """init, one PUT per 2 MiB chunk (digests computed beforehand, not timed), finalize."""
        size = os.path.getsize(path)
        digest = file_digest(path)
        chunks = []
        with open(path, "rb") as f:
            i = 0
            while True:
                data = f.read(PIECE)
                if not data and i > 0:
                    break
                chunk = os.path.join(config_dir, f"chunk.{i}")
                with open(chunk, "wb") as c:
                    c.write(data)
                chunks.append((chunk, hashlib.sha256(data).hexdigest()))
                i += 1
        start = time.perf_counter()
        init_body = ('{"filename":"output.bin","jobId":"curl","roomId":"%s","sha256":"%s",'
                     '"sizeBytes":%d}' % (self.coord.room, digest, size))
        init = subprocess.run(
            ["curl", "-s", "--fail", "-X", "POST", "-H", "content-type: application/json",
             *sum((["-H", f"{k}: {v}"] for k, v in
                   self.coord.signed_headers("POST", "/api/artifacts/init").items()), []),
             "--data-binary", init_body, f"{self.coord.url}/api/artifacts/init"],
            check=True, capture_output=True, text=True)
        artifact_id = json.loads(init.stdout)["artifactId"]
        entries = []
        for i, (chunk, chunk_digest) in enumerate(chunks):
            api = f"/api/artifacts/{artifact_id}/chunks/{i}"
            entries.append([f'url = "{self.coord.url}{api}"', 'request = "PUT"',
                            'header = "content-type: application/octet-stream"',
                            f'header = "x-chunk-sha256: {chunk_digest}"',
                            f'data-binary = "@{chunk}"', 'output = "/dev/null"', "silent",
                            "fail", *self.header_lines("PUT", api)])
        api = f"/api/artifacts/{artifact_id}/finalize"
        entries.append([f'url = "{self.coord.url}{api}"', 'request = "POST"',
                        'header = "content-type: application/json"',
                        'data-binary = "{\\"sha256\\":\\"%s\\",\\"totalChunks\\":%d}"'
                        % (digest, len(chunks)),
                        'output = "/dev/null"', "silent", "fail",
                        *self.header_lines("POST", api)])
        config = self.curl_config(entries, os.path.join(config_dir, "upload.cfg"))
        subprocess.run(["curl", "-K", config], check=True)
        elapsed = time.perf_counter() - start
        for chunk, _ in chunks:
            os.remove(chunk)
        return elapsed


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start


def interpreter_start(folder):
    """`python3 -u -c 'import numpy'` in the environment a one-core task gets (thread variables
    at 1 matter: NumPy's BLAS starts its threads at import)."""
    env = {k: os.environ[k] for k in ("PATH", "HOME", "LANG", "LC_ALL", "TMPDIR")
           if k in os.environ}
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
               NUMEXPR_NUM_THREADS="1", PYTHONUNBUFFERED="1", CUDA_VISIBLE_DEVICES="",
               HIP_VISIBLE_DEVICES="", VELLOQUIN_GPU_ENABLED="0")
    start = time.perf_counter()
    subprocess.run([PYTHON, "-u", "-c", "import numpy"], check=True, stdout=subprocess.DEVNULL,
                   env=env, cwd=folder)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.environ.get("VELLOQUIN_BUILD_DIR", str(REPO / "build" / "bench"))
    parser.add_argument("--daemon", default=os.path.join(build, "src", "main", "velloquin-daemon"))
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=20)
    opts = parser.parse_args()
    size = opts.size_mib * MIB
    mib = opts.size_mib

    with tempfile.TemporaryDirectory(prefix="velloquin-bench-") as tmp:
        bench = Bench(opts.daemon, os.path.join(tmp, "run"))
        bench.start()
        try:
            script = os.path.join(tmp, "main.py")
            # Leaves the input as the output (a hard link, so nothing is copied) when asked.
            pathlib.Path(script).write_text(
                "import os, sys\n"
                "if len(sys.argv) > 1:\n"
                "    os.link(os.path.join(os.environ['VELLOQUIN_INPUT_DIR'], sys.argv[1]),\n"
                "            os.environ['VELLOQUIN_OUTPUT_PATH'])\n")
            script_ref = bench.put_path(script, "main.py")
            bench.run_task(script_ref)  # warm-up: the script itself is now cached

            down, up, hit, curl_down, curl_up, sums = [], [], [], [], [], []
            for i in range(opts.repeat):
                data = os.path.join(tmp, f"data{i}.bin")
                write_random(data, size)
                ref = bench.put_path(data, "data.bin")
                first, _ = bench.run_task(script_ref, [ref], ["data.bin"])
                second, _ = bench.run_task(script_ref, [ref])
                down.append(first["downloadMs"] / 1000)
                up.append(first["uploadMs"] / 1000)
                hit.append(second["downloadMs"] / 1000)
                fetched = os.path.join(tmp, "fetched.bin")
                curl_down.append(bench.curl_download(ref, fetched, os.path.join(tmp, "dl.cfg")))
                if file_digest(fetched) != ref["sha256"]:
                    raise RuntimeError("curl fetched different bytes")
                os.remove(fetched)
                curl_up.append(bench.curl_upload(data, tmp))
                sums.append(timed(["sha256sum", data]))
                os.remove(data)

            python_start = [interpreter_start(tmp) for _ in range(3)]  # warm-up
            python_start = []
            spans = []
            numpy_ref = bench.put_path(_write(tmp, "numpy_main.py", "import numpy\n"), "main.py")
            bench.run_task(numpy_ref)
            for _ in range(opts.tasks):
                spans.append(bench.run_task(numpy_ref)[1])
                python_start.append(interpreter_start(tmp))
        finally:
            bench.stop()

    med = statistics.median
    print(f"transfer of a {mib} MiB artifact over loopback (median of {opts.repeat}):")
    print(f"  download  daemon {mib / med(down):8.1f} MiB/s ({med(down):.3f} s, ranges + "
          f"SHA-256 + cache)  curl {mib / med(curl_down):8.1f} MiB/s ({med(curl_down):.3f} s)  "
          f"time ratio daemon/curl {med(down) / med(curl_down):.2f}")
    print(f"  upload    daemon {mib / med(up):8.1f} MiB/s ({med(up):.3f} s, SHA-256 + chunks + "
          f"finalize)  curl {mib / med(curl_up):8.1f} MiB/s ({med(curl_up):.3f} s, digests "
          f"precomputed)  time ratio daemon/curl {med(up) / med(curl_up):.2f}")
    print(f"  cache hit daemon {med(hit):.3f} s (verify + link)  sha256sum {med(sums):.3f} s  "
          f"time ratio daemon/sha256sum {med(hit) / med(sums):.2f}")
    overhead = [s - med(python_start) for s in spans]
    print(f"per task over {opts.tasks} tasks: assign->task.completed median "
          f"{med(spans) * 1000:.1f} ms (min {min(spans) * 1000:.1f}, max "
          f"{max(spans) * 1000:.1f}); python3 -u -c 'import numpy' median "
          f"{med(python_start) * 1000:.1f} ms; daemon overhead median {med(overhead) * 1000:.1f} ms "
          f"(ratio task/interpreter {med(spans) / med(python_start):.2f})")


def _write(folder, name, text):
    path = os.path.join(folder, name)
    pathlib.Path(path).write_text(text)
    return path


if __name__ == "__main__":
    main()
