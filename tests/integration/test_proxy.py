"""The daemon behind an HTTP proxy: registration over TLS and plain WebSocket, artifact
transfers, NO_PROXY, and the clear failures (407, a refused CONNECT), with the proxy's password
never in the log.

The proxy is the test's own (proxy_support.CountingProxy) and counts what passes through it.
"""

import pytest

from proxy_support import CountingProxy
from session_support import (ROOM, handshakes, issue_certificates, lab,  # noqa: F401
                             wait_heartbeats)
from tasks_support import MIB, Worker, sha256

SECRET = "pa55-w0rd-XYZ"
# Whatever proxy the machine running the tests has, the daemon sees only the test's (an empty
# variable counts as unset).
NO_PROXY_VARS = {name: "" for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "no_proxy", "NO_PROXY")}


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    return issue_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def proxies():
    made = []

    def make(**kwargs):
        p = CountingProxy(**kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def assert_secret_absent(daemon):
    assert SECRET not in daemon.log_text()


# (coordinator over TLS, credentials the proxy requires, how the proxy is given)
REGISTER_CASES = [
    ("wss", None, "option"),
    ("wss", ("alice", SECRET), "option"),
    ("ws", ("alice", SECRET), "HTTP_PROXY"),
    ("wss", None, "https_proxy"),
]


@pytest.mark.parametrize("scheme,credentials,given", REGISTER_CASES,
                         ids=[f"{c[0]}-{'auth' if c[1] else 'open'}-{c[2]}"
                              for c in REGISTER_CASES])
def test_registers_through_the_proxy(lab, certificates, proxies, scheme, credentials, given):
    args = []
    if scheme == "wss":
        cert, key = certificates["good"]
        args = ["--tls-cert", cert, "--tls-key", key]
    coord = lab.coordinator(args=args)
    proxy = proxies(credentials=credentials)
    url = proxy.url(*credentials) if credentials else proxy.url()
    target = f"localhost:{coord.port}"
    env = dict(NO_PROXY_VARS, VELLOQUIN_COORDINATOR=f"{scheme}://{target}")
    daemon_args = ["--heartbeat-interval-sec", "1"]
    if given == "option":
        daemon_args += ["--proxy", url]
    else:
        env[given] = url
    daemon = lab.daemon(coord, args=daemon_args, **env)
    wait_heartbeats(coord, 1, 2)
    seen = proxy.snapshot()
    # The WebSocket went through a tunnel to the coordinator's name: the proxy resolved it.
    assert target in seen["tunnels"], seen
    assert all(method == "CONNECT" for method, _, _ in seen["requests"]), seen
    assert seen["up"] > 0 and seen["down"] > 0, seen
    assert len(handshakes(coord)) == 1
    line = daemon.find("INFO", "Connecting to the coordinator through a proxy")
    assert len(line) == 1, daemon.log_text()
    if credentials:
        assert ":***@" in line[0].text, line[0].text
    assert_secret_absent(daemon)
    assert daemon.stop() == 0


# (NO_PROXY, whether the coordinator at 127.0.0.1 is reached directly)
NO_PROXY_CASES = [
    ("127.0.0.1", True),
    ("10.0.0.0/8,127.0.0.0/8", True),
    ("*", True),
    ("example.com, .internal", False),
    ("127.0.0.2", False),
    ("", False),  # loopback is not bypassed by any unwritten rule
]


@pytest.mark.parametrize("no_proxy,direct", NO_PROXY_CASES,
                         ids=[c[0] or "empty" for c in NO_PROXY_CASES])
def test_no_proxy_decides_what_goes_direct(lab, proxies, no_proxy, direct):
    coord = lab.coordinator()
    proxy = proxies()
    env = dict(NO_PROXY_VARS, HTTP_PROXY=proxy.url(), NO_PROXY=no_proxy)
    daemon = lab.daemon(coord, args=["--heartbeat-interval-sec", "1"], **env)
    wait_heartbeats(coord, 1, 1)
    seen = proxy.snapshot()
    if direct:
        assert seen["requests"] == [] and seen["up"] == 0, seen
    else:
        assert seen["tunnels"] == [f"127.0.0.1:{coord.port}"], seen
    assert daemon.stop() == 0


# (what the proxy does, the credentials in the daemon's proxy URL, the error it must log)
FAILURE_CASES = [
    ({"credentials": ("alice", SECRET)}, None,
     "requires authentication (HTTP 407): give credentials"),
    ({"credentials": ("alice", "other")}, ("alice", SECRET),
     "requires authentication (HTTP 407): it refused the credentials"),
    ({"refuse": "403 Forbidden"}, ("alice", SECRET),
     "refused the tunnel to 127.0.0.1:{port}: HTTP 403 Forbidden"),
]


@pytest.mark.parametrize("behaviour,given,error", FAILURE_CASES,
                         ids=["407-without", "407-wrong", "403"])
def test_proxy_refusals_are_clear_errors(lab, proxies, behaviour, given, error):
    coord = lab.coordinator()
    proxy = proxies(**behaviour)
    url = proxy.url(*given) if given else proxy.url()
    daemon = lab.daemon(coord, args=["--proxy", url], **NO_PROXY_VARS)
    lines = daemon.wait_line("WARN", "Connection failed; backing off", count=2)
    for line in lines:
        text = line.field("error")
        assert error.format(port=coord.port) in text, line
        assert f"proxy http://{'alice:***@' if given else ''}127.0.0.1:{proxy.port}" in text, line
    assert handshakes(coord) == []
    assert len(proxy.snapshot()["requests"]) >= 2
    assert_secret_absent(daemon)
    assert daemon.stop() == 0


def test_bad_proxy_urls_are_refused_at_start(lab):
    coord = lab.coordinator()
    for url, text in [("socks5://127.0.0.1:1080", "only http:// proxies"),
                      (f"https://bob:{SECRET}@127.0.0.1:3128", "only http:// proxies")]:
        daemon = lab.daemon(coord, name=f"d{len(lab.daemons)}", args=["--proxy", url])
        assert daemon.wait(60) != 0
        assert text in daemon.log_text(), daemon.log_text()
        assert_secret_absent(daemon)


UPLOAD_AND_ECHO = """
import hashlib, os, pathlib
data = pathlib.Path(os.environ["VELLOQUIN_INPUT_DIR"], "input.bin").read_bytes()
pathlib.Path(os.environ["VELLOQUIN_OUTPUT_PATH"]).write_bytes(data[::-1])
print(hashlib.sha256(data).hexdigest())
"""


def test_artifacts_travel_through_the_proxy(tmp_path, proxies):
    proxy = proxies(credentials=("alice", SECRET))
    w = Worker(tmp_path, env=dict(NO_PROXY_VARS, HTTPS_PROXY="http://unused.invalid:1",
                                  HTTP_PROXY=proxy.url("alice", SECRET)))
    w.start()
    try:
        data = bytes(range(256)) * (12 * MIB // 256)
        before = proxy.snapshot()
        manifest = w.script_manifest(UPLOAD_AND_ECHO, [w.put(data)],
                                     outputFilename="output.bin")
        outcome = w.run(manifest, clean=False)
        assert outcome.final["type"] == "task.completed", outcome.describe()
        after = proxy.snapshot()
        # Downloaded (input and script) and uploaded (the output) through the proxy.
        assert after["down"] - before["down"] >= len(data), (before, after)
        assert after["up"] - before["up"] >= len(data), (before, after)
        out = outcome.payload["output"]
        assert out["sha256"] == sha256(data[::-1]), out
        assert w.coord.artifact_content(out["artifactId"]) == data[::-1]
        assert SECRET not in w.log_text()
    finally:
        assert w.stop() == 0
