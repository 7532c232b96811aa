#!/usr/bin/env python3
"""An HTTP CONNECT proxy for tests, on 127.0.0.1 at a port the system picks.

--offer VALUE (repeatable): every CONNECT is answered 407 with one
Proxy-Authenticate line per VALUE, then the connection is closed.
--ntlm: the NTLM handshake; 407 "NTLM" to a request without it, a type-2
challenge to a type-1 message (connection kept), and on the type-3 message
the tunnel to the CONNECT target.

Prints "ready <port>" once listening. Appends to --log one line per request
(the request line), per Basic authorization ("basic") and per NTLM message
("type1", "type3 user=<name>").
"""
import argparse
import base64
import os
import socket
import struct
import sys
import threading

NTLM_SIGNATURE = b"NTLMSSP\x00"
NEGOTIATE_UNICODE = 0x00000001


def log_line(path, lock, text):
    with lock:
        with open(path, "a", encoding="utf-8") as log:
            log.write(text + "\n")


def read_request(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return (lines[0], headers), rest


def challenge():
    flags = NEGOTIATE_UNICODE | 0x00000200 | 0x00008000
    message = NTLM_SIGNATURE + struct.pack("<I", 2)
    message += struct.pack("<HHI", 0, 0, 48)
    message += struct.pack("<I", flags)
    message += os.urandom(8) + b"\x00" * 8
    message += struct.pack("<HHI", 0, 0, 48)
    return base64.b64encode(message).decode("ascii")


def type3_user(message):
    length, _, offset = struct.unpack_from("<HHI", message, 36)
    flags = struct.unpack_from("<I", message, 60)[0]
    raw = message[offset:offset + length]
    return raw.decode("utf-16-le") if flags & NEGOTIATE_UNICODE else raw.decode("latin-1")


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def respond(conn, status, headers=()):
    text = "HTTP/1.1 %s\r\n" % status
    for header in headers:
        text += header + "\r\n"
    if not status.startswith("200"):
        text += "Content-Length: 0\r\n"
    conn.sendall((text + "\r\n").encode("latin-1"))


def serve(conn, args, lock):
    buffered = b""
    with conn:
        while True:
            request, buffered = read_request(conn, buffered)
            if request is None:
                return
            line, headers = request
            log_line(args.log, lock, line)
            auth = headers.get("proxy-authorization", "")
            if auth.startswith("Basic "):
                log_line(args.log, lock, "basic")
            if not args.ntlm:
                respond(conn, "407 Proxy Authentication Required",
                        ["Proxy-Authenticate: " + o for o in args.offer] + ["Connection: close"])
                return
            if not auth.startswith("NTLM "):
                respond(conn, "407 Proxy Authentication Required", ["Proxy-Authenticate: NTLM"])
                continue
            message = base64.b64decode(auth[5:])
            kind = struct.unpack_from("<I", message, 8)[0] if message.startswith(NTLM_SIGNATURE) else 0
            if kind == 1:
                log_line(args.log, lock, "type1")
                respond(conn, "407 Proxy Authentication Required", ["Proxy-Authenticate: NTLM " + challenge()])
                continue
            if kind != 3:
                respond(conn, "400 Bad Request", ["Connection: close"])
                return
            log_line(args.log, lock, "type3 user=" + type3_user(message))
            host, _, port = line.split(" ")[1].rpartition(":")
            target = socket.create_connection((host.strip("[]"), int(port)))
            respond(conn, "200 Connection established")
            if buffered:
                target.sendall(buffered)
            relay(conn, target)
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--offer", action="append", default=[])
    parser.add_argument("--ntlm", action="store_true")
    args = parser.parse_args()
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("ready %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args, lock), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
