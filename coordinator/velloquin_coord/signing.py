"""Room-token signatures: request headers and task manifests (HMAC-SHA256 under the token bytes)."""

import hashlib
import hmac
import re

MANIFEST_HEADER = "velloquin-task-manifest-v1"
ARG_SEPARATOR = "\x1f"
_HEX64 = re.compile(r"[0-9a-f]{64}")
_DECIMAL = re.compile(r"0|[1-9][0-9]*")
_UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_LOWER = "abcdefghijklmnopqrstuvwxyz"
_ASCII_LOWER = str.maketrans(_UPPER, _LOWER)
_ASCII_UPPER = str.maketrans(_LOWER, _UPPER)


def ascii_lower(text):
    # The daemon lowers digests byte-wise; str.lower() would also fold non-ASCII letters.
    return text.translate(_ASCII_LOWER)


def _key(token):
    return token if isinstance(token, bytes) else token.encode("utf-8")


def request_message(method, path, ts, room):
    return f"{method.translate(_ASCII_UPPER)}\n{path}\n{ts}\n{room}"


def sign_request(token, method, path, ts, room):
    msg = request_message(method, path, ts, room).encode("utf-8")
    return hmac.new(_key(token), msg, hashlib.sha256).hexdigest()


def signed_headers(token, method, path, ts, room):
    return {
        "x-velloquin-room": room,
        "x-velloquin-ts": str(ts),
        "x-velloquin-sig": sign_request(token, method, path, ts, room),
    }


def check_signed_headers(headers, token, method, path, room, now, max_skew):
    """Returns None when the request carries a valid signature, otherwise the reason for refusal.

    The signature must be exactly the lower-case hex the daemon promises to write: this peer
    exists to catch departures from the wire format, so it is stricter than it needs to be.
    """
    got_room = headers.get("x-velloquin-room")
    ts_text = headers.get("x-velloquin-ts")
    sig = headers.get("x-velloquin-sig")
    if got_room is None or ts_text is None or sig is None:
        missing = [h for h, v in (("x-velloquin-room", got_room), ("x-velloquin-ts", ts_text),
                                  ("x-velloquin-sig", sig)) if v is None]
        return "missing header " + ", ".join(missing)
    if got_room != room:
        return "room mismatch"
    if not _DECIMAL.fullmatch(ts_text):
        return "timestamp is not a decimal number without sign or leading zeros"
    ts = int(ts_text)
    if abs(ts - int(now)) > max_skew:
        return f"timestamp skew {ts - int(now)} s exceeds {max_skew} s"
    if not _HEX64.fullmatch(sig):
        return "signature is not 64 lower-case hex digits"
    want = sign_request(token, method, path, ts_text, room)
    if not hmac.compare_digest(want, sig):
        return "signature mismatch"
    return None


def _render_input(ref):
    return ":".join([ref["artifactId"], ref["filename"], ascii_lower(ref["sha256"]),
                     str(ref["sizeBytes"])])


def _input_sort_key(ref):
    return (ref["artifactId"] + ":" + ref["filename"]).encode("utf-8")


def canonical_manifest(manifest):
    """The signed text of a manifest; `resources`, `metadata` and `shared` are not covered."""
    env = manifest.get("env") or {}
    inputs = sorted(manifest.get("inputs") or [], key=_input_sort_key)  # stable
    lines = [
        MANIFEST_HEADER,
        f"jobId={manifest['jobId']}",
        f"taskId={manifest['taskId']}",
        f"roomId={manifest['roomId']}",
        f"attempt={int(manifest['attempt'])}",
        f"runtime={manifest['runtime']}",
        f"entrypoint={manifest['entrypoint']}",
        "args=" + ARG_SEPARATOR.join(manifest.get("args") or []),
        "env=" + ",".join(f"{k}={env[k]}" for k in sorted(env, key=lambda k: k.encode("utf-8"))),
        "inputs=" + ",".join(_render_input(r) for r in inputs),
        f"outputFilename={manifest['outputFilename']}",
        f"timeoutSec={int(manifest['timeoutSec'])}",
    ]
    return "\n".join(lines)


def sign_manifest(token, manifest):
    data = canonical_manifest(manifest).encode("utf-8")
    return hmac.new(_key(token), data, hashlib.sha256).hexdigest()
