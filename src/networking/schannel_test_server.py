"""Runs a Windows TLS test program against real TLS servers on 127.0.0.1.

usage: schannel_test_server.py <command...>

Makes a test root and server certificates (good, expired, for another host name, self-signed,
from an unknown root), starts one aiohttp server per certificate, runs the command with
VELLOQUIN_TLS_TEST_ROOTS (the test root, PEM) and VELLOQUIN_TLS_TEST_PORTS ("label=port,...")
in its environment, stops the servers and exits with the command's status.
"""

import asyncio
import datetime
import ipaddress
import os
import ssl
import subprocess
import sys
import tempfile
import threading

from aiohttp import WSMsgType, web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def certificates(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def build(subject, key, issuer, issuer_key, sans=None, valid=(now - day, now + 30 * day)):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(valid[0]).not_valid_after(valid[1])
             .add_extension(x509.BasicConstraints(ca=sans is None, path_length=None),
                            critical=True))
        if sans is None:
            b = b.add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
        else:
            b = (b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False))
        return b.sign(issuer_key, hashes.SHA256())

    root_key = ec.generate_private_key(ec.SECP256R1())
    root = build(name("velloquin tls test root"), root_key, name("velloquin tls test root"),
                 root_key)
    other_key = ec.generate_private_key(ec.SECP256R1())
    other = name("unknown root")
    loopback = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    out = {}
    for label in ("good", "expired", "wrong-host", "self-signed", "unknown-root"):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = name(f"velloquin {label}")
        if label == "good":
            cert = build(subject, key, root.subject, root_key, loopback)
        elif label == "expired":
            cert = build(subject, key, root.subject, root_key, loopback,
                         valid=(now - 30 * day, now - day))
        elif label == "wrong-host":
            cert = build(subject, key, root.subject, root_key, [x509.DNSName("other.invalid")])
        elif label == "self-signed":
            cert = build(subject, key, subject, key, loopback)
        else:
            cert = build(subject, key, other, other_key, loopback)
        cert_path = os.path.join(directory, f"{label}.pem")
        key_path = os.path.join(directory, f"{label}.key")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        out[label] = (cert_path, key_path)
    return root.public_bytes(serialization.Encoding.PEM).decode(), out


async def hello(request):
    return web.Response(text="hello over tls")


async def echo(request):
    return web.Response(body=await request.read())


async def big(request):
    n = int(request.query["n"])
    block = bytes(i % 251 for i in range(251 * 64))
    body = (block * (n // len(block) + 1))[:n]
    return web.Response(body=body)


async def short_body(request, clean):
    response = web.StreamResponse()
    response.content_length = 1 << 20
    await response.prepare(request)
    await response.write(b"x" * (64 * 1024))
    await asyncio.sleep(0.2)
    if clean:
        request.transport.close()  # close_notify, then the end of TCP
    else:
        request.transport.abort()  # no close_notify
    return response


async def cut(request):
    return await short_body(request, clean=False)


async def cut_clean(request):
    return await short_body(request, clean=True)


async def ws_echo(request):
    ws = web.WebSocketResponse(max_msg_size=64 * 1024 * 1024)
    await ws.prepare(request)
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            await ws.send_str(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
    return ws


async def start(certs):
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.add_routes([web.get("/hello", hello), web.post("/echo", echo), web.get("/big", big),
                    web.get("/cut", cut), web.get("/cut-clean", cut_clean),
                    web.get("/ws", ws_echo)])
    runner = web.AppRunner(app)
    await runner.setup()
    ports = {}
    # The good certificate once more, on a server that stops at TLS 1.2.
    servers = dict(certs, **{"tls12-only": certs["good"]})
    for label, (cert, key) in servers.items():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if label == "tls12-only":
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        ports[label] = site._server.sockets[0].getsockname()[1]
    return runner, ports


def main():
    command = sys.argv[1:]
    with tempfile.TemporaryDirectory() as directory:
        root_pem, certs = certificates(directory)
        loop = asyncio.new_event_loop()
        runner, ports = loop.run_until_complete(start(certs))
        thread = threading.Thread(target=loop.run_forever, daemon=True)
        thread.start()
        env = dict(os.environ, VELLOQUIN_TLS_TEST_ROOTS=root_pem,
                   VELLOQUIN_TLS_TEST_PORTS=",".join(f"{k}={v}" for k, v in ports.items()))
        try:
            status = subprocess.run(command, env=env, timeout=900).returncode
        finally:
            asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(60)
            loop.call_soon_threadsafe(loop.stop)
            thread.join(60)
    sys.exit(status)


if __name__ == "__main__":
    main()
