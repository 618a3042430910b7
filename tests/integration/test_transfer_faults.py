"""Artifact servers that misbehave, full disks, and stops during transfers, through the real
daemon and the local coordinator's fault switches. Request counts come from the coordinator's
artifact journal; every case bounds how many requests a fault may cost."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from tasks_support import (MIB, TASK_WAIT, Worker, assert_no_partial_files, own_worker,  # noqa: F401
                           shared, worker)

SCRIPT = "print('ran')\n"
# Copies its input to the output, for upload cases.
COPY = """\
import os, shutil, sys
shutil.copyfile(os.path.join(os.environ["VELLOQUIN_INPUT_DIR"], sys.argv[1]),
                os.environ["VELLOQUIN_OUTPUT_PATH"])
"""


def statuses(outcome, ref):
    return [r["status"] for r in outcome.requests_for(ref["artifactId"])]


@pytest.mark.parametrize("size,rule,final,expected", [
    # An error page longer than the range asked for is still an error status: retried.
    (1, {"status": 503, "times": 2}, "task.completed", [503, 503, 206]),
    (1000, {"status": 503, "times": 2}, "task.completed", [503, 503, 206]),
    (2 * MIB + 10, {"status": 503, "times": 2, "after": 1}, "task.completed",
     [206, 503, 503, 206]),
    (1000, {"status": 404, "times": 3, "bodyBytes": 300_000}, "HTTP 404 Not Found",
     [404, 404, 404]),
    (0, {"status": 503, "times": 1}, "failed to download empty artifact", [503]),
], ids=["1B", "1000B", "short-last-range", "404-three-times", "empty"])
def test_long_error_bodies_keep_the_retry_rules(shared, size, rule, final, expected):
    ref = shared.put(os.urandom(size), "data.bin")
    shared.coord.add_fault("fail", artifactId=ref["artifactId"],
                           **{"bodyBytes": 5000, **rule})
    outcome = shared.run(shared.script_manifest(SCRIPT, inputs=[ref]))
    assert statuses(outcome, ref) == expected
    if final == "task.completed":
        assert outcome.type == "task.completed", outcome.describe()
    else:
        code, message, _ = outcome.failure()
        assert code == "EXECUTION_FAILED"
        assert message.startswith("artifact download failed: ") and final in message, message
        assert ref["artifactId"] in message


@pytest.mark.parametrize("size,action,rule,message,expected", [
    (3 * MIB, "page_200", {},
     "HTTP 200 OK with a body that is not the whole artifact of 3145728 bytes",
     ["page_200"] * 3),
    # The refused whole file is not read on: the daemon drops the connection (no status is
    # journalled for an answer cut short).
    (5 * MIB, "ignore_range", {"after": 1},
     "HTTP 200 OK (the whole file) to a request for a later range",
     [None, "ignore_range", "ignore_range", "ignore_range"]),
], ids=["short-200-page", "whole-file-to-a-later-range"])
def test_a_200_answer_is_only_taken_as_the_whole_artifact(shared, size, action, rule, message,
                                                          expected):
    ref = shared.put(os.urandom(size), "data.bin")
    shared.coord.add_fault(action, times=None, artifactId=ref["artifactId"], **rule)
    outcome = shared.run(shared.script_manifest(SCRIPT, inputs=[ref]))
    code, text, _ = outcome.failure()
    assert code == "EXECUTION_FAILED"
    assert text == (f"artifact download failed: artifact download failed for "
                    f"{ref['artifactId']}: {message}")
    assert [r.get("fault") for r in outcome.requests_for(ref["artifactId"])] == expected


def test_init_answer_that_is_not_json_fails_with_the_readers_error(shared):
    shared.coord.add_fault("not_json", op="init")
    outcome = shared.run(shared.script_manifest("open(__import__('os').environ"
                                                "['VELLOQUIN_OUTPUT_PATH'], 'w').write('x')\n"))
    code, message, _ = outcome.failure()
    assert code == "EXECUTION_FAILED"
    assert message.startswith("output upload failed: invalid JSON in artifact init response: "
                              "[json.exception.parse_error.101]"), message


@pytest.mark.parametrize("op", ["chunk", "finalize"])
def test_an_upload_request_whose_connection_drops_is_never_sent_again(shared, op):
    # Warm the connection pool so the upload's requests go out on reused connections, where
    # a dropped connection used to be taken for a stale one and the request sent once more.
    ref = shared.put(os.urandom(1000), "data.bin")
    shared.coord.add_fault("drop", op=op)
    outcome = shared.run(shared.script_manifest(COPY, inputs=[ref], args=["data.bin"]))
    code, message, _ = outcome.failure()
    assert code == "EXECUTION_FAILED" and message.startswith("output upload failed: "), message
    uploads = [(r["method"], r["path"].rsplit("/", 2)[-2:]) for r in outcome.upload_requests()]
    sent = [r for r in outcome.upload_requests() if r.get("fault") == "drop"]
    assert len(sent) == 1, uploads
    assert outcome.upload_requests()[-1] is sent[0], uploads


def wait_for_partial_download(w, timeout=TASK_WAIT):
    """Waits until a download has stored some bytes: the slow body is flowing."""
    cache = w.work / "cache"
    deadline = time.monotonic() + timeout
    while True:
        parts = list(cache.glob("*.part")) if cache.is_dir() else []
        if any(p.stat().st_size > 0 for p in parts if p.exists()):
            return
        assert time.monotonic() < deadline, "no partial download appeared"
        time.sleep(0.05)


def slow_input(w, size=3 * MIB):
    ref = w.put(os.urandom(size), "slow.bin")
    # 16 KiB every 200 ms: one 2 MiB range would take about 25 s.
    w.coord.add_fault("slow", times=None, count=16384, delayMs=200, artifactId=ref["artifactId"])
    return ref


def test_cancel_stops_a_slow_download_promptly(shared):
    ref = slow_input(shared)
    manifest = shared.script_manifest(SCRIPT, inputs=[ref])
    since = shared.request_count()
    assign = shared.assign(manifest)
    wait_for_partial_download(shared)
    started = time.monotonic()
    shared.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"]})
    outcome = shared.collect(manifest, assign, since)
    took = time.monotonic() - started
    assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                 False)
    assert took < 10, f"the cancellation took {took:.1f} s"
    assert outcome.lines() == []
    shared.check_clean(manifest["jobId"], outcome.final["index"])


def test_cancel_stops_a_stalled_upload_promptly(shared):
    ref = shared.put(os.urandom(1000), "data.bin")
    shared.coord.add_fault("stall", op="chunk", delayMs=600_000)
    manifest = shared.script_manifest(COPY, inputs=[ref], args=["data.bin"])
    since = shared.request_count()
    assign = shared.assign(manifest)
    shared.coord.wait_artifact_request(since=since, path="/api/artifacts/init", timeout=TASK_WAIT)
    started = time.monotonic()
    shared.coord.send_envelope("job.cancel", {"jobId": manifest["jobId"]})
    outcome = shared.collect(manifest, assign, since)
    took = time.monotonic() - started
    assert outcome.failure() == ("CANCELLED", "CANCELLED: task was cancelled by coordinator",
                                 False)
    assert took < 10, f"the cancellation took {took:.1f} s"
    assert not any(r["path"].endswith("/finalize") for r in outcome.upload_requests())


def test_sigterm_during_a_slow_download_reports_cancelled_before_exit(own_worker):
    w = own_worker()
    ref = slow_input(w)
    manifest = w.script_manifest(SCRIPT, inputs=[ref])
    assign = w.assign(manifest)
    wait_for_partial_download(w)
    started = time.monotonic()
    w.proc.send_signal(signal.SIGTERM)
    status = w.proc.wait(60)
    took = time.monotonic() - started
    assert status == 0, w.log_text()[-3000:]
    assert took < 8, f"the daemon took {took:.1f} s to stop"
    final = w.final_frame(manifest["jobId"])
    assert final["index"] > assign["index"]
    payload = final["envelope"]["payload"]
    assert (final["type"], payload["code"]) == ("task.failed", "CANCELLED"), payload
    assert_no_partial_files(w.work)


@pytest.fixture
def small_disk(tmp_path):
    """A 20 MiB tmpfs for a daemon's work folder, mounted by the test (root only)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small tmpfs needs root")
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"could not mount a tmpfs: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_full_disk_evicts_unused_cached_artifacts_and_retries_once(tmp_path, small_disk):
    w = Worker(tmp_path / "w", args=["--cache-max-mb", "64"],
               env={"VELLOQUIN_WORK_DIR": small_disk / "work"})
    w.work = small_disk / "work"
    try:
        w.start()
        first = w.put(os.urandom(12 * MIB), "first.bin")
        assert w.run(w.script_manifest(SCRIPT, inputs=[first])).type == "task.completed"
        # 12 MiB of 20 are taken by a cached artifact no task uses: the next 12 MiB input only
        # fits once it is evicted.
        second = w.put(os.urandom(12 * MIB), "second.bin")
        outcome = w.run(w.script_manifest(SCRIPT, inputs=[second]))
        assert outcome.type == "task.completed", outcome.describe()
        assert w.log_lines("WARN", "Disk full while storing a download")
        cached = {p.name for p in (w.work / "cache").iterdir()}
        assert second["sha256"] in cached and first["sha256"] not in cached, cached
        # Nothing to evict makes room for 24 MiB: the system's text is reported.
        third = w.put(os.urandom(24 * MIB), "third.bin")
        outcome = w.run(w.script_manifest(SCRIPT, inputs=[third]))
        code, message, retryable = outcome.failure()
        assert code == "EXECUTION_FAILED" and retryable
        assert message == ("artifact download failed: failed to write the download: "
                           "No space left on device"), message
        assert_no_partial_files(w.work)
    finally:
        w.stop()


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node != NULL && strcmp(node, "hang.velloquin.test") == 0) {
    const char* marker = getenv("SHIM_MARKER");
    if (marker != NULL) {
      FILE* f = fopen(marker, "a");
      if (f != NULL) fclose(f);
    }
    sleep(120);
    return EAI_AGAIN;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
"""


def test_stop_while_the_coordinator_name_resolves_is_immediate(tmp_path):
    from daemon_process import DAEMON, clean_env
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the resolver shim")
    source = tmp_path / "shim.c"
    source.write_text(SHIM)
    shim = tmp_path / "libhang.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    marker = tmp_path / "resolving"
    env = clean_env(LD_PRELOAD=shim, SHIM_MARKER=marker,
                    VELLOQUIN_COORDINATOR="http://hang.velloquin.test:9",
                    VELLOQUIN_ROOM_ID="room", VELLOQUIN_TOKEN="t",
                    VELLOQUIN_STATE_DIR=tmp_path / "state", VELLOQUIN_WORK_DIR=tmp_path / "work")
    with open(tmp_path / "daemon.log", "wb") as log:
        proc = subprocess.Popen([str(DAEMON)], env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TASK_WAIT
        while not marker.exists():
            assert proc.poll() is None, (tmp_path / "daemon.log").read_text()
            assert time.monotonic() < deadline, "the daemon never resolved the coordinator"
            time.sleep(0.05)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(60)
        took = time.monotonic() - started
        assert status == 0, (tmp_path / "daemon.log").read_text()
        assert took < 5, f"the stop took {took:.1f} s"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
