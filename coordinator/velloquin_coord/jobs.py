"""Job submission: inputs become artifacts, the manifest is signed and assigned to a worker, and
the task's logs, report and output artifact are collected."""

import asyncio
import os
import shutil
import time
import uuid

from .artifacts import sha256_file
from .signing import sign_manifest

TERMINAL = ("task.completed", "task.failed")
DEFAULT_RESOURCES = {"cpu": 1.0, "memoryBytes": 256 * 1024 * 1024, "gpu": "none"}


class JobError(ValueError):
    pass


class Job:
    def __init__(self, job_def, manifest):
        self.job_def = job_def
        self.manifest = manifest
        self.job_id = manifest["jobId"]
        self.task_id = manifest["taskId"]
        self.name = job_def.get("name") or self.job_id
        self.status = "pending"
        self.worker_id = None
        self.conn = None
        self.signature = None
        self.logs = []
        self.started = None
        self.result = None
        self.result_type = None
        self.output_path = None
        self.error = None
        self.times = {"submitted": time.time()}
        self.done = asyncio.Event()

    def summary(self):
        t = self.times
        span = {}
        if "assigned" in t:
            for name in ("started", "finished"):
                if name in t:
                    span[f"assignTo{name.capitalize()}Ms"] = round((t[name] - t["assigned"]) * 1000)
        return {
            "name": self.name, "jobId": self.job_id, "taskId": self.task_id,
            "status": self.status, "workerId": self.worker_id, "conn": self.conn,
            "runtime": self.manifest["runtime"], "entrypoint": self.manifest["entrypoint"],
            "manifest": self.manifest, "signature": self.signature,
            "logs": self.logs, "started": self.started, "result": self.result,
            "outputPath": self.output_path, "error": self.error, "times": t,
            "coordinatorTimings": span,
        }


def _resolve(path, base_dir):
    return path if os.path.isabs(path) else os.path.join(base_dir, path)


def build_inputs(job_def, store, base_dir, job_id):
    """Stores each input of a job definition as an artifact and returns the manifest's input refs.

    An input is a local path, or {"path"|"content"|"artifactId", "filename", "shared"}.
    """
    refs = []
    for item in job_def.get("inputs") or []:
        if isinstance(item, str):
            item = {"path": item}
        if not isinstance(item, dict):
            raise JobError(f"input {item!r} is neither a path nor an object")
        if "path" in item:
            path = _resolve(item["path"], base_dir)
            if not os.path.isfile(path):
                raise JobError(f"input file {path} does not exist")
            ref = store.put_file(path, item.get("filename") or os.path.basename(path), job_id)
        elif "content" in item:
            if "filename" not in item:
                raise JobError("an input given by content needs a filename")
            ref = store.put_bytes(item["content"].encode("utf-8"), item["filename"], job_id)
        elif "artifactId" in item:
            if item["artifactId"] not in store.artifacts:
                raise JobError(f"no artifact {item['artifactId']}")
            ref = dict(store.artifacts[item["artifactId"]])
        else:
            raise JobError(f"input {item!r} has no path, content or artifactId")
        ref = {k: ref[k] for k in ("artifactId", "filename", "sha256", "sizeBytes")}
        if "filename" in item:
            ref["filename"] = item["filename"]
        if "shared" in item:
            ref["shared"] = bool(item["shared"])
        refs.append(ref)
    return refs


def build_manifest(job_def, room, inputs):
    for key in ("runtime", "entrypoint"):
        if not isinstance(job_def.get(key), str):
            raise JobError(f"job needs a text `{key}`")
    manifest = {
        "jobId": job_def.get("jobId") or f"job-{uuid.uuid4().hex[:12]}",
        "taskId": job_def.get("taskId") or f"task-{uuid.uuid4().hex[:12]}",
        "roomId": job_def.get("roomId", room),
        "attempt": job_def.get("attempt", 1),
        "runtime": job_def["runtime"],
        "entrypoint": job_def["entrypoint"],
        "args": list(job_def.get("args") or []),
        "env": dict(job_def.get("env") or {}),
        "inputs": inputs,
        "outputFilename": job_def.get("outputFilename", "output.txt"),
        "timeoutSec": job_def.get("timeoutSec", 60),
        "resources": dict(DEFAULT_RESOURCES, **(job_def.get("resources") or {})),
    }
    if job_def.get("metadata") is not None:
        manifest["metadata"] = job_def["metadata"]
    return manifest


