"""The metrics endpoint of the real daemon: /metrics parsed with the Prometheus text parser and
checked against the tasks run through the local coordinator, and /healthz across a coordinator
that goes away (normal back-off: healthy) and one that accepts but never answers (stuck)."""

import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from daemon_process import DAEMON, clean_env
from tasks_support import PYTHON, Worker, wait_for_binary
from velloquin_coord.testing import CoordinatorProcess

NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}
HELLO_WAT = """(module
  (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hello\\n")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 6))
    (drop (call $w (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))))"""


def listening_port(log_text_fn, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = re.search(r"Metrics endpoint listening .*port=(\d+)", log_text_fn())
        if m:
            return int(m.group(1))
        time.sleep(0.1)
    raise AssertionError("no metrics endpoint in the log:\n" + log_text_fn()[-3000:])


def get(port, path):
    """(status, body) of a GET on the daemon's endpoint."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def samples(port):
    """{(sample name, frozenset(labels)): value} from /metrics, through the reference parser."""
    status, text = get(port, "/metrics")
    assert status == 200, text
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(all_samples, name, **labels):
    return all_samples.get((name, frozenset(labels.items())), 0.0)


@pytest.fixture
def worker(tmp_path):
    w = Worker(tmp_path, args=["--metrics-listen", "127.0.0.1:0"])
    w.start()
    yield w
    status = w.stop()
    assert status == 0, w.log_text()[-3000:]


def test_metrics_count_the_tasks_run(worker, tmp_path):
    port = listening_port(worker.log_text)
    before = samples(port)
    assert value(before, "velloquin_connected") == 1
    assert value(before, "velloquin_tasks_started_total", runtime="python") == 0

    script = worker.put(b"open('/dev/null').close()\nprint('hi')\n", "main.py")
    ok = worker.manifest("main.py", [script], resources=NO_RESOURCES)
    again = worker.manifest("main.py", [script], resources=NO_RESOURCES)  # a cache hit
    crash = worker.script_manifest("raise SystemExit(3)\n", resources=NO_RESOURCES)
    forged = worker.script_manifest("print('never')\n", resources=NO_RESOURCES)
    outcomes = [worker.run(ok), worker.run(again), worker.run(crash),
                worker.run(forged, signature="00" * 32)]
    assert [o.type for o in outcomes] == ["task.completed"] * 2 + ["task.failed"] * 2
    crash_code = outcomes[2].failure()[0]
    assert outcomes[3].failure()[0] == "INVALID_SIGNATURE"

    wasm_runs = 0
    if shutil.which("wat2wasm"):
        src = tmp_path / "hello.wat"
        src.write_text(HELLO_WAT)
        subprocess.run(["wat2wasm", str(src), "-o", str(tmp_path / "hello.wasm")], check=True)
        module = worker.put((tmp_path / "hello.wasm").read_bytes(), "hello.wasm")
        done = worker.run(worker.manifest("hello.wasm", [module], runtime="wasm",
                                          resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
        outcomes.append(done)
        wasm_runs = 1

    after = samples(port)
    counts = {
        ("python", "success"): 2, ("python", crash_code): 1, ("python", "INVALID_SIGNATURE"): 1,
        ("wasm", "success"): wasm_runs,
    }
    for (runtime, outcome), n in counts.items():
        assert value(after, "velloquin_tasks_total", runtime=runtime, outcome=outcome) == n, \
            (runtime, outcome)
    # A forged manifest is refused before it starts.
    assert value(after, "velloquin_tasks_started_total", runtime="python") == 3
    assert value(after, "velloquin_task_duration_seconds_count", runtime="python") == 4
    assert value(after, "velloquin_task_duration_seconds_bucket", runtime="python",
                 le="+Inf") == 4
    assert value(after, "velloquin_task_duration_seconds_sum", runtime="python") > 0

    # Every input was fetched once (the second run of `ok` found its script in the cache), and
    # every output went up.
    fetched = [ref for o in outcomes for ref in o.manifest["inputs"]]
    distinct = {ref["artifactId"]: ref["sizeBytes"] for ref in fetched}
    forged_inputs = {ref["artifactId"] for ref in forged["inputs"]}
    downloaded = sum(size for a, size in distinct.items() if a not in forged_inputs)
    assert value(after, "velloquin_artifact_downloaded_bytes_total") == downloaded
    assert value(after, "velloquin_cache_misses_total") == len(distinct) - len(forged_inputs)
    assert value(after, "velloquin_cache_hits_total") == 1
    assert value(after, "velloquin_cache_size_bytes") == downloaded
    uploaded = sum(o.payload["output"]["sizeBytes"] for o in outcomes
                   if o.type == "task.completed" and o.payload.get("output"))
    assert value(after, "velloquin_artifact_uploaded_bytes_total") == uploaded
    if wasm_runs:
        assert value(after, "velloquin_wasm_fuel_consumed_total") > 0
    assert value(after, "velloquin_reconnects_total") == 0
    assert 0 <= value(after, "velloquin_heartbeat_lag_seconds") < 60


def test_health_follows_the_session(tmp_path):
    """200 while connected and while backing off from a refused connection; 503 once a
    connection attempt hangs for more than three heartbeat intervals."""
    wait_for_binary()
    coord = CoordinatorProcess(tmp_path / "coord", room="r", token="t").start()
    log_path = tmp_path / "daemon.log"
    env = clean_env(VELLOQUIN_COORDINATOR=coord.url, VELLOQUIN_ROOM_ID="r", VELLOQUIN_TOKEN="t",
                    VELLOQUIN_STATE_DIR=tmp_path / "state", VELLOQUIN_WORK_DIR=tmp_path / "work",
                    VELLOQUIN_PYTHON=PYTHON)
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([str(DAEMON), "--heartbeat-interval-sec", "1",
                                 "--metrics-listen", "localhost:0"], env=env, stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    hole = None
    try:
        port = listening_port(lambda: log_path.read_text(errors="replace"))
        coord.wait_worker(timeout=120)
        assert get(port, "/healthz") == (200, "connected\n")

        coord.kill()  # refused from now on: the daemon backs off and retries
        seen = set()
        deadline = time.monotonic() + 6  # twice the stuck threshold
        while time.monotonic() < deadline:
            status, body = get(port, "/healthz")
            assert status == 200, body
            seen.add(body.strip())
            time.sleep(0.2)
        assert "backing off" in seen, seen

        # The same address now accepts connections and never answers them.
        hole = socket.socket()
        hole.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        hole.bind(("127.0.0.1", coord.port))
        hole.listen(16)
        deadline = time.monotonic() + 60  # the back-off may be at its longest first
        while True:
            status, body = get(port, "/healthz")
            if status == 503:
                break
            assert time.monotonic() < deadline, body
            time.sleep(0.2)
        assert body.startswith("connecting, stuck:"), body
        metrics = samples(port)
        assert value(metrics, "velloquin_connected") == 0
        assert value(metrics, "velloquin_reconnects_total") >= 1
    finally:
        if hole is not None:
            hole.close()
        proc.terminate()
        assert proc.wait(60) == 0, log_path.read_text(errors="replace")[-3000:]
        coord.kill()


def test_metrics_listen_stays_on_loopback_unless_told(tmp_path):
    base = [str(DAEMON), "--coordinator", "http://127.0.0.1:9", "--room-id", "r", "--token", "t",
            "--state-dir", str(tmp_path / "s"), "--work-dir", str(tmp_path / "w")]
    for address in ["0.0.0.0:9100", "[::]:9100", "metrics.example:9100", "127.0.0.1"]:
        out = subprocess.run([*base, "--metrics-listen", address], capture_output=True,
                             text=True, env=clean_env(), timeout=60)
        assert out.returncode != 0, address
        assert "--metrics-listen" in out.stderr, (address, out.stderr)

    log_path = tmp_path / "daemon.log"
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([*base, "--metrics-listen", "0.0.0.0:0", "--metrics-allow-remote"],
                                env=clean_env(), stdout=log, stderr=subprocess.STDOUT)
    try:
        port = listening_port(lambda: log_path.read_text(errors="replace"))
        assert "address=0.0.0.0" in log_path.read_text(errors="replace")
        assert get(port, "/healthz")[0] == 200
    finally:
        proc.terminate()
        assert proc.wait(60) == 0


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is missing")
def test_connections_held_open_by_another_program_starve_nothing(tmp_path):
    """1,100 loopback connections held open against a daemon allowed 1,024 descriptors: the
    endpoint drops the most idle ones for newcomers, so it keeps answering and a task that
    downloads an input and uploads its output still completes."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip("this test needs 4096 descriptors of its own")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    w = Worker(tmp_path, args=["--metrics-listen", "127.0.0.1:0"],
               command=["prlimit", "--nofile=1024:1024", "--", str(DAEMON)])
    w.start()
    held = []
    try:
        port = listening_port(w.log_text)
        for _ in range(1100):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET /metrics HTTP/1.1\r\n")  # never finished
            held.append(s)
        descriptors = len(os.listdir(f"/proc/{w.proc.pid}/fd"))
        assert descriptors < 256, descriptors
        status, _ = get(port, "/healthz")
        assert status == 200
        data = w.put(b"input bytes", "in.txt")
        manifest = w.script_manifest(
            "import os\n"
            "src = os.path.join(os.environ['VELLOQUIN_INPUT_DIR'], 'in.txt')\n"
            "open(os.environ['VELLOQUIN_OUTPUT_PATH'], 'w').write(open(src).read())\n",
            inputs=[data])
        done = w.run(manifest)
        assert done.type == "task.completed", done.describe()
        assert "Too many open files" not in w.log_text()
    finally:
        for s in held:
            s.close()
        assert w.stop() == 0
