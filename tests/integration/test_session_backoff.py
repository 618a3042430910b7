"""Connection trouble: back-off while the coordinator refuses or is gone, header values that can
never be sent, and shutdown signals in each state of the session."""

import signal
import socket
import time

import pytest

from session_support import (ROOM, assert_opens_with_register_then_heartbeat, handshakes, lab,
                             wait_heartbeats)  # noqa: F401

# reconnect_delay ranges in seconds for attempts 0, 1, 2, 3
BACKOFF = [(0.25, 0.5), (0.5, 1.0), (1.0, 2.0), (2.0, 4.0)]
SLACK = 1.0  # upward only: a loaded machine may be late, never early


def failures(daemon, since=0):
    return daemon.find("WARN", "Connection failed; backing off", since)


@pytest.mark.parametrize("mode,outcome", [("503", "refused"), ("drop", "dropped")])
def test_attempts_back_off_while_refused_then_join(lab, mode, outcome):
    coord = lab.coordinator()
    coord.refuse(mode, count=len(BACKOFF))
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
    frames = wait_heartbeats(coord, 1, 1, timeout=90)
    shakes = handshakes(coord)
    assert [h["outcome"] for h in shakes] == [outcome] * len(BACKOFF) + ["accepted"]
    worker_id = shakes[-1]["headers"]["x-velloquin-worker-id"]
    assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)

    logged = failures(daemon)
    assert len(logged) == len(BACKOFF), daemon.log_text()
    url = f"ws://127.0.0.1:{coord.port}/ws"
    gaps = [b["mono"] - a["mono"] for a, b in zip(shakes, shakes[1:])]
    for (low, high), gap, line in zip(BACKOFF, gaps, logged):
        assert f"failed to connect WebSocket to {url}" in line.field("error"), line
        delay = int(line.field("delay_ms")) / 1000
        assert low <= delay <= high, line
        assert delay - 0.01 <= gap <= high + SLACK, (gaps, line)

    # The counter starts again from 0 once connected.
    coord.close_connection(conn=1, mode="abort")
    requested = coord.events(event="close-requested")[0]
    again = coord.wait_event(event="handshake", conn=2, timeout=60)
    assert 0.24 <= again["mono"] - requested["mono"] <= 0.5 + SLACK
    assert_opens_with_register_then_heartbeat(wait_heartbeats(coord, 2, 1), worker_id, ROOM)
    assert daemon.stop() == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_coordinator_gone_and_back_at_the_same_address(lab):
    port = free_port()
    first = lab.coordinator("first", port=port)
    daemon = lab.daemon(first, args=["--heartbeat-interval-sec", "1"])
    wait_heartbeats(first, 1, 1)
    worker_id = handshakes(first)[0]["headers"]["x-velloquin-worker-id"]
    mark = len(daemon.lines())
    assert first.stop() == 0
    # Nothing listens now: attempts fail and back off.
    refused = daemon.wait_line("WARN", "Connection failed; backing off", since=mark, count=2)
    for line in refused:
        assert f"failed to connect WebSocket to ws://127.0.0.1:{port}/ws" in line.field("error")
    # The disconnect took the first delay of the table; the failures take the next ones.
    assert 250 <= int(daemon.find("WARN", "Disconnected; scheduling reconnect", mark)[0]
                      .field("delay_ms")) <= 500
    delays = [int(line.field("delay_ms")) for line in refused]
    assert 500 <= delays[0] <= 1000 and 1000 <= delays[1] <= 2000, delays
    second = lab.coordinator("second", port=port, token=first.token)
    frames = wait_heartbeats(second, 1, 1, timeout=60)
    assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)
    assert daemon.stop() == 0


# ----- header values that can never be sent

