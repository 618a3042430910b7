"""TLS against real certificates, and what the registration tells about this machine."""

import os
import pathlib
import shutil
import socket

import base64
import subprocess

import pytest

from session_support import (PYTHON, ROOM, assert_opens_with_register_then_heartbeat,
                             handshakes, incoming, issue_certificates, lab,
                             wait_heartbeats)  # noqa: F401
from daemon_process import DAEMON, DAEMON_COMMAND, TEST_DAEMON_COMMAND, clean_env
from session_support import TEST_CA
from velloquin_coord.testing import raw_of

# ----- TLS


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return issue_certificates(tmp_path_factory.mktemp("certs"))


# (server certificate, coordinator URL the daemon is given, whether it must connect)
TLS_CASES = [
    ("good", "wss://localhost:{port}", True),
    ("good", "https://127.0.0.1:{port}/some/base/path", True),
    ("self-signed", "wss://localhost:{port}", False),
    ("wrong-host", "wss://localhost:{port}", False),
    ("unknown-root", "https://localhost:{port}", False),
    ("expired", "wss://localhost:{port}", False),
]


@pytest.mark.parametrize("cert,url,connects", TLS_CASES,
                         ids=[f"{c[0]}-{c[1].split(':')[0]}" for c in TLS_CASES])
def test_tls_verifies_chain_and_host_name(lab, certificates, cert, url, connects):
    cert_path, key_path = certificates[cert]
    coord = lab.coordinator(args=["--tls-cert", cert_path, "--tls-key", key_path])
    base = url.format(port=coord.port)
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"],
                        VELLOQUIN_COORDINATOR=base)
    if connects:
        frames = wait_heartbeats(coord, 1, 1)
        worker_id = handshakes(coord)[0]["headers"]["x-velloquin-worker-id"]
        assert_opens_with_register_then_heartbeat(frames, worker_id, ROOM)
        assert daemon.find("WARN", "Connection failed; backing off") == []
    else:
        lines = daemon.wait_line("WARN", "Connection failed; backing off", count=2)
        for line in lines:
            assert f"failed to connect WebSocket to wss://localhost:{coord.port}/ws" in \
                line.field("error"), line
        # The TLS handshake failed: the coordinator never saw a WebSocket request.
        assert handshakes(coord) == [] and incoming(coord) == []
    assert daemon.find("WARN", "Connecting over unencrypted HTTP/WS") == []
    assert daemon.stop() == 0


def test_the_program_a_user_runs_trusts_no_test_ca(lab, certificates):
    # Not one line of the test CA's certificate is in the program a user is told to copy.
    body = "".join(line for line in (TEST_CA / "ca.pem").read_text().splitlines()
                   if not line.startswith("-----"))
    program = DAEMON.read_bytes()
    assert base64.b64decode(body) not in program
    assert all(body[i:i + 64].encode() not in program for i in range(0, len(body), 64))

    # A server with a certificate from that CA is refused before anything is sent to it.
    cert_path, key_path = certificates["good"]
    coord = lab.coordinator(args=["--tls-cert", cert_path, "--tls-key", key_path])
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"], command=DAEMON_COMMAND,
                        VELLOQUIN_COORDINATOR=f"wss://localhost:{coord.port}",
                        VELLOQUIN_TEST_BUILD=None, VELLOQUIN_PYTHON=None)
    daemon.wait_line("WARN", "Connection failed; backing off", count=2)
    assert handshakes(coord) == [] and incoming(coord) == []
    assert daemon.stop() == 0


def test_the_test_variant_says_what_it_is_and_runs_only_when_asked(tmp_path):
    version = subprocess.run([*TEST_DAEMON_COMMAND, "--version"], capture_output=True, text=True,
                             env=clean_env(), timeout=120)
    assert version.returncode == 0 and "test build" in version.stdout, version
    refused = subprocess.run([*TEST_DAEMON_COMMAND, "--coordinator", "http://127.0.0.1:9",
                              "--room-id", "r", "--state-dir", str(tmp_path / "s"),
                              "--work-dir", str(tmp_path / "w")],
                             capture_output=True, text=True, timeout=120,
                             env=clean_env(VELLOQUIN_TOKEN="t"))
    assert refused.returncode == 2, refused
    assert "VELLOQUIN_TEST_BUILD=1" in refused.stderr
    assert not (tmp_path / "w").exists()


# ----- registration


def meminfo_total():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal")


def register_of(coord):
    frame = coord.wait_frame(dir="in", type="worker.register", timeout=60)
    assert frame["issues"] == [], frame["issues"]
    return frame["envelope"]["payload"]


