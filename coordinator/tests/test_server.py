"""The worker WebSocket over real sockets: handshake, records, scripted sends, closes, refusals."""

import asyncio
import hashlib
import hmac
import json
import os
import signal
import time

import aiohttp
import msgpack
import pytest

from peer import envelope, FakeWorker
from velloquin_coord.testing import CoordinatorProcess

TOKEN = "s3cret-token-value"
ROOM = "room-1"


@pytest.fixture(scope="module")
def coord(tmp_path_factory):
    c = CoordinatorProcess(tmp_path_factory.mktemp("coord"), room=ROOM, token=TOKEN).start()
    yield c
    c.stop()


def ws_headers(coord, worker="worker-1", **kw):
    h = coord.signed_headers("GET", "/ws", **kw)
    h["x-velloquin-worker-id"] = worker
    return h


async def connect(coord, headers):
    session = aiohttp.ClientSession()
    try:
        return session, await session.ws_connect(coord.url + "/ws", headers=headers)
    except BaseException:
        await session.close()
        raise


async def handshake_status(coord, headers):
    try:
        session, ws = await connect(coord, headers)
    except aiohttp.WSServerHandshakeError as e:
        return e.status
    await ws.close()
    await session.close()
    return 101


@pytest.mark.parametrize("change, status, reason", [
    ({}, 101, None),
    ({"ts": "+290"}, 101, None),
    ({"ts": "-290"}, 101, None),
    ({"ts": "+400"}, 401, "skew"),
    ({"ts": "-400"}, 401, "skew"),
    ({"room": "room-2"}, 401, "room mismatch"),
    ({"token": "other-token"}, 401, "signature mismatch"),
    ({"drop": "x-velloquin-sig"}, 401, "missing header x-velloquin-sig"),
    ({"drop": "x-velloquin-worker-id"}, 401, "missing header x-velloquin-worker-id"),
], ids=["good", "ahead-within-skew", "behind-within-skew", "ahead", "behind", "wrong-room",
        "wrong-token", "no-signature", "no-worker-id"])
def test_handshake_is_verified(coord, change, status, reason):
    kw = {}
    if "ts" in change:
        kw["ts"] = int(time.time()) + int(change["ts"])
    if "room" in change:
        kw["room"] = change["room"]
    if "token" in change:
        kw["token"] = change["token"]
    headers = ws_headers(coord, **kw)
    headers.pop(change.get("drop"), None)
    since = len(coord.events())
    assert asyncio.run(handshake_status(coord, headers)) == status
    event = coord.wait_event(since=since, event="handshake")
    assert event["status"] == status
    assert event["headers"]["order"] == [h for h in headers if h.startswith("x-velloquin-")]
    if reason:
        assert reason in event["reason"]


def test_frames_are_recorded_with_their_findings(coord):
    since = len(coord.frames())
    worker = FakeWorker(coord.url, ROOM, TOKEN, work=None, worker_id="worker-rec")
    heartbeat = {"workerId": "worker-rec", "roomId": ROOM, "status": "online",
                 "cpuUtilization": 0, "memoryAvailable": 1, "memoryUtilization": 1.0,
                 "gpuUtilizations": [], "activeTaskIds": []}

    async def talk():
        session, ws = await connect(coord, ws_headers(coord, worker="worker-rec"))
        async with session:
            await ws.send_bytes(envelope("worker.register", worker.register_payload(),
                                         "worker-rec"))
            await ws.send_bytes(envelope("worker.heartbeat", heartbeat, "worker-rec"))
            await ws.send_bytes(envelope("task.completed", {"taskId": ["t"], "jobId": {}},
                                         "worker-rec"))
            await ws.send_str("hello")
            await ws.send_bytes(b"\xc1garbage")
            await asyncio.to_thread(coord.wait_frame, since, kind="binary", size="8")
            await ws.close()

    asyncio.run(talk())
    frames = coord.frames(since=since, dir="in")
    assert [f.get("type") or f["kind"] for f in frames] == \
        ["worker.register", "worker.heartbeat", "task.completed", "text", "binary"]
    assert len({f["conn"] for f in frames}) == 1
    register, beat, odd, text, garbage = frames
    assert "payload.taskId: expected str, got list ['t']" in odd["issues"]
    assert register["issues"] == [] and register["envelope"]["from"] == "worker-rec"
    assert any("cpuUtilization: expected float" in i for i in beat["issues"])
    assert text["text"] == "hello"
    assert "failed to decode" in garbage["error"]
    assert coord.workers()[-1]["workerId"] == "worker-rec"
    with open(os.path.join(coord.state_dir, "frames.jsonl")) as f:
        logged = [json.loads(line) for line in f]
    assert [r["index"] for r in logged[since:since + 5]] == [f["index"] for f in frames]


