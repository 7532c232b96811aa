"""The portal's log: every frame, request and connection, in order.

Tests read it back through the control channel and wait on it instead of
sleeping.
"""
import base64
import bisect
import threading
import time


class LoggedBytes:
    """Bytes kept in the log as they came and put in base64 only when a test
    reads the entry: most entries are never read, and a run of gigabytes
    must not pay a conversion per request."""

    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data

    def text(self):
        return base64.b64encode(self.data).decode()

    def __eq__(self, other):
        if isinstance(other, LoggedBytes):
            return self.data == other.data
        return isinstance(other, str) and self.text() == other

    __hash__ = None


def json_value(value):
    """json.dumps' hook for the log's own values."""
    if isinstance(value, LoggedBytes):
        return value.text()
    raise TypeError("not a JSON value: %r" % (value,))


# A frame's log entry is a plain tuple of these fields, made a dict only
# when a test reads it: a run logs several frames per request, a dict each
# held a third of the portal's memory, and a tuple of plain values is one
# the garbage collector stops tracking, which a class of its own was not.
FRAME_KEYS = ("index", "time", "conn", "dir", "type", "seq", "len")
_FRAME_AT = {key: at for at, key in enumerate(FRAME_KEYS)}


def field(entry, key, default=None):
    """entry[key] of any entry, as readable(entry).get(key, default)."""
    if entry.__class__ is dict:
        return entry.get(key, default)
    if key == "kind":
        return "frame"
    at = _FRAME_AT.get(key)
    return default if at is None else entry[at]


def readable(entry):
    """The entry as tests read it: a dict."""
    if entry.__class__ is dict:
        return entry
    made = dict(zip(FRAME_KEYS, entry))
    made["kind"] = "frame"
    return made


