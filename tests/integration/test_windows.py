"""velloquin-daemon.exe, the Windows build, as a whole program under wine against the local
coordinator on 127.0.0.1: what it registers, TLS against the built-in roots, the console stop, and
that a machine with no Python, PowerShell or container client offers WebAssembly alone.

Run by the Windows build's CTest with VELLOQUIN_UNDER_WINE=1 (the daemon is started through
cmake/wine-run.sh); the WebAssembly task suites run there too.
"""

import os
import pathlib
import socket

import pytest

from daemon_process import WINDOWS
from session_support import (ROOM, assert_opens_with_register_then_heartbeat, handshakes,
                             incoming, issue_certificates, lab, wait_heartbeats)  # noqa: F401
from test_session_tls_discovery import TLS_CASES, meminfo_total, register_of

pytestmark = pytest.mark.skipif(not WINDOWS, reason="drives the Windows build under wine")

# Nothing of the host's may stand in for a Windows interpreter or tool.
NO_HOST_TOOLS = {"VELLOQUIN_PYTHON": None}


def test_registration_describes_this_machine_as_windows(lab):
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"], **NO_HOST_TOOLS)
    payload = register_of(coord)
    caps = payload["capabilities"]
    assert (caps["operatingSystem"], caps["architecture"]) == ("windows", "x86_64")
    assert caps["status"] == "online" and payload["roomId"] == ROOM
    assert caps["hostname"].lower() == socket.gethostname().lower()
    assert caps["cpu"]["cores"] == os.cpu_count()
    assert caps["cpu"]["model"] and caps["cpu"]["model"].strip() == caps["cpu"]["model"]
    total = meminfo_total()
    assert abs(caps["memory"]["total"] - total) <= total // 50, (caps["memory"], total)
    assert 0 < caps["memory"]["available"] <= caps["memory"]["total"]
    # No Windows Python, PowerShell or container client exists under wine: WebAssembly only.
    assert caps["supportedRuntimes"] == ["wasm"], caps["supportedRuntimes"]
    assert caps["gpus"] == []
    frames = wait_heartbeats(coord, 1, 2)
    worker_id = handshakes(coord)[0]["headers"]["x-velloquin-worker-id"]
    assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)
    beat = frames[-1]["envelope"]["payload"]
    assert beat["activeTaskIds"] == []
    assert daemon.stop() == 0
    assert coord.token not in daemon.log_text()


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return issue_certificates(tmp_path_factory.mktemp("certs"))


@pytest.mark.parametrize("cert,url,connects", TLS_CASES,
                         ids=[f"{c[0]}-{c[1].split(':')[0]}" for c in TLS_CASES])
def test_tls_verifies_chain_and_host_name(lab, certificates, cert, url, connects):
    cert_path, key_path = certificates[cert]
    coord = lab.coordinator(args=["--tls-cert", cert_path, "--tls-key", key_path])
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"],
                        VELLOQUIN_COORDINATOR=url.format(port=coord.port), **NO_HOST_TOOLS)
    if connects:
        wait_heartbeats(coord, 1, 1)
        assert daemon.find("WARN", "Connection failed; backing off") == []
    else:
        lines = daemon.wait_line("WARN", "Connection failed; backing off", count=2)
        for line in lines:
            assert f"failed to connect WebSocket to wss://localhost:{coord.port}/ws" in \
                line.field("error"), line
        assert handshakes(coord) == [] and incoming(coord) == []
    assert daemon.stop() == 0


def test_ctrl_c_while_connecting_and_while_connected_exits_zero(lab):
    # Nothing listens on this port: the daemon is backing off when Ctrl+C arrives.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    coord = lab.coordinator()
    waiting = lab.daemon(None, name="waiting", VELLOQUIN_COORDINATOR=f"http://127.0.0.1:{port}",
                         VELLOQUIN_ROOM_ID=ROOM, VELLOQUIN_TOKEN="t" * 32, **NO_HOST_TOOLS)
    waiting.wait_line("WARN", "Connection failed; backing off")
    assert waiting.stop() == 0
    waiting.wait_line("INFO", "Shutdown signal received", timeout=5)
    connected = lab.daemon(coord, name="connected", **NO_HOST_TOOLS)
    wait_heartbeats(coord, 1, 1)
    assert connected.stop() == 0
    connected.wait_line("INFO", "Shutdown signal received; terminating active tasks and exiting",
                        timeout=5)
