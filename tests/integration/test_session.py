"""The session against the local coordinator: registration and heartbeats on every connection,
quick reconnects after the coordinator drops the socket, and frames that must not break the
connection."""

import struct
import time
import uuid

import pytest

from daemon_process import WINDOWS
from session_support import (ROOM, BareWebSocketPeer, Lab,
                             assert_opens_with_register_then_heartbeat, handshakes, incoming, lab,
                             wait_heartbeats)  # noqa: F401

HEARTBEATS = 6


@pytest.mark.parametrize("args,env", [
    (["--heartbeat-interval-sec", "1"], {}),
    ([], {"VELLOQUIN_HEARTBEAT_SEC": "0"}),
], ids=["one-second", "zero-counts-as-one"])
def test_heartbeats_follow_registration_at_one_second(lab, args, env):
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=args, **env)
    frames = wait_heartbeats(coord, 1, HEARTBEATS)
    worker_id = handshakes(coord)[0]["headers"]["x-velloquin-worker-id"]
    assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)
    assert [f["type"] for f in frames[:HEARTBEATS + 1]] == \
        ["worker.register"] + ["worker.heartbeat"] * HEARTBEATS
    beats = frames[1:HEARTBEATS + 1]
    for beat in beats:
        payload = beat["envelope"]["payload"]
        assert payload["status"] == "online" and payload["activeTaskIds"] == []
        assert payload["workerId"] == worker_id and payload["roomId"] == ROOM
    # The first tick is immediate; the later ones follow the one-second period (measured on the
    # coordinator's monotonic clock, with room for a loaded machine).
    assert beats[0]["mono"] - frames[0]["mono"] < 0.9
    gaps = [b["mono"] - a["mono"] for a, b in zip(beats, beats[1:])]
    assert all(0.5 <= g <= 2.5 for g in gaps), gaps
    span = beats[-1]["mono"] - beats[0]["mono"]
    assert HEARTBEATS - 1.7 <= span <= HEARTBEATS + 1.5, gaps
    assert len(handshakes(coord)) == 1
    assert daemon.stop() == 0


@pytest.mark.parametrize("mode", ["close", "abort"])
def test_reconnects_soon_after_the_coordinator_drops_the_connection(lab, mode):
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
    worker_id = coord.wait_event(event="handshake", timeout=60)["headers"]["x-velloquin-worker-id"]
    for conn in (1, 2, 3):
        frames = wait_heartbeats(coord, conn, 1)
        assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)
        if conn == 3:
            break
        mark = len(daemon.lines())
        coord._request("POST", "/control/close",
                       {"conn": conn, "mode": mode, "code": 4000, "message": "room closing"})
        requested = coord.events(event="close-requested", conn=conn)[0]
        shake = coord.wait_event(event="handshake", conn=conn + 1, timeout=60)
        delay = shake["mono"] - requested["mono"]
        # The counter is reset by every successful connection, so each delay is 250-500 ms.
        assert 0.24 <= delay <= 1.5, delay
        disconnected = daemon.wait_line("WARN", "Disconnected; scheduling reconnect", since=mark)
        assert 250 <= int(disconnected[0].field("delay_ms")) <= 500
        if mode == "close":
            closed = daemon.find("WARN", "Coordinator closed WebSocket connection", mark)
            assert len(closed) == 1, daemon.log_text()
            assert "4000" in closed[0].rest and "room closing" in closed[0].rest, closed
        else:
            ended = (daemon.find("WARN", "WebSocket read error", mark)
                     + daemon.find("WARN", "WebSocket stream ended", mark))
            assert len(ended) == 1, daemon.log_text()
    assert [h["outcome"] for h in handshakes(coord)] == ["accepted"] * 3
    assert len(daemon.find("INFO", "Connected to coordinator WebSocket")) == 3
    assert daemon.stop() == 0


def test_close_frame_ends_the_session_even_while_the_peer_keeps_the_socket_open(lab):
    """A peer that sends its close frame and then neither closes TCP nor answers anything: the
    close message alone ends the session, and the daemon reconnects after the first delay."""
    peer = BareWebSocketPeer()
    try:
        daemon = lab.daemon(None, args=["--heartbeat-interval-sec", "1"],
                            VELLOQUIN_COORDINATOR=peer.url, VELLOQUIN_ROOM_ID=ROOM,
                            VELLOQUIN_TOKEN="bare-peer")
        (first, _), = peer.wait_connections(1)
        mark = daemon.wait_line("INFO", "Connected to coordinator WebSocket")[0].index
        reason = b"room closing"
        body = struct.pack("!H", 4000) + reason
        sent = time.monotonic()
        first.sendall(bytes([0x88, len(body)]) + body)
        second = peer.wait_connections(2, timeout=10)[1]
        assert 0.24 <= second[1] - sent <= 1.5
        closed = daemon.find("WARN", "Coordinator closed WebSocket connection", mark)
        assert len(closed) == 1 and "4000" in closed[0].rest and "room closing" in closed[0].rest, \
            daemon.log_text()
        assert 250 <= int(daemon.find("WARN", "Disconnected; scheduling reconnect", mark)[0]
                          .field("delay_ms")) <= 500
        assert daemon.stop() == 0
    finally:
        peer.close()


# ----- frames that leave the connection up

@pytest.fixture(scope="module")
def joined(tmp_path_factory):
    """One daemon joined to one coordinator, shared by the frame cases below."""
    lab = Lab(tmp_path_factory.mktemp("joined"))
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
    wait_heartbeats(coord, 1, 1)
    yield coord, daemon
    try:
        assert daemon.stop() == 0
    finally:
        lab.close()


def _ack_id():
    return str(uuid.uuid4())


FIXED_ID = _ack_id()

