"""Object storage behind the portal: an HTTPS endpoint for the pre-signed
URLs of direct chunk transfers. PUT stores the body under the URL's path
(the query is a signature and is only logged as present), GET answers it.

Objects are kept in memory by path; cloudfs.py looks them up when the agent
commits a directly stored chunk (Block Commit 35), so the folder's store
holds the stored body as if it had been put through the portal.

Control commands:
  storage_listen {pem}        starts the endpoint (once); {"port", "base"}
  storage_script {method, path, status, location, delay, times}
                              how the next `times` (default 1, -1 always)
                              requests of that method (and path, when
                              given) are answered: a status (a redirect
                              with its location), after a delay in seconds
  storage_objects             {"objects": {path: {"len", "hex"}}}
  storage_clear               forgets every object and script

  raw_stream_listen {pem}     a plain TLS endpoint (once): each connection
                              sends an 8-byte big-endian count and gets that
                              many bytes back, then the close; {"port"}

Log entries: "storage_request" with method, path, query (true when the URL
had one), status, body_len, head (hex of the first 16 body bytes).
"""
import http.server
import socketserver
import ssl
import threading
import time
import urllib.parse

from .control import CommandError, command

HEAD_BYTES = 16


class Script:
    def __init__(self, message):
        self.method = message.get("method", "PUT").upper()
        self.path = message.get("path")
        self.status = int(message.get("status", 200))
        self.location = message.get("location")
        self.delay = float(message.get("delay", 0))
        self.times = int(message.get("times", 1))
        if self.times == 0:
            raise CommandError("times must be positive or -1")


class StorageState:
    def __init__(self):
        self.lock = threading.Lock()
        self.server = None
        self.objects = {}
        self.scripts = []
        self.raw_port = None

    def take_script(self, method, path):
        with self.lock:
            for script in self.scripts:
                if script.method == method and script.path in (None, path):
                    if script.times > 0:
                        script.times -= 1
                        if script.times == 0:
                            self.scripts.remove(script)
                    return script
        return None


def put(portal, path, body):
    """Stores body under path, as a PUT would."""
    shared = portal.storage_state
    with shared.lock:
        shared.objects[path] = bytes(body)


def stored(portal, path):
    """The body stored under path, or None."""
    shared = portal.storage_state
    with shared.lock:
        return shared.objects.get(path)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _target(self):
        parts = urllib.parse.urlsplit(self.path)
        return parts.path, bool(parts.query)

    def handle_expect_100(self):
        # A refusal or a redirect is the answer in place of 100 Continue:
        # the client then never sends the body.
        path, _ = self._target()
        self._script = self.server.shared.take_script(self.command, path)
        if self._script is not None and not 200 <= self._script.status < 300:
            self._finish(self._script, b"", read_body=False)
            self.close_connection = True
            return False
        self._expected = True
        return super().handle_expect_100()

    def do_PUT(self):
        if not getattr(self, "_expected", False):
            path, _ = self._target()
            self._script = self.server.shared.take_script("PUT", path)
        self._finish(self._script, self._read_body(), read_body=True)

    def do_GET(self):
        path, _ = self._target()
        self._finish(self.server.shared.take_script("GET", path), b"", read_body=False)

    def _read_body(self):
        length = int(self.headers.get("Content-Length", 0))
        return self.rfile.read(length) if length else b""

    def _finish(self, script, body, read_body):
        path, query = self._target()
        shared = self.server.shared
        if script is not None and script.delay > 0:
            time.sleep(script.delay)
        status = script.status if script is not None else 200
        answer = b""
        if 200 <= status < 300:
            with shared.lock:
                if self.command == "PUT":
                    shared.objects[path] = body
                elif path in shared.objects:
                    answer = shared.objects[path]
                else:
                    status = 404
        if status >= 300:
            answer = b"<Error>%d</Error>" % status
        self.server.portal.log.add("storage_request", method=self.command, path=path, query=query, status=status,
                                   body_len=len(body), head=body[:HEAD_BYTES].hex(), body_read=read_body)
        self.send_response(status)
        if script is not None and script.location:
            self.send_header("Location", script.location)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        self._expected = False


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, portal, shared, pem):
        self.portal = portal
        self.shared = shared
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(pem)
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.portal.log.add("storage_handshake", ok=False, error=str(error))
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()


@command("storage_listen")
def _storage_listen(portal, message):
    shared = portal.storage_state
    with shared.lock:
        if shared.server is None:
            shared.server = _Server(portal, shared, message["pem"])
            threading.Thread(target=shared.server.serve_forever, daemon=True).start()
        port = shared.server.server_address[1]
    return {"port": port, "base": "https://127.0.0.1:%d" % port}


@command("storage_script")
def _storage_script(portal, message):
    shared = portal.storage_state
    with shared.lock:
        shared.scripts.append(Script(message))


@command("storage_objects")
def _storage_objects(portal, message):
    shared = portal.storage_state
    with shared.lock:
        return {"objects": {path: {"len": len(body), "hex": body.hex()} for path, body in shared.objects.items()}}


@command("storage_clear")
def _storage_clear(portal, message):
    shared = portal.storage_state
    with shared.lock:
        shared.objects.clear()
        shared.scripts.clear()


RAW_BLOCK = bytes(range(256)) * 4096


def _raw_session(context, sock):
    try:
        tls = context.wrap_socket(sock, server_side=True)
    except (ssl.SSLError, OSError):
        sock.close()
        return
    try:
        wanted = b""
        while len(wanted) < 8:
            piece = tls.recv(8 - len(wanted))
            if not piece:
                return
            wanted += piece
        left = int.from_bytes(wanted, "big")
        view = memoryview(RAW_BLOCK)
        while left > 0:
            part = view[:min(left, len(RAW_BLOCK))]
            tls.sendall(part)
            left -= len(part)
    except (ssl.SSLError, OSError):
        pass
    finally:
        tls.close()


def _raw_serve(server, context):
    while True:
        try:
            sock, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=_raw_session, args=(context, sock), daemon=True).start()


@command("raw_stream_listen")
def _raw_stream_listen(portal, message):
    shared = portal.storage_state
    with shared.lock:
        if shared.raw_port is None:
            import socket
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(message["pem"])
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.bind(("127.0.0.1", 0))
            server.listen(16)
            shared.raw_port = server.getsockname()[1]
            threading.Thread(target=_raw_serve, args=(server, context), daemon=True).start()
        return {"port": shared.raw_port}
