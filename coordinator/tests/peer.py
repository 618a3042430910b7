"""A minimal worker written against the coordinator's HTTP and WebSocket interfaces, so the
coordinator's own tests can exercise it end to end without the daemon."""

import asyncio
import hashlib
import time
import uuid

import aiohttp
import msgpack

from velloquin_coord.signing import signed_headers

CHUNK = 2 * 1024 * 1024


def envelope(msg_type, payload, worker_id):
    # Built by hand rather than with the coordinator's codec, so the two check each other.
    return msgpack.packb({"v": 1, "id": str(uuid.uuid4()), "ts": int(time.time() * 1000),
                          "from": worker_id, "type": msg_type, "payload": payload},
                         use_bin_type=True)


def sorted_keys(value):
    if isinstance(value, dict):
        return {k: sorted_keys(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [sorted_keys(v) for v in value]
    return value


class ArtifactClient:
    def __init__(self, session, base, room, token):
        self.session = session
        self.base = base
        self.room = room
        self.token = token.encode()

    def headers(self, method, path, **extra):
        h = signed_headers(self.token, method, path, int(time.time()), self.room)
        h.update(extra)
        return h

    async def upload(self, data, filename, job_id, chunk=CHUNK):
        digest = hashlib.sha256(data).hexdigest()
        path = "/api/artifacts/init"
        async with self.session.post(self.base + path, headers=self.headers("POST", path),
                                     json={"roomId": self.room, "jobId": job_id,
                                           "filename": filename, "sizeBytes": len(data),
                                           "sha256": digest}) as r:
            assert r.status == 200, await r.text()
            artifact_id = (await r.json())["artifactId"]
        pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
        for index, piece in enumerate(pieces):
            path = f"/api/artifacts/{artifact_id}/chunks/{index}"
            h = self.headers("PUT", path, **{"content-type": "application/octet-stream",
                                             "x-chunk-sha256": hashlib.sha256(piece).hexdigest()})
            async with self.session.put(self.base + path, headers=h, data=piece) as r:
                assert r.status == 200, await r.text()
        path = f"/api/artifacts/{artifact_id}/finalize"
        async with self.session.post(self.base + path, headers=self.headers("POST", path),
                                     json={"totalChunks": len(pieces), "sha256": digest}) as r:
            assert r.status == 200, await r.text()
        return {"artifactId": artifact_id, "filename": filename, "sha256": digest,
                "sizeBytes": len(data)}

    async def get(self, artifact_id, range_header=None):
        """(status, headers, body) of one download request."""
        path = f"/api/artifacts/{artifact_id}"
        h = self.headers("GET", path)
        if range_header:
            h["Range"] = range_header
        async with self.session.get(self.base + path, headers=h) as r:
            return r.status, r.headers, await r.read()

    async def download(self, ref, span=CHUNK):
        size = ref["sizeBytes"]
        out = bytearray()
        while len(out) < size:
            last = min(len(out) + span - 1, size - 1)
            status, _, body = await self.get(ref["artifactId"], f"bytes={len(out)}-{last}")
            assert status in (200, 206), status
            if status == 200:
                return bytes(body)
            out += body
        return bytes(out)


class FakeWorker:
    """Registers, then runs each assigned task with `work(manifest, inputs) -> (logs, output,
    failure)` and reports it the way a worker does."""

    def __init__(self, base, room, token, work, worker_id="worker-fake", tamper=None,
                 hang_up=False):
        self.tamper = tamper  # changes the completed report before it is sent
        self.hang_up = hang_up  # leave right after "task.started", as a worker that drops
        self.base = base
        self.room = room
        self.token = token
        self.work = work
        self.worker_id = worker_id
        self.assignments = []

    async def run(self, stop_after=None):
        """Serves until the coordinator closes the socket, or after `stop_after` tasks."""
        async with aiohttp.ClientSession() as session:
            artifacts = ArtifactClient(session, self.base, self.room, self.token)
            h = artifacts.headers("GET", "/ws")
            h["x-velloquin-worker-id"] = self.worker_id
            async with session.ws_connect(self.base + "/ws", headers=h) as ws:
                await ws.send_bytes(envelope("worker.register", self.register_payload(),
                                             self.worker_id))
                async for msg in ws:
                    if msg.type != aiohttp.WSMsgType.BINARY:
                        continue
                    env = msgpack.unpackb(msg.data, raw=False)
                    if env["type"] != "task.assign":
                        continue
                    self.assignments.append(env["payload"])
                    await self.run_task(ws, artifacts, env["payload"]["manifest"])
                    if stop_after and len(self.assignments) >= stop_after:
                        return

    def register_payload(self):
        return sorted_keys({
            "roomId": self.room, "daemonVersion": "0.1.0",
            "capabilities": {
                "workerId": self.worker_id, "hostname": "fake", "operatingSystem": "linux",
                "architecture": "x86_64",
                "cpu": {"model": "Fake CPU", "cores": 2, "utilization": 0.0},
                "memory": {"total": 1 << 30, "available": 1 << 29, "utilization": 50.0},
                "gpus": [], "supportedRuntimes": ["python"], "status": "online",
                "limits": {"gpuEnabled": False}}})

    async def run_task(self, ws, artifacts, m):
        ids = {"jobId": m["jobId"], "taskId": m["taskId"], "workerId": self.worker_id}
        started = time.monotonic()
        await ws.send_bytes(envelope("task.started", sorted_keys(
            dict(ids, attempt=m["attempt"], startedAt=int(time.time() * 1000))), self.worker_id))
        if self.hang_up:
            await ws.close()
            return
        inputs = {ref["filename"]: await artifacts.download(ref) for ref in m["inputs"]}
        logs, output, failure = self.work(m, inputs)
        for line in logs:
            await ws.send_bytes(envelope("job.log", sorted_keys(
                dict(ids, stream="stdout", line=line, ts=int(time.time() * 1000))),
                self.worker_id))
        ids["attempt"] = m["attempt"]
        if failure:
            await ws.send_bytes(envelope("task.failed", sorted_keys(
                dict(ids, code=failure, message="it broke", retryable=False)), self.worker_id))
            return
        ref = await artifacts.upload(output, m["outputFilename"], m["jobId"])
        report = dict(ids, durationMs=int((time.monotonic() - started) * 1000), downloadMs=0,
                      computeMs=0, uploadMs=0, exitCode=0, output=ref)
        if self.tamper:
            self.tamper(report)
        await ws.send_bytes(envelope("task.completed", sorted_keys(report), self.worker_id))


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))
