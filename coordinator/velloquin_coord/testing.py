"""Starting the coordinator from tests and driving its control API (standard library only).

    with CoordinatorProcess(tmp_path / "coord", room="room-1", token="s3cret") as coord:
        daemon = subprocess.Popen([...,"--coordinator", coord.url, "--room-id", coord.room],
                                  env=coord.daemon_env(...))
        first = coord.wait_frame(type="worker.register")

Every wait has a bound and raises TimeoutError when it passes; nothing here sleeps for a fixed time
except the short poll for the port file while the child starts.
"""

import base64
import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from .signing import sign_manifest, sign_request

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTRY = os.path.join(HERE, "velloquin_coordinator.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has aiohttp and msgpack
REPO = os.path.dirname(HERE)
DAEMON = os.path.join(REPO, "build", "ci", "src", "main", "velloquin-daemon")


class ControlError(RuntimeError):
    def __init__(self, status, text):
        super().__init__(f"HTTP {status}: {text}")
        self.status = status
        self.text = text


class CoordinatorProcess:
    """A coordinator child process on 127.0.0.1 and an ephemeral port, plus its control API."""

    def __init__(self, state_dir, room="test-room", token="test-token", args=(), jobs=(),
                 start_timeout=30.0, port=0):
        self.requested_port = port  # a fixed port lets a test restart "the same" coordinator
        self.state_dir = str(state_dir)
        self.room = room
        self.token = token
        self.args = list(args)
        self.jobs = list(jobs)
        self.start_timeout = start_timeout
        self.proc = None
        self.port = None
        self.scheme = "https" if "--tls-cert" in self.args else "http"

    # ----- life cycle

    def start(self):
        os.makedirs(self.state_dir, exist_ok=True)
        port_file = os.path.join(self.state_dir, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        cmd = [PYTHON, ENTRY, "--host", "127.0.0.1", "--port", str(self.requested_port),
               "--room", self.room,
               "--state-dir", self.state_dir, "--port-file", port_file, *self.args]
        for job in self.jobs:
            cmd += ["--job", str(job)]
        env = dict(os.environ, VELLOQUIN_TOKEN=self.token, PYTHONUNBUFFERED="1")
        self.stdout_path = os.path.join(self.state_dir, "coordinator.out")
        self.stderr_path = os.path.join(self.state_dir, "coordinator.err")
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(port_file):
            if self.proc.poll() is not None:
                raise RuntimeError(f"coordinator exited with {self.proc.returncode}: "
                                   f"{self.stderr()}")
            if time.monotonic() > deadline:
                self.kill()
                raise TimeoutError("coordinator did not start listening")
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())
        return self

    def stop(self, timeout=30.0):
        """Asks the coordinator to stop and waits; kills it if it does not. Returns its status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        try:
            self._request("POST", "/control/stop", {}, timeout=10)
        except (OSError, ControlError):
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.proc.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def wait_exit(self, timeout):
        return self.proc.wait(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # ----- addresses and the daemon's side

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def daemon_env(self, **extra):
        """Environment for a daemon joining this room; the token travels only in the environment."""
        env = dict(os.environ)
        env.update(VELLOQUIN_COORDINATOR=self.url, VELLOQUIN_ROOM_ID=self.room,
                   VELLOQUIN_TOKEN=self.token, NO_COLOR="1")
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def signed_headers(self, method, path, ts=None, room=None, token=None):
        ts = int(time.time()) if ts is None else ts
        room = self.room if room is None else room
        token = self.token if token is None else token
        return {"x-velloquin-room": room, "x-velloquin-ts": str(ts),
                "x-velloquin-sig": sign_request(token.encode(), method, path, ts, room)}

    def sign_manifest(self, manifest):
        return sign_manifest(self.token.encode(), manifest)

    # ----- control API

    def _request(self, method, path, body=None, query=None, timeout=60.0, raw=False):
        url = f"{self.scheme}://127.0.0.1:{self.port}{path}"
        if query:
            url += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        context = None
        if self.scheme == "https":
            import ssl
            context = ssl._create_unverified_context()  # our own test certificate, on loopback
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=context) as resp:
                payload = resp.read()
        except urllib.error.HTTPError as e:
            raise ControlError(e.code, e.read().decode("utf-8", "replace")) from None
        return payload if raw else json.loads(payload)

    def _wait(self, path, timeout, query):
        q = dict(query, timeout=timeout)
        try:
            return self._request("GET", path, query=q, timeout=timeout + 30)
        except ControlError as e:
            if e.status == 408:
                raise TimeoutError(f"nothing matching {query} within {timeout} s") from None
            raise

    def status(self):
        return self._request("GET", "/control/status")

    def frames(self, since=0, **filters):
        """Recorded frames; filters compare dotted fields, e.g. dir="in", type="job.log"."""
        return self._request("GET", "/control/frames", query=dict(filters, since=since))

    def wait_frame(self, since=0, timeout=30.0, **filters):
        return self._wait("/control/frames/wait", timeout, dict(filters, since=since))

    def events(self, since=0, **filters):
        return self._request("GET", "/control/events", query=dict(filters, since=since))

    def wait_event(self, since=0, timeout=30.0, **filters):
        return self._wait("/control/events/wait", timeout, dict(filters, since=since))

    def artifact_requests(self, since=0, **filters):
        return self._request("GET", "/control/artifact-requests", query=dict(filters, since=since))

    def wait_artifact_request(self, since=0, timeout=30.0, **filters):
        return self._wait("/control/artifact-requests/wait", timeout, dict(filters, since=since))

    def workers(self):
        return self._request("GET", "/control/workers")

    def wait_worker(self, worker_id=None, timeout=60.0):
        return self._wait("/control/workers/wait", timeout, {"workerId": worker_id})

    def send_envelope(self, msg_type, payload, conn=None, **fields):
        """Sends an envelope; fields may override v, id, ts, from, or give form/extra/omit."""
        return self._request("POST", "/control/send",
                             dict(fields, kind="envelope", type=msg_type, payload=payload,
                                  conn=conn))

    def send_binary(self, data, conn=None):
        return self._request("POST", "/control/send",
                             {"kind": "binary", "b64": base64.b64encode(data).decode(),
                              "conn": conn})

    def send_text(self, text, conn=None):
        return self._request("POST", "/control/send", {"kind": "text", "text": text, "conn": conn})

    def close_connection(self, conn=None, mode="close", code=1000):
        return self._request("POST", "/control/close", {"conn": conn, "mode": mode, "code": code})

    def refuse(self, mode="503", count=None):
        return self._request("POST", "/control/refuse", {"mode": mode, "count": count})

    def add_fault(self, action, op="download", times=1, **rule):
        return self._request("POST", "/control/faults",
                             dict(rule, action=action, op=op, times=times))

    def clear_faults(self):
        return self._request("DELETE", "/control/faults")

    def put_artifact(self, data=None, filename="input.bin", path=None):
        body = {"filename": filename}
        if path is not None:
            body["path"] = str(path)
        else:
            body["b64"] = base64.b64encode(data).decode()
        return self._request("POST", "/control/artifacts", body)

    def artifacts(self):
        return self._request("GET", "/control/artifacts")

    def artifact_content(self, artifact_id):
        return self._request("GET", f"/control/artifacts/{artifact_id}/content", raw=True)

    def assign(self, manifest, signature=None, conn=None):
        return self._request("POST", "/control/assign",
                             {"manifest": manifest, "signature": signature, "conn": conn})

    def submit_job(self, job_def, base_dir=None):
        body = dict(job_def)
        if base_dir is not None:
            body["baseDir"] = str(base_dir)
        return self._request("POST", "/control/jobs", body)

    def job(self, job_id):
        return self._request("GET", f"/control/jobs/{job_id}")

    def wait_job(self, job_id, timeout=120.0):
        try:
            return self._request("GET", f"/control/jobs/{job_id}/wait",
                                 query={"timeout": timeout}, timeout=timeout + 30)
        except ControlError as e:
            if e.status == 408:
                raise TimeoutError(f"job {job_id} still {json.loads(e.text)['status']}") from None
            raise


def envelope_of(frame):
    """The decoded envelope of a recorded frame (None for text or undecodable frames)."""
    return frame.get("envelope")


def raw_of(frame):
    return base64.b64decode(frame["raw_b64"]) if "raw_b64" in frame else None


def start_daemon(coord, work_root, args=(), binary=DAEMON, env=None, stdout=None):
    """Starts the daemon against `coord` with its state and work folders under `work_root`.

    Configuration goes through the environment (the token included), so nothing secret lands on
    a command line. Its output goes to `daemon.log` there (`proc.log_path`) unless `stdout` is
    given. The caller stops it with SIGINT and waits.
    """
    work_root = str(work_root)
    os.makedirs(work_root, exist_ok=True)
    full_env = coord.daemon_env(VELLOQUIN_STATE_DIR=os.path.join(work_root, "state"),
                                VELLOQUIN_WORK_DIR=os.path.join(work_root, "work"),
                                VELLOQUIN_PYTHON=PYTHON)
    full_env.update(env or {})
    log_path = os.path.join(work_root, "daemon.log")
    if stdout is not None:
        proc = subprocess.Popen([binary, *args], env=full_env, stdout=stdout,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    else:
        with open(log_path, "ab") as log:  # the child keeps its own descriptor
            proc = subprocess.Popen([binary, *args], env=full_env, stdout=log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    proc.log_path = log_path
    return proc


__all__ = ["CoordinatorProcess", "ControlError", "envelope_of", "raw_of", "start_daemon",
           "PYTHON", "DAEMON"]
