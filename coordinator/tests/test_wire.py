"""Envelope codec, the canonical-form check and the checks of the daemon's payloads."""

import struct

import msgpack
import pytest

from velloquin_coord import checks, wire

TS = 1_767_225_600_250  # 2026-01-01T00:00:00.250Z
ENV_ID = "0b6c2f4e-9a43-4c1e-8f7d-2a1b3c4d5e6f"


def fixstr(text):
    data = text.encode()
    assert len(data) < 32
    return bytes([0xA0 | len(data)]) + data


def envelope_bytes(payload=b"\x80", v=b"\x01", head=b"\x86", order=wire.FIELDS, tail=b""):
    values = {"v": v, "id": b"\xd9\x24" + ENV_ID.encode(),
              "ts": b"\xcf" + TS.to_bytes(8, "big"), "from": fixstr("worker-1"),
              "type": fixstr("job.log"), "payload": payload}
    return head + b"".join(fixstr(k) + values[k] for k in order) + tail


def test_encoded_envelope_is_canonical_and_round_trips():
    env = wire.new_envelope("task.assign", {"b": [1, -1, 2.0, None], "B": True, "a": {"z": "",
                            "y": float("nan")}}, sender="coordinator", id=ENV_ID, ts=TS)
    data = wire.encode_envelope(env)
    assert data[:3] == b"\x86\xa1v" and data[3] == 0x01
    assert wire.wire_form_issues(data) == []
    decoded = wire.decode_envelope(data)
    assert decoded == dict(env, payload={"B": True, "a": {"y": None, "z": ""},
                                         "b": [1, -1, 2.0, None]})
    assert list(decoded["payload"]) == ["B", "a", "b"]
    assert b"\xcb" + struct.pack(">d", 2.0) in data  # floats always as 64-bit


def test_encode_enforces_frame_limit_at_the_boundary():
    env = wire.new_envelope("job.log", {"line": ""}, id=ENV_ID, ts=TS)
    overhead = len(msgpack.packb(dict(env, payload={"line": "x" * 70000}), use_bin_type=True))
    fill = 70000 + wire.MAX_FRAME_BYTES - overhead
    assert len(wire.encode_envelope(dict(env, payload={"line": "x" * fill}))) == 262_144
    with pytest.raises(wire.EnvelopeError) as err:
        wire.encode_envelope(dict(env, payload={"line": "x" * (fill + 1)}))
    assert str(err.value) == "FRAME_TOO_LARGE: control frame 262145 bytes exceeds 262144 byte limit"


def _packed(obj):
    return msgpack.packb(obj, use_bin_type=True)


GOOD = {"v": 1, "id": ENV_ID, "ts": TS, "from": "w", "type": "t", "payload": {"k": [1]}}


@pytest.mark.parametrize("data, want", [
    (_packed([1, ENV_ID, TS, "w", "t", {"k": [1]}]), GOOD),
    (_packed(dict(GOOD, trace="x")), GOOD),
    (b"\x86" + b"".join(_packed(k) + (b"\xcd\x00\x01" if k == "v" else _packed(GOOD[k]))
                        for k in wire.FIELDS), GOOD),
    (_packed({k: GOOD[k] for k in reversed(wire.FIELDS)}), GOOD),
    (_packed({k: GOOD[k] for k in wire.FIELDS if k != "payload"}), "missing field `payload`"),
    (_packed(dict(GOOD, v=2)), "UNSUPPORTED_PROTOCOL_VERSION: received v=2, expected v=1"),
    (_packed([1, ENV_ID, TS, "w", "t"]), "struct MessageEnvelope with 6 elements"),
    (_packed(dict(GOOD, payload={"k": b"\x00"})), "binary value"),
    (_packed(dict(GOOD, payload=msgpack.ExtType(5, b"x"))), "extension value"),
    (_packed(dict(GOOD, payload={1: "a"})), "not a string"),
    (_packed(GOOD)[:-1], "failed to decode"),
    (b"\x87" + b"".join(_packed(k) + _packed(GOOD[k]) for k in wire.FIELDS) + _packed("v")
     + b"\x01", "duplicate field `v`"),
    (b"\xc1" * 262_145,  # refused by its size before a single byte is decoded
     "FRAME_TOO_LARGE: incoming control frame 262145 bytes exceeds 262144 byte limit"),
], ids=["array-form", "extra-key", "wide-integer-form", "any-key-order", "missing-payload",
        "version-2", "short-array", "binary-in-payload", "extension", "integer-key", "truncated",
        "duplicate-key", "oversized"])
