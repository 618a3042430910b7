"""The daemon binary's start-up behaviour: usage errors, identity, pid file, warnings."""

import os
import re
import subprocess

import pytest

from daemon_process import DAEMON, Daemon, clean_env

UNENCRYPTED = "Connecting over unencrypted HTTP/WS"
# Nothing listens on port 9 of loopback: the daemon backs off and waits for its signal.
UNREACHABLE = "http://127.0.0.1:9"


def run(args, **env):
    return subprocess.run([str(DAEMON), *args], capture_output=True, text=True,
                          env=clean_env(**env), timeout=60)


def start(tmp_path, *extra, coordinator=UNREACHABLE, env=None):
    args = ["--coordinator", coordinator, "--room-id", "room-1", "--token", "secret-token",
            "--state-dir", str(tmp_path / "state"), "--work-dir", str(tmp_path / "work"), *extra]
    daemon = Daemon(args, env=clean_env(**(env or {})))
    daemon.wait_for_line("Connecting to coordinator...")
    return daemon


def test_version_and_help():
    out = run(["--version"])
    assert out.returncode == 0
    assert "0.1.0" in out.stdout
    help_text = run(["--help"]).stdout
    assert "Velloquin background compute worker daemon" in help_text
    for name in ["--coordinator", "--room-id", "--token", "--state-dir", "--work-dir",
                 "--cpu-limit", "--memory-limit", "--cache-max-mb", "--gpu",
                 "--heartbeat-interval-sec", "--worker-id", "VELLOQUIN_HEARTBEAT_SEC"]:
        assert name in help_text


@pytest.mark.parametrize("args,mentions", [
    ([], ["--room-id", "--token"]),
    (["--room-id", "r"], ["--token"]),
    (["--room-id", "r", "--token", "t", "--cpu-limit", "abc"], ["--cpu-limit", "abc"]),
    (["--room-id", "r", "--token", "t", "--cache-max-mb", "-1"], ["--cache-max-mb"]),
])
def test_usage_errors_end_before_anything_happens(tmp_path, args, mentions):
    out = subprocess.run([str(DAEMON), *args], capture_output=True, text=True,
                         env=clean_env(), cwd=tmp_path, timeout=60)
    assert out.returncode not in (0, 1)
    for m in mentions:
        assert m in out.stderr
    assert not (tmp_path / ".velloquin").exists()


def test_first_start_creates_identity_and_pid_then_reuses(tmp_path):
    daemon = start(tmp_path)
    pid = daemon.proc.pid
    status, _ = daemon.stop()
    assert status == 0
    worker_id = (tmp_path / "state" / "worker_id").read_text()
    assert re.fullmatch(r"worker-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        worker_id)
    assert (tmp_path / "state" / "daemon.pid").read_text() == str(pid)
    assert (tmp_path / "work" / "cache").is_dir()

    again = start(tmp_path)
    assert again.stop()[0] == 0
    assert (tmp_path / "state" / "worker_id").read_text() == worker_id
    assert (tmp_path / "state" / "daemon.pid").read_text() == str(again.proc.pid)
    assert any(f"worker_id={worker_id}" in line for line in again.lines)


def test_worker_id_override_blank_and_file(tmp_path):
    daemon = start(tmp_path, env={"VELLOQUIN_WORKER_ID": "  node-7 "})
    assert daemon.stop()[0] == 0
    assert (tmp_path / "state" / "worker_id").read_text() == "node-7"

    daemon = start(tmp_path, "--worker-id", "   ")
    assert daemon.stop()[0] == 0
    assert any("worker_id=node-7" in line for line in daemon.lines)

    (tmp_path / "state" / "worker_id").write_text("   \n")
    daemon = start(tmp_path)
    assert daemon.stop()[0] == 0
    assert (tmp_path / "state" / "worker_id").read_text().startswith("worker-")


def test_state_dir_that_cannot_be_created(tmp_path):
    (tmp_path / "plain").write_text("x")
    out = run(["--room-id", "r", "--token", "t", "--state-dir", str(tmp_path / "plain" / "s"),
               "--work-dir", str(tmp_path / "w")])
    assert out.returncode == 1
    assert out.stderr.startswith("Error: failed to create state dir ")


@pytest.mark.parametrize("coordinator,warned", [
    ("http://127.0.0.1:9", True),
    ("ws://127.0.0.1:9", True),
    ("HTTP://127.0.0.1:9", False),
    ("https://127.0.0.1:9", False),
    ("wss://127.0.0.1:9", False),
])
def test_unencrypted_warning(tmp_path, coordinator, warned):
    daemon = start(tmp_path, coordinator=coordinator)
    assert daemon.stop()[0] == 0
    hits = [line for line in daemon.lines if UNENCRYPTED in line]
    assert len(hits) == (1 if warned else 0)
    if warned:
        assert " WARN " in hits[0]
        assert f"coordinator={coordinator}" in hits[0]


def test_token_never_reaches_the_log(tmp_path):
    daemon = start(tmp_path, coordinator="http://user:pw@127.0.0.1:9")
    daemon.wait_for_line("Connection failed; backing off")
    assert daemon.stop()[0] == 0
    text = "\n".join(daemon.lines)
    assert "secret-token" not in text
    assert "user:pw" not in text