class EventLog:
    def __init__(self):
        self._entries = []
        # kind -> its entries in order: a query for one kind reads only those,
        # so that polls stay cheap while a run of many files grows the log.
        self._by_kind = {}
        # The frames' list of _by_kind, kept at hand: most entries of a run are frames.
        self._frames = self._by_kind["frame"] = []
        # Writers take the plain lock: a Condition's own enter and exit cost
        # two calls more for each of the many entries of a run.
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        # The matches of the waits under way, by the kind they name (None:
        # any kind or none): an entry that none of them takes wakes no one,
        # and an entry of a kind no wait names is not even matched, so that a
        # run's wait for its end costs the portal nothing per frame.
        self._waiting = {}
        # Frames a connection's reader saw, as (conn, dir, type, seq,
        # length), placed in the log before the next entry or read of it:
        # a read turn hands over many frames, and a hold of the lock for
        # each cost more than handling the frame. Appended without the lock
        # and taken from the front in order, so that none is lost or moved.
        self._deferred = []
        # The threads whose entries wait in _deferred too (defer_entries):
        # a connection's thread adds three for each request, and a hold of
        # the lock for each cost more than the entry.
        self._deferring = set()

    def add(self, kind, **fields):
        # The keyword arguments' own dict is the entry: no second dict per request.
        entry = fields
        if self._deferring and threading.get_ident() in self._deferring:
            self._deferred.append((kind, entry))
            return entry
        with self._lock:
            if self._deferred:
                self._place_deferred()
            entry["index"] = len(self._entries)
            entry["kind"] = kind
            entry["time"] = time.time()
            self._entries.append(entry)
            of_kind = self._by_kind.get(kind)
            if of_kind is None:
                self._by_kind[kind] = of_kind = []
            of_kind.append(entry)
            if self._waiting and (kind in self._waiting or None in self._waiting):
                self._notify(kind, entry)
        return entry

    def add_frame(self, conn, direction, ftype, seq, length):
        """add("frame", conn=, dir=, type=, seq=, len=), kept compact."""
        with self._lock:
            if self._deferred:
                self._place_deferred()
            entry = (len(self._entries), time.time(), conn, direction, ftype, seq, length)
            self._entries.append(entry)
            self._frames.append(entry)
            if self._waiting and ("frame" in self._waiting or None in self._waiting):
                self._notify("frame", entry)

    def add_frames(self, conn, direction, headers):
        """add_frame of each (type, seq, length) of headers, under one hold of the lock."""
        with self._lock:
            if self._deferred:
                self._place_deferred()
            now = time.time()
            at = len(self._entries)
            made = [(at + n, now, conn, direction, ftype, seq, length)
                    for n, (ftype, seq, length) in enumerate(headers)]
            self._entries += made
            self._frames += made
            if self._waiting and ("frame" in self._waiting or None in self._waiting):
                for entry in made:
                    self._notify("frame", entry)

    def defer_entries(self, on):
        """From now on (until called with on false, which places them) the
        entries the calling thread adds take their places as the frames of
        frame_sink do: by the next entry or read of the log, or by flush().
        For a thread that flushes before it waits for anything."""
        if on:
            self._deferring.add(threading.get_ident())
        else:
            self._deferring.discard(threading.get_ident())
            self.flush()

    def frame_sink(self):
        """A function that logs a frame, called with one tuple (conn, dir,
        type, seq, length): its entry takes its place, after the entries
        before it, by the next entry or read of the log, or by flush()."""
        return self._deferred.append

    def flush(self):
        """Places the frames given to frame_sink so far."""
        if self._deferred:
            with self._lock:
                self._place_deferred()

    def _place_deferred(self):
        """Called with the lock held."""
        deferred = self._deferred
        count = len(deferred)
        now = time.time()
        entries, frames, by_kind, waiting = self._entries, self._frames, self._by_kind, self._waiting
        # Most items are frames: whether a wait may take one is asked once.
        frames_waited = "frame" in waiting or None in waiting
        at = len(entries)
        for item in deferred[:count]:
            if len(item) == 2:
                # An entry of add(), its fields in the order add() gives them.
                kind, entry = item
                entry["index"] = at
                entry["kind"] = kind
                entry["time"] = now
                of_kind = by_kind.get(kind)
                if of_kind is None:
                    by_kind[kind] = of_kind = []
                of_kind.append(entry)
                entries.append(entry)
                if waiting and (kind in waiting or None in waiting):
                    self._notify(kind, entry)
            else:
                entry = (at, now) + item
                frames.append(entry)
                entries.append(entry)
                if frames_waited:
                    self._notify("frame", entry)
            at += 1
        del deferred[:count]

    def _notify(self, kind, entry):
        """Wakes the waits when one of them may take entry; called with the lock held."""
        for key in (kind, None):
            for match in self._waiting.get(key, ()):
                if matches(entry, match):
                    self._changed.notify_all()
                    return

    def size(self):
        """The index the next entry will get."""
        with self._lock:
            if self._deferred:
                self._place_deferred()
            return len(self._entries)

    def entries(self, since=0, match=None):
        with self._lock:
            if self._deferred:
                self._place_deferred()
            return [readable(e) for e in self._candidates(since, match) if matches(e, match)]

    def wait(self, match, since=0, count=1, timeout=30.0):
        """The first `count` entries matching `match`, or None after timeout."""
        deadline = time.monotonic() + timeout
        found = []
        kind = match.get("kind") if match else None
        key = kind if isinstance(kind, str) else None
        with self._changed:
            self._waiting.setdefault(key, []).append(match)
            try:
                while True:
                    if self._deferred:
                        self._place_deferred()
                    # Only what came since the last look: a wait must not
                    # rescan the whole log at every entry added.
                    found += [e for e in self._candidates(since, match) if matches(e, match)]
                    if len(found) >= count:
                        return [readable(e) for e in found[:count]]
                    since = max(since, len(self._entries))
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self._changed.wait(left)
            finally:
                waits = self._waiting[key]
                waits.remove(match)
                if not waits:
                    del self._waiting[key]

    def _candidates(self, since, match):
        """The entries from index `since` that can match: those of the match's kind when it names one."""
        kind = match.get("kind") if match else None
        if not isinstance(kind, str) or since < 0:
            return self._entries[since:]
        of_kind = self._by_kind.get(kind, [])
        return of_kind[bisect.bisect_left(of_kind, since, key=lambda e: field(e, "index")):]


def matches(entry, match):
    if match:
        # A dict entry is read where it lies: a wait under way matches every
        # request's entry of the kind it names.
        get = entry.get if entry.__class__ is dict else lambda key: field(entry, key)
        for key, value in match.items():
            if get(key) != value:
                return False
    return True
