"""Request and manifest signatures, against vectors computed with `openssl dgst -hmac`."""

import copy

import pytest

from velloquin_coord.signing import (canonical_manifest, check_signed_headers, sign_manifest,
                                     sign_request)

TOKEN = b"tok3n"


@pytest.mark.parametrize("key, method, path, ts, room, want", [
    (b"tok3n", "GET", "/ws", 1767225600, "room-1",
     "60e986a7739103b2c9e35ff1d22df585742ffbc3353dfc40688d5b20fe3e897c"),
    (b"tok3n", "get", "/ws", 1767225600, "room-1",
     "60e986a7739103b2c9e35ff1d22df585742ffbc3353dfc40688d5b20fe3e897c"),
    (b"tok3n", "PUT", "/api/artifacts/art-1/chunks/0", 0, "room-1",
     "cccca856e5d1feda9afdaa15abb85cada5eb6ad60353abbba3df705ebb98f190"),
    (b"", "GET", "/ws", 1767225600, "room-1",
     "a7b6dce2aefdcf92e88b3fb9ca82813e048d52b75611ff4a84b9cccfdc433ced"),
    (b"k" * 100, "GET", "/ws", 1767225600, "room-1",  # longer than the block: hashed first
     "0dd664160a0e042d6ad1f141152e84fba11250b6b9c6999cc1cb12337cbb9239"),
], ids=["ws", "method-upper-cased", "chunk-at-epoch", "empty-key", "long-key"])
def test_request_signature_vectors(key, method, path, ts, room, want):
    assert sign_request(key, method, path, ts, room) == want


SIGNED_MANIFEST = {
    "jobId": "job-1", "taskId": "task-1", "roomId": "room-1", "attempt": 2,
    "runtime": "python", "entrypoint": "main.py", "args": ["--n", "5"],
    "env": {"a": "2", "B": "x=y", "A": "1"},
    "inputs": [
        {"artifactId": "a", "filename": "x:y", "sha256": "3" * 64, "sizeBytes": 5},
        {"artifactId": "a", "filename": "x", "sha256": "ABCDEF0123456789" * 4, "sizeBytes": 10},
        {"artifactId": "ab", "filename": "c", "sha256": "2" * 64, "sizeBytes": 7, "shared": True},
        {"artifactId": "a", "filename": "x", "sha256": "1" * 64, "sizeBytes": 0},
    ],
    "outputFilename": "out.txt", "timeoutSec": 30,
    "resources": {"cpu": 1.0, "memoryBytes": 1024, "gpu": "none"},
    "metadata": {"note": "not signed"},
}

SIGNED_CANONICAL = "\n".join([
    "velloquin-task-manifest-v1", "jobId=job-1", "taskId=task-1", "roomId=room-1", "attempt=2",
    "runtime=python", "entrypoint=main.py", "args=--n\x1f5", "env=A=1,B=x=y,a=2",
    # equal keys keep their order; a key that is a prefix of another sorts first
    "inputs=a:x:" + "abcdef0123456789" * 4 + ":10,a:x:" + "1" * 64 + ":0,a:x:y:" + "3" * 64
    + ":5,ab:c:" + "2" * 64 + ":7",
    "outputFilename=out.txt", "timeoutSec=30"])


def test_canonical_manifest_text_and_signature():
    assert canonical_manifest(SIGNED_MANIFEST) == SIGNED_CANONICAL
    assert sign_manifest(TOKEN, SIGNED_MANIFEST) == \
        "cd4ea88efa95f2ed7038c48eb0e2a1815ba664c1bdea5b771a776fff3af67d45"


def test_manifest_without_lists_renders_empty_lines():
    m = {"jobId": "j", "taskId": "t", "roomId": "r", "attempt": 0, "runtime": "wasm",
         "entrypoint": "m.wasm", "outputFilename": "o", "timeoutSec": 0,
         "resources": {"cpu": 1, "memoryBytes": 0, "gpu": "none"}}
    assert canonical_manifest(m).split("\n")[7:10] == ["args=", "env=", "inputs="]
    assert sign_manifest(TOKEN, m) == \
        "7da075ddeb7779b4f180e3835f97b01a387ad393deb6eb97c05cf66046a3cd6e"


def _changed(path, value):
    m = copy.deepcopy(SIGNED_MANIFEST)
    target = m
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return m


@pytest.mark.parametrize("path, value, covered", [
    (("resources", "cpu"), 8.0, False),
    (("metadata",), [1, 2], False),
    (("inputs", 2, "shared"), False, False),
    (("inputs", 0, "sha256"), "3" * 63 + "4", True),
    (("args",), ["5", "--n"], True),
    (("env", "A"), "2", True),
    (("attempt",), 3, True),
    (("outputFilename",), "out.bin", True),
])
def test_signature_covers_exactly_the_canonical_fields(path, value, covered):
    changed = sign_manifest(TOKEN, _changed(path, value)) != sign_manifest(TOKEN, SIGNED_MANIFEST)
    assert changed == covered


NOW = 1_767_225_600


def _headers(ts=NOW, room="room-1", method="GET", path="/ws", key=TOKEN):
    return {"x-velloquin-room": room, "x-velloquin-ts": str(ts),
            "x-velloquin-sig": sign_request(key, method, path, ts, room)}


@pytest.mark.parametrize("headers, want", [
    (_headers(), None),
    (_headers(ts=NOW + 300), None),
    (_headers(ts=NOW - 300), None),
    (_headers(ts=NOW + 301), "skew"),
    (_headers(ts=NOW - 301), "skew"),
    (_headers(room="room-2"), "room mismatch"),
    (_headers(key=b"other"), "signature mismatch"),
    (_headers(path="/wss"), "signature mismatch"),
    (dict(_headers(), **{"x-velloquin-ts": "0" + str(NOW)}), "timestamp"),
    (dict(_headers(), **{"x-velloquin-sig": _headers()["x-velloquin-sig"].upper()}),
     "lower-case"),
    ({k: v for k, v in _headers().items() if k != "x-velloquin-sig"}, "missing header"),
], ids=["good", "skew-plus-300", "skew-minus-300", "skew-plus-301", "skew-minus-301",
        "wrong-room", "wrong-key", "other-path", "leading-zero-ts", "upper-case-sig",
        "missing-sig"])
def test_signed_header_check(headers, want):
    reason = check_signed_headers(headers, TOKEN, "GET", "/ws", "room-1", NOW, 300)
    if want is None:
        assert reason is None
    else:
        assert reason is not None and want in reason
