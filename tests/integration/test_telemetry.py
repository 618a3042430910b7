"""Heartbeats of a Linux worker carry its network link, disk activity and task-manager counters,
read independently here from /proc for a plausibility check."""

import os

from session_support import lab, wait_heartbeats  # noqa: F401


def proc_thread_count():
    total = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                total += len(os.listdir(f"/proc/{pid}/task"))
            except OSError:
                pass
    return total


def test_heartbeats_carry_network_disk_and_task_manager(lab):  # noqa: F811
    coord = lab.coordinator()
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"])
    frames = wait_heartbeats(coord, conn=1, count=3)
    beats = [f for f in frames if f.get("type") == "worker.heartbeat"]
    assert all(f["issues"] == [] for f in frames)
    telemetry = beats[-1]["envelope"]["payload"]["systemTelemetry"]

    network = telemetry["network"]
    assert network["connectionType"] in ("ethernet", "wifi")
    assert network["adapterName"]
    assert network["rxKbps"] >= 0 and network["txKbps"] >= 0
    # The daemon sums every interface but loopback; our own reading of the same counters.
    with open("/proc/net/dev") as f:
        rx_now = sum(int(line.split(":", 1)[1].split()[0]) for line in f.readlines()[2:]
                     if line.split(":", 1)[0].strip() != "lo")
    assert 0 < network["totalRxBytes"] <= rx_now

    assert "disk" in telemetry  # the fields inside may be absent on a machine without disks

    tm = telemetry["taskManager"]
    assert tm["threadCount"] > 0 and tm["handleCount"] > 0
    assert abs(tm["threadCount"] - proc_thread_count()) < max(200, tm["threadCount"])
    with open("/proc/meminfo") as f:
        meminfo = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    assert tm["commitLimitBytes"] == meminfo["CommitLimit"]
    assert tm["processCount"] > 1
    assert daemon.stop() == 0
