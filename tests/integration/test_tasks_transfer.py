"""Input downloads and output uploads of real tasks against the local coordinator's artifact
service: ranges, retries with their pauses, corrupt and oversized bodies, the content-addressed
cache, and chunked uploads with their failures."""

import os
import time

import pytest

from tasks_support import MIB, own_worker, sha256, shared, worker  # noqa: F401

RANGE = 2 * MIB

# Checks its input against the digest given as first argument and copies it to the output when
# asked to; prints the inode and link count of the input (hard-linked from the cache).
CHECK_INPUT = """\
import hashlib, os, shutil, sys
path = os.path.join(os.environ["VELLOQUIN_INPUT_DIR"], sys.argv[1])
digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
st = os.stat(path)
print("digest", digest == sys.argv[2], "inode", st.st_ino, "links", st.st_nlink)
if len(sys.argv) > 3:
    shutil.copyfile(path, os.environ["VELLOQUIN_OUTPUT_PATH"])
"""


def random_bytes(n):
    return os.urandom(n)


def check_input_task(w, ref, copy=False, **fields):
    args = [ref["filename"], ref["sha256"].lower()] + (["copy"] if copy else [])
    return w.script_manifest(CHECK_INPUT, inputs=[ref], args=args, **fields)


def assert_input_verified(outcome):
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.lines()[0].startswith("digest True "), outcome.lines()


@pytest.mark.parametrize("size,faults,expected", [
    (5 * MIB, [], [(f"bytes=0-{RANGE - 1}", 206), (f"bytes={RANGE}-{2 * RANGE - 1}", 206),
                   (f"bytes={2 * RANGE}-{5 * MIB - 1}", 206)]),
    (2 * MIB, [], [(f"bytes=0-{RANGE - 1}", 206)]),
    (2 * MIB + 1, [], [(f"bytes=0-{RANGE - 1}", 206), (f"bytes={RANGE}-{RANGE}", 206)]),
    (1, [], [("bytes=0-0", 206)]),
    (0, [], [(None, 200)]),
    (5 * MIB, [{"action": "ignore_range"}], [(f"bytes=0-{RANGE - 1}", 200)]),
], ids=["5MiB-three-ranges", "2MiB-one-range", "2MiB+1", "one-byte", "empty-no-range",
        "whole-file-200"])
def test_inputs_are_fetched_in_2mib_ranges(shared, size, faults, expected):
    ref = shared.put(random_bytes(size), "data.bin")
    for rule in faults:
        shared.coord.add_fault(artifactId=ref["artifactId"], **rule)
    outcome = shared.run(check_input_task(shared, ref))
    assert_input_verified(outcome)
    got = [(r["range"], r["status"]) for r in outcome.requests_for(ref["artifactId"])]
    assert got == expected
    assert outcome.payload["downloadMs"] <= outcome.payload["durationMs"]


@pytest.mark.parametrize("size", [5 * MIB, 0, 1000], ids=["5MiB", "empty", "1000B"])
def test_output_is_uploaded_in_2mib_chunks(shared, size):
    data = random_bytes(size)
    ref = shared.put(data, "data.bin")
    outcome = shared.run(check_input_task(shared, ref, copy=True, outputFilename="copy.bin"))
    assert_input_verified(outcome)
    out = outcome.payload["output"]
    assert out["filename"] == "copy.bin" and out["sizeBytes"] == size
    assert out["sha256"] == ref["sha256"]
    assert shared.coord.artifact_content(out["artifactId"]) == data
    uploads = outcome.upload_requests()
    init = uploads[0]
    assert init["path"] == "/api/artifacts/init" and init["status"] == 200
    assert init["body"] == {"filename": "copy.bin", "jobId": outcome.manifest["jobId"],
                            "roomId": shared.coord.room, "sha256": ref["sha256"],
                            "sizeBytes": size}
    chunk_sizes = [min(RANGE, size - i) for i in range(0, size, RANGE)] or [0]
    base = f"/api/artifacts/{out['artifactId']}"
    assert [(r["method"], r["path"], r["bodyBytes"]) for r in uploads[1:-1]] == \
        [("PUT", f"{base}/chunks/{i}", n) for i, n in enumerate(chunk_sizes)]
    assert (uploads[-1]["path"], uploads[-1]["body"]) == \
        (f"{base}/finalize", {"sha256": ref["sha256"], "totalChunks": len(chunk_sizes)})
    assert all(r["status"] == 200 for r in uploads)


