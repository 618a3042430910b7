#!/usr/bin/env python3
"""What the HTTP proxy costs a download: a task's downloadMs for one input of --size-mib (default
128) MiB, straight from the local coordinator and through a CONNECT proxy on 127.0.0.1 (the
tests' own, threads in Python), each --repeat times with a fresh cache, as medians and their
ratio. The proxy itself is part of what is measured: the daemon's own share is the CONNECT
exchange once per connection.

Usage: bench/proxy_bench.py [--size-mib 128] [--repeat 3]   (VELLOQUIN_BUILD_DIR picks the build)
Run with Debian's /usr/bin/python3 (the coordinator needs its aiohttp and msgpack).
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "integration"))

from proxy_support import CountingProxy  # noqa: E402
from tasks_support import MIB, Worker  # noqa: E402

QUIET = {name: "" for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                               "no_proxy", "NO_PROXY")}


def download_ms(base, size, repeat, proxy):
    env = dict(QUIET)
    if proxy is not None:
        env["HTTP_PROXY"] = proxy.url()
    w = Worker(base, env=env)
    w.start()
    try:
        staging = pathlib.Path(base) / "input.bin"
        times = []
        for _ in range(repeat):
            with open(staging, "wb") as f:
                f.write(os.urandom(size))
            ref = w.coord.put_artifact(path=staging, filename="input.bin")
            ref = {k: ref[k] for k in ("artifactId", "filename", "sha256", "sizeBytes")}
            outcome = w.run(w.script_manifest("print('ok')\n", [ref],
                                              resources={"cpu": 0.0, "memoryBytes": 0,
                                                         "gpu": "none"}), clean=False)
            assert outcome.type == "task.completed", outcome.describe()
            times.append(outcome.payload["downloadMs"])
        return times
    finally:
        w.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=128)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    size = args.size_mib * MIB
    base = pathlib.Path(tempfile.mkdtemp(prefix="proxy-bench-"))
    proxy = CountingProxy()
    try:
        direct = download_ms(base / "direct", size, args.repeat, None)
        through = download_ms(base / "proxy", size, args.repeat, proxy)
    finally:
        proxy.close()
        shutil.rmtree(base, ignore_errors=True)
    d, p = statistics.median(direct), statistics.median(through)
    print(f"download of {args.size_mib} MiB: direct {d} ms {direct}, through the proxy {p} ms "
          f"{through}; ratio {p / d:.2f}, {size / MIB / (p / 1000):.0f} MiB/s through the proxy")


if __name__ == "__main__":
    main()
