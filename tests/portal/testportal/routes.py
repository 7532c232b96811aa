"""Scripted answers to the agent's requests, chosen by method and path.

A route says what the portal does with a matching request: answer with a
status and body (after a delay), close the connection, send a bad frame, or
never answer. Later routes for the same method and path replace earlier
ones; a request without a route gets 404 and an empty body.
"""
import base64
import threading

ACTIONS = ("answer", "close", "bad_frame", "no_answer")


class Route:
    def __init__(self, spec):
        self.method = spec.get("method", "GET").upper()
        self.path = spec["path"]
        self.status = int(spec.get("status", 200))
        self.content_type = int(spec.get("content_type", 0))
        self.extensions = list(spec.get("extensions", []))
        self.delay = float(spec.get("delay", 0))
        self.action = spec.get("action", "answer")
        if self.action not in ACTIONS:
            raise ValueError("unknown action %r" % self.action)
        self.bad_frame_type = int(spec.get("frame_type", 15))
        self.bad_payload = base64.b64decode(spec.get("payload_b64", ""))
        self.body = body_of(spec)

    def describe(self):
        return {"method": self.method, "path": self.path, "status": self.status,
                "action": self.action, "body_len": len(self.body)}


def body_of(spec):
    """The body a spec asks for: text, base64 bytes, or n bytes of a pattern."""
    if "body_b64" in spec:
        return base64.b64decode(spec["body_b64"])
    if "body_size" in spec:
        return pattern(int(spec["body_size"]))
    return spec.get("body", "").encode()


def pattern(size):
    """size bytes cycling through a-z, so a test can check any slice."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (size // len(alphabet) + 1))[:size]


NOT_FOUND = Route({"path": "", "status": 404})


class RouteTable:
    def __init__(self):
        self._routes = {}
        self._lock = threading.Lock()

    def add(self, spec):
        route = Route(spec)
        with self._lock:
            self._routes[(route.method, route.path)] = route
        return route

    def clear(self):
        with self._lock:
            self._routes.clear()

    def find(self, method, uri):
        """The route for the full URI, else for its path without the query."""
        path = uri.split("?", 1)[0]
        with self._lock:
            return (self._routes.get((method, uri)) or self._routes.get((method, path))
                    or NOT_FOUND)
