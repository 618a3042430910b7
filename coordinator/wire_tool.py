#!/usr/bin/python3
"""Cross-checks between this coordinator's wire code and another implementation, offline.

  wire_tool.py check [--worker-id W --room R] FILE...   decode envelopes, list departures
  wire_tool.py encode < envelope.json > frame.bin       write an envelope as this side does
  wire_tool.py sign-manifest < manifest.json            canonical text and signature
                                                        (token from VELLOQUIN_TOKEN)

`check` prints one JSON object a file and exits 1 when any frame fails to decode or has issues.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from velloquin_coord import checks, wire  # noqa: E402
from velloquin_coord.signing import canonical_manifest, sign_manifest  # noqa: E402


def check(args):
    bad = False
    for path in args.files:
        with open(path, "rb") as f:
            data = f.read()
        result = {"file": path, "size": len(data), "issues": wire.wire_form_issues(data)}
        try:
            env = wire.decode_envelope(data)
            result["envelope"] = env
            if args.worker_id is not None:
                result["issues"] += checks.envelope_issues(
                    env, args.worker_id, args.room, env["ts"] if args.any_time
                    else int(time.time() * 1000), 300_000)
        except wire.EnvelopeError as e:
            result["error"] = str(e)
        bad = bad or "error" in result or bool(result["issues"])
        print(json.dumps(result, sort_keys=True))
    return 1 if bad else 0


def encode(args):
    env = json.load(sys.stdin)
    extra = {k: v for k, v in env.items() if k not in wire.FIELDS}
    data = wire.encode_envelope(env, form=args.form, extra=extra or None, check_size=False)
    sys.stdout.buffer.write(data)
    return 0


def sign(args):
    token = os.environb.get(b"VELLOQUIN_TOKEN")
    if token is None:
        print("set VELLOQUIN_TOKEN", file=sys.stderr)
        return 2
    manifest = json.load(sys.stdin)
    print(json.dumps({"canonical": canonical_manifest(manifest),
                      "signature": sign_manifest(token, manifest)}))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("check")
    c.add_argument("--worker-id", help="also check the payload as sent by this worker")
    c.add_argument("--room", default="")
    c.add_argument("--any-time", action="store_true", help="do not compare ts with this clock")
    c.add_argument("files", nargs="+")
    c.set_defaults(run=check)
    e = sub.add_parser("encode")
    e.add_argument("--form", choices=("map", "array"), default="map")
    e.set_defaults(run=encode)
    s = sub.add_parser("sign-manifest")
    s.set_defaults(run=sign)
    args = p.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