class JobRunner:
    """Runs submitted jobs against the coordinator's workers; routes task messages to them."""

    def __init__(self, coordinator, out_dir, worker_wait, result_grace):
        self.coord = coordinator
        self.out_dir = out_dir
        self.worker_wait = worker_wait
        self.result_grace = result_grace
        self.jobs = {}
        self.by_task = {}
        self._tasks = set()

    def submit(self, job_def, base_dir):
        """Validates and starts a job; raises JobError for a job that cannot run at all."""
        job_id = job_def.get("jobId") or f"job-{uuid.uuid4().hex[:12]}"
        if job_id in self.jobs:
            raise JobError(f"job {job_id} exists already")
        inputs = build_inputs(job_def, self.coord.store, base_dir, job_id)
        manifest = build_manifest(dict(job_def, jobId=job_id), self.coord.room, inputs)
        job = Job(job_def, manifest)
        self.jobs[job.job_id] = job
        self.by_task[job.task_id] = job
        task = asyncio.get_running_loop().create_task(self._run(job))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return job

    async def _run(self, job):
        try:
            await self._assign(job)
            # A quick worker may have reported already, while the assignment was being sent.
            if not job.done.is_set():
                limit = float(job.manifest["timeoutSec"]) + self.result_grace
                try:
                    await asyncio.wait_for(job.done.wait(), limit)
                except asyncio.TimeoutError:
                    self._finish(job, "lost", f"no final report within {limit:.0f} s")
        except Exception as e:  # a job must always end with a status, whatever went wrong
            self._finish(job, "error", f"{type(e).__name__}: {e}")

    async def _assign(self, job):
        worker = await self.coord.wait_worker(job.job_def.get("workerId"), self.worker_wait)
        if worker is None:
            self._finish(job, "error", f"no worker registered within {self.worker_wait:.0f} s")
            return
        signature = job.job_def.get("signature") or sign_manifest(self.coord.token, job.manifest)
        job.signature = signature
        job.worker_id = worker["workerId"]
        job.conn = worker["conn"]
        job.status = "assigned"
        job.times["assigned"] = time.time()
        await self.coord.send_envelope(worker["conn"], "task.assign",
                                       {"manifest": job.manifest, "signature": signature})

    def on_frame(self, env):
        """Called for every decoded frame from a worker; attaches task messages to their job."""
        payload = env["payload"]
        if env["type"] not in ("task.started", "job.log") + TERMINAL:
            return
        if not isinstance(payload, dict):
            return
        task_id = payload.get("taskId")
        job = self.by_task.get(task_id) if isinstance(task_id, str) else None
        if job is None or job.done.is_set() or payload.get("jobId") != job.job_id:
            return
        if env["type"] == "job.log":
            job.logs.append({"stream": payload.get("stream"), "line": payload.get("line"),
                             "ts": payload.get("ts")})
        elif env["type"] == "task.started":
            job.started = payload
            job.status = "started"
            job.times["started"] = time.time()
        else:
            job.result = payload
            job.result_type = env["type"]
            if env["type"] == "task.failed":
                self._finish(job, "failed", f"{payload.get('code')}: {payload.get('message')}")
            else:
                self._collect_output(job, payload.get("output"))

    def on_disconnect(self, conn_number):
        # The daemon never resends after a reconnect, so a job whose connection is gone can no
        # longer hear from its task.
        for job in self.jobs.values():
            if job.conn == conn_number and not job.done.is_set() and job.status != "pending":
                self._finish(job, "lost", "worker connection closed before the final report")

    def _collect_output(self, job, output):
        if output is None:
            if job.job_def.get("expectOutput") is not None:
                self._finish(job, "error", "completed without the expected output")
            else:
                self._finish(job, "completed", None)
            return
        store = self.coord.store
        meta = store.artifacts.get(output.get("artifactId"))
        if meta is None:
            self._finish(job, "error", f"output artifact {output.get('artifactId')} was never "
                                       "finalized here")
            return
        for key in ("sha256", "sizeBytes", "filename"):
            if output.get(key) != meta[key]:
                self._finish(job, "error", f"output {key} {output.get(key)!r} differs from the "
                                           f"uploaded artifact's {meta[key]!r}")
                return
        filename = os.path.basename(output["filename"]) or "output"
        dest_dir = os.path.join(self.out_dir, job.job_id)
        os.makedirs(dest_dir, exist_ok=True)
        dest = os.path.join(dest_dir, filename)
        shutil.copyfile(store.data_path(meta["artifactId"]), dest)
        actual = sha256_file(dest)
        if actual != output["sha256"]:
            self._finish(job, "error", f"downloaded output has sha256 {actual}")
            return
        job.output_path = dest
        expected = job.job_def.get("expectOutput")
        if expected is not None:
            with open(dest, "rb") as f:
                if f.read() != expected.encode("utf-8"):
                    self._finish(job, "error", "output differs from expectOutput")
                    return
        self._finish(job, "completed", None)

    def _finish(self, job, status, error):
        if job.done.is_set():
            return
        job.status = status
        job.error = error
        job.times["finished"] = time.time()
        job.done.set()
        self.coord.on_job_finished(job)

    async def wait(self, job_id, timeout):
        job = self.jobs[job_id]
        try:
            await asyncio.wait_for(job.done.wait(), timeout)
        except asyncio.TimeoutError:
            return None
        return job


def _short_text(path, limit=4096):
    """The file's content when it is short UTF-8 text, for showing in the summary."""
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def format_summary(job):
    s = job.summary()
    lines = [f"job {s['name']} ({s['jobId']}, task {s['taskId']}): {s['status']}"
             + (f" - {s['error']}" if s["error"] else "")]
    lines.append(f"  runtime {s['runtime']}, entrypoint {s['entrypoint']}, worker {s['workerId']}")
    result = s["result"] or {}
    if job.result_type == "task.completed":
        lines.append(f"  exit code {result.get('exitCode')}; "
                     f"duration {result.get('durationMs')} ms "
                     f"(download {result.get('downloadMs')}, compute {result.get('computeMs')}, "
                     f"upload {result.get('uploadMs')})")
    elif job.result_type == "task.failed":
        lines.append(f"  {result.get('code')}: {result.get('message')} "
                     f"(retryable {result.get('retryable')})")
    span = s["coordinatorTimings"]
    if span:
        lines.append("  seen here: " + ", ".join(f"{k} {v} ms" for k, v in span.items()))
    if s["outputPath"]:
        out = result.get("output") or {}
        lines.append(f"  output {s['outputPath']} ({out.get('sizeBytes')} bytes, sha256 "
                     f"{out.get('sha256')}, verified)")
        text = _short_text(s["outputPath"])
        if text is not None:
            lines.extend(f"    | {line}" for line in text.splitlines())
    lines.append(f"  log ({len(s['logs'])} lines):")
    lines.extend(f"    [{entry['stream']}] {entry['line']}" for entry in s["logs"])
    return "\n".join(lines)
