"""Holding back work on battery and while the processor runs hot, against a stand-in sysfs tree
the test writes (the tests' variant of the daemon reads it from VELLOQUIN_TEST_SYS_ROOT): the
hold comes within one sampling period, running tasks are suspended and resumed as with the other
holds, and the heat hold lets go only 5 degrees below its limit."""

import time

import pytest

from daemon_process import TEST_DAEMON_COMMAND
from tasks_support import Worker
from test_metrics import listening_port, samples, value
from test_pause import NO_RESOURCES, control, eventually, python_waiter, stat_of

SAMPLE_PERIOD = 5  # the daemon's, in seconds


class StandInSysfs:
    """A laptop's supplies and sensors as sysfs files the test rewrites (atomically)."""

    def __init__(self, root):
        self.root = root
        self.plugged(True)
        self._write("class/power_supply/BAT0/type", "Battery")
        self.celsius(50)

    def _write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(text + "\n")
        tmp.rename(path)

    def plugged(self, on):
        self._write("class/power_supply/AC/type", "Mains")
        self._write("class/power_supply/AC/online", "1" if on else "0")
        self._write("class/power_supply/BAT0/status", "Charging" if on else "Discharging")

    def celsius(self, c):
        self._write("class/thermal/thermal_zone0/type", "x86_pkg_temp")
        self._write("class/thermal/thermal_zone0/temp", str(int(c * 1000)))


@pytest.fixture
def laptop(tmp_path):
    sysfs = StandInSysfs(tmp_path / "sys")
    w = Worker(tmp_path / "w", args=["--pause-on-battery", "--pause-when-hot", "80",
                                     "--metrics-listen", "127.0.0.1:0"],
               env={"VELLOQUIN_TEST_BUILD": "1", "VELLOQUIN_TEST_SYS_ROOT": sysfs.root},
               command=TEST_DAEMON_COMMAND)
    w.start()
    yield sysfs, w
    assert w.stop() == 0


def status_line(w):
    return next((line for line in control(w.root / "state", "status").stdout.splitlines()
                 if line.startswith("pause:")), "")


def wait_reading(w, port, name, wanted):
    """Until the metrics show the reading: the daemon has acted on it by then."""
    eventually(lambda: value(samples(port), name) == wanted, f"{name} never read {wanted}", w)


def test_battery_and_heat_hold_and_release_running_tasks(laptop, tmp_path):
    sysfs, w = laptop
    port = listening_port(w.log_text)
    wait_reading(w, port, "velloquin_hottest_celsius", 50)
    assert status_line(w) == "pause:      no"

    marker = tmp_path / "go"
    manifest = w.script_manifest(python_waiter(marker), resources=NO_RESOURCES, timeoutSec=60)
    requests_since = w.request_count()
    assign = w.assign(manifest)
    pid_file = w.work / "tasks" / f"{manifest['taskId']}-attempt-1" / "pid"
    pid = int(eventually(lambda: pid_file.exists() and pid_file.read_text(),
                         "the task did not start", w))
    stat = f"/proc/{pid}/stat"

    # Unplugged: held within one sampling period (a generous bound for a loaded machine).
    sysfs.plugged(False)
    unplugged = time.monotonic()
    eventually(lambda: "running on battery" in status_line(w), "no battery hold", w)
    assert time.monotonic() - unplugged < SAMPLE_PERIOD + 10
    eventually(lambda: stat_of(stat)[0] == "T", "the task was not suspended", w)
    assert value(samples(port), "velloquin_on_battery") == 1
    assert value(samples(port), "velloquin_paused") == 1

    sysfs.plugged(True)
    eventually(lambda: status_line(w) == "pause:      no", "the battery hold stayed", w)
    eventually(lambda: stat_of(stat)[0] != "T", "the task was not resumed", w)

    # Heat, with its hysteresis: above 80 holds, 78 still holds, 75 lets go.
    for c, held in [(85, True), (78, True), (80, True), (75, False), (79, False), (81, True),
                    (74.5, False)]:
        sysfs.celsius(c)
        wait_reading(w, port, "velloquin_hottest_celsius", c)
        line = status_line(w)
        assert ("the processor is hot" in line) == held, (c, line)
        if held:
            eventually(lambda: stat_of(stat)[0] == "T", f"not suspended at {c}", w)

    marker.touch()
    outcome = w.collect(manifest, assign, requests_since)
    assert outcome.type == "task.completed", outcome.describe()
    # One suspension for the battery, two for the heat (81 came after the release at 75).
    assert len(w.log_lines("INFO", "Task suspended")) == 3, w.log_text()[-3000:]
    assert len(w.log_lines("INFO", "Task resumed")) == 3


def test_without_sensors_the_heat_hold_says_so_once(tmp_path):
    root = tmp_path / "sys"
    root.mkdir()
    w = Worker(tmp_path / "w", args=["--pause-when-hot", "70"],
               env={"VELLOQUIN_TEST_BUILD": "1", "VELLOQUIN_TEST_SYS_ROOT": root},
               command=TEST_DAEMON_COMMAND)
    w.start()
    try:
        eventually(lambda: w.log_lines("WARN", "Cannot read the machine's power state"),
                   "no warning", w)
        outcome = w.run(w.script_manifest("print('ok')\n", resources=NO_RESOURCES))
        assert outcome.type == "task.completed", outcome.describe()
        assert len(w.log_lines("WARN", "--pause-when-hot has no effect")) == 1
    finally:
        assert w.stop() == 0
