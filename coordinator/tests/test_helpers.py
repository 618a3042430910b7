"""The helpers that integration tests use to start the daemon against a coordinator."""

import os
import signal
import textwrap

from velloquin_coord.testing import start_daemon

TESTS = os.path.dirname(os.path.abspath(__file__))


def test_start_daemon_hands_over_the_room_through_the_environment(coordinator, tmp_path):
    # A stand-in daemon: joins the room named by the environment, then waits for SIGINT.
    fake = tmp_path / "fake-daemon"
    fake.write_text(textwrap.dedent(f"""\
        #!/usr/bin/python3
        import asyncio, os, signal, sys
        sys.path[:0] = {[os.path.dirname(TESTS), TESTS]!r}
        from peer import FakeWorker
        assert "--flag" in sys.argv and os.path.isabs(os.environ["VELLOQUIN_STATE_DIR"])
        print("python", os.environ["VELLOQUIN_PYTHON"], flush=True)
        worker = FakeWorker(os.environ["VELLOQUIN_COORDINATOR"], os.environ["VELLOQUIN_ROOM_ID"],
                            os.environ["VELLOQUIN_TOKEN"], work=None, worker_id="worker-env")

        async def main():
            task = asyncio.create_task(worker.run())
            stop = asyncio.Event()
            asyncio.get_running_loop().add_signal_handler(signal.SIGINT, stop.set)
            await stop.wait()
            task.cancel()

        asyncio.run(main())
        """))
    fake.chmod(0o755)
    proc = start_daemon(coordinator, tmp_path / "d", args=["--flag"], binary=str(fake))
    try:
        worker = coordinator.wait_worker("worker-env", timeout=60)
        assert worker["register"]["roomId"] == coordinator.room
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(60) == 0
    with open(proc.log_path) as f:
        assert f.read().startswith("python /usr/bin/python3")
    assert coordinator.token not in " ".join(proc.args)


def test_a_coordinator_can_come_back_on_the_same_port(coordinator_factory):
    first = coordinator_factory("first")
    port = first.port
    assert first.stop() == 0
    second = coordinator_factory("second", port=port)
    assert second.port == port and second.status()["connections"] == []
