"""The portal's log: every frame, request and connection, in order.

Tests read it back through the control channel and wait on it instead of
sleeping.
"""
import threading
import time


class EventLog:
    def __init__(self):
        self._entries = []
        self._changed = threading.Condition()

    def add(self, kind, **fields):
        with self._changed:
            entry = {"index": len(self._entries), "kind": kind, "time": time.time()}
            entry.update(fields)
            self._entries.append(entry)
            self._changed.notify_all()
            return entry

    def entries(self, since=0, match=None):
        with self._changed:
            return [e for e in self._entries[since:] if matches(e, match)]

    def wait(self, match, since=0, count=1, timeout=30.0):
        """The first `count` entries matching `match`, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [e for e in self._entries[since:] if matches(e, match)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)


def matches(entry, match):
    if not match:
        return True
    return all(entry.get(key) == value for key, value in match.items())
