"""The coordinator: the worker WebSocket, the artifact service and the control API for tests."""

import asyncio
import base64
import json
import logging
import os
import time

import aiohttp
from aiohttp import web

from . import checks, wire
from .artifacts import ArtifactApi, ArtifactStore, Faults
from .jobs import JobError, JobRunner, format_summary
from .journal import Journal
from .signing import canonical_manifest, check_signed_headers, sign_manifest

log = logging.getLogger("velloquin_coord")

# Large enough to record an oversized frame from a faulty peer instead of failing the socket.
WS_MAX_MESSAGE = 16 * 1024 * 1024
CONTROL_TIMEOUT_CAP = 600.0


class Connection:
    def __init__(self, number, ws, transport, worker_id, remote):
        self.number = number
        self.ws = ws
        self.transport = transport
        self.worker_id = worker_id
        self.remote = remote
        self.send_lock = asyncio.Lock()
        self.frames_in = 0
        self.open = True
        self.close_request = None  # (code, message) asked for through the control API


class Coordinator:
    def __init__(self, room, token, state_dir, max_skew=300, out_dir=None, worker_wait=120.0,
                 result_grace=120.0, clock=time.time):
        self.room = room
        self.token = token  # bytes; never logged or put into a record
        self.state_dir = state_dir
        self.max_skew = max_skew
        self.clock = clock
        os.makedirs(state_dir, exist_ok=True)
        self.frames = Journal(os.path.join(state_dir, "frames.jsonl"))
        self.events = Journal(os.path.join(state_dir, "events.jsonl"))
        self.requests = Journal(os.path.join(state_dir, "artifact-requests.jsonl"))
        self.store = ArtifactStore(os.path.join(state_dir, "artifacts"))
        self.faults = Faults()
        self.artifact_api = ArtifactApi(self.store, self.faults, self.requests, room, token,
                                        max_skew, clock)
        self.jobs = JobRunner(self, out_dir or os.path.join(state_dir, "outputs"), worker_wait,
                              result_grace)
        self.connections = {}
        self.workers = {}
        self.refuse = {"mode": "off", "count": None}
        self.stopped = asyncio.Event()
        self._conn_counter = 0
        self._workers_changed = asyncio.Condition()

    # ----- the worker WebSocket

    def _record_event(self, **fields):
        return self.events.append(fields)

    def _refusal_mode(self):
        mode = self.refuse["mode"]
        if mode != "off" and self.refuse["count"] is not None:
            self.refuse["count"] -= 1
            if self.refuse["count"] <= 0:
                self.refuse = {"mode": "off", "count": None}
        return mode

    async def ws_handler(self, request):
        headers = {k: request.headers.get(k) for k in
                   ("x-velloquin-room", "x-velloquin-ts", "x-velloquin-worker-id")}
        # The daemon adds its headers in a fixed order; the raw headers keep what it sent.
        headers["order"] = [name.decode("latin-1").lower() for name, _ in request.raw_headers
                            if name.lower().startswith(b"x-velloquin-")]
        remote = request.remote
        mode = self._refusal_mode()
        if mode == "drop":
            self._record_event(event="handshake", status=None, outcome="dropped", headers=headers)
            request.transport.abort()
            raise asyncio.CancelledError()
        if mode == "503":
            self._record_event(event="handshake", status=503, outcome="refused", headers=headers)
            return web.Response(status=503, text="not accepting workers")
        reason = check_signed_headers(request.headers, self.token, "GET",
                                      request.rel_url.raw_path, self.room, self.clock(),
                                      self.max_skew)
        worker_id = headers["x-velloquin-worker-id"]
        if reason is None and not worker_id:
            reason = "missing header x-velloquin-worker-id"
        if reason is not None:
            log.warning("refused handshake from %s: %s", remote, reason)
            self._record_event(event="handshake", status=401, outcome="unauthorized",
                               reason=reason, headers=headers)
            return web.Response(status=401, text=reason)
        ws = web.WebSocketResponse(max_msg_size=WS_MAX_MESSAGE, autoping=True, timeout=5.0)
        await ws.prepare(request)
        self._conn_counter += 1
        conn = Connection(self._conn_counter, ws, request.transport, worker_id, remote)
        self.connections[conn.number] = conn
        self._record_event(event="handshake", status=101, outcome="accepted", headers=headers,
                           conn=conn.number)
        self._record_event(event="connected", conn=conn.number, workerId=worker_id)
        log.info("worker %s connected as connection %d", worker_id, conn.number)
        close_detail = {}
        try:
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.BINARY:
                    self._on_binary(conn, msg.data)
                elif msg.type == aiohttp.WSMsgType.TEXT:
                    self.frames.append({"conn": conn.number, "dir": "in", "kind": "text",
                                        "size": len(msg.data.encode()), "text": msg.data})
                elif msg.type == aiohttp.WSMsgType.ERROR:
                    close_detail["error"] = str(ws.exception())
            if conn.close_request and not ws.closed:
                # Returning from the handler would close with 1000 before the requested close
                # gets its turn, so close here with the requested code.
                await ws.close(code=conn.close_request[0], message=conn.close_request[1])
        finally:
            conn.open = False
            close_detail.update(code=ws.close_code)
            self._record_event(event="disconnected", conn=conn.number, workerId=worker_id,
                               **close_detail)
            log.info("connection %d closed (code %s)", conn.number, ws.close_code)
            self.jobs.on_disconnect(conn.number)
            async with self._workers_changed:
                for worker in self.workers.values():
                    if worker["conn"] == conn.number:
                        worker["connected"] = False
                self._workers_changed.notify_all()
        return ws

    def _on_binary(self, conn, data):
        record = {"conn": conn.number, "dir": "in", "kind": "binary", "size": len(data),
                  "raw_b64": base64.b64encode(data).decode("ascii")}
        issues = wire.wire_form_issues(data)
        env = None
        try:
            env = wire.decode_envelope(data)
        except wire.EnvelopeError as e:
            record["error"] = str(e)
        if env is not None:
            record.update(type=env["type"], envelope=env)
            try:
                issues += checks.envelope_issues(env, conn.worker_id, self.room,
                                                 int(self.clock() * 1000), self.max_skew * 1000)
            except Exception as e:  # a checker bug must not cost the worker its connection
                log.exception("checking a frame failed")
                issues.append(f"checker failed: {e!r}")
            if conn.frames_in == 0 and env["type"] != "worker.register":
                issues.append("first frame of the connection is not worker.register")
        conn.frames_in += 1
        record["issues"] = issues
        if issues:
            log.warning("frame from connection %d departs from the wire format: %s",
                        conn.number, "; ".join(issues[:3]))
        self.frames.append(record)
        if env is None:
            return
        if env["type"] == "worker.register":
            self._register(conn, env)
        elif env["type"] == "worker.heartbeat":
            worker = self.workers.get(conn.worker_id)
            if worker and worker["conn"] == conn.number:
                worker["lastHeartbeat"] = env["payload"]
                worker["heartbeats"] += 1
        self.jobs.on_frame(env)

    def _register(self, conn, env):
        self.workers[conn.worker_id] = {
            "workerId": conn.worker_id, "conn": conn.number, "connected": True,
            "registeredAt": time.time(), "register": env["payload"], "lastHeartbeat": None,
            "heartbeats": 0,
        }
        log.info("worker %s registered on connection %d", conn.worker_id, conn.number)
        asyncio.get_running_loop().create_task(self._notify_workers())

    async def _notify_workers(self):
        async with self._workers_changed:
            self._workers_changed.notify_all()

    async def wait_worker(self, worker_id=None, timeout=30.0):
        """A registered worker with an open connection (the latest if none is named), or None."""
        deadline = time.monotonic() + timeout

        def pick():
            live = [w for w in self.workers.values() if w["connected"]
                    and (worker_id is None or w["workerId"] == worker_id)]
            return max(live, key=lambda w: w["conn"]) if live else None

        async with self._workers_changed:
            while (found := pick()) is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                try:
                    await asyncio.wait_for(self._workers_changed.wait(), left)
                except asyncio.TimeoutError:
                    pass
            return found

    def connection(self, number=None):
        """The numbered connection, or the latest one that is still open."""
        if number is not None:
            return self.connections.get(int(number))
        live = [c for c in self.connections.values() if c.open]
        return live[-1] if live else None

    async def send_bytes(self, conn_number, data, kind="binary", note=None):
        conn = self.connection(conn_number)
        if conn is None or not conn.open:
            raise LookupError("no open worker connection")
        record = {"conn": conn.number, "dir": "out", "kind": kind}
        async with conn.send_lock:
            try:
                if kind == "text":
                    await conn.ws.send_str(data)
                    record.update(size=len(data.encode()), text=data)
                else:
                    await conn.ws.send_bytes(data)
                    record.update(size=len(data), raw_b64=base64.b64encode(data).decode("ascii"))
            except (ConnectionError, RuntimeError) as e:
                # The peer went away between the check above and the write.
                raise LookupError(f"connection {conn.number} closed while sending: {e}") from e
        if note:
            record.update(note)
        return self.frames.append(record)

    async def send_envelope(self, conn_number, msg_type, payload, form="map", extra=None,
                            omit=(), **overrides):
        env = wire.new_envelope(msg_type, payload, **overrides)
        data = wire.encode_envelope(env, form=form, extra=extra, omit=omit, check_size=False)
        note = {"type": env.get("type") if "type" not in omit else None,
                "envelope": {k: v for k, v in env.items() if k not in omit}}
        return await self.send_bytes(conn_number, data, note=note)

    async def send_repeated(self, conn_number, msg_type, payload, count):
        """Sends `count` envelopes of one type and payload, each with its own id, as fast as the
        socket takes them. Only the last is journaled (with `repeat`: the count), so a load test
        can send many frames without growing the journal by as many records."""
        conn = self.connection(conn_number)
        if conn is None or not conn.open:
            raise LookupError("no open worker connection")
        async with conn.send_lock:
            for _ in range(count - 1):
                data = wire.encode_envelope(wire.new_envelope(msg_type, payload), check_size=False)
                try:
                    await conn.ws.send_bytes(data)
                except (ConnectionError, RuntimeError) as e:
                    raise LookupError(f"connection {conn.number} closed while sending: {e}") from e
        record = await self.send_envelope(conn.number, msg_type, payload)
        record["repeat"] = count
        return record

    def on_job_finished(self, job):
        print(format_summary(job), flush=True)

    # ----- the control API

    def control_routes(self):
        return [
            web.get("/control/status", self.c_status),
            web.get("/control/frames", self.c_journal(self.frames)),
            web.get("/control/events", self.c_journal(self.events)),
            web.get("/control/artifact-requests", self.c_journal(self.requests)),
            web.get("/control/frames/wait", self.c_wait(self.frames)),
            web.get("/control/events/wait", self.c_wait(self.events)),
            web.get("/control/artifact-requests/wait", self.c_wait(self.requests)),
            web.get("/control/workers", self.c_workers),
            web.get("/control/workers/wait", self.c_wait_worker),
            web.post("/control/send", self.c_send),
            web.post("/control/close", self.c_close),
            web.post("/control/refuse", self.c_refuse),
            web.post("/control/faults", self.c_add_fault),
            web.get("/control/faults", self.c_faults),
            web.delete("/control/faults", self.c_clear_faults),
            web.post("/control/artifacts", self.c_put_artifact),
            web.get("/control/artifacts", self.c_artifacts),
            web.get("/control/artifacts/{artifact_id}/content", self.c_artifact_content),
            web.post("/control/sign", self.c_sign),
            web.post("/control/assign", self.c_assign),
            web.post("/control/jobs", self.c_submit_job),
            web.get("/control/jobs", self.c_jobs),
            web.get("/control/jobs/{job_id}", self.c_job),
            web.get("/control/jobs/{job_id}/wait", self.c_wait_job),
            web.post("/control/stop", self.c_stop),
        ]

    @staticmethod
    def _query(request):
        q = dict(request.query)
        try:
            since = int(q.pop("since", 0))
            timeout = min(float(q.pop("timeout", 30)), CONTROL_TIMEOUT_CAP)
            limit = int(q.pop("limit", 0)) or None
        except ValueError as e:
            raise web.HTTPBadRequest(text=f"bad query: {e}")
        return since, timeout, limit, q

    @staticmethod
    async def _body(request):
        try:
            body = await request.json()
        except ValueError:
            raise web.HTTPBadRequest(text="body is not JSON")
        if not isinstance(body, dict):
            raise web.HTTPBadRequest(text="body is not a JSON object")
        return body

    async def c_status(self, request):
        return web.json_response({
            "room": self.room, "refuse": self.refuse,
            "connections": [{"conn": c.number, "workerId": c.worker_id, "open": c.open}
                            for c in self.connections.values()],
            "counts": {"frames": len(self.frames.records), "events": len(self.events.records),
                       "artifactRequests": len(self.requests.records)},
        })

    def c_journal(self, journal):
        async def handler(request):
            since, _, limit, filters = self._query(request)
            return web.json_response(journal.select(since, filters, limit))
        return handler

    def c_wait(self, journal):
        async def handler(request):
            since, timeout, _, filters = self._query(request)
            found = await journal.wait(since, filters, timeout)
            if found is None:
                return web.json_response({"error": "timeout"}, status=408)
            return web.json_response(found)
        return handler

    async def c_workers(self, request):
        return web.json_response(list(self.workers.values()))

    async def c_wait_worker(self, request):
        _, timeout, _, q = self._query(request)
        found = await self.wait_worker(q.get("workerId"), timeout)
        if found is None:
            return web.json_response({"error": "timeout"}, status=408)
        return web.json_response(found)

    async def c_send(self, request):
        body = await self._body(request)
        conn = body.get("conn")
        kind = body.get("kind", "envelope")
        try:
            if kind == "envelope" and int(body.get("repeat", 1)) > 1:
                record = await self.send_repeated(conn, body.get("type", ""), body.get("payload"),
                                                  int(body["repeat"]))
            elif kind == "envelope":
                overrides = {k: body[k] for k in ("v", "id", "ts", "from") if k in body}
                record = await self.send_envelope(
                    conn, body.get("type", ""), body.get("payload"), form=body.get("form", "map"),
                    extra=body.get("extra"), omit=tuple(body.get("omit", ())), **overrides)
            elif kind == "binary":
                if "hex" in body:
                    data = bytes.fromhex(body["hex"])
                else:
                    data = base64.b64decode(body.get("b64", ""))
                record = await self.send_bytes(conn, data)
            elif kind == "text":
                record = await self.send_bytes(conn, body.get("text", ""), kind="text")
            else:
                raise web.HTTPBadRequest(text=f"unknown kind {kind!r}")
        except LookupError as e:
            raise web.HTTPConflict(text=str(e))
        except (wire.EnvelopeError, ValueError) as e:
            raise web.HTTPBadRequest(text=str(e))
        return web.json_response(record)

    async def c_close(self, request):
        body = await self._body(request)
        conn = self.connection(body.get("conn"))
        if conn is None or not conn.open:
            raise web.HTTPConflict(text="no open worker connection")
        mode = body.get("mode", "close")
        self._record_event(event="close-requested", conn=conn.number, mode=mode)
        if mode == "abort":
            conn.transport.abort()
        elif mode == "close":
            conn.close_request = (int(body.get("code", 1000)), body.get("message", "").encode())
            # Closing waits for the peer's answering close frame, so it must not hold up this
            # answer; the reader loop sees the end.
            asyncio.get_running_loop().create_task(
                conn.ws.close(code=conn.close_request[0], message=conn.close_request[1]))
        else:
            raise web.HTTPBadRequest(text=f"unknown mode {mode!r}")
        return web.json_response({"conn": conn.number, "mode": mode})

    async def c_refuse(self, request):
        body = await self._body(request)
        mode = str(body.get("mode", "off"))
        if mode not in ("off", "503", "drop"):
            raise web.HTTPBadRequest(text="mode is off, 503 or drop")
        count = body.get("count")
        self.refuse = {"mode": mode, "count": int(count) if count else None}
        return web.json_response(self.refuse)

    async def c_add_fault(self, request):
        body = await self._body(request)
        try:
            rule = self.faults.add(body)
        except (ValueError, TypeError) as e:
            raise web.HTTPBadRequest(text=str(e))
        return web.json_response(rule)

    async def c_faults(self, request):
        return web.json_response(self.faults.rules)

    async def c_clear_faults(self, request):
        self.faults.clear()
        return web.json_response([])

    async def c_put_artifact(self, request):
        body = await self._body(request)
        job_id = body.get("jobId", "")
        if "path" in body:
            if not os.path.isfile(body["path"]):
                raise web.HTTPBadRequest(text=f"no file {body['path']}")
            ref = self.store.put_file(body["path"], body.get("filename"), job_id)
        elif "b64" in body or "content" in body:
            data = (base64.b64decode(body["b64"]) if "b64" in body
                    else body["content"].encode("utf-8"))
            ref = self.store.put_bytes(data, body.get("filename", "artifact.bin"), job_id)
        else:
            raise web.HTTPBadRequest(text="give path, b64 or content")
        return web.json_response(self.store.ref(ref["artifactId"]))

    async def c_artifacts(self, request):
        return web.json_response(list(self.store.artifacts.values()))

    async def c_artifact_content(self, request):
        artifact_id = request.match_info["artifact_id"]
        if artifact_id not in self.store.artifacts:
            raise web.HTTPNotFound(text="no such artifact")
        return web.FileResponse(self.store.data_path(artifact_id))

    async def c_sign(self, request):
        body = await self._body(request)
        manifest = body.get("manifest", body)
        try:
            return web.json_response({"canonical": canonical_manifest(manifest),
                                      "signature": sign_manifest(self.token, manifest)})
        except (KeyError, TypeError, ValueError) as e:
            raise web.HTTPBadRequest(text=f"manifest cannot be signed: {e!r}")

    async def c_assign(self, request):
        """Sends one task.assign as given; signs the manifest unless a signature is supplied."""
        body = await self._body(request)
        manifest = body.get("manifest")
        if not isinstance(manifest, dict):
            raise web.HTTPBadRequest(text="needs a manifest object")
        signature = body.get("signature")
        if signature is None:
            try:
                signature = sign_manifest(self.token, manifest)
            except (KeyError, TypeError, ValueError) as e:
                raise web.HTTPBadRequest(text=f"manifest cannot be signed: {e!r}")
        try:
            record = await self.send_envelope(body.get("conn"), "task.assign",
                                              {"manifest": manifest, "signature": signature})
        except LookupError as e:
            raise web.HTTPConflict(text=str(e))
        return web.json_response(record)

    async def c_submit_job(self, request):
        body = await self._body(request)
        base_dir = body.pop("baseDir", os.getcwd())
        try:
            job = self.jobs.submit(body, base_dir)
        except (JobError, OSError) as e:
            raise web.HTTPBadRequest(text=str(e))
        return web.json_response(job.summary())

    async def c_jobs(self, request):
        return web.json_response([j.summary() for j in self.jobs.jobs.values()])

    def _job(self, request):
        job = self.jobs.jobs.get(request.match_info["job_id"])
        if job is None:
            raise web.HTTPNotFound(text="no such job")
        return job

    async def c_job(self, request):
        return web.json_response(self._job(request).summary())

    async def c_wait_job(self, request):
        job = self._job(request)
        _, timeout, _, _ = self._query(request)
        if await self.jobs.wait(job.job_id, timeout) is None:
            return web.json_response(job.summary(), status=408)
        return web.json_response(job.summary())

    async def c_stop(self, request):
        # The answer goes out before the server starts closing connections, or the caller
        # could be left waiting for it; an unread body would keep the connection lingering.
        await request.read()
        resp = web.json_response({"stopping": True})
        await resp.prepare(request)
        await resp.write_eof()
        self.stopped.set()
        return resp

    # ----- assembly

    def make_app(self):
        app = web.Application(client_max_size=64 * 1024 * 1024,
                              middlewares=[self.artifact_api.record_middleware])
        app.add_routes([web.get("/ws", self.ws_handler)])
        app.add_routes(self.artifact_api.routes())
        app.add_routes(self.control_routes())
        app.on_shutdown.append(self._close_all)
        return app

    async def _close_all(self, app):
        for conn in list(self.connections.values()):
            if conn.open:
                await conn.ws.close(code=aiohttp.WSCloseCode.GOING_AWAY, message=b"shutdown")

    def close(self):
        for journal in (self.frames, self.events, self.requests):
            journal.close()


def job_summaries_json(coord):
    return json.dumps([j.summary() for j in coord.jobs.jobs.values()], indent=2, sort_keys=True)
