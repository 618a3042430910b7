"""What the owner sees: refusals that name their cause, exit statuses a service manager can act
on, the first screen, the log's colour, status lines, a pause kept across a restart and a stop
that names the owner. The real daemon against the local coordinator.

Every wait has a bound; nothing sleeps for a fixed time to wait for an event.
"""

import os
import pathlib
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from daemon_process import DAEMON, DAEMON_COMMAND, WINDOWS, clean_env
from session_support import lab  # noqa: F401 (a fixture)
from tasks_support import PYTHON, Worker

REPO = pathlib.Path(__file__).resolve().parents[2]
UNIT = REPO / "packaging" / "velloquin-daemon.service"
NO_RESOURCES = {"cpu": 0.0, "memoryBytes": 0, "gpu": "none"}


def unit_prevents_restart():
    """The exit statuses the service unit will not restart on."""
    [line] = [x for x in UNIT.read_text().splitlines() if x.startswith("RestartPreventExitStatus=")]
    return {int(v) for v in line.split("=", 1)[1].split()}


def control(state_dir, *args):
    return subprocess.run([*DAEMON_COMMAND, *args, "--state-dir", str(state_dir)],
                          capture_output=True, text=True, env=clean_env(), timeout=120)


# ----- refused at once, with a status the service manager will not restart on

USAGE = [
    (["--cpu-limit", "150"], {},
     "--cpu-limit takes a percentage of the host's CPU cores as a decimal number from 1 to 100, "
     "got '150'"),
    (["--memory-limit", "4G"], {},
     "--memory-limit takes MiB as a decimal integer of at least 1, got '4G'"),
    (["--pause-when-busy", "nan"], {}, "--pause-when-busy takes a percentage"),
    (["--pause-when-busy", "0x20"], {}, "got '0x20'"),
    ([], {"VELLOQUIN_WORKER_ID": "node\r\n7"},
     '--worker-id must not contain control characters (line ends, tabs, escapes), got '
     '"node\\r\\n7"'),
    (["--coordinator", "127.0.0.1:4000"], {},
     "--coordinator takes a URL that starts with http://, https://, ws:// or wss://"),
    ([], {"VELLOQUIN_LOG": "verbose"},
     "VELLOQUIN_LOG: unknown level or target 'verbose'; accepted: a level (trace, debug, info, "
     "warn, error, off)"),
    (["--cpu-limt", "50"], {}, "Did you mean --cpu-limit (for --cpu-limt)?"),
]


@pytest.mark.parametrize("args,env,says", USAGE, ids=[
    "cpu-range", "memory-unit", "busy-nan", "busy-hex", "worker-id-crlf", "url-without-scheme",
    "log-filter", "mistyped-option"])
def test_usage_errors_name_the_fix_and_are_not_restarted(tmp_path, args, env, says):
    out = subprocess.run([*DAEMON_COMMAND, "--room-id", "r", "--token", "t", *args],
                         capture_output=True, text=True, env=clean_env(**env), cwd=tmp_path,
                         timeout=120)
    assert says in out.stderr, out.stderr
    assert out.returncode in unit_prevents_restart(), out.returncode
    assert not (tmp_path / ".velloquin").exists(), "refused before anything was made"


def test_a_stored_worker_id_with_control_characters_is_replaced(lab):  # noqa: F811
    coord = lab.coordinator()
    state = lab.base / "daemon" / "state"
    state.mkdir(parents=True)
    (state / "worker_id").write_bytes(b"node\r\n7")
    daemon = lab.daemon(coord)
    [warned] = daemon.wait_line("WARN", "The stored worker id holds control characters")
    assert warned.field("stored") == '"node\\r\\n7"', warned.text
    daemon.wait_line("INFO", "Connected to coordinator WebSocket", timeout=120)
    worker_id = (state / "worker_id").read_text()
    assert re.fullmatch(r"worker-[0-9a-f-]{36}", worker_id), worker_id
    assert coord.workers()[0]["workerId"] == worker_id
    assert daemon.stop() == 0