def test_two_failures_then_success_with_growing_pauses(shared):
    ref = shared.put(random_bytes(3 * MIB), "data.bin")
    shared.coord.add_fault("fail", times=2, status=503, artifactId=ref["artifactId"])
    outcome = shared.run(check_input_task(shared, ref))
    assert_input_verified(outcome)
    requests = outcome.requests_for(ref["artifactId"])
    assert [(r["range"], r["status"]) for r in requests] == [
        (f"bytes=0-{RANGE - 1}", 503), (f"bytes=0-{RANGE - 1}", 503),
        (f"bytes=0-{RANGE - 1}", 206), (f"bytes={RANGE}-{3 * MIB - 1}", 206)]
    first_pause = requests[1]["mono"] - requests[0]["mono"]
    second_pause = requests[2]["mono"] - requests[1]["mono"]
    # 250 ms then 500 ms, measured loosely on the coordinator's clock.
    assert 0.22 <= first_pause <= 2.0, first_pause
    assert 0.45 <= second_pause <= 3.0, second_pause


@pytest.mark.parametrize("status,phrase", [(503, "503 Service Unavailable"),
                                           (404, "404 Not Found"),
                                           (500, "500 Internal Server Error")])
def test_three_failures_in_a_row_fail_the_task(shared, status, phrase):
    ref = shared.put(random_bytes(1000), "data.bin")
    shared.coord.add_fault("fail", times=3, status=status, artifactId=ref["artifactId"])
    outcome = shared.run(check_input_task(shared, ref))
    assert outcome.failure() == (
        "EXECUTION_FAILED",
        f"artifact download failed: artifact download failed for {ref['artifactId']}: "
        f"HTTP {phrase}", True)
    assert [r["status"] for r in outcome.requests_for(ref["artifactId"])] == [status] * 3
    assert outcome.logs == []  # the script never ran
    assert not (shared.work / "cache" / ref["sha256"]).exists()
    assert shared.log_lines("ERROR", "Artifact download failed")


def test_corrupt_download_is_reported_as_artifact_corrupt(shared):
    data = random_bytes(3 * MIB)
    ref = shared.put(data, "data.bin")
    shared.coord.add_fault("corrupt", times=1, artifactId=ref["artifactId"])
    outcome = shared.run(check_input_task(shared, ref))
    got = sha256(bytes([data[0] ^ 0xFF]) + data[1:])
    assert outcome.failure() == (
        "ARTIFACT_CORRUPT",
        f"artifact download failed: ARTIFACT_CORRUPT: SHA-256 mismatch for {ref['artifactId']} "
        f"(expected {ref['sha256']}, got {got})", True)
    assert len(outcome.requests_for(ref["artifactId"])) == 2  # both ranges, no retry
    assert not (shared.work / "cache" / ref["sha256"]).exists()


# A body cut short fails the download at once; a longer body than asked fails the attempt (a
# retry is allowed, and meets the same server).
@pytest.mark.parametrize("size,faults,attempts", [
    (3 * MIB, [{"action": "extra_bytes", "count": 4096}], (1, 3)),
    (1000, [{"action": "extra_bytes", "count": 1}], (1, 3)),
    (3 * MIB, [{"action": "extra_bytes", "count": 100}, {"action": "ignore_range"}], (1, 3)),
    (3 * MIB, [{"action": "close_mid_body"}], (1, 1)),
], ids=["ranged-4096-more", "ranged-1-more", "whole-file-more", "closed-mid-body"])
def test_a_body_other_than_asked_fails_and_leaves_no_partial_file(shared, size, faults,
                                                                   attempts):
    ref = shared.put(random_bytes(size), "data.bin")
    for rule in faults:  # on every request, so that no retry can get past it
        shared.coord.add_fault(times=None, artifactId=ref["artifactId"], **rule)
    outcome = shared.run(check_input_task(shared, ref))
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    assert message.startswith("artifact download failed: "), message
    assert outcome.logs == []
    assert attempts[0] <= len(outcome.requests_for(ref["artifactId"])) <= attempts[1]
    assert not (shared.work / "cache" / ref["sha256"]).exists()
    # check_clean (in run) found no .part file in the cache.