def test_wait_returns_a_frame_that_arrives_later_and_times_out_otherwise(coord):
    since = len(coord.frames())

    async def scenario():
        session, ws = await connect(coord, ws_headers(coord, worker="worker-wait"))
        async with session:
            waiter = asyncio.create_task(asyncio.to_thread(
                coord.wait_frame, since, 60.0, type="job.log"))
            await asyncio.to_thread(coord.wait_event, 0, 30.0, event="connected",
                                    workerId="worker-wait")
            assert not waiter.done()
            await ws.send_bytes(envelope("job.log", {"line": "late"}, "worker-wait"))
            frame = await waiter
            await ws.close()
            return frame

    frame = asyncio.run(scenario())
    assert frame["envelope"]["payload"] == {"line": "late"}
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        coord.wait_frame(since=since, timeout=0.5, type="never.sent")
    assert time.monotonic() - started < 20


@pytest.mark.parametrize("request_fields, expect", [
    ({"type": "job.cancel", "payload": {"jobId": "j"}, "v": 2},
     lambda m: m["v"] == 2 and list(m) == ["v", "id", "ts", "from", "type", "payload"]),
    ({"type": "task.assign", "payload": {"b": 1, "a": 2}, "form": "array"},
     lambda m: isinstance(m, list) and len(m) == 6 and list(m[5]) == ["a", "b"]),
    ({"type": "job.cancel", "payload": {}, "omit": ["payload"]},
     lambda m: list(m) == ["v", "id", "ts", "from", "type"]),
    ({"type": "ack", "payload": None, "extra": {"trace": "t1"}},
     lambda m: m["trace"] == "t1" and len(m) == 7),
    ({"type": "no.such.type", "payload": 1, "id": "fixed", "from": "me", "ts": 5},
     lambda m: (m["id"], m["from"], m["ts"], m["type"]) == ("fixed", "me", 5, "no.such.type")),
], ids=["version-2", "array-form", "without-payload", "extra-key", "unknown-type"])
def test_scripted_envelopes_reach_the_worker(coord, request_fields, expect):
    async def scenario():
        session, ws = await connect(coord, ws_headers(coord, worker="worker-send"))
        async with session:
            await asyncio.to_thread(coord.wait_event, 0, 30.0, event="connected",
                                    workerId="worker-send")
            sent = await asyncio.to_thread(coord.send_envelope, **request_fields)
            msg = await ws.receive(timeout=30)
            await ws.close()
            return sent, msg

    fields = dict(request_fields)
    msg_type, payload = fields.pop("type"), fields.pop("payload")
    request_fields = dict(fields, msg_type=msg_type, payload=payload)
    sent, msg = asyncio.run(scenario())
    assert msg.type == aiohttp.WSMsgType.BINARY
    assert expect(msgpack.unpackb(msg.data, raw=False))
    recorded = coord.frames(since=sent["index"], dir="out")[0]
    assert recorded["raw_b64"] == sent["raw_b64"]


def test_raw_and_text_frames_reach_the_worker_unchanged(coord):
    async def scenario():
        session, ws = await connect(coord, ws_headers(coord, worker="worker-raw"))
        async with session:
            await asyncio.to_thread(coord.wait_event, 0, 30.0, event="connected",
                                    workerId="worker-raw")
            await asyncio.to_thread(coord.send_binary, b"\x00\xffnot msgpack")
            await asyncio.to_thread(coord.send_text, "plain text")
            got = [await ws.receive(timeout=30), await ws.receive(timeout=30)]
            await ws.close()
            return got

    binary, text = asyncio.run(scenario())
    assert (binary.type, binary.data) == (aiohttp.WSMsgType.BINARY, b"\x00\xffnot msgpack")
    assert (text.type, text.data) == (aiohttp.WSMsgType.TEXT, "plain text")


@pytest.mark.parametrize("mode, code", [("close", 4000), ("abort", None)])
def test_closing_the_current_connection(coord, mode, code):
    async def scenario():
        session, ws = await connect(coord, ws_headers(coord, worker=f"worker-{mode}"))
        async with session:
            ev = await asyncio.to_thread(coord.wait_event, 0, 30.0, event="connected",
                                         workerId=f"worker-{mode}")
            await asyncio.to_thread(coord.close_connection, ev["conn"], mode, code or 1000)
            msg = await ws.receive(timeout=30)
            return ev["conn"], msg

    conn, msg = asyncio.run(scenario())
    if mode == "close":
        assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4000
    else:
        assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    assert coord.wait_event(event="disconnected", conn=str(conn))["conn"] == conn


