"""velloquin-daemon.exe, the Windows build, as a whole program under wine against the local
coordinator on 127.0.0.1: what it registers, TLS against the built-in roots, the console stop, and
that a machine with no Python, PowerShell or container client offers WebAssembly alone.

Run by the Windows build's CTest with VELLOQUIN_UNDER_WINE=1 (the daemon is started through
cmake/wine-run.sh); the WebAssembly task suites run there too.
"""

import os
import pathlib
import socket
import time

import pytest

from daemon_process import BUILD_DIR, WINDOWS
from session_support import (ROOM, assert_opens_with_register_then_heartbeat, handshakes,
                             incoming, issue_certificates, lab, wait_heartbeats)  # noqa: F401
from tasks_support import own_worker, processes_mentioning  # noqa: F401
from test_session_tls_discovery import TLS_CASES, meminfo_total, register_of
# The same checks against the .exe: text beyond ASCII, and the program a user copies.
from test_session import test_text_beyond_ascii_arrives_as_typed  # noqa: F401
from test_session_tls_discovery import (  # noqa: F401
    test_the_program_a_user_runs_trusts_no_test_ca,
    test_the_test_variant_says_what_it_is_and_runs_only_when_asked)

from test_proxy import SECRET, proxies  # noqa: F401
from test_proxy import test_registers_through_the_proxy as registers_through_the_proxy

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


# The proxy given by option, over TLS with credentials and over plain WebSocket without.
@pytest.mark.parametrize("scheme,credentials", [("wss", ("alice", SECRET)), ("ws", None)],
                         ids=["wss-auth", "ws-open"])
def test_registers_through_a_proxy_given_by_option(lab, certificates, proxies, scheme,
                                                    credentials):
    registers_through_the_proxy(lab, certificates, proxies, scheme, credentials, "option")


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


# ----- a Python task through a stand-in interpreter (no Windows Python exists under wine)

STAND_IN = BUILD_DIR / "tests" / "stand_in_python.exe"


def windows_path(path):
    """The name wine gives a host path (its Z: drive is the host's root)."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


@pytest.fixture
def python_worker(own_worker):
    return own_worker(env={"VELLOQUIN_PYTHON": windows_path(STAND_IN)})


def stand_in_processes():
    return [p for p in processes_mentioning("stand_in_python") if any("--wait" in a for a in p[1])]


def test_python_task_runs_and_its_output_is_uploaded(python_worker):
    register = python_worker.coord.wait_frame(dir="in", type="worker.register", timeout=60)
    runtimes = register["envelope"]["payload"]["capabilities"]["supportedRuntimes"]
    assert runtimes[0] == "python" and "wasm" in runtimes, runtimes
    outcome = python_worker.run(python_worker.script_manifest("output made on windows\n"))
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.lines() == ["wrote"]
    content = python_worker.coord.artifact_content(outcome.payload["output"]["artifactId"])
    assert content == b"made on windows"


def test_cancelled_task_takes_its_whole_process_tree(python_worker):
    manifest = python_worker.script_manifest("tree\n", timeoutSec=600)
    requests_since = python_worker.request_count()
    assign = python_worker.assign(manifest)
    python_worker.coord.wait_frame(since=assign["index"], dir="in", type="job.log", timeout=120,
                                   **{"envelope.payload.jobId": manifest["jobId"]})
    # The grandchild is seen running first, so its absence afterwards means something.
    assert stand_in_processes() != []
    python_worker.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"],
                                                     "taskId": manifest["taskId"]})
    outcome = python_worker.collect(manifest, assign, requests_since)
    assert outcome.failure()[0] == "CANCELLED", outcome.describe()
    assert [line for line in outcome.lines() if line.startswith("grandchild ")] != []
    deadline = time.monotonic() + 30
    while stand_in_processes() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert stand_in_processes() == []


# ----- task isolation: wine has job objects but no AppContainers

def test_without_app_containers_best_effort_runs_in_the_job_and_says_what_is_missing(own_worker):
    w = own_worker(env={"VELLOQUIN_PYTHON": windows_path(STAND_IN)})
    missing = [line for line in w.log_lines("WARN", "Task isolation layer missing")
               if "layer=app-container" in line]
    assert missing, w.log_text()[-3000:]
    assert any("job-object" in line for line in w.log_lines("INFO", "Task isolation"))
    outcome = w.run(w.script_manifest("output made on windows\n"))
    assert outcome.type == "task.completed", outcome.describe()


def test_without_app_containers_strict_refuses_python(own_worker):
    w = own_worker(args=["--task-isolation", "strict"],
                   env={"VELLOQUIN_PYTHON": windows_path(STAND_IN)})
    register = w.coord.wait_frame(dir="in", type="worker.register", timeout=60)
    runtimes = register["envelope"]["payload"]["capabilities"]["supportedRuntimes"]
    assert "python" not in runtimes and "wasm" in runtimes, runtimes
    outcome = w.run(w.script_manifest("output made on windows\n"))
    code, message, retryable = outcome.failure()
    assert code == "NO_ELIGIBLE_WORKER" and retryable, message
    assert "task isolation is strict" in message and "app-container" in message, message