def test_help_lists_the_commands():
    out = subprocess.run([*DAEMON_COMMAND, "--help"], capture_output=True, text=True,
                         env=clean_env(), timeout=120)
    assert out.returncode == 0
    for command in ["status", "drain", "pause", "resume"]:
        assert re.search(rf"^  {command} +\S", out.stdout, re.M), out.stdout


# ----- the first screen

NO_NUMPY = "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'numpy'\" >&2\nexit 1\n"


@pytest.mark.skipif(WINDOWS, reason="stand-in interpreters are shell scripts")
def test_first_screen_says_what_the_daemon_will_do(lab, tmp_path):  # noqa: F811
    # No interpreter with NumPy anywhere: the screen says what was tried and how to fix it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ["python3", "python", "py"]:
        (bin_dir / name).write_text(NO_NUMPY)
        (bin_dir / name).chmod(0o755)
    coord = lab.coordinator()
    # NO_COLOR unset and a colour terminal named: the log still goes to a file, so no colour.
    daemon = lab.daemon(coord, args=["--cpu-limit", "50", "--memory-limit", "512",
                                     "--active-hours", "0:00-23:59"],
                        VELLOQUIN_PYTHON=None, NO_COLOR=None, TERM="xterm-256color",
                        PATH=f"{bin_dir}:{os.environ['PATH']}")
    daemon.wait_line("INFO", "Connected to coordinator WebSocket")
    lines = daemon.lines()
    start = [line for line in lines[:next(i for i, line in enumerate(lines)
                                          if line.has("INFO", "Connecting to coordinator"))]]
    text = "\n".join(line.text for line in start)
    cores = os.cpu_count()
    for expected in [
        "Starting velloquin-daemon version=0.1.0 worker_id=worker-",
        f"Coordinator and room coordinator={coord.url} room_id={coord.room}",
        f"Folders state_dir={daemon.root / 'state'} work_dir={daemon.root / 'work'}",
        f'Limits in force cpu="50 % of {cores} cores ({cores / 2:g} core'
        f'{"" if cores == 2 else "s"})" memory="512 MiB of ',
        'cache="2048 MiB" disk_per_task="',
        "Runtimes offered runtimes=[",
        "Runtime not offered runtime=python why=\"no Python with NumPy: tried python3, python, py "
        "(ModuleNotFoundError: No module named 'numpy'); set VELLOQUIN_PYTHON",
        "Ask the running daemon what it does with: velloquin-daemon status",
    ]:
        assert expected in text, (expected, text)
    assert "\x1b[" not in daemon.log_path.read_text(errors="replace")
    said = [line.rest for line in start]
    assert len(set(said)) == len(said), "a line said twice:\n" + text
    # What each line says, after its time, level and target, fits a screen.
    assert max(len(line.rest) for line in start) <= 200, text
    assert daemon.stop() == 0


def test_log_to_a_file_is_written_as_it_happens_without_colour(lab):  # noqa: F811
    coord = lab.coordinator()
    daemon = lab.daemon(coord, NO_COLOR=None, TERM="xterm-256color")
    # Read from the file while the daemon runs: nothing waits in a buffer until the exit.
    daemon.wait_line("INFO", "Connected to coordinator WebSocket", timeout=120)
    assert daemon.proc.poll() is None
    assert "\x1b[" not in daemon.log_path.read_text(errors="replace")
    assert daemon.stop() == 0


# ----- refusals by the coordinator and by a server that is no coordinator

