"""orvane-vst2-certs: a certificate authority and certificates for a Dask cluster that admits only
its own machines (Dask's TLS: every scheduler, worker and client shows a certificate of the
cluster's CA and accepts only peers that do).

    orvane-vst2-certs certs/                    # ca.pem, and scheduler, worker, client
    orvane-vst2-certs certs/ --name laptop      # one more, signed by the CA already there

Each NAME gets NAME.pem (its certificate) and NAME-key.pem (its private key, readable by its
owner only). ca-key.pem signs them: keep it off the cluster's machines.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
from pathlib import Path
from typing import List, Optional, Sequence

__all__ = ["make_certificates", "main"]

DEFAULT_NAMES = ("scheduler", "worker", "client")


def _crypto():
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError:  # pragma: no cover - depends on the machine
        raise SystemExit("orvane-vst2-certs needs the cryptography module "
                         "(Debian: python3-cryptography)") from None
    return x509, hashes, serialization, ec, NameOID


def _write(path: Path, data: bytes, private: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    with os.fdopen(os.open(path, flags, 0o600 if private else 0o644), "wb") as file:
        file.write(data)


def make_certificates(folder, names: Sequence[str] = DEFAULT_NAMES, days: int = 825) -> List[Path]:
    """Makes the CA in ``folder`` unless it is there, and a certificate and key for each of
    ``names``, signed by it. Returns the files written."""
    x509, hashes, serialization, ec, NameOID = _crypto()
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    written = []

    def pem_key(key) -> bytes:
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())

    ca_cert_path, ca_key_path = folder / "ca.pem", folder / "ca-key.pem"
    if ca_cert_path.is_file() and ca_key_path.is_file():
        ca_cert = x509.load_pem_x509_certificate(ca_cert_path.read_bytes())
        ca_key = serialization.load_pem_private_key(ca_key_path.read_bytes(), None)
    else:
        ca_key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "orvane-vst2 cluster CA")])
        ca_cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                   .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=days))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                                False, False), critical=True)
                   .sign(ca_key, hashes.SHA256()))
        _write(ca_key_path, pem_key(ca_key), private=True)
        _write(ca_cert_path, ca_cert.public_bytes(serialization.Encoding.PEM), private=False)
        written += [ca_cert_path, ca_key_path]

    for name in names:
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                .issuer_name(ca_cert.subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=days))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(ca_key, hashes.SHA256()))
        cert_path, key_path = folder / f"{name}.pem", folder / f"{name}-key.pem"
        _write(key_path, pem_key(key), private=True)
        _write(cert_path, cert.public_bytes(serialization.Encoding.PEM), private=False)
        written += [cert_path, key_path]
    return written


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="orvane-vst2-certs",
        description="Makes a CA and certificates for a Dask cluster over TLS (tls:// "
                    "addresses): ca.pem goes to every machine, NAME.pem and NAME-key.pem to the "
                    "machines of that role, ca-key.pem to none.")
    parser.add_argument("folder", help="where the files go (the CA is reused when there)")
    parser.add_argument("--name", action="append", metavar="NAME",
                        help="a certificate to make (repeatable; default: scheduler, worker, "
                             "client)")
    parser.add_argument("--days", type=int, default=825, help="validity (825 days)")
    args = parser.parse_args(argv)
    try:
        for path in make_certificates(args.folder, args.name or DEFAULT_NAMES, args.days):
            print(path)
    except (OSError, ValueError) as error:
        print(f"orvane-vst2-certs: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
