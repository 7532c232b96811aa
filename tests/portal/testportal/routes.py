"""Scripted answers to the agent's requests, chosen by method and path.

A route says what the portal does with a matching request: answer with a
status and body (after a delay), close the connection, send a bad frame, or
never answer. A route may name a command: it then matches only requests
whose body is that user-defined command, and wins over a route without
one. Later routes for the same method, path and command replace earlier
ones; a request without a route gets 404 and an empty body.
"""
import base64
import threading

ACTIONS = ("answer", "close", "bad_frame", "no_answer")


class Route:
    def __init__(self, spec):
        self.method = spec.get("method", "GET").upper()
        self.path = spec["path"]
        self.command = spec.get("command") or None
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
        described = {"method": self.method, "path": self.path, "status": self.status,
                     "action": self.action, "body_len": len(self.body)}
        if self.command:
            described["command"] = self.command
        return described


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
            self._routes[(route.method, route.path, route.command)] = route
        return route

    def clear(self):
        with self._lock:
            self._routes.clear()

    def find(self, method, uri, command=None):
        """The route for the full URI, else for its path without the query;
        for each, one naming the request's command first."""
        path = uri.split("?", 1)[0]
        keys = []
        for target in (uri, path):
            if command:
                keys.append((method, target, command))
            keys.append((method, target, None))
        with self._lock:
            for key in keys:
                if key in self._routes:
                    return self._routes[key]
        return NOT_FOUND