@pytest.mark.parametrize("env", [
    {"VELLOQUIN_ROOM_ID": "room\nwith-line-feed"},
    {"VELLOQUIN_ROOM_ID": "room\rwith-carriage-return"},
    {"VELLOQUIN_ROOM_ID": "room\x7fwith-delete"},
], ids=["room-line-feed", "room-carriage-return", "room-delete"])
def test_invalid_header_value_fails_before_any_traffic(lab, env):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    try:
        port = listener.getsockname()[1]
        settings = dict(VELLOQUIN_COORDINATOR=f"http://127.0.0.1:{port}", VELLOQUIN_ROOM_ID=ROOM,
                        VELLOQUIN_TOKEN="header-test")
        daemon = lab.daemon(None, **dict(settings, **env))
        lines = daemon.wait_line("WARN", "Connection failed; backing off", count=2)
        for line, (low, high) in zip(lines, BACKOFF):
            assert "failed to parse header value" in line.field("error"), line
            assert low * 1000 <= int(line.field("delay_ms")) <= high * 1000, line
        # Not one TCP connection reached the listener.
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()
        assert daemon.stop() == 0
    finally:
        listener.close()


def test_non_ascii_room_id_is_a_valid_header_value(lab):
    room = "salle-\u00e9t\u00e9"
    coord = lab.coordinator(room=room)
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
    frames = wait_heartbeats(coord, 1, 1)
    worker_id = handshakes(coord)[0]["headers"]["x-velloquin-worker-id"]
    assert_opens_with_register_then_heartbeat(frames, worker_id, room)
    assert failures(daemon) == []
    assert daemon.stop() == 0


# ----- shutdown signals

SHUTDOWN_LINES = {
    "connected": "Shutdown signal received; terminating active tasks and exiting",
    "backing-off": "Shutdown signal received during backoff; exiting",
    "handshake-unanswered": "Shutdown signal received before connection; exiting cleanly",
}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("state", list(SHUTDOWN_LINES))
def test_shutdown_signal_ends_with_status_zero(lab, state, sig):
    listener = None
    try:
        if state == "handshake-unanswered":
            # Accepts the TCP connection and never answers the opening handshake.
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            listener.settimeout(60)
            daemon = lab.daemon(None, VELLOQUIN_COORDINATOR=f"http://127.0.0.1:"
                                f"{listener.getsockname()[1]}", VELLOQUIN_ROOM_ID=ROOM,
                                VELLOQUIN_TOKEN="signal-test")
            conn, _ = listener.accept()
            conn.settimeout(60)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                assert chunk, request
                request += chunk
            assert request.startswith(b"GET /ws HTTP/1.1\r\n")
            head = request.lower()
            order = [head.index(h) for h in (b"x-velloquin-room:", b"x-velloquin-ts:",
                                             b"x-velloquin-sig:", b"x-velloquin-worker-id:")]
            assert order == sorted(order)
        else:
            coord = lab.coordinator()
            if state == "connected":
                daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
                wait_heartbeats(coord, 1, 1)
            else:
                coord.refuse("503")
                daemon = lab.daemon(coord)
                # A failure whose back-off is at least 2 s: the signal arrives well inside it.
                daemon.wait_line("WARN", "Connection failed; backing off", timeout=60,
                                 where=lambda line: int(line.field("delay_ms")) >= 2000)
        mark = len(daemon.lines())
        signalled = time.monotonic()
        daemon.send(sig)
        status = daemon.wait(30)
        elapsed = time.monotonic() - signalled
        assert status == 0, daemon.log_text()
        after = daemon.lines()[mark:]
        # Who asked, then what the session does about it.
        by = "SIGINT (Ctrl+C)" if sig == signal.SIGINT else "SIGTERM (service stop)"
        assert [line.rest for line in after if line.target == "velloquin_daemon::daemon"] == \
            [f'Shutdown requested by the owner by="{by}"', SHUTDOWN_LINES[state]], \
            daemon.log_text()
        if state == "backing-off":
            assert elapsed < 1.5, elapsed  # at once, not at the end of the back-off
        else:
            assert elapsed < 10, elapsed
        assert (daemon.root / "state" / "daemon.pid").read_text() == str(daemon.pid)
    finally:
        if listener is not None:
            listener.close()
