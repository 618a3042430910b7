"""Our codec and signatures against independent implementations: Python's msgpack and hmac."""

import hashlib
import hmac
import json
import math
import subprocess

import msgpack
import pytest

from daemon_process import ENVELOPE_TOOL


def tool(*args, stdin=b""):
    return subprocess.run([str(ENVELOPE_TOOL), *args], input=stdin, capture_output=True,
                          timeout=60)


PAYLOADS = [
    {},
    {"b": 1, "a": [1, -1, -129, 2**32, 2**64 - 1, -(2**63), 0.5, None, True, False, "x" * 40]},
    {"nested": {"z": {"y": [[], {}, ""]}}, "unicode": "h\u00e9llo \U0001F600"},
    {"big": "x" * 70000},
]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_our_frames_decode_with_python_msgpack(payload):
    request = {"type": "worker.heartbeat", "from": "worker-1", "payload": payload,
               "id": "id-1", "ts": 1767225600250}
    out = tool("encode", stdin=json.dumps(request).encode())
    assert out.returncode == 0, out.stderr
    frame = out.stdout
    assert frame[:2] == b"\x86\xa1"
    decoded = msgpack.unpackb(frame, raw=False, strict_map_key=True)
    assert list(decoded.keys()) == ["v", "id", "ts", "from", "type", "payload"]
    assert decoded["payload"] == payload
    assert decoded["ts"] == 1767225600250
    # Python's own packer with sorted keys and float64 writes the same bytes.
    def canon(v):
        if isinstance(v, dict):
            return {k: canon(v[k]) for k in sorted(v, key=lambda s: s.encode())}
        if isinstance(v, list):
            return [canon(x) for x in v]
        return v
    again = msgpack.packb({**decoded, "payload": canon(decoded["payload"])}, use_single_float=False)
    assert again == frame


@pytest.mark.parametrize("payload", PAYLOADS)
@pytest.mark.parametrize("form", ["map", "array"])
def test_python_frames_decode_with_ours(payload, form):
    fields = {"v": 1, "id": "abc", "ts": 42, "from": "coordinator", "type": "task.assign",
              "payload": payload}
    obj = fields if form == "map" else list(fields.values())
    out = tool("decode", stdin=msgpack.packb(obj))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == fields


def test_python_single_floats_and_refusals():
    frame = msgpack.packb({"v": 1, "id": "a", "ts": 1, "from": "c", "type": "t",
                           "payload": {"f": 1.5}}, use_single_float=True)
    assert json.loads(tool("decode", stdin=frame).stdout)["payload"]["f"] == 1.5
    binary = msgpack.packb({"v": 1, "id": "a", "ts": 1, "from": "c", "type": "t",
                            "payload": b"\x00"}, use_bin_type=True)
    out = tool("decode", stdin=binary)
    assert out.returncode == 1
    assert b"failed to decode MessagePack envelope" in out.stderr
    ext = msgpack.packb({"v": 1, "id": "a", "ts": 1, "from": "c", "type": "t",
                         "payload": msgpack.ExtType(5, b"xy")})
    assert tool("decode", stdin=ext).returncode == 1


@pytest.mark.parametrize("key,method,path,ts,room", [
    ("room-secret", "GET", "/ws", 1767225600, "room-1"),
    ("", "put", "/api/artifacts/a/chunks/3", 0, "r"),
    ("k" * 200, "POST", "/api/artifacts/init", 2**63, "r\u00e9"),
])
def test_request_signatures_match_python_hmac(key, method, path, ts, room):
    msg = f"{method.upper()}\n{path}\n{ts}\n{room}".encode()
    expected = hmac.new(key.encode(), msg, hashlib.sha256).hexdigest()
    out = tool("sign", key, method, path, str(ts), room)
    assert out.stdout.decode() == expected


def python_canonical(m):
    inputs = sorted(m.get("inputs", []), key=lambda i: (i["artifactId"] + ":" + i["filename"]).encode())
    lines = [
        "velloquin-task-manifest-v1",
        f"jobId={m['jobId']}", f"taskId={m['taskId']}", f"roomId={m['roomId']}",
        f"attempt={m['attempt']}", f"runtime={m['runtime']}", f"entrypoint={m['entrypoint']}",
        "args=" + "\x1f".join(m.get("args", [])),
        "env=" + ",".join(f"{k}={v}" for k, v in sorted(m.get("env", {}).items(), key=lambda kv: kv[0].encode())),
        "inputs=" + ",".join(f"{i['artifactId']}:{i['filename']}:{i['sha256'].lower()}:{i['sizeBytes']}" for i in inputs),
        f"outputFilename={m['outputFilename']}", f"timeoutSec={m['timeoutSec']}",
    ]
    return "\n".join(lines)


def test_manifest_signed_in_python_verifies():
    manifest = {
        "jobId": "job,1", "taskId": "t:1", "roomId": "room=1\n", "attempt": 3, "runtime": "python",
        "entrypoint": "main.py", "args": ["a\x1fb", "c"], "env": {"Z": "1", "A": "x,y", "\u00e9": "2"},
        "inputs": [{"artifactId": "b", "filename": "f", "sha256": "ABCD", "sizeBytes": 4},
                   {"artifactId": "a", "filename": "g", "sha256": "ef01", "sizeBytes": 2, "shared": True}],
        "outputFilename": "out.bin", "timeoutSec": 60,
        "resources": {"cpu": 1.5, "memoryBytes": 1024, "gpu": "none"}, "metadata": {"k": [1]},
    }
    canonical = python_canonical(manifest)
    signature = hmac.new(b"room-secret", canonical.encode(), hashlib.sha256).hexdigest().upper()
    out = tool("verify", "room-secret",
               stdin=json.dumps({"manifest": manifest, "signature": f" {signature}\n"}).encode())
    assert out.returncode == 0, out.stderr
    text, verdict = out.stdout.decode().rsplit("\n--\n", 1)
    assert text == canonical
    assert verdict == "valid"
    wrong = tool("verify", "other", stdin=json.dumps({"manifest": manifest, "signature": signature}).encode())
    assert wrong.stdout.decode().endswith("invalid")