def metrics_port(daemon):
    line = daemon.wait_line("INFO", "Metrics endpoint listening")[0]
    return int(line.field("port"))


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_a_refused_worker_is_told_why_and_is_unhealthy(lab):  # noqa: F811
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=["--metrics-listen", "127.0.0.1:0"],
                        VELLOQUIN_ROOM_ID="another-room",
                        VELLOQUIN_LOG="info,velloquin_daemon::daemon=debug")
    port = metrics_port(daemon)
    [first] = daemon.wait_line("WARN", "Connection failed; backing off")
    assert first.field("error") == (
        f'"failed to connect WebSocket to {coord.url.replace("http", "ws", 1)}/ws: the '
        'coordinator refused this worker (401 Unauthorized: room mismatch): check --token and '
        '--room-id"'), first.text
    # The same refusal again: the longest back-off, at DEBUG only.
    [again] = daemon.wait_line("DEBUG", "Connection refused again; backing off",
                               since=first.index)
    assert int(again.field("delay_ms")) >= 8000, again.text
    assert len(daemon.find("WARN", "Connection failed")) == 1, daemon.log_text()

    status, body = get(port, "/healthz")
    assert status == 503 and "refused by the coordinator" in body, (status, body)
    _, metrics = get(port, "/metrics")
    assert re.search(r"^velloquin_connection_refused_status 401$", metrics, re.M), metrics
    assert re.search(r"^velloquin_last_connection_error_timestamp_seconds [1-9]", metrics, re.M)
    shown = control(daemon.root / "state", "status")
    assert re.search(r"^last error: 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC: failed to connect "
                     r".*the coordinator refused this worker \(401 Unauthorized: room mismatch\)"
                     r".* \(still refused\)$", shown.stdout, re.M), shown.stdout
    assert daemon.stop() == 0


def test_https_against_a_plain_server_says_so(lab):  # noqa: F811
    coord = lab.coordinator()
    plain = coord.url.replace("http://", "https://", 1)
    daemon = lab.daemon(coord, VELLOQUIN_COORDINATOR=plain)
    [line] = daemon.wait_line("WARN", "Connection failed; backing off")
    host = coord.url.split("://", 1)[1]
    assert f"the server did not speak TLS: is the URL http://{host}?" in line.field("error"), \
        line.text
    assert daemon.stop() == 0


# ----- status, the owner's pause across a restart, the owner's stop

