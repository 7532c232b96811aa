"""The portal's log: every frame, request and connection, in order.

Tests read it back through the control channel and wait on it instead of
sleeping.
"""
import array
import base64
import bisect
import itertools
import operator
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


# A frame's log entry is the plain tuple of these fields its connection
# gave, made a dict only when a test reads it: a run logs several frames per
# request, a dict each held a third of the portal's memory, and a tuple of
# plain values is one the garbage collector stops tracking. Its index is its
# place in the log and its time that of the placing that put it there, so
# that a batch of frames takes its places with no step of Python for each.
FRAME_KEYS = ("conn", "dir", "type", "seq", "len")
_FRAME_AT = {key: at for at, key in enumerate(FRAME_KEYS)}
_NO_FIELD = object()


def _indexes():
    return array.array("q")


class EventLog:
    def __init__(self):
        self._entries = []
        # kind -> the indexes of its entries in order (an array: no object
        # for each): a query for one kind reads only those, so that polls
        # stay cheap while a run of many files grows the log.
        self._by_kind = {}
        # The frames' list of _by_kind, kept at hand: most entries of a run are frames.
        self._frames = self._by_kind["frame"] = _indexes()
        # The first index and the time of each placing of frames, in order.
        self._placed_at = []
        self._placed_time = []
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
        # length), and the entries of deferring threads (dicts), placed in
        # the log before the next entry or read of it: a read turn hands
        # over many frames, and a hold of the lock for each cost more than
        # handling the frame. Appended without the lock and taken from the
        # front in order, so that none is lost or moved.
        self._deferred = []
        # The threads whose entries wait in _deferred too (defer_entries):
        # a connection's thread adds three for each request, and a hold of
        # the lock for each cost more than the entry.
        self._deferring = set()

    def add(self, kind, **fields):
        # The keyword arguments' own dict is the entry: no second dict per request.
        return self.add_fields(kind, fields)

    def add_fields(self, kind, entry):
        """add(kind, **entry) of a dict the caller hands over, which becomes
        the entry: a request's fields are logged without a copy of them
        into the keyword arguments of add()."""
        if self._deferring and threading.get_ident() in self._deferring:
            # Its fields in the order a placed entry has them.
            entry["index"] = None
            entry["kind"] = kind
            self._deferred.append(entry)
            return entry
        with self._lock:
            if self._deferred:
                self._place_deferred()
            at = entry["index"] = len(self._entries)
            entry["kind"] = kind
            entry["time"] = time.time()
            self._entries.append(entry)
            of_kind = self._by_kind.get(kind)
            if of_kind is None:
                self._by_kind[kind] = of_kind = _indexes()
            of_kind.append(at)
            if self._waiting and (kind in self._waiting or None in self._waiting):
                self._notify(kind, at, entry)
        return entry

    def add_frame(self, conn, direction, ftype, seq, length):
        """add("frame", conn=, dir=, type=, seq=, len=), kept compact."""
        self.add_frames(conn, direction, ((ftype, seq, length),))

    def add_frames(self, conn, direction, headers):
        """add_frame of each (type, seq, length) of headers, under one hold of the lock."""
        with self._lock:
            if self._deferred:
                self._place_deferred()
            self._place([(conn, direction) + header for header in headers])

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
        batch = deferred[:count]
        del deferred[:count]
        self._place(batch)

    def _place(self, batch):
        """Puts batch (frame tuples and add()'s dicts) at the log's end; called with the lock held."""
        now = time.time()
        entries, by_kind, waiting = self._entries, self._by_kind, self._waiting
        at = len(entries)
        self._placed_at.append(at)
        self._placed_time.append(now)
        entries += batch
        # Which items are entries of add() is asked once for the batch, in C.
        dicts = list(map(isinstance, batch, itertools.repeat(dict)))
        self._frames.extend(itertools.compress(itertools.count(at), map(operator.not_, dicts)))
        if True in dicts:
            for index, entry in zip(itertools.compress(itertools.count(at), dicts), itertools.compress(batch, dicts)):
                entry["index"] = index
                entry["time"] = now
                kind = entry["kind"]
                of_kind = by_kind.get(kind)
                if of_kind is None:
                    by_kind[kind] = of_kind = _indexes()
                of_kind.append(index)
                if waiting and (kind in waiting or None in waiting):
                    self._notify(kind, index, entry)
        if "frame" in waiting or None in waiting:
            for index, entry in enumerate(batch, at):
                if entry.__class__ is tuple:
                    self._notify("frame", index, entry)

    def _notify(self, kind, index, entry):
        """Wakes the waits when one of them may take entry; called with the lock held."""
        for key in (kind, None):
            for match in self._waiting.get(key, ()):
                if self._matches(index, entry, match):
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
            return [self._readable(at) for at in self._candidates(since, match)
                    if self._matches(at, self._entries[at], match)]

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
                    found += [at for at in self._candidates(since, match)
                              if self._matches(at, self._entries[at], match)]
                    if len(found) >= count:
                        return [self._readable(at) for at in found[:count]]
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
        """The indexes from `since` (from the end when negative) of the
        entries that can match: those of the match's kind when it names one."""
        kind = match.get("kind") if match else None
        if not isinstance(kind, str) or since < 0:
            return range(len(self._entries))[since:]
        of_kind = self._by_kind.get(kind, ())
        return of_kind[bisect.bisect_left(of_kind, since):]

    def _field(self, at, entry, key):
        """The key field of a frame's entry at index at, or _NO_FIELD."""
        if key == "kind":
            return "frame"
        if key == "index":
            return at
        if key == "time":
            return self._placed_time[bisect.bisect_right(self._placed_at, at) - 1]
        place = _FRAME_AT.get(key)
        return _NO_FIELD if place is None else entry[place]

    def _readable(self, at):
        """The entry at index at as tests read it: a dict."""
        entry = self._entries[at]
        if entry.__class__ is dict:
            return entry
        made = {"index": at, "time": self._field(at, entry, "time")}
        made.update(zip(FRAME_KEYS, entry))
        made["kind"] = "frame"
        return made

    def _matches(self, at, entry, match):
        if match:
            # A dict entry is read where it lies: a wait under way matches every
            # request's entry of the kind it names.
            if entry.__class__ is dict:
                if match.items() <= entry.items():
                    return True
                # A field the entry lacks matches a None only.
                if None not in match.values():
                    return False
                get = entry.get
                for key, value in match.items():
                    if get(key) != value:
                        return False
                return True
            for key, value in match.items():
                found = self._field(at, entry, key)
                if (None if found is _NO_FIELD else found) != value:
                    return False
        return True