def test_refusing_connections(coord):
    async def attempt():
        try:
            return await handshake_status(coord, ws_headers(coord))
        except (aiohttp.ClientConnectionError, aiohttp.ClientPayloadError):
            return "dropped"

    try:
        coord.refuse("503")
        assert asyncio.run(attempt()) == 503
        assert asyncio.run(attempt()) == 503
        coord.refuse("drop")
        assert asyncio.run(attempt()) == "dropped"
        coord.refuse("503", count=1)
        assert [asyncio.run(attempt()) for _ in range(2)] == [503, 101]
    finally:
        coord.refuse("off")
    outcomes = [e["outcome"] for e in coord.events(event="handshake")][-5:]
    assert outcomes == ["refused", "refused", "dropped", "refused", "accepted"]


@pytest.mark.parametrize("how", ["control", "sigterm"])
def test_stops_with_status_zero_and_never_reveals_the_token(coordinator_factory, how):
    coord = coordinator_factory(room=ROOM, token=TOKEN)

    async def session():
        assert await handshake_status(coord, ws_headers(coord, token="nope")) == 401
        session, ws = await connect(coord, ws_headers(coord))
        async with session:
            worker = FakeWorker(coord.url, ROOM, TOKEN, work=None, worker_id="worker-1")
            await ws.send_bytes(envelope("worker.register", worker.register_payload(),
                                         "worker-1"))
            await asyncio.to_thread(coord.wait_frame, 0, 30.0, type="worker.register")
            await ws.close()

    asyncio.run(session())
    if how == "control":
        assert coord.stop() == 0
    else:
        coord.proc.send_signal(signal.SIGTERM)
        assert coord.wait_exit(30) == 0
    for root, _, files in os.walk(coord.state_dir):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                assert TOKEN.encode() not in f.read(), name


@pytest.mark.parametrize("cert, verifies", [("server", True), ("self-signed", False),
                                            ("wrong-host", False)])
def test_tls_with_test_certificates(tmp_path, coordinator_factory, cert, verifies):
    import ssl
    from velloquin_coord.pki import make_test_pki
    pki = make_test_pki(tmp_path / "pki")
    cert_path, key_path = pki[cert]
    coord = coordinator_factory(room=ROOM, token=TOKEN,
                                args=["--tls-cert", cert_path, "--tls-key", key_path])
    assert coord.url.startswith("https://")
    context = ssl.create_default_context(cafile=pki["ca"])

    async def attempt():
        async with aiohttp.ClientSession() as session:
            try:
                async with session.ws_connect(coord.url.replace("https", "wss") + "/ws",
                                              headers=ws_headers(coord), ssl=context) as ws:
                    await ws.close()
                    return True
            except aiohttp.ClientConnectorCertificateError:
                return False

    assert asyncio.run(attempt()) == verifies
    assert coord.status()["room"] == ROOM  # the control API follows the scheme


MANIFEST = {"jobId": "j", "taskId": "t", "roomId": ROOM, "attempt": 0, "runtime": "wasm",
            "entrypoint": "m.wasm", "outputFilename": "o", "timeoutSec": 0,
            "resources": {"cpu": 1.0, "memoryBytes": 0, "gpu": "none"}}


@pytest.mark.parametrize("signature", [None, "00" * 32])
def test_assign_signs_unless_told_otherwise(coord, signature):
    async def scenario():
        session, ws = await connect(coord, ws_headers(coord, worker="worker-assign"))
        async with session:
            await asyncio.to_thread(coord.wait_event, 0, 30.0, event="connected",
                                    workerId="worker-assign")
            await asyncio.to_thread(coord.assign, MANIFEST, signature)
            msg = await ws.receive(timeout=30)
            await ws.close()
            return msgpack.unpackb(msg.data, raw=False)

    env = asyncio.run(scenario())
    assert env["type"] == "task.assign" and env["payload"]["manifest"] == MANIFEST
    canonical = coord._request("POST", "/control/sign", {"manifest": MANIFEST})["canonical"]
    want = hmac.new(TOKEN.encode(), canonical.encode(), hashlib.sha256).hexdigest()
    assert canonical.startswith("velloquin-task-manifest-v1\njobId=j\n")
    assert env["payload"]["signature"] == (signature or want)
