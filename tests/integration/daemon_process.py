"""Starting and stopping the real daemon binary for whole-program tests."""

import os
import pathlib
import select
import signal
import subprocess
import time

BUILD_DIR = pathlib.Path(os.environ.get("VELLOQUIN_BUILD_DIR", "build/ci"))
# The Windows build's tests drive velloquin-daemon.exe under wine (cmake/wine-run.sh).
WINDOWS = os.environ.get("VELLOQUIN_UNDER_WINE") == "1"
DAEMON = BUILD_DIR / "src" / "main" / ("velloquin-daemon.exe" if WINDOWS else "velloquin-daemon")
_WINE = ([str(pathlib.Path(__file__).resolve().parents[2] / "cmake" / "wine-run.sh")]
         if WINDOWS else [])
DAEMON_COMMAND = _WINE + [str(DAEMON)]
# The variant that also trusts the build's test CA, for tests that run TLS servers of their own;
# it starts only with VELLOQUIN_TEST_BUILD=1 in its environment.
TEST_DAEMON = BUILD_DIR / "src" / "main" / ("velloquin-daemon-test.exe" if WINDOWS
                                            else "velloquin-daemon-test")
TEST_DAEMON_COMMAND = _WINE + [str(TEST_DAEMON)]
ENVELOPE_TOOL = BUILD_DIR / "tests" / "envelope_tool"


def clean_env(**extra):
    """The caller's environment without any VELLOQUIN_* setting, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELLOQUIN_")}
    env["NO_COLOR"] = "1"
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Daemon:
    """One daemon process; its stdout is collected line by line as it arrives."""

    def __init__(self, args, env=None, cwd=None):
        self.proc = subprocess.Popen(
            [*DAEMON_COMMAND, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env if env is not None else clean_env(),
            cwd=cwd,
        )
        self.lines = []
        self._partial = b""

    def _pump(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return None
        self._partial += chunk
        *done, self._partial = self._partial.split(b"\n")
        self.lines.extend(line.decode("utf-8", "replace") for line in done)
        return True

    def wait_for_line(self, text, timeout=30.0, start=0):
        """Waits until a line containing `text` is seen; returns its index."""
        deadline = time.monotonic() + timeout
        index = start
        while True:
            while index < len(self.lines):
                if text in self.lines[index]:
                    return index
                index += 1
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {text!r} within {timeout}s:\n" + "\n".join(self.lines))
            if self._pump(min(left, 0.5)) is None:
                raise AssertionError(f"daemon exited before {text!r}:\n" + "\n".join(self.lines)
                                     + "\nstderr:\n" + self.proc.stderr.read().decode(errors="replace"))

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        """Sends `sig` and returns (exit status, remaining stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None or self._pump(0) :
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("daemon did not stop:\n" + "\n".join(self.lines))
            self._pump(0.2)
        err = self.proc.stderr.read().decode("utf-8", "replace")
        return self.proc.returncode, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
