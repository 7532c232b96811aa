"""The portal's web application as edit-online reaches it over HTTPS.

Routes (all under one TLS listener per "web_listen"):
  GET  /Portalia/                        200 only with a live JSESSIONID cookie
  POST /Portalia/api/login               form j_username=device\\<uid>&j_password=<secret>
                                         -> "<val>Login succeed</val>" and a new cookie
  PROPFIND <file>                        207 multistatus: d:getetag and ns1:readonly
  GET  <file>                            the file's bytes
  POST /Portalia/upload/folders/<uid>;   chunked multipart; stored as the file's next version
  GET  /Portalia/activate?scheme=<s>     302 to "<s>://cb?ActivationCode=<code>", the code
                                         scripted by web_route "activate" {"code"}
Every route but the session test, the login and the web sign-in needs a live session.

Tests script the files ("web_file"), the device ("web_device") and, per
route, the status, a delay, a dropped link and route-specific answers
("web_route"); every request is logged as a "web" entry.
"""
import base64
import http.server
import os
import re
import secrets
import socket
import ssl
import threading
import time
import urllib.parse

from .control import CommandError, command
from .routes import pattern

ROUTES = ("session", "login", "propfind", "download", "upload", "activate")
UPLOAD_PREFIX = "/Portalia/upload/folders/"


class WebFile:
    def __init__(self, data, etag, readonly):
        self.data = data
        self.etag = etag
        self.readonly = readonly
        self.versions = 1


