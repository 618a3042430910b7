"""The real daemon against the local coordinator: starting both, reading the daemon's log, and
issuing server certificates from the test build's extra root CA.

Every wait has a bound; nothing sleeps for a fixed time to wait for an event.
"""

import datetime
import ipaddress
import os
import pathlib
import re
import secrets
import signal
import socket
import subprocess
import sys
import time

import pytest

from daemon_process import BUILD_DIR, TEST_DAEMON, TEST_DAEMON_COMMAND, clean_env

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "coordinator"))

from velloquin_coord.testing import PYTHON, CoordinatorProcess  # noqa: E402

TEST_CA = BUILD_DIR / "test-ca"
ROOM = "session-room"

LINE = re.compile(r"^(\S+)\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s+(\S+): (.*)$")


def new_token():
    return secrets.token_hex(16)


def wait_for_binary(timeout=180.0):
    """The binary may be briefly missing while it is being rebuilt."""
    deadline = time.monotonic() + timeout
    while not (TEST_DAEMON.is_file() and os.access(TEST_DAEMON, os.X_OK)):
        if time.monotonic() > deadline:
            pytest.fail(f"no daemon binary at {TEST_DAEMON}")
        time.sleep(0.5)


class LogLine:
    def __init__(self, index, text):
        self.index = index
        self.text = text
        m = LINE.match(text)
        parts = m.groups() if m else (None, None, None, text)
        self.time, self.level, self.target, self.rest = parts

    def field(self, name):
        m = re.search(r"(?:^| )" + re.escape(name) + r'=("(?:[^"\\]|\\.)*"|\S+)', self.rest)
        return m.group(1) if m else None

    def has(self, level, message):
        return self.level == level and self.rest.startswith(message)

    def __repr__(self):
        return self.text


class DaemonRun:
    """One daemon process writing its log to `root/daemon.log`."""

    def __init__(self, proc, root, log_path):
        self.proc = proc
        self.root = pathlib.Path(root)
        self.log_path = pathlib.Path(log_path)

    @property
    def pid(self):
        return self.proc.pid

    def lines(self):
        try:
            text = self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return []
        return [LogLine(i, t) for i, t in enumerate(text.splitlines())]

    def log_text(self):
        return "\n".join(line.text for line in self.lines())

    def find(self, level, message, since=0):
        return [line for line in self.lines()[since:] if line.has(level, message)]

    def wait_line(self, level, message, since=0, timeout=60.0, count=1, where=None):
        """Waits until `count` lines at `level` starting with `message` (and satisfying `where`)
        exist from line `since` on; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.find(level, message, since)
                     if where is None or where(line)]
            if len(found) >= count:
                return found[:count]
            if self.proc.poll() is not None:
                found = [line for line in self.find(level, message, since)
                         if where is None or where(line)]
                if len(found) >= count:
                    return found[:count]
                raise AssertionError(f"daemon exited ({self.proc.returncode}) before {count} "
                                     f"{level} {message!r}:\n{self.log_text()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {count} {level} {message!r} within {timeout} s:\n"
                                     f"{self.log_text()}")
            time.sleep(0.05)

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=60.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError(f"daemon did not exit within {timeout} s:\n{self.log_text()}")

    def stop(self, sig=signal.SIGINT, timeout=60.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def daemon_env(coord=None, root=".", **extra):
    """Configuration through the environment (so the token is never on a command line).
    A value of None removes the variable."""
    root = pathlib.Path(root)
    env = clean_env(VELLOQUIN_STATE_DIR=root / "state", VELLOQUIN_WORK_DIR=root / "work",
                    VELLOQUIN_PYTHON=PYTHON, VELLOQUIN_TEST_BUILD=1)
    if coord is not None:
        env.update(VELLOQUIN_COORDINATOR=coord.url, VELLOQUIN_ROOM_ID=coord.room,
                   VELLOQUIN_TOKEN=coord.token)
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = str(v)
    return env


def launch_daemon(root, env, args=(), command=None):
    """`command`: another program than the test variant (the one a user runs, say)."""
    wait_for_binary()
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    log_path = root / "daemon.log"
    with open(log_path, "ab") as log:  # the child keeps its own descriptor
        proc = subprocess.Popen([*(command or TEST_DAEMON_COMMAND), *args], env=env, stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return DaemonRun(proc, root, log_path)


class Lab:
    """Coordinators and daemons of one test; everything still running is stopped at the end."""

    def __init__(self, base):
        self.base = pathlib.Path(base)
        self.coordinators = []
        self.daemons = []

    def coordinator(self, name="coord", room=ROOM, args=(), port=0, token=None):
        coord = CoordinatorProcess(self.base / name, room=room, token=token or new_token(),
                                   args=list(args), port=port).start()
        self.coordinators.append(coord)
        return coord

    def daemon(self, coord=None, name="daemon", args=(), command=None, **env):
        run = launch_daemon(self.base / name, daemon_env(coord, self.base / name, **env), args,
                            command)
        self.daemons.append(run)
        return run

    def close(self):
        for run in self.daemons:
            run.kill()
        for coord in self.coordinators:
            coord.stop()


@pytest.fixture
def lab(tmp_path):
    lab = Lab(tmp_path)
    yield lab
    lab.close()


# ----- journal helpers

def incoming(coord, conn=None, **filters):
    if conn is not None:
        filters["conn"] = conn
    return coord.frames(dir="in", **filters)


def handshakes(coord, **filters):
    return coord.events(event="handshake", **filters)


def wait_heartbeats(coord, conn, count, timeout=60.0):
    """Waits until connection `conn` has delivered `count` heartbeats; returns its frames."""
    coord.wait_frame(dir="in", conn=conn, type="worker.heartbeat", timeout=timeout)
    deadline = time.monotonic() + timeout
    while True:
        frames = incoming(coord, conn)
        beats = [f for f in frames if f.get("type") == "worker.heartbeat"]
        if len(beats) >= count:
            return frames
        if time.monotonic() > deadline:
            raise AssertionError(f"only {len(beats)} heartbeats on connection {conn}")
        last = frames[-1]["index"]
        try:
            coord.wait_frame(since=last + 1, dir="in", conn=conn,
                             timeout=max(0.1, min(10.0, deadline - time.monotonic())))
        except TimeoutError:
            pass


def assert_opens_with_register_then_heartbeat(frames, worker_id, room):
    """The first two frames of a connection: "worker.register", then "worker.heartbeat",
    both perfect in the coordinator's eyes."""
    assert len(frames) >= 2, frames
    first, second = frames[0], frames[1]
    assert (first.get("type"), second.get("type")) == ("worker.register", "worker.heartbeat"), \
        [f.get("type") or f.get("kind") for f in frames[:4]]
    for frame in frames:
        assert frame["kind"] == "binary"
        assert frame["issues"] == [], (frame.get("type"), frame["issues"])
    register = first["envelope"]
    assert register["from"] == worker_id
    assert register["payload"]["roomId"] == room
    assert register["payload"]["capabilities"]["workerId"] == worker_id
    beat = second["envelope"]["payload"]
    assert beat["status"] == "online" and beat["activeTaskIds"] == []
    assert beat["workerId"] == worker_id and beat["roomId"] == room