# (command-line options, environment, the limits record they must give)
LIMITS = [
    ([], {}, {"gpuEnabled": False}),
    (["--cpu-limit", "12.5", "--memory-limit", "512", "--gpu"], {},
     {"cpuLimitPercent": 12.5, "memoryLimitBytes": 536870912, "gpuEnabled": True}),
    ([], {"VELLOQUIN_CPU_LIMIT": "100", "VELLOQUIN_MEMORY_LIMIT": "1024", "VELLOQUIN_GPU": "true"},
     {"cpuLimitPercent": 100.0, "memoryLimitBytes": 1073741824, "gpuEnabled": True}),
    (["--cpu-limit", "1.5"], {"VELLOQUIN_GPU": "false"},
     {"cpuLimitPercent": 1.5, "gpuEnabled": False}),
]


@pytest.mark.parametrize("args,env,limits", LIMITS,
                         ids=["none", "options", "environment", "fraction"])
def test_registration_describes_this_machine(lab, args, env, limits):
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=args, **env)
    payload = register_of(coord)
    caps = payload["capabilities"]
    worker_id = (daemon.root / "state" / "worker_id").read_text()
    assert payload["roomId"] == ROOM and payload["daemonVersion"] == "0.1.0"
    assert caps["workerId"] == worker_id and caps["status"] == "online"
    assert caps["hostname"] == socket.gethostname()
    assert (caps["operatingSystem"], caps["architecture"]) == ("linux", "x86_64")
    assert caps["cpu"]["cores"] == os.cpu_count()
    assert caps["cpu"]["model"].strip() == caps["cpu"]["model"] and caps["cpu"]["model"]
    assert 0.0 <= caps["cpu"]["utilization"] <= 100.0
    total = meminfo_total()
    assert abs(caps["memory"]["total"] - total) <= total // 200, (caps["memory"], total)
    assert 0 < caps["memory"]["available"] <= caps["memory"]["total"]
    assert caps["limits"] == limits
    assert type(caps["limits"].get("cpuLimitPercent", 0.0)) is float
    if not (shutil.which("nvidia-smi") or shutil.which("rocm-smi")):
        assert caps["gpus"] == [] and "gpu" not in caps["supportedRuntimes"]
    assert caps["supportedRuntimes"][0] == "python"  # VELLOQUIN_PYTHON has NumPy
    assert "taskManager" in caps["systemTelemetry"]
    # The start-up log line agrees with what was sent.
    done = daemon.wait_line("INFO", "Hardware discovery completed")[0]
    assert done.field("hostname") == caps["hostname"]
    assert int(done.field("cpu_cores")) == caps["cpu"]["cores"]
    assert int(done.field("mem_total_mb")) == caps["memory"]["total"] // 1048576
    wait_heartbeats(coord, 1, 1)
    assert daemon.stop() == 0
    # The room token is in neither the log nor any frame.
    assert coord.token not in daemon.log_text()
    for frame in incoming(coord):
        assert coord.token.encode() not in raw_of(frame)


def write_tool(directory, name, body):
    path = pathlib.Path(directory) / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


NO_NUMPY = "echo 'ModuleNotFoundError: No module named numpy' >&2; exit 1"
TWO_LINES = "echo /usr/bin/python3; echo 3.11.2"
NO_SUCH_EXECUTABLE = "echo /nonexistent/python3; echo 3.11.2; echo 1.24.2"

# (interpreter named by VELLOQUIN_PYTHON, tools on PATH, whether "python" is advertised,
#  the executable the daemon verified)
PYTHON_CASES = [
    ("system", PYTHON, {}, True, PYTHON),
    ("fallback-to-python3", "/nonexistent/python3", {"python3": PYTHON}, True, None),
    ("none-works", "/nonexistent/python3", {"python3": NO_NUMPY, "python": TWO_LINES,
                                           "py": NO_NUMPY}, False, None),
    ("reported-path-missing", "fake:" + NO_SUCH_EXECUTABLE, {}, False, None),
]


@pytest.mark.parametrize("python,tools,advertised,executable", [c[1:] for c in PYTHON_CASES],
                         ids=[c[0] for c in PYTHON_CASES])
def test_python_is_advertised_only_when_numpy_was_verified(lab, tmp_path, python, tools,
                                                            advertised, executable):
    # PATH holds only this folder, so no interpreter of the machine is found by name.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in tools.items():
        if body.startswith("/"):
            (bin_dir / name).symlink_to(body)
        else:
            write_tool(bin_dir, name, body)
    if python.startswith("fake:"):
        python = str(write_tool(tmp_path, "fake-python", python[len("fake:"):]))
    coord = lab.coordinator()
    daemon = lab.daemon(coord, VELLOQUIN_PYTHON=python, PATH=str(bin_dir), VELLOQUIN_LOG="debug")
    runtimes = register_of(coord)["capabilities"]["supportedRuntimes"]
    verified = daemon.find("INFO", "Verified Python + NumPy runtime")
    missing = daemon.find("WARN", "No working Python 3 + NumPy interpreter discovered; "
                                  "worker will NOT advertise 'python' runtime")
    if advertised:
        assert runtimes[0] == "python", runtimes
        assert len(verified) == 1 and missing == []
        if executable is not None:
            assert verified[0].field("executable") == executable
    else:
        assert "python" not in runtimes and "gpu" not in runtimes, runtimes
        assert verified == [] and len(missing) == 1, daemon.log_text()
    if python.startswith("/nonexistent"):
        assert daemon.find("DEBUG", "Python candidate not executable") != [], daemon.log_text()
    if tools.get("python3") == NO_NUMPY:
        rejected = daemon.find("DEBUG", "Python candidate probe did not satisfy numpy requirement")
        assert [line.field("candidate") for line in rejected] == ["python3", "py"], rejected
        assert all(line.field("status") == "1" for line in rejected)
    assert daemon.stop() == 0