def test_decode_accepts_lenient_forms_and_refuses_bad_frames(data, want):
    if isinstance(want, dict):
        assert wire.decode_envelope(data) == want
    else:
        with pytest.raises(wire.EnvelopeError) as err:
            wire.decode_envelope(data)
        assert want in str(err.value)


def test_decode_refuses_nesting_beyond_the_limit():
    deep = b"\x91" * 1100 + b"\xc0"
    data = envelope_bytes(payload=deep)
    with pytest.raises(wire.EnvelopeError):
        wire.decode_envelope(data)


F64 = b"\xcb" + struct.pack(">d", 1.5)


@pytest.mark.parametrize("data, want", [
    (envelope_bytes(b"\x84" + fixstr("B") + b"\x01" + fixstr("a") + b"\x92\xff" + F64
                    + fixstr("b") + b"\xc0" + fixstr("c") + b"\xcf" + (2**40).to_bytes(8, "big")),
     None),
    (envelope_bytes(b"\x81" + fixstr("a") + b"\xcc\x01"), "payload.a: unsigned 1 not in its"),
    (envelope_bytes(b"\x81" + fixstr("a") + b"\xd1\xff\x80"), "negative -128 not in its"),
    (envelope_bytes(b"\x81" + fixstr("a") + b"\xd0\x05"), "non-negative 5 written in a signed"),
    (envelope_bytes(b"\x81" + fixstr("a") + b"\xca" + struct.pack(">f", 1.5)), "32-bit"),
    (envelope_bytes(b"\x82" + fixstr("b") + b"\x01" + fixstr("a") + b"\x01"), "ascending"),
    (envelope_bytes(b"\x82" + fixstr("a") + b"\x01" + fixstr("a") + b"\x01"), "ascending"),
    (envelope_bytes(b"\x81" + fixstr("a") + b"\xd9\x01x"), "string of 1 bytes"),
    (envelope_bytes(b"\xde\x00\x01" + fixstr("a") + b"\x01"), "map of 1 entries"),
    (envelope_bytes(b"\xdc\x00\x00"), "array of 0 items"),
    (envelope_bytes(b"\xc4\x01x"), "binary value"),
    (envelope_bytes(v=b"\xcc\x01"), "v: unsigned 1"),
    (envelope_bytes(order=("id", "v", "ts", "from", "type", "payload")), "expected key 'v'"),
    (envelope_bytes(head=b"\xde\x00\x06"), "fixmap"),
    (envelope_bytes(tail=b"\xc0"), "1 trailing bytes"),
    (envelope_bytes(payload=b"\x81" + fixstr("a")), "truncated"),
], ids=["canonical", "wide-uint", "wide-negative", "signed-positive", "float32", "unsorted",
        "repeated-key", "str8-short", "map16-small", "array16-small", "binary", "wide-version",
        "field-order", "map16-envelope", "trailing", "truncated"])
def test_wire_form_check(data, want):
    issues = wire.wire_form_issues(data)
    if want is None:
        assert issues == []
    else:
        assert any(want in issue for issue in issues), issues


WORKER = "worker-1"
UUID = "3f2b1c9e-8d7a-4b6c-9e5f-1a2b3c4d5e6f"
NOW_MS = 1_767_225_600_000
IDS = {"jobId": "j", "taskId": "t", "workerId": WORKER, "attempt": 1}
COMPLETED = dict(IDS, durationMs=5, downloadMs=1, computeMs=2, uploadMs=1, exitCode=0,
                 output={"artifactId": "a", "filename": "o", "sha256": "0" * 64, "sizeBytes": 3})
