"""A CONNECT-capable HTTP proxy on 127.0.0.1 for the whole-program tests: it asks for Basic
credentials when given some, can refuse every tunnel, and counts what passes through it.

Threads, one per tunnel direction; every socket has a timeout so nothing is left behind.
"""

import base64
import socket
import threading


class CountingProxy:
    def __init__(self, credentials=None, refuse=None):
        """`credentials`: (user, password) the proxy requires; `refuse`: a status line such as
        "403 Forbidden" sent to every CONNECT."""
        self.credentials = credentials
        self.refuse = refuse
        self.lock = threading.Lock()
        self.requests = []  # (method, target, Proxy-Authorization or None)
        self.tunnels = []  # the targets of tunnels opened
        self.up = 0  # bytes from the daemon to the server through tunnels
        self.down = 0  # bytes from the server to the daemon
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.5)
        self.port = self.server.getsockname()[1]
        self.closed = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, user=None, password=None):
        auth = ""
        if user is not None:
            auth = user + (f":{password}" if password is not None else "") + "@"
        return f"http://{auth}127.0.0.1:{self.port}"

    def snapshot(self):
        with self.lock:
            return {"requests": list(self.requests), "tunnels": list(self.tunnels),
                    "up": self.up, "down": self.down}

    def close(self):
        self.closed.set()
        self.server.close()

    # ----- serving

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.server.accept()
            except (socket.timeout, OSError):
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()

    @staticmethod
    def _read_header(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return None, b""
            data += chunk
            if len(data) > 65536:
                return None, b""
        head, rest = data.split(b"\r\n\r\n", 1)
        return head.decode("latin-1").split("\r\n"), rest

    def _serve(self, conn):
        conn.settimeout(120)
        with conn:
            try:
                lines, rest = self._read_header(conn)
            except OSError:
                return
            if not lines:
                return
            method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            auth = headers.get("proxy-authorization")
            with self.lock:
                self.requests.append((method, target, auth))
            if method != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            if self.credentials is not None:
                expected = "Basic " + base64.b64encode(
                    ":".join(self.credentials).encode()).decode()
                if auth != expected:
                    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                    return
            if self.refuse:
                body = b"no tunnels here"
                conn.sendall(f"HTTP/1.1 {self.refuse}\r\nContent-Length: {len(body)}\r\n\r\n"
                             .encode() + body)
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
            except (OSError, ValueError):
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            upstream.settimeout(120)
            with self.lock:
                self.tunnels.append(target)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
                self._count("up", len(rest))
            back = threading.Thread(target=self._pump, args=(upstream, conn, "down"), daemon=True)
            back.start()
            self._pump(conn, upstream, "up")
            back.join(130)
            upstream.close()

    def _count(self, direction, n):
        with self.lock:
            setattr(self, direction, getattr(self, direction) + n)

    def _pump(self, source, sink, direction):
        try:
            while True:
                data = source.recv(262144)
                if not data:
                    break
                sink.sendall(data)
                self._count(direction, len(data))
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
