"""The Windows installer and service under wine, in a fresh prefix of its own: the MSI installs
silently with the local coordinator's URL, room and token; wine's service manager starts the
service, which registers and runs a WebAssembly task; the settings file holds the token only
sealed; pause and continue (sent through the service manager) refuse and take new work; sc stop
ends a running task as CANCELLED within the stop's wait hint; the owner's own `service start`
brings it back with the same worker id; a major upgrade to a rebuilt MSI of a higher version
keeps the worker id, the settings and the cache; msiexec /x removes the program and the service
and keeps %ProgramData%\\Velloquin.

What wine cannot show: it enforces neither the virtual service account nor the folders' access
rules (both are built as pure functions and table-tested), writes no Event Log, and its service
manager's restart after a crash is not exercised here.
"""

import re
import shutil
import subprocess
import time

import pytest

from daemon_process import BUILD_DIR, WINDOWS, clean_env
from tasks_support import REPO, CoordinatorProcess, Worker, processes_mentioning
from test_wasm_tasks import HELLO, NO_RESOURCES, SLEEP, assemble, wasm_manifest

pytestmark = pytest.mark.skipif(not WINDOWS, reason="drives the Windows installer under wine")

WINE_RUN = REPO / "cmake" / "wine-run.sh"
MSI = BUILD_DIR / "velloquin-daemon.msi"
SERVICE = "velloquin-daemon"
STOP_HINT_S = 30  # the wait hint the service gives with STOP_PENDING


class Prefix:
    """A wine prefix of the test's own, through cmake/wine-run.sh (VELLOQUIN_WINEPREFIX)."""

    def __init__(self, path):
        self.path = path
        self.env = clean_env(VELLOQUIN_WINEPREFIX=str(path))
        self.c = path / "drive_c"
        self.data = self.c / "ProgramData" / "Velloquin"
        self.program = self.c / "Program Files" / "Velloquin" / "velloquin-daemon.exe"

    def run(self, *args, timeout=180):
        done = subprocess.run([str(WINE_RUN), *args], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def service(self, *args):
        """The installed program's own `service` command."""
        return self.run(r"C:\Program Files\Velloquin\velloquin-daemon.exe", "service", *args)

    def daemons(self):
        """The daemon's processes in this prefix (wine starts them in its drive C)."""
        return [p for p in processes_mentioning("velloquin-daemon.exe")
                if p[2].startswith(str(self.path))]

    def stop_and_wait(self):
        """Stops the service and waits for its process to end: wine's msiexec replaces or deletes
        the program right after the service reports STOPPED, while its process may still be
        ending, and a program still running is left for a reboot instead."""
        assert self.service("stop")[0] == 0
        deadline = time.monotonic() + 30
        while self.daemons():
            assert time.monotonic() < deadline, self.daemons()
            time.sleep(0.2)

    def state(self):
        """The service's state as `sc query` names it; None when there is no such service."""
        _, out = self.run("sc", "query", SERVICE, timeout=60)
        found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return found.group(1) if found else None

    def wait_state(self, wanted, timeout):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.state()
            if seen == wanted:
                return
            time.sleep(0.5)
        raise AssertionError(f"the service is {seen}, not {wanted}, after {timeout} s")

    def close(self):
        # Ends this prefix's wine server and every program of it (the service among them).
        subprocess.run(["/usr/lib/wine/wineserver", "-k"],
                       env=dict(self.env, WINEPREFIX=str(self.path)), timeout=60)


class ServiceWorker(Worker):
    """The Worker's task helpers against the installed service instead of a console daemon."""

    class _Service:
        def poll(self):
            return None

    def __init__(self, base, prefix):
        super().__init__(base)
        self.prefix = prefix
        self.work = prefix.data / "work"
        self.log_path = prefix.data / "logs" / "velloquin-daemon.log"

    def start(self):
        self.coord = CoordinatorProcess(self.base / "coord", room="service-room", token=self.token)
        self.coord.start()
        self.proc = self._Service()
        return self


def build_msi(directory, version):
    """The installer of the same program under another version (wixl, as the build makes it)."""
    staged = BUILD_DIR / "packaging" / "windows"
    out = directory / f"velloquin-daemon-{version}.msi"
    subprocess.run(["wixl", "-a", "x64", "-D", f"Version={version}",
                    "-D", "DaemonExe=velloquin-daemon.exe", "-D", "Readme=README.txt",
                    "-o", str(out), str(REPO / "packaging" / "windows" / "velloquin.wxs")],
                   cwd=staged, check=True, capture_output=True)
    return out


def registrations(coord):
    return coord.frames(dir="in", type="worker.register")


def wait_registrations(coord, count, timeout=120):
    deadline = time.monotonic() + timeout
    while len(registrations(coord)) < count:
        assert time.monotonic() < deadline, f"fewer than {count} registrations in {timeout} s"
        time.sleep(0.5)
    return registrations(coord)


@pytest.fixture()
def installed(tmp_path):
    if not MSI.is_file():
        subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "package"], check=True)
    prefix = Prefix(tmp_path / "prefix")
    worker = ServiceWorker(tmp_path, prefix).start()
    try:
        status, out = prefix.run("cmd", "/c", "exit")  # makes the prefix
        assert status == 0, out
        shutil.copy(MSI, prefix.c / "velloquin-daemon.msi")
        yield prefix, worker
    finally:
        prefix.close()
        worker.coord.stop()


