"""Command line of the local coordinator."""

import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import sys

from aiohttp import web

from .jobs import JobError
from .server import Coordinator, job_summaries_json

TOKEN_ENV = "VELLOQUIN_TOKEN"


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="velloquin_coordinator",
        description="Local coordinator for velloquin-daemon. The room token is read from the "
                    f"environment variable {TOKEN_ENV}.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=4000, help="0 picks a free port")
    p.add_argument("--room", required=True, help="room identifier")
    p.add_argument("--state-dir", required=True,
                   help="records, artifacts and job outputs go here")
    p.add_argument("--port-file", help="write the bound port to this file once listening")
    p.add_argument("--out-dir", help="job outputs (default: STATE_DIR/outputs)")
    p.add_argument("--max-skew", type=int, default=300,
                   help="accepted clock skew of signed requests, seconds")
    p.add_argument("--job", action="append", default=[], metavar="FILE",
                   help="job file (JSON) to run once a worker registers; repeatable")
    p.add_argument("--exit-when-done", action="store_true",
                   help="exit after every --job finished: 0 if all completed, else 1")
    p.add_argument("--summary", metavar="FILE", help="write the job summaries here as JSON")
    p.add_argument("--worker-wait", type=float, default=120.0,
                   help="seconds a job waits for a worker to register")
    p.add_argument("--result-grace", type=float, default=120.0,
                   help="seconds beyond a job's timeoutSec to wait for its final report")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve https and wss")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--log-level", default="INFO")
    args = p.parse_args(argv)
    if args.exit_when_done and not args.job:
        p.error("--exit-when-done needs at least one --job")
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


def load_job(path):
    with open(path, encoding="utf-8") as f:
        job_def = json.load(f)
    if not isinstance(job_def, dict):
        raise JobError(f"{path}: a job file holds one JSON object")
    return job_def, os.path.dirname(os.path.abspath(path))


async def serve(args, token):
    coord = Coordinator(args.room, token, args.state_dir, max_skew=args.max_skew,
                        out_dir=args.out_dir, worker_wait=args.worker_wait,
                        result_grace=args.result_grace)
    # A job that cannot run fails the start, before anyone is told the port.
    submitted = [coord.jobs.submit(job_def, base_dir)
                 for job_def, base_dir in map(load_job, args.job)]
    ssl_context = None
    if args.tls_cert:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.tls_cert, args.tls_key)
    runner = web.AppRunner(coord.make_app(), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)  # readers never see a half-written file
    scheme = "https" if ssl_context else "http"
    print(f"velloquin-coordinator listening on {scheme}://{args.host}:{port} room {args.room}",
          flush=True)

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, coord.stopped.set)

    if args.exit_when_done:
        async def all_done():
            await asyncio.gather(*(job.done.wait() for job in submitted))
            coord.stopped.set()
        loop.create_task(all_done())

    await coord.stopped.wait()
    await runner.cleanup()
    coord.close()
    if args.summary:
        with open(args.summary, "w", encoding="utf-8") as f:
            f.write(job_summaries_json(coord))
    if submitted:
        ok = all(job.status == "completed" for job in submitted)
        print(f"jobs: {sum(j.status == 'completed' for j in submitted)} of {len(submitted)} "
              "completed", flush=True)
        return 0 if ok else 1
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    token = os.environb.get(TOKEN_ENV.encode())
    if token is None:
        print(f"error: set the room token in the environment variable {TOKEN_ENV}",
              file=sys.stderr)
        return 2
    try:
        return asyncio.run(serve(args, token))
    except (JobError, OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
