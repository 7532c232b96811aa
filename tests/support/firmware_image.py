#!/usr/bin/env python3
"""Writes a firmware image for the agent's tests with Python's tarfile.

Each image is three ustar members: "header" (key=value lines), the payload
under its type's member name and "trailer" with the MD5 of header and
payload and, with --key, a "SIG=" line: the base64 SHA-256 signature of
the same bytes made by openssl with that private key.
"""
import argparse
import base64
import hashlib
import io
import subprocess
import tarfile

PAYLOAD_NAMES = {"kernel": "kernel", "setup.dmg": "romdisk", "romdisk": "romdisk"}


def add(archive, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1700000000
    archive.addfile(info, io.BytesIO(data))


def sign(key, data):
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=data,
                         stdout=subprocess.PIPE, check=True).stdout
    return base64.b64encode(der).decode()


def image(archive, args, image_type, payload):
    header = ("image_type=%s\narch=%s\nboard=Any\nversion=%s\ndate=2026-12-01\n"
              "guid={00000000-0000-0000-0000-000000000001}\n"
              % (image_type, args.arch, args.version)).encode()
    trailer = "MD5=%s\n" % hashlib.md5(header + payload).hexdigest()
    if args.key:
        signed = header + (args.signed_payload.encode() if args.signed_payload else payload)
        trailer += "SIG=%s\n" % sign(args.key, signed)
    if args.sig is not None:
        trailer += "SIG=%s\n" % args.sig
    if args.tamper or args.tamper_header:
        # The MD5 is made to match again: only the signature can tell.
        if args.tamper:
            payload = payload[:-1] + bytes([payload[-1] ^ 1])
        else:
            header = header.replace(("version=%s" % args.version).encode(), b"version=99.9.9.9")
        trailer = trailer.replace(trailer[4:36], hashlib.md5(header + payload).hexdigest())
    add(archive, "header", header)
    add(archive, PAYLOAD_NAMES[image_type], payload)
    add(archive, "trailer", trailer.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--arch", default="OSxX86")
    parser.add_argument("--version", default="99.0.0.0")
    parser.add_argument("--payload", default="setup image bytes\n")
    parser.add_argument("--payload-size", type=int, default=0,
                        help="a payload of this many pseudo-random bytes instead")
    parser.add_argument("--key", help="PEM private key to sign with")
    parser.add_argument("--tamper", action="store_true", help="change the payload after signing")
    parser.add_argument("--tamper-header", action="store_true", help="raise the version after signing")
    parser.add_argument("--signed-payload", help="sign this payload instead (a signature of another image)")
    parser.add_argument("--sig", help="a last SIG= line with this text")
    parser.add_argument("--kernel-first", action="store_true", help="a kernel image before the setup image")
    args = parser.parse_args()
    payload = args.payload.encode()
    if args.payload_size:
        chunk = hashlib.sha256(b"zovra").digest() * 2048
        payload = (chunk * (args.payload_size // len(chunk) + 1))[:args.payload_size]
    with tarfile.open(args.out, "w", format=tarfile.USTAR_FORMAT) as archive:
        if args.kernel_first:
            image(archive, args, "kernel", b"kernel bytes")
        image(archive, args, "setup.dmg", payload)


if __name__ == "__main__":
    main()
