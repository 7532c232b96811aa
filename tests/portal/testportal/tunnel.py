"""The remote-access tunnel, the portal's side: the test opens a stream on a
connection (type 8), feeds it request bytes (type 10, an empty one ends the
request), may close it (type 12), and reads back what the agent answered
(type 9 once, then type 11 frames, an empty one at the end).

Every answer frame is logged as "tunnel" with its sequence, type and length,
so tests can also wait on the log.
"""
import base64
import threading

from . import connection, wire
from .control import CommandError, command

OPEN = 8
ANSWER_START = 9
REQUEST_DATA = 10
ANSWER_DATA = 11
CLOSE = 12


class Stream:
    def __init__(self):
        self.start = None
        self.data = bytearray()
        self.frames = []
        self.ended = threading.Event()


class TunnelPeer:
    def __init__(self, conn):
        self.conn = conn
        self.streams = {}
        self._lock = threading.Lock()

    def stream(self, seq):
        with self._lock:
            return self.streams.setdefault(seq, Stream())

    def on_frame(self, ftype, seq, payload):
        stream = self.stream(seq)
        stream.frames.append((ftype, len(payload)))
        self.conn.log.add("tunnel", conn=self.conn.id, seq=seq, type=ftype, len=len(payload))
        if ftype == ANSWER_START:
            stream.start = bytes(payload)
        elif payload:
            stream.data += payload
        else:
            stream.ended.set()

    def send(self, ftype, seq, payload=b""):
        if ftype == OPEN:
            with self._lock:
                self.streams[seq] = Stream()
        frames = [wire.frame(ftype, seq, payload[i:i + wire.MAX_PAYLOAD])
                  for i in range(0, len(payload), wire.MAX_PAYLOAD)] or [wire.frame(ftype, seq)]
        self.conn.send(frames)


connection.register((ANSWER_START, ANSWER_DATA), TunnelPeer)


def _peer(portal, message):
    return portal.connection(message.get("conn")).protocol(TunnelPeer)


@command("tunnel_open")
def _open(portal, message):
    _peer(portal, message).send(OPEN, int(message["seq"]))


@command("tunnel_send")
def _send(portal, message):
    """Request bytes ("data" text or "data_b64"); "end": also the empty frame."""
    peer = _peer(portal, message)
    seq = int(message["seq"])
    data = base64.b64decode(message["data_b64"]) if "data_b64" in message else \
        message.get("data", "").encode()
    if data:
        peer.send(REQUEST_DATA, seq, data)
    if message.get("end", True):
        peer.send(REQUEST_DATA, seq)


@command("tunnel_close")
def _close(portal, message):
    _peer(portal, message).send(CLOSE, int(message["seq"]))


@command("tunnel_read")
def _read(portal, message):
    """The answer of a stream once it ended (or what came within the time-out).
    "data": false leaves the bytes out, so polling for the end stays cheap."""
    stream = _peer(portal, message).stream(int(message["seq"]))
    if not stream.ended.wait(float(message.get("timeout", 30.0))) and message.get("must_end", True):
        raise CommandError("stream %s did not end" % message["seq"])
    answer = {"frames": [[t, n] for t, n in stream.frames], "ended": stream.ended.is_set()}
    if message.get("data", True):
        answer["start_b64"] = base64.b64encode(stream.start).decode() if stream.start is not None else None
        answer["data_b64"] = base64.b64encode(bytes(stream.data)).decode()
    return answer
