"""The artifact service over HTTP: signed requests, chunked uploads, ranged downloads, faults."""

import asyncio
import hashlib
import os

import aiohttp
import pytest

from peer import ArtifactClient
from velloquin_coord.testing import CoordinatorProcess

TOKEN = "artifact-token"
ROOM = "room-a"
MIB = 1024 * 1024


@pytest.fixture(scope="module")
def coord(tmp_path_factory):
    c = CoordinatorProcess(tmp_path_factory.mktemp("coord"), room=ROOM, token=TOKEN).start()
    yield c
    c.stop()


@pytest.fixture
def clean_faults(coord):
    coord.clear_faults()
    yield
    coord.clear_faults()


def with_client(coord, fn):
    async def run():
        async with aiohttp.ClientSession() as session:
            return await fn(ArtifactClient(session, coord.url, ROOM, TOKEN))
    return asyncio.run(asyncio.wait_for(run(), 120))


def pattern(size):
    return (bytes(range(256)) * (size // 256 + 1))[:size]


@pytest.mark.parametrize("size, chunks", [(5 * MIB, [2 * MIB, 2 * MIB, MIB]), (0, [0])])
def test_upload_in_chunks_then_download_in_ranges(coord, size, chunks):
    data = pattern(size)
    since = len(coord.artifact_requests())

    async def scenario(client):
        ref = await client.upload(data, "result.bin", "job-1")
        return ref, await client.download(ref)

    ref, fetched = with_client(coord, scenario)
    assert fetched == data
    stored = next(a for a in coord.artifacts() if a["artifactId"] == ref["artifactId"])
    assert stored["chunkSizes"] == chunks
    assert stored["sha256"] == hashlib.sha256(data).hexdigest() and stored["sizeBytes"] == size
    assert coord.artifact_content(ref["artifactId"]) == data
    gets = coord.artifact_requests(since=since, method="GET")
    want_ranges = {5 * MIB: ["bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-5242879"],
                   0: []}[size]
    assert [g["range"] for g in gets] == want_ranges
    assert all(g["status"] == 206 for g in gets)


def _put_chunk(client, artifact_id, data, index=0, digest=None,
               content_type="application/octet-stream"):
    path = f"/api/artifacts/{artifact_id}/chunks/{index}"
    headers = client.headers("PUT", path, **{
        "content-type": content_type,
        "x-chunk-sha256": digest or hashlib.sha256(data).hexdigest()})
    return client.session.put(client.base + path, headers=headers, data=data)


async def _init(client, body=None, headers=None):
    path = "/api/artifacts/init"
    data = b"abc"
    body = body or {"roomId": ROOM, "jobId": "j", "filename": "f", "sizeBytes": len(data),
                    "sha256": hashlib.sha256(data).hexdigest()}
    async with client.session.post(client.base + path, json=body,
                                   headers=headers or client.headers("POST", path)) as r:
        return r.status, (await r.json() if r.status == 200 else await r.text())


async def _finalize(client, artifact_id, total, digest):
    path = f"/api/artifacts/{artifact_id}/finalize"
    async with client.session.post(client.base + path, headers=client.headers("POST", path),
                                   json={"totalChunks": total, "sha256": digest}) as r:
        return r.status


ABC = hashlib.sha256(b"abc").hexdigest()


async def _case_bad_chunk_digest(client):
    _, body = await _init(client)
    async with _put_chunk(client, body["artifactId"], b"abc", digest=hashlib.sha256(b"x")
                          .hexdigest()) as r:
        return r.status


async def _case_wrong_content_type(client):
    _, body = await _init(client)
    async with _put_chunk(client, body["artifactId"], b"abc", content_type="text/plain") as r:
        return r.status


async def _case_missing_chunk(client):
    _, body = await _init(client)
    async with _put_chunk(client, body["artifactId"], b"abc") as r:
        assert r.status == 200
    return await _finalize(client, body["artifactId"], 2, ABC)


async def _case_content_differs_from_init(client):
    _, body = await _init(client)
    async with _put_chunk(client, body["artifactId"], b"abd") as r:
        assert r.status == 200
    return await _finalize(client, body["artifactId"], 1, ABC)


async def _case_init_not_json(client):
    path = "/api/artifacts/init"
    async with client.session.post(client.base + path, data=b'{"roomId": "room-a"}',
                                   headers=dict(client.headers("POST", path),
                                                **{"content-type": "text/plain"})) as r:
        return r.status


async def _case_wrong_room(client):
    return (await _init(client, body={"roomId": "room-b", "jobId": "j", "filename": "f",
                                      "sizeBytes": 3, "sha256": ABC}))[0]


async def _case_upper_case_digest(client):
    return (await _init(client, body={"roomId": ROOM, "jobId": "j", "filename": "f",
                                      "sizeBytes": 3, "sha256": ABC.upper()}))[0]


async def _case_unsigned_init(client):
    headers = client.headers("POST", "/api/artifacts/init")
    headers["x-velloquin-sig"] = "0" * 64
    return (await _init(client, headers=headers))[0]


async def _case_signed_for_another_path(client):
    return (await _init(client, headers=client.headers("POST", "/api/artifacts/other")))[0]


async def _case_unsigned_download(client):
    ref = await client.upload(b"abc", "f", "j")
    path = f"/api/artifacts/{ref['artifactId']}"
    headers = client.headers("GET", path)
    del headers["x-velloquin-ts"]
    async with client.session.get(client.base + path, headers=headers) as r:
        return r.status


async def _case_range_past_the_end(client):
    ref = await client.upload(b"abc", "f", "j")
    return (await client.get(ref["artifactId"], "bytes=3-10"))[0]


@pytest.mark.parametrize("case, status", [
    (_case_bad_chunk_digest, 400),
    (_case_wrong_content_type, 415),
    (_case_missing_chunk, 409),
    (_case_content_differs_from_init, 409),
    (_case_init_not_json, 415),
    (_case_wrong_room, 400),
    (_case_upper_case_digest, 400),
    (_case_unsigned_init, 401),
    (_case_signed_for_another_path, 401),
    (_case_unsigned_download, 401),
    (_case_range_past_the_end, 416),
], ids=lambda v: v.__name__[6:] if callable(v) else str(v))
def test_refused_requests(coord, case, status):
    assert with_client(coord, case) == status
    assert coord.artifact_requests()[-1]["status"] == status


DATA = pattern(100)


@pytest.mark.parametrize("rules, statuses, check_body", [
    ([{"action": "fail", "status": 503, "times": 2}], [503, 503, 206],
     lambda b: b == DATA[10:20]),
    ([{"action": "ignore_range"}], [200], lambda b: b == DATA),
    ([{"action": "corrupt"}], [206], lambda b: b[1:] == DATA[11:20] and b[0] != DATA[10]),
    ([{"action": "extra_bytes", "count": 5}], [206], lambda b: b == DATA[10:25]),
    ([{"action": "fail", "status": 500, "times": 1, "artifactId": "art-other"}], [206],
     lambda b: b == DATA[10:20]),
    ([{"action": "ignore_range", "times": None}, {"action": "corrupt", "times": 1}],
     [200, 200, 200], lambda b: b == DATA),
    ([{"action": "fail", "status": 404, "bodyBytes": 300}], [404],
     lambda b: len(b) == 300 and b.startswith(b"<html>")),
    ([{"action": "page_200", "times": None}], [200, 200],
     lambda b: len(b) == 126 and b.startswith(b"<html>")),
    ([{"action": "ignore_range", "after": 1}], [206, 200], lambda b: b == DATA),
    ([{"action": "slow", "count": 3, "delayMs": 1}], [206], lambda b: b == DATA[10:20]),
    ([{"action": "stall", "delayMs": 50}], [206], lambda b: b == DATA[10:20]),
], ids=["fail-twice", "ignore-range", "corrupt", "extra-bytes", "other-artifact",
        "until-cleared", "long-error-page", "page-200", "after-one", "slow", "stall"])
def test_download_faults(coord, clean_faults, rules, statuses, check_body):
    async def scenario(client):
        ref = await client.upload(DATA, "in.bin", "j")
        for rule in rules:
            await asyncio.to_thread(coord.add_fault, **rule)
        results = []
        for _ in statuses:
            results.append(await client.get(ref["artifactId"], "bytes=10-19"))
        return results

    results = with_client(coord, scenario)
    assert [status for status, _, _ in results] == statuses
    assert check_body(results[-1][2])
    log = coord.artifact_requests(method="GET")[-len(statuses):]
    assert [entry["range"] for entry in log] == ["bytes=10-19"] * len(statuses)


def test_close_mid_body_cuts_the_response(coord, clean_faults):
    async def scenario(client):
        ref = await client.upload(pattern(MIB), "in.bin", "j")
        await asyncio.to_thread(coord.add_fault, "close_mid_body")
        with pytest.raises(aiohttp.ClientPayloadError):
            await client.get(ref["artifactId"], "bytes=0-1048575")
        return await client.get(ref["artifactId"], "bytes=0-1048575")

    status, _, body = with_client(coord, scenario)
    assert status == 206 and body == pattern(MIB)
    cut = coord.artifact_requests(method="GET")[-2]
    assert cut["fault"] == "close_mid_body" and cut["bodyBytes"] == MIB // 2


@pytest.mark.parametrize("op, action, status", [
    ("init", "fail", 500), ("init", "no_artifact_id", 200), ("chunk", "fail", 507),
    ("finalize", "fail", 503)])
def test_upload_faults(coord, clean_faults, op, action, status):
    async def scenario(client):
        await asyncio.to_thread(coord.add_fault, action, op=op, status=status)
        got, body = await _init(client)
        if op == "init":
            return got, body
        artifact_id = body["artifactId"]
        async with _put_chunk(client, artifact_id, b"abc") as r:
            if op == "chunk":
                return r.status, None
        return await _finalize(client, artifact_id, 1, ABC), None

    got, body = with_client(coord, scenario)
    assert got == status
    if action == "no_artifact_id":
        assert "artifactId" not in body


def test_fail_fault_answers_the_given_body(coord, clean_faults):
    async def scenario(client):
        await asyncio.to_thread(coord.add_fault, "fail", op="init", status=500,
                                bodyB64="/3g=", count=3)
        path = "/api/artifacts/init"
        async with client.session.post(client.base + path, json={},
                                       headers=client.headers("POST", path)) as r:
            return r.status, await r.read()

    assert with_client(coord, scenario) == (500, b"\xffx" * 3)


def test_fault_rule_for_the_wrong_operation_is_refused(coord, clean_faults):
    from velloquin_coord.testing import ControlError
    with pytest.raises(ControlError) as err:
        coord.add_fault("ignore_range", op="init")
    assert err.value.status == 400


def test_store_survives_in_the_state_dir(coord):
    ref = coord.put_artifact(b"kept", filename="k.txt")
    path = os.path.join(coord.state_dir, "artifacts", ref["artifactId"], "data")
    with open(path, "rb") as f:
        assert f.read() == b"kept"