TELEMETRY = {"uptimeSec": 100, "loadAvg": [0.5, 0.25, 0.0],
             "processes": [{"pid": 1, "name": "init", "cpuPct": 0.0, "role": "host-process"}],
             "services": [{"name": "velloquin-daemon", "status": "running"}],
             "disk": {}, "taskManager": {"processCount": 120, "cpuClockMhz": None}}
HEARTBEAT = {"workerId": WORKER, "roomId": "room-1", "status": "online", "cpuUtilization": None,
             "memoryAvailable": 10, "memoryUtilization": 12.5, "gpuUtilizations": [],
             "activeTaskIds": [], "systemTelemetry": TELEMETRY}


def _env(msg_type, payload, **fields):
    return dict({"v": 1, "id": UUID, "ts": NOW_MS, "from": WORKER, "type": msg_type,
                 "payload": payload}, **fields)


def _without(record, key):
    return {k: v for k, v in record.items() if k != key}


@pytest.mark.parametrize("env, want", [
    (_env("task.completed", COMPLETED), None),
    (_env("task.completed", _without(COMPLETED, "output")), None),
    (_env("worker.heartbeat", HEARTBEAT), None),
    (_env("task.completed", dict(COMPLETED, exitCode=0.0)), "payload.exitCode: expected i32"),
    (_env("task.completed", _without(COMPLETED, "durationMs")), "payload.durationMs: missing"),
    (_env("task.completed", dict(COMPLETED, priority=1)), "payload.priority: unexpected key"),
    (_env("task.completed", dict(COMPLETED, output=None)), "written as nil"),
    (_env("task.completed", dict(COMPLETED, output=dict(COMPLETED["output"], sha256="A" * 64))),
     "lower-case"),
    (_env("task.failed", dict(IDS, code="BOOM", message="m", retryable=True)), "closed table"),
    (_env("worker.heartbeat", dict(HEARTBEAT, memoryUtilization=12)), "expected float"),
    (_env("worker.heartbeat", dict(HEARTBEAT, status="busy")), "disagrees"),
    (_env("worker.heartbeat", dict(HEARTBEAT, roomId="room-2")), "not this room"),
    (_env("worker.heartbeat", dict(HEARTBEAT, systemTelemetry=dict(TELEMETRY, loadAvg=[1.0]))),
     "loadAvg has 1 values"),
    (_env("worker.heartbeat", dict(HEARTBEAT, systemTelemetry=dict(TELEMETRY, gpuAdapters=[]))),
     "gpuAdapters is an empty list"),
    (_env("worker.heartbeat", dict(HEARTBEAT, systemTelemetry=dict(
        TELEMETRY, services=[{"name": "velloquin-daemon", "status": "stopped"}]))),
     "systemTelemetry.services[0].status: 'stopped' is not one of"),
    (_env("worker.heartbeat", dict(HEARTBEAT, systemTelemetry=dict(TELEMETRY, uptimeSec=None))),
     "uptimeSec: absent optional field written as nil"),
    (_env("task.progress", {}), "not a message the daemon sends"),
    (_env("task.completed", COMPLETED, **{"from": "worker-2"}), "differs from the handshake"),
    (_env("task.completed", COMPLETED, id=UUID.upper()), "version-4 UUID"),
    (_env("task.completed", COMPLETED, ts=NOW_MS + 301_000), "ms away"),
], ids=["completed", "completed-without-output", "heartbeat", "integer-as-float",
        "missing-key", "extra-key", "nil-optional", "upper-case-digest", "unknown-failure-code",
        "float-as-integer", "busy-without-tasks", "other-room", "short-load-average",
        "empty-adapter-list", "unknown-service-status", "nil-integer", "unknown-type",
        "wrong-sender",
        "upper-case-id", "far-timestamp"])
def test_daemon_envelope_checks(env, want):
    issues = checks.envelope_issues(env, WORKER, "room-1", NOW_MS, 300_000)
    if want is None:
        assert issues == []
    else:
        assert any(want in issue for issue in issues), issues
