"""Artifact service backed by a folder: chunked uploads, ranged downloads, test fault switches."""

import asyncio
import base64
import hashlib
import json
import os
import re
import shutil
import uuid

from aiohttp import web

from .signing import check_signed_headers

_HEX64 = re.compile(r"[0-9a-f]{64}")
_RANGE = re.compile(r"bytes=(\d+)-(\d*)")
STREAM_PIECE = 256 * 1024

FAULT_ACTIONS = {
    # action: operations it applies to
    "fail": {"init", "chunk", "finalize", "download"},
    "no_artifact_id": {"init"},
    "not_json": {"init"},
    "ignore_range": {"download"},
    "corrupt": {"download"},
    "close_mid_body": {"download"},
    "extra_bytes": {"download"},
    "page_200": {"download"},
    "stall": {"init", "chunk", "finalize", "download"},
    "slow": {"download"},
    "drop": {"init", "chunk", "finalize", "download"},
}


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(65536):
            h.update(block)
    return h.hexdigest()


class ArtifactStore:
    """Finished artifacts live in `root/<artifactId>/data` with `meta.json`; uploads in progress
    keep their chunks in `root/<artifactId>/chunks/<index>` until finalized."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.artifacts = {}
        self.uploads = {}

    def data_path(self, artifact_id):
        return os.path.join(self.root, artifact_id, "data")

    def _new_id(self):
        return "art-" + uuid.uuid4().hex

    def _commit(self, artifact_id, meta):
        with open(os.path.join(self.root, artifact_id, "meta.json"), "w") as f:
            json.dump(meta, f, sort_keys=True)
        self.artifacts[artifact_id] = meta
        return dict(meta)

    def put_file(self, path, filename=None, job_id=""):
        artifact_id = self._new_id()
        os.makedirs(os.path.join(self.root, artifact_id))
        shutil.copyfile(path, self.data_path(artifact_id))
        return self._commit(artifact_id, self._meta(artifact_id, filename or os.path.basename(path),
                                                    job_id))

    def put_bytes(self, data, filename, job_id=""):
        artifact_id = self._new_id()
        os.makedirs(os.path.join(self.root, artifact_id))
        with open(self.data_path(artifact_id), "wb") as f:
            f.write(data)
        return self._commit(artifact_id, self._meta(artifact_id, filename, job_id))

    def _meta(self, artifact_id, filename, job_id):
        path = self.data_path(artifact_id)
        return {"artifactId": artifact_id, "filename": filename, "sha256": sha256_file(path),
                "sizeBytes": os.path.getsize(path), "jobId": job_id}

    def ref(self, artifact_id):
        meta = self.artifacts[artifact_id]
        return {k: meta[k] for k in ("artifactId", "filename", "sha256", "sizeBytes")}

    def begin_upload(self, job_id, filename, size, sha256):
        artifact_id = self._new_id()
        os.makedirs(os.path.join(self.root, artifact_id, "chunks"))
        self.uploads[artifact_id] = {"jobId": job_id, "filename": filename, "sizeBytes": size,
                                     "sha256": sha256, "chunks": {}}
        return artifact_id

    def put_chunk(self, artifact_id, index, data):
        with open(os.path.join(self.root, artifact_id, "chunks", str(index)), "wb") as f:
            f.write(data)
        self.uploads[artifact_id]["chunks"][index] = len(data)

    def finalize(self, artifact_id, total_chunks, sha256):
        """Joins the chunks into the artifact; returns (ref, None) or (None, reason)."""
        up = self.uploads[artifact_id]
        if sha256 != up["sha256"]:
            return None, "sha256 differs from the one given at init"
        have = sorted(up["chunks"])
        if have != list(range(total_chunks)):
            return None, f"totalChunks {total_chunks} but chunks {have} were uploaded"
        chunk_dir = os.path.join(self.root, artifact_id, "chunks")
        with open(self.data_path(artifact_id), "wb") as out:
            for i in have:
                with open(os.path.join(chunk_dir, str(i)), "rb") as f:
                    shutil.copyfileobj(f, out)
        meta = self._meta(artifact_id, up["filename"], up["jobId"])
        if meta["sizeBytes"] != up["sizeBytes"]:
            os.remove(self.data_path(artifact_id))
            return None, f"joined size {meta['sizeBytes']} differs from sizeBytes {up['sizeBytes']}"
        if meta["sha256"] != sha256:
            os.remove(self.data_path(artifact_id))
            return None, f"joined content has sha256 {meta['sha256']}"
        shutil.rmtree(chunk_dir)
        del self.uploads[artifact_id]
        meta["chunkSizes"] = [up["chunks"][i] for i in have]
        return self._commit(artifact_id, meta), None


class Faults:
    """Rules that make the next matching artifact requests misbehave.

    A rule is {"op", "action", "times", optional "status", "count", "artifactId"}; `times` null
    means until cleared. One request applies at most one rule per action, first added first.
    """

    def __init__(self):
        self.rules = []

    def add(self, rule):
        action = rule.get("action")
        op = rule.get("op", "download")
        if action not in FAULT_ACTIONS or op not in FAULT_ACTIONS[action]:
            raise ValueError(f"action {action!r} does not apply to op {op!r}")
        times = rule.get("times", 1)
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be a positive integer or null")
        body = rule.get("bodyB64")
        if body is not None:
            try:
                base64.b64decode(body, validate=True)
            except (ValueError, TypeError):
                raise ValueError("bodyB64 must be base64") from None
        rule = {"op": op, "action": action, "times": times, "status": int(rule.get("status", 503)),
                "count": int(rule.get("count", 1)), "artifactId": rule.get("artifactId"),
                "bodyBytes": rule.get("bodyBytes"), "delayMs": int(rule.get("delayMs", 0)),
                "bodyB64": body,
                "after": int(rule.get("after", 0))}
        self.rules.append(rule)
        return rule

    def clear(self):
        self.rules = []

    def take(self, op, artifact_id):
        chosen = {}
        for rule in self.rules:
            if rule["op"] != op or rule["action"] in chosen:
                continue
            if rule["artifactId"] not in (None, artifact_id):
                continue
            if rule["after"] > 0:  # lets the first matching requests through untouched
                rule["after"] -= 1
                continue
            chosen[rule["action"]] = rule
            if rule["times"] is not None:
                rule["times"] -= 1
        self.rules = [r for r in self.rules if r["times"] is None or r["times"] > 0]
        return chosen


def _parse_range(header, size):
    """(first, last) inclusive, or None when the header is not a satisfiable single range."""
    m = _RANGE.fullmatch(header.strip())
    if not m:
        return None
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) else size - 1
    if first > last or first >= size:
        return None
    return first, min(last, size - 1)


class ArtifactApi:
    """The HTTP handlers; every request must carry a valid signature over its method and path."""

    def __init__(self, store, faults, journal, room, token, max_skew, clock):
        self.store = store
        self.faults = faults
        self.journal = journal
        self.room = room
        self._token = token
        self.max_skew = max_skew
        self.clock = clock

    def routes(self):
        return [
            web.post("/api/artifacts/init", self.init),
            web.put("/api/artifacts/{artifact_id}/chunks/{index}", self.chunk),
            web.post("/api/artifacts/{artifact_id}/finalize", self.finalize),
            web.get("/api/artifacts/{artifact_id}", self.download),
        ]

    @web.middleware
    async def record_middleware(self, request, handler):
        if not request.path.startswith("/api/artifacts"):
            return await handler(request)
        request["note"] = {}
        status = None
        try:
            response = await handler(request)
            status = response.status
            return response
        except web.HTTPException as e:
            status = e.status
            raise
        finally:
            entry = {"method": request.method, "path": request.rel_url.raw_path,
                     "range": request.headers.get("Range"), "status": status}
            entry.update(request["note"])
            self.journal.append(entry)

    def _refuse(self, request, status, reason):
        request["note"]["reason"] = reason
        return web.json_response({"error": reason}, status=status)

    def _auth(self, request):
        return check_signed_headers(request.headers, self._token, request.method,
                                    request.rel_url.raw_path, self.room, self.clock(),
                                    self.max_skew)

    async def _fail_fault(self, request, faults):
        """Answers for the rules that replace the whole answer (fail, stall), or None."""
        stall = faults.get("stall")
        if stall:
            # Holds the request without answering; the peer's deadline or stop ends it first.
            request["note"]["fault"] = "stall"
            await asyncio.sleep(stall["delayMs"] / 1000)
        if faults.get("drop"):
            # The connection ends without an answer, as a server restarting would end it.
            request["note"]["fault"] = "drop"
            request["note"]["status"] = None  # nothing was answered
            request.transport.close()
            raise web.HTTPServiceUnavailable()
        rule = faults.get("fail")
        if rule:
            request["note"]["fault"] = "fail"
            if rule["bodyB64"] is not None:  # the given bytes, `count` times over
                body = base64.b64decode(rule["bodyB64"]) * rule["count"]
                return web.Response(body=body, status=rule["status"],
                                    content_type="application/octet-stream")
            if rule["bodyBytes"] is not None:
                # A long error page, e.g. a proxy's HTML, longer than the range asked for.
                body = (b"<html>" + b"x" * rule["bodyBytes"])[:rule["bodyBytes"]]
                request["note"]["bodyBytes"] = len(body)
                return web.Response(status=rule["status"], body=body, content_type="text/html")
            return web.json_response({"error": "injected failure"}, status=rule["status"])
        page = faults.get("page_200")
        if page:
            # A captive portal or a misconfigured proxy: the same small page for every request.
            size = 126 if page["bodyBytes"] is None else page["bodyBytes"]
            body = (b"<html><body>" + b"p" * size)[:size]
            request["note"]["fault"] = "page_200"
            request["note"]["bodyBytes"] = len(body)
            return web.Response(status=200, body=body, content_type="text/html")
        return None

    async def _json_body(self, request):
        """The JSON object of the body, or a refusal: (body, None) or (None, response)."""
        if request.content_type != "application/json":
            return None, self._refuse(request, 415, "content-type is not application/json")
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            body = None
        if not isinstance(body, dict):
            return None, self._refuse(request, 400, "body is not a JSON object")
        request["note"]["body"] = body
        return body, None

    async def init(self, request):
        reason = self._auth(request)
        if reason:
            return self._refuse(request, 401, reason)
        faults = self.faults.take("init", None)
        failed = await self._fail_fault(request, faults)
        if failed is not None:
            return failed
        body, refusal = await self._json_body(request)
        if refusal is not None:
            return refusal
        problems = []
        if body.get("roomId") != self.room:
            problems.append("roomId does not name this room")
        for key in ("jobId", "filename"):
            if not isinstance(body.get(key), str):
                problems.append(f"{key} is not a string")
        size = body.get("sizeBytes")
        if not isinstance(size, int) or isinstance(size, bool) or size < 0:
            problems.append("sizeBytes is not an unsigned integer")
        if not isinstance(body.get("sha256"), str) or not _HEX64.fullmatch(body["sha256"]):
            problems.append("sha256 is not 64 lower-case hex digits")
        if problems:
            return self._refuse(request, 400, "; ".join(problems))
        artifact_id = self.store.begin_upload(body["jobId"], body["filename"], size, body["sha256"])
        request["note"]["artifactId"] = artifact_id
        if "not_json" in faults:
            request["note"]["fault"] = "not_json"
            return web.Response(status=200, text="<html>upload service</html>",
                                content_type="text/html")
        if "no_artifact_id" in faults:
            request["note"]["fault"] = "no_artifact_id"
            return web.json_response({"id": artifact_id})
        return web.json_response({"artifactId": artifact_id})

    async def chunk(self, request):
        reason = self._auth(request)
        if reason:
            return self._refuse(request, 401, reason)
        artifact_id = request.match_info["artifact_id"]
        index_text = request.match_info["index"]
        faults = self.faults.take("chunk", artifact_id)
        failed = await self._fail_fault(request, faults)
        if failed is not None:
            return failed
        if artifact_id not in self.store.uploads:
            return self._refuse(request, 404, "no upload in progress with this id")
        if not re.fullmatch(r"0|[1-9][0-9]*", index_text):
            return self._refuse(request, 400, "chunk index is not a decimal number")
        if request.headers.get("Content-Type") != "application/octet-stream":
            return self._refuse(request, 415, "content-type is not application/octet-stream")
        data = await request.read()
        request["note"]["bodyBytes"] = len(data)
        declared = request.headers.get("x-chunk-sha256")
        actual = hashlib.sha256(data).hexdigest()
        if declared != actual:
            return self._refuse(request, 400,
                                f"x-chunk-sha256 {declared!r} but content is {actual}")
        self.store.put_chunk(artifact_id, int(index_text), data)
        return web.json_response({"ok": True})

    async def finalize(self, request):
        reason = self._auth(request)
        if reason:
            return self._refuse(request, 401, reason)
        artifact_id = request.match_info["artifact_id"]
        faults = self.faults.take("finalize", artifact_id)
        failed = await self._fail_fault(request, faults)
        if failed is not None:
            return failed
        if artifact_id not in self.store.uploads:
            return self._refuse(request, 404, "no upload in progress with this id")
        body, refusal = await self._json_body(request)
        if refusal is not None:
            return refusal
        total = body.get("totalChunks")
        if not isinstance(total, int) or isinstance(total, bool) or total < 1:
            return self._refuse(request, 400, "totalChunks is not a positive integer")
        # Joining and hashing a large artifact takes a while; keep the loop serving meanwhile.
        meta, problem = await asyncio.to_thread(self.store.finalize, artifact_id, total,
                                                body.get("sha256"))
        if problem:
            return self._refuse(request, 409, problem)
        return web.json_response(self.store.ref(artifact_id))

    async def download(self, request):
        reason = self._auth(request)
        if reason:
            return self._refuse(request, 401, reason)
        artifact_id = request.match_info["artifact_id"]
        if artifact_id not in self.store.artifacts:
            return self._refuse(request, 404, "no such artifact")
        faults = self.faults.take("download", artifact_id)
        failed = await self._fail_fault(request, faults)
        if failed is not None:
            return failed
        size = self.store.artifacts[artifact_id]["sizeBytes"]
        range_header = request.headers.get("Range")
        resp_headers = {"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"}
        if range_header is not None and "ignore_range" not in faults:
            span = _parse_range(range_header, size)
            if span is None:
                resp_headers["Content-Range"] = f"bytes */{size}"
                request["note"]["reason"] = "unsatisfiable range"
                return web.Response(status=416, headers=resp_headers)
            first, last = span
            status = 206
            resp_headers["Content-Range"] = f"bytes {first}-{last}/{size}"
        else:
            first, last, status = 0, size - 1, 200
        length = last - first + 1
        extra = faults["extra_bytes"]["count"] if "extra_bytes" in faults else 0
        send_total = length + extra
        applied = [a for a in ("ignore_range", "corrupt", "close_mid_body", "extra_bytes", "slow")
                   if a in faults]
        # slow: one piece of `count` bytes every delayMs.
        slow = faults.get("slow")
        if applied:
            request["note"]["fault"] = ",".join(applied)
        # Declare the whole body even when cutting it short, so the peer sees a truncated body
        # rather than a well-formed short response.
        resp = web.StreamResponse(status=status, headers=resp_headers)
        resp.content_length = send_total
        await resp.prepare(request)
        cut_at = send_total // 2 if "close_mid_body" in faults else None
        sent = 0
        with open(self.store.data_path(artifact_id), "rb") as f:
            f.seek(first)
            while sent < send_total:
                want = min(slow["count"] if slow else STREAM_PIECE, send_total - sent)
                if slow and sent:
                    await asyncio.sleep(slow["delayMs"] / 1000)
                if cut_at is not None:
                    want = min(want, cut_at - sent)
                    if want == 0:
                        break
                piece = f.read(want)
                if len(piece) < want:
                    piece += b"\0" * (want - len(piece))
                if sent == 0 and "corrupt" in faults and piece:
                    piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
                await resp.write(piece)
                sent += len(piece)
        request["note"]["bodyBytes"] = sent
        if cut_at is not None:
            request.transport.close()
            return resp
        await resp.write_eof()
        return resp