class WebApp:
    def __init__(self, portal):
        self.portal = portal
        self.lock = threading.Lock()
        self.uid = ""
        self.secret = ""
        self.sessions = set()
        self.files = {}
        self.behaviour = {name: {} for name in ROUTES}
        self.servers = {}
        self._etags = 0

    def next_etag(self):
        with self.lock:
            self._etags += 1
            return "etag-%d-%s" % (self._etags, secrets.token_hex(4))

    def route(self, name):
        with self.lock:
            return dict(self.behaviour[name])


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, app, context):
        self.app = app
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        raw, peer = self.socket.accept()
        return self.context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False), peer

    def handle_error(self, request, client_address):
        # A client that refused our certificate or went away: logged, not printed.
        self.app.portal.log.add("web_error", peer="%s:%d" % client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.server.app.portal.log.add("web_handshake", ok=False, error=str(error))
            raise
        super().setup()

    def log_message(self, *args):
        pass

    # -- plumbing

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return bytes(data), True
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b"", False

    def _cookie(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "JSESSIONID":
                yield value

    def _has_session(self):
        with self.server.app.lock:
            return any(value in self.server.app.sessions for value in self._cookie())

    def _log(self, route, status, **fields):
        entry = {"route": route, "method": self.command, "path": urllib.parse.unquote(self.path),
                 "raw_path": self.path, "status": status, "cookie": self.headers.get("Cookie", ""),
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        entry.update(fields)
        self.server.app.portal.log.add("web", **entry)

    def _send(self, route, status, body=b"", headers=(), behaviour=None, **fields):
        behaviour = behaviour or {}
        status = int(behaviour.get("status", status))
        if "body" in behaviour:
            body = behaviour["body"].encode()
        self._log(route, status, **fields)
        if behaviour.get("delay"):
            time.sleep(float(behaviour["delay"]))
        if behaviour.get("drop") == "before":
            self._drop()
            return
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        length = behaviour.get("length", "exact")
        if length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length == "lower":
            self.send_header("content-length", str(len(body)))
        elif length == "tight":
            self._headers_buffer.append(b"Content-Length:%d\r\n" % len(body))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if behaviour.get("drop") == "middle":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self._drop()
            return
        slow = float(behaviour.get("slow", 0))
        if slow > 0:
            step = max(1, len(body) // 8)
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(slow)
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def _drop(self):
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- routes

    def do_GET(self):
        app = self.server.app
        path = urllib.parse.unquote(self.path)
        if urllib.parse.urlsplit(self.path).path == "/Portalia/activate":
            self._activate()
            return
        if path == "/Portalia/":
            ok = self._has_session()
            self._send("session", 200 if ok else 401, b"ok" if ok else b"no session",
                       behaviour=app.route("session"))
            return
        if not self._has_session():
            self._send("download", 401, b"no session")
            return
        with app.lock:
            found = app.files.get(path)
            data = found.data if found else None
        if data is None:
            self._send("download", 404, b"no such file")
            return
        self._send("download", 200, data, behaviour=app.route("download"))

    def do_POST(self):
        app = self.server.app
        body, chunked = self._body()
        if self.path == "/Portalia/api/login":
            self._login(body)
        elif self.path.startswith(UPLOAD_PREFIX):
            self._upload(body, chunked)
        else:
            self._send("unknown", 404, b"")

    def do_PROPFIND(self):
        app = self.server.app
        body, _ = self._body()
        path = urllib.parse.unquote(self.path)
        if not self._has_session():
            self._send("propfind", 401, b"no session", request_body=body.decode("utf-8", "replace"))
            return
        with app.lock:
            found = app.files.get(path)
            etag, readonly = (found.etag, found.readonly) if found else (None, None)
        if etag is None:
            self._send("propfind", 404, b"", request_body=body.decode("utf-8", "replace"))
            return
        behaviour = app.route("propfind")
        prefix = behaviour.get("prefix", "d")
        answer = ('<?xml version="1.0" encoding="UTF-8"?>'
                  '<{p}:multistatus xmlns:{p}="DAV:" xmlns:ns1="urn:zovra:portal">'
                  '<{p}:response><{p}:href>{href}</{p}:href><{p}:propstat><{p}:prop>'
                  '<{p}:getetag>"{etag}"</{p}:getetag><ns1:readonly>{ro}</ns1:readonly>'
                  '</{p}:prop><{p}:status>HTTP/1.1 200 OK</{p}:status></{p}:propstat></{p}:response>'
                  '</{p}:multistatus>').format(p=prefix, href=self.path, etag=etag,
                                                ro="TRUE" if readonly else "FALSE")
        self._send("propfind", 207, answer.encode(), [("Content-Type", "text/xml; charset=utf-8")],
                   behaviour, request_body=body.decode("utf-8", "replace"))

    # -- login and upload

    def _login(self, body):
        app = self.server.app
        form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
        user = form.get("j_username", [""])[0]
        password = form.get("j_password", [""])[0]
        with app.lock:
            ok = user == "device\\" + app.uid and password == app.secret and app.uid != ""
        behaviour = app.route("login")
        if not ok:
            self._send("login", 401, b"<val>Login failed</val>", behaviour=behaviour, user=user,
                       password_ok=False)
            return
        session = secrets.token_hex(16)
        with app.lock:
            app.sessions.add(session)
        self._send("login", 200, b"<val>Login succeed</val>",
                   [("Set-Cookie", "JSESSIONID=%s; Path=/Portalia; Secure; HttpOnly" % session)],
                   behaviour, user=user, password_ok=True, session=session)

    def _activate(self):
        # The end of a web sign-in: the browser is sent to the sign-in's own
        # callback scheme, which carries the activation code.
        behaviour = self.server.app.route("activate")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        scheme = query.get("scheme", [""])[0]
        location = "%s://cb?ActivationCode=%s" % (scheme, urllib.parse.quote(behaviour.get("code", ""), safe=""))
        self._send("activate", 302, b"", [("Location", location)], behaviour, scheme=scheme)

    def _upload(self, body, chunked):
        app = self.server.app
        folder = urllib.parse.unquote(self.path[len(UPLOAD_PREFIX):])
        fields = {"folder": folder, "chunked": chunked, "body_len": len(body),
                  "body_b64": base64.b64encode(body).decode() if len(body) <= 262144 else ""}
        if not self._has_session():
            self._send("upload", 401, b"no session", **fields)
            return
        behaviour = app.route("upload")
        match = re.search(r"boundary=([^;\s]+)", self.headers.get("Content-Type", ""))
        parts = _multipart(body, match.group(1).encode()) if match else None
        if parts is None or parts[-1][2] is None:
            self._send("upload", 400, _answer(1, "bad form"), behaviour=behaviour, **fields)
            return
        fields["fields"] = {name: value.decode("utf-8", "replace") for name, value, _ in parts[:-1]}
        data = parts[-1][1]
        name = parts[-1][2] or ""
        rc = int(behaviour.get("rc", 0))
        if rc == 0:
            href = fields["fields"].get("fullpath", "")
            href = urllib.parse.urlsplit(href).path if "://" in href else href
            target = href.rsplit("/", 1)[0] + "/" + name
            etag = app.next_etag()
            with app.lock:
                found = app.files.get(target)
                if found is None:
                    found = app.files[target] = WebFile(data, etag, False)
                else:
                    found.data, found.etag = data, etag
                    found.versions += 1
            fields.update(stored=target, etag=etag, file_len=len(data))
        self._send("upload", 200, _answer(rc, "OK" if rc == 0 else "refused"), behaviour=behaviour,
                   **fields)


def _multipart(body, boundary):
    """[(name, value, filename)] of a form split by its boundary; None when broken."""
    delimiter = b"--" + boundary
    if body.endswith(b"\r\n"):
        body = body[:-2]
    if not body.startswith(delimiter):
        return None
    end = body.rfind(b"\r\n" + delimiter + b"--")
    if end < 0 or body[end:] != b"\r\n" + delimiter + b"--":
        return None
    parts = []
    for chunk in body[len(delimiter):end].split(b"\r\n" + delimiter):
        if not chunk.startswith(b"\r\n"):
            return None
        head, sep, value = chunk[2:].partition(b"\r\n\r\n")
        if not sep:
            return None
        disposition = re.search(rb'name="([^"]*)"(?:; filename="([^"]*)")?', head)
        if not disposition:
            return None
        filename = disposition.group(2)
        parts.append((disposition.group(1).decode(), value,
                      filename.decode("utf-8", "replace") if filename is not None else None))
    return parts


def _answer(rc, msg):
    return ('<obj><att id="rc"><val>%d</val></att><att id="msg"><val>%s</val></att></obj>'
            % (rc, msg)).encode()


def _file_data(message):
    if "body_b64" in message:
        return base64.b64decode(message["body_b64"])
    if "body_size" in message:
        return pattern(int(message["body_size"]))
    return message.get("body", "").encode()


@command("web_listen")
def _web_listen(portal, message):
    app = portal.webapp
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(message["pem"])
    server = _Server(app, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    name = message.get("name", "web")
    with app.lock:
        if name in app.servers:
            server.shutdown()
            raise CommandError("web listener %r exists" % name)
        app.servers[name] = server
    port = server.server_address[1]
    portal.log.add("web_listen", name=name, port=port)
    return {"port": port}


@command("web_close")
def _web_close(portal, message):
    app = portal.webapp
    with app.lock:
        server = app.servers.pop(message.get("name", "web"), None)
    if server is None:
        raise CommandError("no web listener %r" % message.get("name", "web"))
    server.shutdown()
    server.server_close()


@command("web_device")
def _web_device(portal, message):
    app = portal.webapp
    with app.lock:
        app.uid = message["uid"]
        app.secret = message["secret"]


@command("web_sessions_clear")
def _web_sessions_clear(portal, message):
    app = portal.webapp
    with app.lock:
        app.sessions.clear()


@command("web_file")
def _web_file(portal, message):
    app = portal.webapp
    etag = message.get("etag") or app.next_etag()
    with app.lock:
        app.files[message["path"]] = WebFile(_file_data(message), etag, bool(message.get("readonly")))
    return {"etag": etag}


@command("web_file_get")
def _web_file_get(portal, message):
    app = portal.webapp
    with app.lock:
        found = app.files.get(message["path"])
        if found is None:
            return {"exists": False}
        return {"exists": True, "etag": found.etag, "versions": found.versions,
                "body_b64": base64.b64encode(found.data).decode(), "readonly": found.readonly}


@command("web_route")
def _web_route(portal, message):
    app = portal.webapp
    name = message["route"]
    if name not in ROUTES:
        raise CommandError("unknown web route %r" % name)
    behaviour = {key: value for key, value in message.items() if key not in ("cmd", "route")}
    with app.lock:
        app.behaviour[name] = behaviour
