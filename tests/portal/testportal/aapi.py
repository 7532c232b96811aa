"""AAPI over Kolp frames, both ways on one connection.

Requests from the agent (types 0 and 13, bodies in type 2) are logged and
answered from the route table, else by the first answerer (see `answerer`)
that knows them, else with 404; requests of the portal's own go out with
sequence numbers of their own and wait for the response (type 1, bodies in
type 3).
"""
import itertools
import threading
import time

from . import connection, dataset, nas, wire
from .routes import NOT_FOUND, Route

_answerers = []
_observers = []


def answerer(function):
    """Registers function(portal, request) -> (status, body) or None: the
    portal's own answer to a request that no route scripts. Modules add one
    each (accounts.py: sign-in); the first that answers wins."""
    _answerers.append(function)
    return function


def observer(function):
    """Registers function(conn, request, route): told of every request of
    the agent with the route that answers it, before the answer goes out
    (folders.py: the connection's role and session)."""
    _observers.append(function)
    return function


def _own_answer(portal, request):
    for function in _answerers:
        answer = function(portal, request)
        if answer is not None:
            status, body = answer
            return Route({"method": request.method, "path": request.path, "status": status,
                          "body": body if isinstance(body, str) else dataset.to_xml(body)})
    return NOT_FOUND


class Incoming:
    def __init__(self, ftype, seq, method, session, uri):
        self.ftype = ftype
        self.seq = seq
        self.method = method
        self.session = session
        self.uri = uri
        self.body = bytearray()
        # The device signed in on the connection it came on, or None.
        self.device = None

    @property
    def path(self):
        return self.uri.split("?", 1)[0]

    def command(self):
        """The (name, param) of the user-defined command in the body, or
        (None, None) when the body holds none."""
        try:
            value = dataset.parse(self.body)
        except (ValueError, SyntaxError):
            return None, None
        if not isinstance(value, dict) or "name" not in value:
            return None, None
        return value["name"], value.get("param") or {}


class Outgoing:
    def __init__(self, seq):
        self.seq = seq
        self.status = None
        self.content_type = None
        self.extensions = []
        self.body = bytearray()
        self.done = threading.Event()


class AAPIPeer:
    def __init__(self, conn):
        self.conn = conn
        self.incoming = {}
        self.outgoing = {}
        self._seqs = itertools.count(1)
        self._lock = threading.Lock()

    def on_frame(self, ftype, seq, payload):
        if ftype in (wire.REQ_HDR, wire.REQ_HDR_UNVOUCHED):
            method, session, uri = wire.decode_request_header(payload)
            self.incoming[seq] = Incoming(ftype, seq, method, session, uri)
        elif ftype == wire.REQ_BODY:
            request = self.incoming.get(seq)
            if request is None:
                raise wire.WireError("request body for unknown sequence %d" % seq)
            if payload:
                request.body += payload
            else:
                del self.incoming[seq]
                self._serve(request)
        elif ftype == wire.RESP_HDR:
            pending = self._pending(seq)
            pending.status, pending.content_type, pending.extensions = \
                wire.decode_response_header(payload)
        elif ftype == wire.RESP_BODY:
            pending = self._pending(seq)
            if payload:
                pending.body += payload
            else:
                with self._lock:
                    del self.outgoing[seq]
                self.conn.log.add("response", conn=self.conn.id, seq=seq, status=pending.status,
                                  body_len=len(pending.body))
                pending.done.set()

    def _pending(self, seq):
        with self._lock:
            pending = self.outgoing.get(seq)
        if pending is None:
            raise wire.WireError("response for unknown sequence %d" % seq)
        return pending

    def _serve(self, request):
        route = nas.find(self.conn, request) or self.conn.portal.routes.find(request.method, request.uri,
                                                                            request.command()[0])
        if route is NOT_FOUND:
            request.device = self.conn.device
            route = _own_answer(self.conn.portal, request)
        for function in _observers:
            function(self.conn, request, route)
        entry = {"conn": self.conn.id, "seq": request.seq, "type": request.ftype,
                 "method": request.method, "path": request.path,
                 "uri": request.uri, "session": request.session.hex(),
                 "body_len": len(request.body), "action": route.action,
                 "status": route.status}
        if len(request.body) <= 65536:
            entry["body"] = request.body.decode("utf-8", "replace")
        self.conn.log.add("request", **entry)
        if route.delay > 0:
            threading.Thread(target=self._answer_later, args=(request, route), daemon=True).start()
        else:
            self._answer(request, route)

    def _answer_later(self, request, route):
        time.sleep(route.delay)
        self._answer(request, route)

    def _answer(self, request, route):
        if not self.conn.open:
            return
        try:
            if route.action == "close":
                self.conn.close("route asked to close")
            elif route.action == "bad_frame":
                self.conn.send_raw(wire.frame(route.bad_frame_type, request.seq, route.bad_payload),
                                   "bad frame")
            elif route.action == "answer":
                frames = [wire.encode_response_header(route.status, request.seq,
                                                      route.content_type, route.extensions)]
                frames += wire.body_frames(wire.RESP_BODY, request.seq, route.body)
                self.conn.send(frames)
        except OSError as error:
            self.conn.close("write failed: %s" % error)

    def request(self, method, uri, body=b"", session=bytes(16), ftype=wire.REQ_HDR, timeout=30.0):
        """Sends a request to the agent; the Outgoing, done when answered."""
        with self._lock:
            seq = next(self._seqs) & 0xFFFF
            pending = Outgoing(seq)
            self.outgoing[seq] = pending
        self.conn.log.add("own_request", conn=self.conn.id, seq=seq, method=method, uri=uri,
                          body_len=len(body))
        frames = [wire.encode_request_header(method, uri, session, seq, ftype)]
        frames += wire.body_frames(wire.REQ_BODY, seq, body)
        self.conn.send(frames)
        pending.done.wait(timeout)
        return pending


connection.register((wire.REQ_HDR, wire.REQ_HDR_UNVOUCHED, wire.REQ_BODY, wire.RESP_HDR,
                     wire.RESP_BODY), AAPIPeer)