# ----- certificates from the test build's extra root

def issue_certificates(directory):
    """Server certificates for loopback: from the built-in test root (good, expired, for another
    host name), self-signed, and from a root the daemon does not know. Returns name -> (cert, key).
    """
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_cert = x509.load_pem_x509_certificate((TEST_CA / "ca.pem").read_bytes())
    ca_key = serialization.load_pem_private_key((TEST_CA / "ca.key").read_bytes(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def build(subject, key, issuer, issuer_key, sans, is_ca=False,
              valid=(now - day, now + 30 * day)):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(valid[0]).not_valid_after(valid[1])
             .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
        if is_ca:
            b = b.add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
        else:
            b = (b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False))
        return b.sign(issuer_key, hashes.SHA256())

    loopback = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    other_root_key = ec.generate_private_key(ec.SECP256R1())
    other_root_name = name("unknown root")
    out = {}
    for label in ("good", "expired", "wrong-host", "self-signed", "unknown-root"):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = name(f"velloquin {label}")
        if label == "good":
            cert = build(subject, key, ca_cert.subject, ca_key, loopback)
        elif label == "expired":
            cert = build(subject, key, ca_cert.subject, ca_key, loopback,
                         valid=(now - 30 * day, now - day))
        elif label == "wrong-host":
            cert = build(subject, key, ca_cert.subject, ca_key, [x509.DNSName("other.invalid")])
        elif label == "self-signed":
            cert = build(subject, key, subject, key, loopback)
        else:
            cert = build(subject, key, other_root_name, other_root_key, loopback)
        cert_path, key_path = directory / f"{label}.pem", directory / f"{label}.key"
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        out[label] = (str(cert_path), str(key_path))
    return out


# ----- a bare WebSocket peer, for behaviour the local coordinator does not show

class BareWebSocketPeer:
    """Listens on loopback, completes WebSocket opening handshakes without checking anything,
    and lets a test write raw frames. Whatever the daemon sends is read and dropped, so the
    daemon's writes never block; a connection stays open until the test closes it."""

    GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self):
        import threading
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.accepted = threading.Condition()
        self.closed = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept_loop(self):
        import base64
        import hashlib
        import threading
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                request += chunk
            key = next((line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                        if line.lower().startswith(b"sec-websocket-key:")), b"")
            accept = base64.b64encode(hashlib.sha1(key + self.GUID).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            with self.accepted:
                self.connections.append((conn, time.monotonic()))
                self.accepted.notify_all()
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    @staticmethod
    def _drain(conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    def wait_connections(self, count, timeout=60.0):
        """Waits until `count` connections were accepted; returns [(socket, monotonic time)]."""
        with self.accepted:
            if not self.accepted.wait_for(lambda: len(self.connections) >= count, timeout):
                raise AssertionError(f"only {len(self.connections)} connections within {timeout} s")
            return list(self.connections)

    def close(self):
        self.closed = True
        self.listener.close()
        for conn, _ in self.connections:
            conn.close()