# ----- GPU probes, through stand-in vendor tools on PATH

NVIDIA_OUTPUT = ("NVIDIA Test GPU, 24564, 23000, 3\r\n"
                 "Second GPU, [N/A], 100, [N/A]\n"
                 "Too short, 1, 2\n\n")
ROCM_OUTPUT = ('{"card2": {"Card model": "0x740f", "VRAM Total Memory (B)": "1024", '
               '"VRAM Total Used Memory (B)": "4096"}, '
               '"card10": {"Card Series": "Radeon Test", "VRAM Total Memory (B)": "17163091968", '
               '"VRAM Total Used Memory (B)": "1048576"}, '
               '"card3": {"Card Series": "No memory figure"}}')
FOUND_GPUS = [
    {"vendor": "NVIDIA", "model": "NVIDIA Test GPU", "memoryTotal": 25757220864,
     "memoryAvailable": 24117248000, "utilization": 3.0, "supportedBackends": ["cuda"]},
    {"vendor": "NVIDIA", "model": "Second GPU", "memoryTotal": 0, "memoryAvailable": 104857600,
     "supportedBackends": ["cuda"]},
    {"vendor": "AMD", "model": "Radeon Test", "memoryTotal": 17163091968,
     "memoryAvailable": 17162043392, "supportedBackends": ["rocm"]},
    {"vendor": "AMD", "model": "0x740f", "memoryTotal": 1024, "memoryAvailable": 0,
     "supportedBackends": ["rocm"]},
]
NVIDIA_ARGS = ("--query-gpu=name,memory.total,memory.free,utilization.gpu "
               "--format=csv,noheader,nounits")
ROCM_ARGS = "--showproductname --showmeminfo vram --json"


# (options, interpreter, GPUs advertised, runtimes that must lead the list, runtimes never listed)
GPU_CASES = [
    ("gpu-off", [], PYTHON, [], ["python"], ["gpu"]),
    ("gpu-on", ["--gpu"], PYTHON, FOUND_GPUS, ["python", "gpu"], []),
    ("gpu-on-without-python", ["--gpu"], "/nonexistent/python3", FOUND_GPUS, [],
     ["python", "gpu"]),
]


@pytest.mark.parametrize("args,python,gpus,leading,absent", [c[1:] for c in GPU_CASES],
                         ids=[c[0] for c in GPU_CASES])
def test_gpu_probes_run_only_with_gpu_opt_in(lab, tmp_path, args, python, gpus, leading, absent):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    calls.mkdir()
    for tool, output, query in (("nvidia-smi", NVIDIA_OUTPUT, NVIDIA_ARGS),
                                ("rocm-smi", ROCM_OUTPUT, ROCM_ARGS)):
        (tmp_path / f"{tool}.out").write_text(output)
        # Answers discovery's query only. PATH holds only bin_dir, so other programs are named
        # by absolute path.
        write_tool(bin_dir, tool, f'echo "$@" >> {calls / tool}\n'
                                  f'[ "$*" = "{query}" ] && /bin/cat {tmp_path / (tool + ".out")}\n'
                                  f'exit 0')
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=args, VELLOQUIN_PYTHON=python, PATH=str(bin_dir))
    caps = register_of(coord)["capabilities"]
    assert caps["gpus"] == gpus
    runtimes = caps["supportedRuntimes"]
    assert runtimes[:len(leading)] == leading, runtimes
    assert not set(absent) & set(runtimes), runtimes
    assert caps["limits"]["gpuEnabled"] == ("--gpu" in args)
    called = {p.name: p.read_text().splitlines() for p in calls.iterdir()}
    if gpus:
        assert NVIDIA_ARGS in called["nvidia-smi"] and ROCM_ARGS in called["rocm-smi"], called
    else:
        # Without the opt-in discovery runs neither vendor tool.
        assert NVIDIA_ARGS not in called.get("nvidia-smi", []), called
        assert "rocm-smi" not in called, called
    done = daemon.wait_line("INFO", "Hardware discovery completed")[0]
    assert int(done.field("gpus")) == len(gpus)
    assert daemon.stop() == 0