def test_installer_and_service_from_install_to_uninstall(installed, tmp_path):
    prefix, w = installed
    status, out = prefix.run("msiexec", "/i", r"C:\velloquin-daemon.msi", "/qn",
                             f"COORDINATOR={w.coord.url}", f"ROOMID={w.coord.room}",
                             f"TOKEN={w.token}", "CPULIMIT=50")
    assert status == 0, out
    assert prefix.program.is_file()
    prefix.wait_state("RUNNING", 120)
    first = wait_registrations(w.coord, 1)[0]
    worker_id = first["envelope"]["payload"]["capabilities"]["workerId"]
    assert first["envelope"]["payload"]["capabilities"]["limits"]["cpuLimitPercent"] == 50

    # The token is kept only sealed by DPAPI; the log never holds it either.
    settings = (prefix.data / "settings.json").read_text()
    assert w.token not in settings and "dpapi-machine" in settings, settings
    assert w.coord.url in settings

    hello = assemble(HELLO, tmp_path)
    outcome = w.run(wasm_manifest(w, hello, resources=NO_RESOURCES))
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.logs == [("stdout", "hello")]

    # Pause refuses new work (retryably), continue takes it again. Wine's sc has no pause or
    # continue: the program's own commands send the same controls through the service manager.
    assert prefix.service("pause")[0] == 0
    prefix.wait_state("PAUSED", 30)
    outcome = w.run(wasm_manifest(w, hello, resources=NO_RESOURCES), clean=False)
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("NO_ELIGIBLE_WORKER", True), outcome.describe()
    assert "paused by the owner" in message
    assert prefix.service("continue")[0] == 0
    prefix.wait_state("RUNNING", 30)
    outcome = w.run(wasm_manifest(w, hello, resources=NO_RESOURCES))
    assert outcome.type == "task.completed", outcome.describe()

    # Stop with a task running: it is reported cancelled, and the service stops within its hint.
    manifest = wasm_manifest(w, assemble(SLEEP, tmp_path), resources=NO_RESOURCES,
                             timeoutSec=600)
    since = w.request_count()
    assign = w.assign(manifest)
    w.coord.wait_frame(since=assign["index"] + 1, dir="in", type="task.started", timeout=60)
    asked = time.monotonic()
    assert prefix.run("sc", "stop", SERVICE)[0] == 0
    outcome = w.collect(manifest, assign, since, timeout=STOP_HINT_S)
    assert outcome.failure()[0] == "CANCELLED", outcome.describe()
    prefix.wait_state("STOPPED", STOP_HINT_S)
    assert time.monotonic() - asked < STOP_HINT_S
    log = w.log_text()
    assert "Shutdown requested by the owner" in log and "the service manager" in log, log[-3000:]
    assert w.token not in log

    # The owner's own command starts it again, as the same worker.
    status, out = prefix.service("start")
    assert status == 0, out
    again = wait_registrations(w.coord, 2)[1]
    assert again["envelope"]["payload"]["capabilities"]["workerId"] == worker_id

    # A major upgrade to a rebuilt MSI of a higher version keeps the settings, the worker id and
    # the cache, and starts the new program.
    cached = sorted(p.name for p in (prefix.data / "work" / "cache").iterdir())
    assert cached
    upgrade = build_msi(tmp_path, "99.0.0")
    shutil.copy(upgrade, prefix.c / "velloquin-daemon-upgrade.msi")
    prefix.stop_and_wait()
    status, out = prefix.run("msiexec", "/i", r"C:\velloquin-daemon-upgrade.msi", "/qn")
    assert status == 0, out
    prefix.wait_state("RUNNING", 120)
    third = wait_registrations(w.coord, 3)[2]
    assert third["envelope"]["payload"]["capabilities"]["workerId"] == worker_id
    assert sorted(p.name for p in (prefix.data / "work" / "cache").iterdir()) == cached
    assert w.token not in (prefix.data / "settings.json").read_text()

    prefix.stop_and_wait()
    status, out = prefix.run("msiexec", "/x", r"C:\velloquin-daemon-upgrade.msi", "/qn")
    assert status == 0, out
    assert prefix.state() is None
    assert not prefix.program.exists()
    assert (prefix.data / "settings.json").is_file()
    assert (prefix.data / "state" / "worker_id").read_text() == worker_id