def restart_daemon(w):
    """Stops the worker's daemon alone and starts it again on the same folders and coordinator."""
    w.proc.send_signal(signal.SIGINT)
    assert w.proc.wait(60) == 0
    env = clean_env(VELLOQUIN_COORDINATOR=w.coord.url, VELLOQUIN_ROOM_ID=w.coord.room,
                    VELLOQUIN_TOKEN=w.token, VELLOQUIN_STATE_DIR=w.root / "state",
                    VELLOQUIN_WORK_DIR=w.work, VELLOQUIN_PYTHON=PYTHON)
    env.update({k: str(v) for k, v in w.extra_env.items()})
    with open(w.log_path, "ab") as log:
        w.proc = subprocess.Popen([*DAEMON_COMMAND, *w.args], env=env, stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def wait_log(w, text, timeout=120.0):
    deadline = time.monotonic() + timeout
    while text not in w.log_text():
        assert w.proc.poll() is None, w.log_text()[-4000:]
        assert time.monotonic() < deadline, f"no {text!r}:\n" + w.log_text()[-4000:]
        time.sleep(0.1)


def refused_once(w):
    outcome = w.run(w.script_manifest("print('x')\n", resources=NO_RESOURCES), clean=False)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("NO_ELIGIBLE_WORKER", True), outcome.describe()
    assert "paused by the owner" in message, message
    return outcome


def test_the_owners_pause_is_kept_across_a_restart(lab):  # noqa: F811
    coord = lab.coordinator()
    daemon = lab.daemon(coord)
    daemon.wait_line("INFO", "Connected to coordinator WebSocket", timeout=120)
    state = daemon.root / "state"
    paused = control(state, "pause")
    assert paused.returncode == 0, paused.stdout + paused.stderr
    assert daemon.stop() == 0
    assert (state / "paused").is_file()

    again = lab.daemon(coord)  # the same folders
    [kept] = again.wait_line("INFO", "Paused by the owner since ", timeout=120)
    assert re.search(r"since 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC; `velloquin-daemon resume` to "
                     r"take work again$", kept.rest), kept.text
    again.wait_line("INFO", "Connected to coordinator WebSocket", since=kept.index, timeout=120)
    shown = control(state, "status").stdout
    assert "admission:  held (paused by the owner)\n" in shown, shown
    assert control(state, "resume").returncode == 0
    assert not (state / "paused").exists()
    assert "admission:  open\n" in control(state, "status").stdout
    assert again.stop() == 0


@pytest.mark.skipif(WINDOWS, reason="Python tasks need the host's interpreter")
def test_status_tells_the_truth_and_a_pause_survives_a_restart(tmp_path):
    w = Worker(tmp_path, args=["--cpu-limit", "50", "--memory-limit", "512"])
    w.start()
    state = w.root / "state"
    try:
        shown = control(state, "status").stdout
        cores = os.cpu_count()
        for line in [f"worker:     {w.worker_id} (velloquin-daemon 0.1.0, up ",
                     f"room:       {w.coord.room} at {w.coord.url}\n",
                     "connection: connected\n", "admission:  open\n",
                     f"limits:     cpu 50 % ({cores / 2:g} of {cores} cores), memory 512 MiB, "
                     "cache 2048 MiB, gpu off\n", "pause:      no\n"]:
            assert line in shown, (line, shown)

        assert control(state, "pause").returncode == 0
        restart_daemon(w)
        wait_log(w, "Paused by the owner since 20")
        wait_log(w, "Connected to coordinator WebSocket")
        shown = control(state, "status").stdout
        assert "admission:  held (paused by the owner)\n" in shown, shown
        assert re.search(r"^pause: +yes \(paused by the owner\) since "
                         r"20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC$", shown, re.M), shown

        # Refused while paused: one INFO line for the task, however often it is offered.
        outcome = refused_once(w)
        w.coord.assign(outcome.manifest)
        w.coord.wait_frame(since=outcome.final["index"] + 1, dir="in", type="task.failed",
                           timeout=60, **{"envelope.payload.taskId": outcome.manifest["taskId"]})
        refusals = [line for line in w.log_lines("INFO", "Refused a task")
                    if outcome.manifest["taskId"] in line]
        assert len(refusals) == 1, w.log_text()[-3000:]

        assert control(state, "resume").returncode == 0
        assert not (state / "paused").exists()
        done = w.run(w.script_manifest("print('after')\n", resources=NO_RESOURCES))
        assert done.type == "task.completed", done.describe()
    finally:
        assert w.stop() == 0


SLEEPER = "import time\nprint('up', flush=True)\ntime.sleep(300)\n"


@pytest.mark.skipif(WINDOWS, reason="SIGTERM is how a Linux service manager stops it")
def test_the_owners_stop_is_named_beside_the_cancellation(tmp_path):
    w = Worker(tmp_path)
    w.start()
    manifest = w.script_manifest(SLEEPER, resources=NO_RESOURCES)
    assign = w.assign(manifest)
    w.coord.wait_frame(since=assign["index"] + 1, dir="in", type="task.started", timeout=120,
                       **{"envelope.payload.taskId": manifest["taskId"]})
    w.proc.send_signal(signal.SIGTERM)
    assert w.proc.wait(60) == 0
    final = w.coord.wait_frame(since=assign["index"] + 1, dir="in", type="task.failed",
                               timeout=60, **{"envelope.payload.taskId": manifest["taskId"]})
    payload = final["envelope"]["payload"]
    # The report keeps its code and message; the log says who stopped it.
    assert payload["code"] == "CANCELLED", payload
    log = w.log_text()
    assert 'Shutdown requested by the owner by="SIGTERM (service stop)"' in log, log[-3000:]
    assert re.search(r"Cancelling a running task: stopped by the worker's owner task_id="
                     + re.escape(manifest["taskId"]), log), log[-3000:]
    w.stop()
