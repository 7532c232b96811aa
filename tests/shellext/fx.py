#!/usr/bin/env python3
"""FX: a stand-in file-manager extension for the tray's tests.

Written from the protocol alone and sharing no code with the tray: it reads
the port file "<home>/.zovraShell/port" ("<port>,<identifier>\\n"), connects
to 127.0.0.1, sends the identification line in the form a test asks for
(right, wrong, ended by CR LF) and scripted text in separate segments, and
records every line the tray sends with its arrival time.

Tests drive it through a control socket: one JSON line per connection in,
one JSON line out ({"ok": true, ...} or {"ok": false, "error": ...}). Every
command answers at once; tests wait by asking again. Standard library only.

Usage: fx.py --control SOCKET --home FOLDER
"""
import argparse
import json
import os
import socket
import socketserver
import sys
import threading
import time


class Connection:
    """One client connection to the tray and what arrived on it."""

    def __init__(self, port, uuid):
        self.uuid = uuid
        self.lock = threading.Lock()
        self.messages = []
        self.closed_at = None
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connected_at = time.monotonic()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.lock:
                    self.closed_at = time.monotonic()
                return
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                self._record(raw)

    def _record(self, raw):
        crlf = raw.endswith(b"\r")
        text = (raw[:-1] if crlf else raw).decode("utf-8", "replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        with self.lock:
            self.messages.append({"line": text, "json": parsed, "crlf": crlf, "t": time.monotonic()})

    def send(self, parts, pause):
        for index, part in enumerate(parts):
            if index:
                time.sleep(pause)
            self.sock.sendall(part.replace("$UUID", self.uuid).encode("utf-8"))

    def inbox(self, since):
        with self.lock:
            return {"messages": self.messages[since:], "closed": self.closed_at is not None,
                    "closed_at": self.closed_at, "connected_at": self.connected_at, "now": time.monotonic()}

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


IDENTIFICATION = {"right": "$UUID\n", "crlf": "$UUID\r\n", "wrong": "{00000000-0000-0000-0000-000000000000}\n"}


class Fx:
    def __init__(self, home):
        self.home = home
        self.connections = {}

    def read_port_file(self):
        with open(os.path.join(self.home, ".zovraShell", "port"), "rb") as f:
            content = f.read().decode("ascii")
        if not content.endswith("\n") or content.count("\n") != 1:
            raise ValueError("port file is not one line: %r" % content)
        port, uuid = content[:-1].split(",")
        return int(port), uuid

    def handle(self, request):
        cmd = request["cmd"]
        name = request.get("name", "")
        if cmd == "port_file":
            port, uuid = self.read_port_file()
            return {"port": port, "uuid": uuid}
        if cmd == "connect":
            port, uuid = self.read_port_file()
            self.connections[name] = Connection(port, uuid)
            return {"port": port, "uuid": uuid}
        connection = self.connections[name]
        if cmd == "identify":
            connection.send([IDENTIFICATION[request["mode"]]], 0)
            return {}
        if cmd == "send":
            connection.send(request["parts"], request.get("pause", 0.2))
            return {}
        if cmd == "inbox":
            return connection.inbox(request.get("since", 0))
        if cmd == "close":
            connection.close()
            return {}
        raise ValueError("unknown command " + cmd)


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        try:
            request = json.loads(line)
            if request.get("cmd") == "quit":
                answer = {"ok": True}
                threading.Thread(target=self.server.shutdown, daemon=True).start()
            else:
                with self.server.lock:
                    answer = dict(self.server.fx.handle(request), ok=True)
        except Exception as error:  # every failure goes back to the test
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        self.wfile.write((json.dumps(answer) + "\n").encode("utf-8"))


class ControlServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True)
    parser.add_argument("--home", required=True)
    args = parser.parse_args()
    server = ControlServer(args.control, ControlHandler)
    server.fx = Fx(args.home)
    server.lock = threading.Lock()
    print(json.dumps({"ready": True}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
