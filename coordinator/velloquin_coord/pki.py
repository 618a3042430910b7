"""Test certificates for serving wss: a private CA, a server certificate it issued for loopback,
a self-signed one, and one issued for another host name."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _write(path, key, cert):
    with open(path + ".key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(path + ".pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def _cert(subject, subject_key, issuer, issuer_key, sans, is_ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject).issuer_name(issuer)
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
    if is_ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def make_test_pki(directory):
    """Writes ca.pem, and for each of server, self-signed and wrong-host a .pem/.key pair.

    Returns a dict of paths: "ca", and "server", "self-signed", "wrong-host" as (cert, key).
    """
    os.makedirs(directory, exist_ok=True)
    ca_key = _key()
    ca_name = _name("velloquin test root")
    ca = _cert(ca_name, ca_key, ca_name, ca_key, None, True)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    loopback = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
    out = {"ca": os.path.join(directory, "ca.pem")}
    for name, sans, self_signed in (("server", loopback, False),
                                    ("self-signed", loopback, True),
                                    ("wrong-host", [x509.DNSName("other.invalid")], False)):
        key = _key()
        subject = _name(name)
        if self_signed:
            cert = _cert(subject, key, subject, key, sans, False)
        else:
            cert = _cert(subject, key, ca_name, ca_key, sans, False)
        base = os.path.join(directory, name)
        _write(base, key, cert)
        out[name] = (base + ".pem", base + ".key")
    return out