# (case, how the coordinator sends it, the one line the daemon logs for it or None)
FRAMES = [
    ("text", lambda c: c.send_text("hello, worker", conn=1), None),
    ("garbage-binary", lambda c: c.send_binary(b"\xc1 this is not an envelope \xff", conn=1),
     ("WARN", "Failed to decode incoming envelope", None)),
    ("empty-binary", lambda c: c.send_binary(b"", conn=1),
     ("WARN", "Failed to decode incoming envelope", None)),
    ("version-2", lambda c: c.send_envelope("ack", {}, v=2, conn=1),
     ("WARN", "Failed to decode incoming envelope",
      ("error", "UNSUPPORTED_PROTOCOL_VERSION: received v=2, expected v=1"))),
    ("missing-ts", lambda c: c.send_envelope("ack", {}, omit=["ts"], conn=1),
     ("WARN", "Failed to decode incoming envelope", ("error", "missing field `ts`"))),
    ("unknown-type", lambda c: c.send_envelope("room.party", {"x": 1}, conn=1),
     ("WARN", "Unhandled message type from coordinator", ("msg_type", "room.party"))),
    ("type-is-case-sensitive", lambda c: c.send_envelope("ACK", {}, conn=1),
     ("WARN", "Unhandled message type from coordinator", ("msg_type", "ACK"))),
    ("cancel-without-job-id", lambda c: c.send_envelope("job.cancel", {"taskId": "t-1"}, conn=1),
     None),
    ("cancel-unknown-job", lambda c: c.send_envelope("job.cancel", {"jobId": "job-nobody"}, conn=1),
     ("INFO", "Received job.cancel", ("job_id", "job-nobody"))),
    ("assign-without-manifest",
     lambda c: c.send_envelope("task.assign", {"signature": "00" * 32}, conn=1),
     ("ERROR", "Failed to parse task.assign payload", ("error", "manifest"))),
    ("coordinator-error",
     lambda c: c.send_envelope("error", {"code": "E_TEST", "message": "just testing"}, conn=1),
     ("WARN", "Received coordinator error", ("payload", "E_TEST"))),
    ("ack-as-array",
     lambda c: c.send_envelope("ack", {}, id=FIXED_ID, form="array", conn=1),
     ("INFO", "Received coordinator ack", ("msg_id", FIXED_ID))),
    ("ack-with-extra-key",
     lambda c: c.send_envelope("ack", {}, id=FIXED_ID, extra={"trace": "abc"}, conn=1),
     ("INFO", "Received coordinator ack", ("msg_id", FIXED_ID))),
]


@pytest.mark.parametrize("case,send,expected", FRAMES, ids=[f[0] for f in FRAMES])
def test_frame_leaves_the_connection_up(joined, case, send, expected):
    coord, daemon = joined
    mark = len(daemon.lines())
    sent = send(coord)
    # An ack with a fresh id behind it: once the daemon logs it, the frame before it has been
    # handled (frames are read and dispatched one at a time, in order).
    barrier = _ack_id()
    coord.send_envelope("ack", {}, id=barrier, conn=1)
    done = daemon.wait_line("INFO", "Received coordinator ack", since=mark,
                            where=lambda line: line.field("msg_id") == barrier)[0]
    logged = [line for line in daemon.lines()[mark:done.index]
              if line.target == "velloquin_daemon::daemon"]
    if expected is None:
        assert logged == []
    else:
        level, message, field = expected
        assert len(logged) == 1, logged
        assert logged[0].has(level, message), logged
        if field is not None:
            name, text = field
            value = logged[0].field(name)
            assert value is not None and text in value, logged[0]
    # The same connection is still up and heartbeating.
    coord.wait_frame(since=sent["index"] + 1, dir="in", conn=1, type="worker.heartbeat",
                     timeout=30)
    assert len(handshakes(coord)) == 1
    assert daemon.proc.poll() is None
    for frame in incoming(coord, 1):
        assert frame["issues"] == [], frame.get("type")


# Text an owner types in any language reaches the coordinator as the same UTF-8: the token is
# signed as its UTF-8 bytes, the room and worker id are sent as typed, and folders with such
# names are used as named.
UNICODE_CASES = [
    # (token, room, worker id, folder name)
    ("tök€n-secret", ROOM, None, "daemon"),
    ("plain-token", "räum-€-部屋", None, "daemon"),
    ("plain-token", ROOM, "wörker-ü-工人", "daemon"),
    ("plain-token", ROOM, None, "dä€mon-フォルダ"),
]


@pytest.mark.parametrize("token,room,worker_id,folder", UNICODE_CASES,
                         ids=["token", "room", "worker-id", "folders"])
def test_text_beyond_ascii_arrives_as_typed(lab, token, room, worker_id, folder):
    if WINDOWS and folder != "daemon":
        pytest.skip("folder names beyond the ANSI code page are not yet converted on Windows")
    coord = lab.coordinator(room=room, token=token)
    args = ["--heartbeat-interval-sec", "1"] + (["--worker-id", worker_id] if worker_id else [])
    daemon = lab.daemon(coord, name=folder, args=args, VELLOQUIN_PYTHON=None)
    frames = wait_heartbeats(coord, 1, 1)
    shake = handshakes(coord)[0]
    assert shake["headers"]["x-velloquin-room"] == room
    if worker_id:
        assert shake["headers"]["x-velloquin-worker-id"] == worker_id
    assert_opens_with_register_then_heartbeat(
        frames, shake["headers"]["x-velloquin-worker-id"], room)
    stored = (lab.base / folder / "state" / "worker_id").read_text(encoding="utf-8")
    assert stored == shake["headers"]["x-velloquin-worker-id"]
    assert daemon.stop() == 0
