"""The offline cross-check tool, run as another implementation's tests would run it."""

import json
import os
import subprocess

import msgpack

TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "wire_tool.py")
UUID = "3f2b1c9e-8d7a-4b6c-9e5f-1a2b3c4d5e6f"


def run(*args, stdin=b"", env=None):
    return subprocess.run(["/usr/bin/python3", TOOL, *args], input=stdin, capture_output=True,
                          timeout=60, env=env)


def test_encode_then_check_round_trips(tmp_path):
    env = {"v": 1, "id": UUID, "ts": 5, "from": "worker-1", "type": "job.log",
           "payload": {"workerId": "worker-1", "taskId": "t", "jobId": "j", "stream": "stdout",
                       "line": "hi", "ts": 5}}
    encoded = run("encode", stdin=json.dumps(env).encode())
    assert encoded.returncode == 0
    assert encoded.stdout[:2] == b"\x86\xa1"
    frame = tmp_path / "frame.bin"
    frame.write_bytes(encoded.stdout)
    checked = run("check", "--worker-id", "worker-1", "--any-time", str(frame))
    assert checked.returncode == 0, checked.stdout
    assert json.loads(checked.stdout)["envelope"] == env


def test_check_reports_departures_and_fails(tmp_path):
    # Keys in declaration order rather than byte order, as a careless writer would send them.
    frame = tmp_path / "frame.bin"
    frame.write_bytes(msgpack.packb({"v": 1, "id": UUID, "ts": 5, "from": "w", "type": "ack",
                                     "payload": {"z": 1, "a": 2}}))
    garbage = tmp_path / "garbage.bin"
    garbage.write_bytes(b"\x93\x01")
    checked = run("check", str(frame), str(garbage))
    assert checked.returncode == 1
    first, second = map(json.loads, checked.stdout.decode().splitlines())
    assert any("ascending byte order" in i for i in first["issues"])
    assert "failed to decode" in second["error"]


def test_sign_manifest_takes_the_token_from_the_environment():
    manifest = {"jobId": "j", "taskId": "t", "roomId": "r", "attempt": 0, "runtime": "wasm",
                "entrypoint": "m.wasm", "outputFilename": "o", "timeoutSec": 0}
    env = dict(os.environ, VELLOQUIN_TOKEN="tok3n")
    signed = run("sign-manifest", stdin=json.dumps(manifest).encode(), env=env)
    assert signed.returncode == 0
    # the same vector as computed with `openssl dgst -hmac` in the signing tests
    assert json.loads(signed.stdout)["signature"] == \
        "7da075ddeb7779b4f180e3835f97b01a387ad393deb6eb97c05cf66046a3cd6e"
    assert b"tok3n" not in signed.stdout