def test_cached_input_is_not_downloaded_again_and_is_checked_before_use(shared):
    data = random_bytes(3 * MIB)
    ref = shared.put(data, "data.bin")
    cached = shared.work / "cache" / ref["sha256"]

    first = shared.run(check_input_task(shared, ref))
    assert_input_verified(first)
    assert len(first.requests_for(ref["artifactId"])) == 2
    assert cached.read_bytes() == data

    # Same artifact; then another artifact of the same content under another name, with the
    # digest in upper case: both served from the cache, hard-linked (same inode).
    twin = shared.put(data, "twin.bin")
    twin["sha256"] = twin["sha256"].upper()
    for again_ref in (ref, twin):
        again = shared.run(check_input_task(shared, again_ref))
        assert_input_verified(again)
        assert again.requests_for(ref["artifactId"]) == []
        assert again.requests_for(twin["artifactId"]) == []
        assert f"inode {cached.stat().st_ino} " in again.lines()[0]

    # The cached file edited on disk: detected, deleted and fetched again before use.
    mark = len(shared.log_lines("WARN", "Corrupt cached artifact, re-downloading"))
    with open(cached, "r+b") as f:
        f.write(b"\0\0\0\0")
    third = shared.run(check_input_task(shared, ref))
    assert_input_verified(third)
    assert len(third.requests_for(ref["artifactId"])) == 2
    assert cached.read_bytes() == data
    warnings = shared.log_lines("WARN", "Corrupt cached artifact, re-downloading")
    assert len(warnings) == mark + 1 and ref["artifactId"] in warnings[-1]


def test_same_input_twice_in_one_manifest_is_fetched_once(shared):
    data = random_bytes(1 * MIB)
    ref = shared.put(data, "a.bin")
    second = dict(ref, filename="b.bin")
    manifest = shared.script_manifest(
        "import os\nd = os.environ['VELLOQUIN_INPUT_DIR']\n"
        "print(sorted(os.listdir(d)), open(d + '/a.bin', 'rb').read() == "
        "open(d + '/b.bin', 'rb').read())\n",
        inputs=[ref, second])
    outcome = shared.run(manifest)
    assert outcome.type == "task.completed", outcome.describe()
    assert outcome.lines() == ["['a.bin', 'b.bin', 'main.py'] True"]
    assert len(outcome.requests_for(ref["artifactId"])) == 1


@pytest.mark.parametrize("filename", ["../x", "../../../escape.txt", "a/b", "..", ".", "",
                                      "/tmp/velloquin-absolute-input"])
def test_input_filename_that_is_not_a_plain_name_fails_before_any_request(shared, filename):
    ref = shared.put(b"print('never')\n", "ok.py")
    ref["filename"] = filename
    before = {p for p in shared.root.parent.rglob("*")
              if "coord" not in p.relative_to(shared.root.parent).parts}
    outcome = shared.run(shared.manifest(filename or "x.py", inputs=[ref]))
    code, message, retryable = outcome.failure()
    assert (code, retryable) == ("EXECUTION_FAILED", True)
    assert message.startswith("artifact download failed: "), message
    assert outcome.requests_for(ref["artifactId"]) == []
    assert outcome.started is not None
    after = {p for p in shared.root.parent.rglob("*")
             if "coord" not in p.relative_to(shared.root.parent).parts}
    # Only the daemon's own log, state and cache may have changed.
    new = {p for p in after - before
           if p != shared.work / "tasks"
           and not str(p).startswith((str(shared.work / "cache"), str(shared.root / "state")))}
    assert new == set(), new
    assert not os.path.exists("/tmp/velloquin-absolute-input")


@pytest.mark.parametrize("op,rule,message", [
    ("init", {"action": "fail", "status": 500},
     'artifact init failed (500 Internal Server Error): {"error": "injected failure"}'),
    ("init", {"action": "no_artifact_id"}, "missing artifactId in init response"),
    ("chunk", {"action": "fail", "status": 503},
     'chunk 0 upload failed (503 Service Unavailable): {"error": "injected failure"}'),
    ("finalize", {"action": "fail", "status": 409},
     'artifact finalize failed (409 Conflict): {"error": "injected failure"}'),
])
def test_upload_failure_fails_the_task_without_retry(shared, op, rule, message):
    manifest = shared.script_manifest(
        "import os\nopen(os.environ['VELLOQUIN_OUTPUT_PATH'], 'w').write('result')\n"
        "print('wrote')\n")
    shared.coord.add_fault(op=op, times=1, **rule)
    outcome = shared.run(manifest)
    assert outcome.failure() == ("EXECUTION_FAILED", f"output upload failed: {message}", True)
    assert outcome.lines() == ["wrote"]  # lines come before the report
    ops = [(r["method"], r["path"].split("/")[-2] if r["method"] == "PUT" else
            r["path"].split("/")[-1]) for r in outcome.upload_requests()]
    expected = {"init": [("POST", "init")],
                "chunk": [("POST", "init"), ("PUT", "chunks")],
                "finalize": [("POST", "init"), ("PUT", "chunks"), ("POST", "finalize")]}[op]
    assert ops == expected
    assert shared.log_lines("ERROR", "Failed to upload output artifact")


def test_two_tasks_with_the_same_new_input_at_once(shared):
    data = random_bytes(5 * MIB)
    ref = shared.put(data, "data.bin")
    # Slow the first requests down so that both tasks are downloading at the same time.
    shared.coord.add_fault("fail", times=2, status=503, artifactId=ref["artifactId"])
    manifests = [check_input_task(shared, ref,
                                  resources={"cpu": 0.5, "memoryBytes": MIB, "gpu": "none"})
                 for _ in range(2)]
    since = shared.request_count()
    assigns = [shared.assign(m) for m in manifests]
    outcomes = [shared.collect(m, a, since) for m, a in zip(manifests, assigns)]
    for outcome in outcomes:
        assert_input_verified(outcome)
    assert (shared.work / "cache" / ref["sha256"]).read_bytes() == data
    last = max(outcomes, key=lambda o: o.final["index"])
    shared.check_clean(last.manifest["jobId"], last.final["index"])


def test_cache_is_trimmed_oldest_first_after_each_download(own_worker):
    w = own_worker(args=["--cache-max-mb", "64"])
    cache = w.work / "cache"
    now = time.time()

    def plant(name, size, age):
        data = random_bytes(size)
        path = cache / (name or sha256(data))
        path.write_bytes(data)
        os.utime(path, (now - age, now - age))
        return data, path

    _, old40_path = plant(None, 40 * MIB, 300)
    mid30, mid30_path = plant(None, 30 * MIB, 200)
    _, part_path = plant(f"{'0' * 64}.{'1' * 8}-1111-4111-8111-{'1' * 12}.part", 5 * MIB, 400)
    (cache / "subdir").mkdir()
    _, big_in_subdir = plant("subdir/big", 50 * MIB, 500)

    # A hit on the 30 MiB file: no request, and it does not become younger.
    mid_ref = w.put(mid30, "mid.bin")
    mtime = mid30_path.stat().st_mtime_ns
    hit = w.run(check_input_task(w, mid_ref), clean=False)  # our own .part file stays
    assert_input_verified(hit)
    assert hit.requests_for(mid_ref["artifactId"]) == []
    assert mid30_path.stat().st_mtime_ns == mtime

    # A new 10 MiB download: 40 + 30 + 10 + 5 (.part) MiB exceed 64 MiB; only the oldest
    # complete file goes. The .part file counts but stays; the subdirectory is not looked at.
    new10 = w.put(random_bytes(10 * MIB), "new.bin")
    first = w.run(check_input_task(w, new10), clean=False)
    assert_input_verified(first)
    assert not old40_path.exists()
    assert mid30_path.exists() and (cache / new10["sha256"]).exists()
    assert part_path.exists() and big_in_subdir.exists()

    # A download larger than the cap stays; every other complete file goes.
    huge = w.put(random_bytes(70 * MIB), "huge.bin")
    second = w.run(check_input_task(w, huge), clean=False)
    assert_input_verified(second)
    assert (cache / huge["sha256"]).exists()
    assert not mid30_path.exists() and not (cache / new10["sha256"]).exists()
    assert part_path.exists() and big_in_subdir.exists()
