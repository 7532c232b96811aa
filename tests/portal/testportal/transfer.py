"""Kolp transfer sequences: one TLV message each way over the connection.

Frames (type, seq, length as in wire.py):
  4  request open, body 00 FF, sixteen 00, 00 00 (20 bytes)
  5  reply open, body rc 200 and content 0 (4 bytes)
  6  request data, 7 reply data; an empty frame ends that direction
  14 keep-alive: the agent sends it after a type 5 on a number it never
     opened; that type 5 is logged as "keep_alive", never as an error. The
     portal answers each with an empty type 14 on the same number, as a real
     portal does: the agent drops a link that hears nothing for its idle
     limit.
The agent and the portal number the sequences they open independently.

Requests from the agent are served in the order their end frames arrive
(with an error record when the connection needs a session first, see
folders.py): by the script for their message type (control command
"transfer_script", or a default script without msg_type), else by a handler
a module registered with `register_handler`, else, as a real portal does,
with an error record (UNKNOWN_TYPE_ERROR). A script may answer with a
message (JSON form of tlv.from_json), raw bytes, the request itself
("echo"), an error record, after a delay, never ("silence"), hold N
requests and answer them in reverse order (or, released by
"transfer_release", in arrival order), or commit a frame fault
(FAULTS). A delay or a hold defers the answer only: the request takes
effect at once, in order, as on a portal that is merely slow to reply.

Refusals: every error record the portal answers on its own judgment (not
scripted) is logged as a "refusal" entry {conn, seq, msg_type, code, text},
so that a test can fail on any refusal it did not script
(tests/support/TestPortal checks them after each test).

Python API for other modules:
  register_handler(msg_type, function)   function(Request) -> tlv.Message
                                          or bytes (an encoded message)
  log_without_bytes(msg_type)            that type's requests are logged
                                          without their bytes (bulk data)
  Request: .conn, .seq, .msg_type, .data (the encoded message), .reader()
  open_request(conn, data, timeout) -> Outgoing (done, reply, msg_type)
  TransferPeer.open_request(data, reply=False) sends one that gets no reply
  encoded(message) -> (bytes, log fields) of a request the portal builds
  reply_frames(seq, data, frame_size)
  reply_buffer(seq, data, frame_size) / request_buffer(seq, data, frame_size, opens)
                                          a reply's or a request's frames
                                          joined, with their headers

Log entries: "transfer_request" (a request of the agent, decoded),
"transfer_answer" (what the portal did with it), "refusal", "transfer_own_request",
"transfer_reply" (the agent's reply to one), "keep_alive"; every frame is
also in the connection's "frame" entries.

Counters (control commands "transfer_watch" and "transfer_counts"): the
agent's requests by message type, and for each watched group of message
types the requests it has outstanding (received, not yet answered) now and
at most.
"""
import base64
import itertools
import random
import struct
import threading
import time

from . import connection, eventlog, folders, tlv, wire
from .control import CommandError, command

REQUEST_OPEN = 4
REPLY_OPEN = 5
REQUEST_DATA = 6
REPLY_DATA = 7
KEEP_ALIVE = 14
# The error record's code for a transfer without a session (folders.py).
NO_SESSION_ERROR = 403
# The error record's code for a message type the portal does not serve.
UNKNOWN_TYPE_ERROR = 1006

REQUEST_OPEN_BODY = b"\x00\xff" + bytes(16) + b"\x00\x00"
REPLY_OPEN_BODY = struct.pack(">HH", 200, 0)
_SEGMENT_LENGTH = struct.Struct(">H")
MAX_FRAME = 0xFFFF
# An unscripted streamed reply's data frames fill four whole TLS records of
# 16 KiB, header included: a frame of MAX_FRAME left a record of five bytes
# behind it, one more record to seal, send and open for every 64 KiB.
STREAM_FRAME = 4 * 16384 - wire.HEADER_LEN
# Messages larger than this are logged without their bytes.
LOG_BYTES_LIMIT = 1 << 20
# Message types whose requests are logged without their bytes.
_bytes_unlogged = set()

FAULTS = (
    "cut_header",        # half a frame header, then a clean TLS close
    "cut_body",          # a reply data frame shorter than its length, then a clean close
    "unknown_seq",       # the answer on a number the agent never opened
    "type9_body",        # a type-9 frame with a 10-byte body before the answer
    "reply_open_len6",   # a reply open of length 6
    "data_before_open",  # a reply data frame before the reply open
    "drop",              # the link is closed at once
)
ACTIONS = ("answer", "silence")

_handlers = {}
# Message types whose handler may wait: answered on a thread of their own.
_threaded = set()


def register_handler(msg_type, function, threaded=False):
    """function(Request) answers requests of that message type that no
    script covers; with threaded it may block, off the reader thread."""
    _handlers[msg_type] = function
    if threaded:
        _threaded.add(msg_type)
    else:
        _threaded.discard(msg_type)


def log_without_bytes(msg_type):
    """The log keeps no bytes of that type's requests: a message that
    carries bulk data (a chunk's payload) is logged by its fields, so that a
    backup's data does not pile up in the portal's memory."""
    _bytes_unlogged.add(msg_type)


def data_frames(ftype, seq, data, frame_size=MAX_FRAME):
    frames = [wire.frame(ftype, seq, data[at:at + frame_size]) for at in range(0, len(data), frame_size)]
    return frames + [wire.frame(ftype, seq)]


def streamed_frames(ftype, seq, pieces, frame_size=MAX_FRAME):
    """data_frames of a data stream, made as its pieces come; a frame's
    payload is copied once, into the frame."""
    parts = []
    size = 0
    for piece in pieces:
        view = memoryview(piece)
        while view:
            take = min(frame_size - size, len(view))
            parts.append(view[:take])
            size += take
            view = view[take:]
            if size == frame_size:
                yield wire.frame_of(ftype, seq, parts)
                parts, size = [], 0
    if size:
        yield wire.frame_of(ftype, seq, parts)
    yield wire.frame(ftype, seq)


class Placed(tlv.Streamed):
    """A reply message of bytes and Blocks items no larger than a stored
    chunk (a Block Get's): its frames are laid out whole in one buffer
    (placed_frames) and the stored bytes read straight into it, so that
    they are copied once, by the read, and the connection's thread sends
    them in few large writes."""

    def __init__(self, message):
        # A plain loop: a restore places a reply for every chunk it gets.
        for item in message.items:
            if not isinstance(item, (bytes, bytearray, tlv.Blocks)):
                raise TypeError("a placed reply holds bytes and Blocks only")
        super().__init__(message)


def placed_frames(ftype, seq, message, frame_size=MAX_FRAME, buffers=None):
    """The bytes of streamed_frames(ftype, seq, Placed(message).pieces(),
    frame_size) in one buffer, laid out by arithmetic: byte e of the
    message's encoding goes after e // frame_size + 1 frame headers. With
    buffers (connection.ReplyBuffers), the reply is laid out in one of
    theirs."""
    segment = tlv.MAX_SEGMENT
    header = wire.HEADER_LEN
    size = sum(map(len, message.items))
    if 0 < size <= segment and size + 5 <= frame_size:
        return _one_frame_placed(ftype, seq, message, size)
    # The encoding: the type, each segment's 2-byte length and data (all
    # full but the last), then the end's two zero bytes.
    segments = (size + segment - 1) // segment
    stride = segment + 2
    encoded = 1 + size + 2 * segments + 2
    frames = (encoded + frame_size - 1) // frame_size
    total = encoded + (frames + 1) * header
    buffer = bytearray(total) if buffers is None else buffers.take(total)
    pack_into = wire.HEADER.pack_into
    seq &= 0xFFFF
    for index in range(frames):
        pack_into(buffer, index * (frame_size + header), ftype, seq, min(frame_size, encoded - index * frame_size))
    pack_into(buffer, total - header, ftype, seq, 0)
    buffer[header] = message.type
    # The end's two zero bytes: a buffer used again holds another reply's.
    for at in (encoded - 2, encoded - 1):
        buffer[at + (at // frame_size + 1) * header] = 0
    places = []
    if segments:
        data_end = encoded - 2
        last = size - (segments - 1) * segment
        # The segments' length bytes, each where its frame puts it (a length may straddle two frames).
        for at in range(1, data_end, stride):
            length = segment if at + stride < data_end else last
            buffer[at + (at // frame_size + 1) * header] = length >> 8
            buffer[at + 1 + ((at + 1) // frame_size + 1) * header] = length & 0xFF
        # Every start or end of a run of data bytes in the encoding: the
        # pieces between them lie each in one frame and are data when they
        # start past a segment's length.
        cuts = sorted({*range(1, data_end, stride), *range(3, data_end, stride),
                       *range(frame_size, data_end, frame_size), data_end})
        whole = memoryview(buffer)
        places = [whole[start + (start // frame_size + 1) * header:end + ((end - 1) // frame_size + 1) * header]
                  for start, end in zip(cuts, cuts[1:]) if (start - 1) % stride >= 2]
    _fill_places(message.items, places)
    return buffer


def _fill_places(items, places):
    """Reads the items' bytes, in order, into places (writable views of as
    many bytes in all)."""
    if len(items) == 1 and isinstance(items[0], tlv.Blocks):
        # A Block Get's reply: its one chunk read into every segment at once.
        items[0].read_into(places)
        return
    first = 0
    for item in items:
        mine, left = [], len(item)
        while left:
            view = places[first]
            if len(view) > left:
                places[first] = view[left:]
                view = view[:left]
            else:
                first += 1
            mine.append(view)
            left -= len(view)
        if isinstance(item, tlv.Blocks):
            item.read_into(mine)
        else:
            data = memoryview(item)
            for view in mine:
                view[:] = data[:len(view)]
                data = data[len(view):]


def placed_reply(seq, message, frame_size, buffers):
    """The frames of a placed reply, its open frame first (items to
    Connection.send), and the (type, seq, length) of each of them, or None
    to have them read back: a small chunk's reply is one buffer of three
    frames, made and named at once, the most frequent reply of a restore."""
    size = sum(map(len, message.items))
    if 0 < size <= tlv.MAX_SEGMENT and size + 5 <= frame_size:
        seq &= 0xFFFF
        opening = wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY)
        headers = [(REPLY_OPEN, seq, len(REPLY_OPEN_BODY)), (REPLY_DATA, seq, size + 5), (REPLY_DATA, seq, 0)]
        return [_one_frame_placed(REPLY_DATA, seq, message, size, opening)], headers
    return [wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY),
            placed_frames(REPLY_DATA, seq, message, frame_size, buffers)], None


def _one_frame_placed(ftype, seq, message, size, head=b""):
    """placed_frames of a message of one segment that fits one frame, after
    the bytes of head."""
    encoded = size + 5
    start = len(head)
    # Zeroed: the segments' end marker is in place.
    buffer = bytearray(start + encoded + 2 * wire.HEADER_LEN)
    buffer[:start] = head
    wire.HEADER.pack_into(buffer, start, ftype, seq & 0xFFFF, encoded)
    buffer[start + wire.HEADER_LEN] = message.type
    _SEGMENT_LENGTH.pack_into(buffer, start + wire.HEADER_LEN + 1, size)
    wire.HEADER.pack_into(buffer, len(buffer) - wire.HEADER_LEN, ftype, seq & 0xFFFF, 0)
    whole = memoryview(buffer)
    at = start + wire.HEADER_LEN + 3
    for item in message.items:
        view = whole[at:at + len(item)]
        if isinstance(item, tlv.Blocks):
            item.read_into([view])
        else:
            view[:] = item
        at += len(item)
    return buffer


def reply_frames(seq, data, frame_size=MAX_FRAME):
    return [wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY)] + data_frames(REPLY_DATA, seq, data, frame_size)


def reply_buffer(seq, data, frame_size=MAX_FRAME):
    """The bytes of reply_frames(seq, data, frame_size) joined, and the
    (type, seq, length) of each frame for the log: an answer of a few
    hundred bytes leaves as one buffer made by one join."""
    return _joined_frames(REPLY_OPEN, REPLY_OPEN_BODY, REPLY_DATA, seq, data, frame_size)


def request_buffer(seq, data, frame_size=MAX_FRAME, opens=1):
    """reply_buffer of a request, its open frame there opens times (twice
    for the repeated-number fault)."""
    return _joined_frames(REQUEST_OPEN, REQUEST_OPEN_BODY, REQUEST_DATA, seq, data, frame_size, opens)


def _joined_frames(open_type, open_body, data_type, seq, data, frame_size, opens=1):
    seq &= 0xFFFF
    pack = wire.HEADER.pack
    if opens == 1 and 0 < len(data) <= frame_size:
        # Nearly every answer and request of a run: three frames, laid out at once.
        opening, body, end = headers = [(open_type, seq, len(open_body)), (data_type, seq, len(data)),
                                        (data_type, seq, 0)]
        return b"".join((pack(*opening), open_body, pack(*body), data, pack(*end))), headers
    parts = [pack(open_type, seq, len(open_body)), open_body] * opens
    headers = [(open_type, seq, len(open_body))] * opens
    for at in range(0, len(data), frame_size):
        piece = data[at:at + frame_size]
        parts += (pack(data_type, seq, len(piece)), piece)
        headers.append((data_type, seq, len(piece)))
    parts.append(pack(data_type, seq, 0))
    headers.append((data_type, seq, 0))
    return b"".join(parts), headers


def describe(data):
    """Log fields of an encoded message (bytes or tlv.Pieces)."""
    return opened(data)[0]


def encoded(message):
    """(tlv.encode(message), describe() of it) from the message as built:
    the portal's own requests are not read back to be logged."""
    data = tlv.encode(message)
    if any(isinstance(item, tlv.Error) for item in message.items):
        return data, describe(data)
    return data, built_fields(message.type, data)


def built_fields(msg_type, data):
    """describe(data) of a message of msg_type the portal encoded as data,
    with no error record at its top."""
    fields = {"bytes_len": len(data)}
    if len(data) <= LOG_BYTES_LIMIT and msg_type not in _bytes_unlogged:
        fields["bytes_b64"] = eventlog.LoggedBytes(data)
    fields["msg_type"] = msg_type
    fields["data_len"] = tlv.data_length(len(data))
    return fields


def opened(data):
    """(describe(data), the message's Reader, its tlv.flat_size()): a request
    is taken apart once, for its log entry and its handler, which reads it
    from its start through again(). No Reader when it cannot be opened, nor
    for bytes of one message of one segment, which a handler may read flat
    by its flat size; the flat size is None for any other message."""
    size = tlv.flat_size(data) if data.__class__ is bytes else None
    if size is not None:
        fields = {"bytes_len": len(data)}
        if len(data) <= LOG_BYTES_LIMIT and data[0] not in _bytes_unlogged:
            fields["bytes_b64"] = eventlog.LoggedBytes(data)
        fields["msg_type"] = data[0]
        fields["data_len"] = size
        return fields, None, size
    fields = {"bytes_len": len(data)}
    logged = len(data) <= LOG_BYTES_LIMIT
    if logged:
        fields["bytes_b64"] = None
    reader = None
    try:
        reader = tlv.Reader(data)
        fields["msg_type"] = reader.type
        logged = logged and reader.type not in _bytes_unlogged
        fields["data_len"] = reader.skip_all()
    except tlv.TLVError as error:
        fields.update(error_code=error.code, error_text=error.text)
    except tlv.TLVFormatError as error:
        fields["format_error"] = str(error)
    if logged:
        fields["bytes_b64"] = eventlog.LoggedBytes(bytes(data))
    else:
        fields.pop("bytes_b64", None)
    return fields, reader, None


class Request:
    # Defaults read from the class until set: a request is made for every
    # message of a run, and each store in __init__ cost a step.
    # The encoded message: bytes, or tlv.Pieces when it came in several frames and is large.
    data = b""
    # Its Reader as the log entry opened it, when it could be opened.
    opened = None
    # Its tlv.flat_size() when it is bytes of one message of one segment, else None.
    flat_size = None
    msg_type = None
    # The encoded answer once served; None while not (or never) answered.
    answer = None

    def __init__(self, conn, seq):
        self.conn = conn
        self.seq = seq
        # The payloads of its data frames, read where they lie at its end.
        self.pieces = []

    def reader(self):
        return tlv.Reader(self.data) if self.opened is None else self.opened.again()


class Outgoing:
    def __init__(self, seq):
        self.seq = seq
        self.opened = False
        self.reply = bytearray()
        self.done = threading.Event()


class Script:
    def __init__(self, spec):
        self.action = spec.get("action", "answer")
        self.fault = spec.get("fault")
        if self.action not in ACTIONS:
            raise CommandError("unknown transfer action %r" % self.action)
        if self.fault is not None and self.fault not in FAULTS:
            raise CommandError("unknown transfer fault %r" % self.fault)
        self.delay = float(spec.get("delay", 0))
        self.hold = int(spec.get("hold", 0))
        self.frame_size = int(spec.get("frame_size", MAX_FRAME))
        if not 1 <= self.frame_size <= MAX_FRAME:
            raise CommandError("frame_size must be 1..65535")
        self.reply = None
        if "reply_b64" in spec:
            self.reply = base64.b64decode(spec["reply_b64"])
        elif "reply" in spec:
            self.reply = tlv.encode(tlv.from_json(spec["reply"]))
        self.error = (int(spec["error"]), spec.get("text", "")) if "error" in spec else None
        self.echo = bool(spec.get("echo"))

    def answer_bytes(self, request):
        if self.echo:
            return bytes(request.data)
        if self.error is not None:
            return tlv.encode(tlv.Message(request.msg_type or 0, [tlv.Error(*self.error)]))
        if self.reply is not None:
            return self.reply
        return _default_answer(request)


def refuse(request, code, text):
    """The error record of a refusal of request, logged as one."""
    request.conn.log.add("refusal", conn=request.conn.id, seq=request.seq, msg_type=request.msg_type,
                         code=code, text=text)
    return tlv.Message(request.msg_type or 0, [tlv.Error(code, text)])


def _default_answer(request):
    handler = _handlers.get(request.msg_type)
    if handler is None:
        return tlv.encode(refuse(request, UNKNOWN_TYPE_ERROR, "Unknown message type %s" % request.msg_type))
    answer = handler(request)
    if isinstance(answer, tlv.Streamed):
        return answer
    return tlv.encode(answer) if isinstance(answer, tlv.Message) else bytes(answer)


class TransferState:
    """The portal-wide scripts and held requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.held = {}
        self.requests = {}
        # name -> {"types": set, "now": n, "max": n}
        self.groups = {}

    def count_outstanding(self, msg_type, change):
        """Called with the lock held."""
        if change > 0:
            self.requests[msg_type] = self.requests.get(msg_type, 0) + 1
        for group in self.groups.values():
            if msg_type in group["types"]:
                group["now"] += change
                group["max"] = max(group["max"], group["now"])


class TransferPeer:
    """The transfer side of one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.incoming = {}
        self.outgoing = {}
        # Answered requests of the portal's own, kept for "transfer_wait".
        self.finished = {}
        self._seqs = itertools.count(1)
        self._lock = threading.Lock()

    def on_frame(self, ftype, seq, payload):
        if ftype == REQUEST_DATA:
            request = self.incoming.get(seq)
            if request is None:
                raise wire.WireError("request data for unknown sequence %d" % seq)
            if payload:
                request.pieces.append(payload)
            else:
                del self.incoming[seq]
                pieces = request.pieces
                if len(pieces) == 1:
                    request.data = pieces[0]
                elif sum(map(len, pieces)) <= tlv.JOINED:
                    # Joined as a small message's segments are (tlv.Reader).
                    request.data = b"".join(pieces)
                else:
                    request.data = tlv.Pieces(pieces)
                request.pieces = None
                self._serve(request)
        elif ftype == REQUEST_OPEN:
            if seq in self.incoming:
                raise wire.WireError("request open for sequence %d, which is open" % seq)
            self.incoming[seq] = Request(self.conn, seq)
        elif ftype == REPLY_OPEN:
            with self._lock:
                pending = self.outgoing.get(seq)
            if pending is None:
                self.conn.log.add("keep_alive", conn=self.conn.id, seq=seq)
            else:
                pending.opened = True
        elif ftype == KEEP_ALIVE:
            self.conn.send([wire.frame(KEEP_ALIVE, seq)])
        elif ftype == REPLY_DATA:
            with self._lock:
                pending = self.outgoing.get(seq)
            if pending is None or not pending.opened:
                raise wire.WireError("reply data for sequence %d without its reply open" % seq)
            if payload:
                pending.reply += payload
            else:
                with self._lock:
                    self.finished[seq] = self.outgoing.pop(seq)
                self.conn.log.add("transfer_reply", conn=self.conn.id, seq=seq, **describe(bytes(pending.reply)))
                pending.done.set()

    def _serve(self, request):
        fields, request.opened, request.flat_size = opened(request.data)
        request.msg_type = fields.get("msg_type")
        fields["conn"] = self.conn.id
        fields["seq"] = request.seq
        self.conn.log.add_fields("transfer_request", fields)
        if folders.needs_session(self.conn):
            self.conn.log.add("transfer_answer", action="no_session", conn=self.conn.id, seq=request.seq,
                              msg_type=request.msg_type)
            self.conn.send(reply_frames(request.seq, tlv.encode(
                refuse(request, NO_SESSION_ERROR, "No session on this connection"))))
            return
        shared = self.conn.portal.transfer_state
        with shared.lock:
            if shared.groups:
                shared.count_outstanding(request.msg_type, 1)
            else:
                # Only the count by type to keep: nearly every request of a run.
                shared.requests[request.msg_type] = shared.requests.get(request.msg_type, 0) + 1
            script = (shared.scripts.get(request.msg_type) or shared.scripts.get(None)) if shared.scripts else None
        if script is None and request.msg_type not in _threaded:
            self._answer_plain(request, shared)
            return
        if request.msg_type not in _threaded:
            # Served now, in arrival order: a delay or a hold defers the answer only.
            request.answer = self._answer_bytes(request, script)
        batch = [(self, request)]
        if script is not None and script.hold > 0:
            with shared.lock:
                # A script released meanwhile holds nothing more.
                if (shared.scripts.get(request.msg_type) or shared.scripts.get(None)) is script:
                    held = shared.held.setdefault(request.msg_type, [])
                    held.append((self, request))
                    if len(held) < script.hold:
                        return
                    batch = list(reversed(held))
                    held.clear()
        for peer, one in batch:
            if (script is not None and script.delay > 0) or one.msg_type in _threaded:
                threading.Thread(target=peer._answer_later, args=(one, script), daemon=True).start()
            else:
                peer._answer(one, script)

    def _answer_plain(self, request, shared):
        """Serves and answers a request no script covers, on the reader's
        thread: nearly every request of a run, which needs none of the
        holds, delays and threads of a scripted one."""
        try:
            request.answer = _default_answer(request)
        except Exception as error:  # a handler's fault must reach the log, not kill the connection
            self._handler_failed(request, error)
        # Counted as answered before the answer leaves, as _answer does.
        if shared.groups:
            with shared.lock:
                shared.count_outstanding(request.msg_type, -1)
        data = request.answer
        if data.__class__ is bytes:
            # An answer of bytes with no fault: _answer_now's entry and frames, without its choices.
            conn = self.conn
            conn.log.add_fields("transfer_answer", {"action": "answer", "fault": None, "bytes_len": len(data),
                                                    "conn": conn.id, "seq": request.seq, "msg_type": request.msg_type})
            if conn.open:
                buffer, headers = reply_buffer(request.seq, data)
                conn.send([buffer], headers)
        elif data is not None:
            self._answer_now(request, None, {"conn": self.conn.id, "seq": request.seq, "msg_type": request.msg_type})

    def _answer_later(self, request, script):
        if request.msg_type in _threaded:
            request.answer = self._answer_bytes(request, script)
        if script is not None and script.delay > 0:
            time.sleep(script.delay)
        self._answer(request, script)

    def _answer_bytes(self, request, script):
        """The encoded answer, or None (logged) when the request goes unanswered."""
        if script is not None and script.action == "silence":
            return None
        try:
            return script.answer_bytes(request) if script is not None else _default_answer(request)
        except Exception as error:  # a handler's fault must reach the log, not kill the connection
            self._handler_failed(request, error)
            return None

    def _handler_failed(self, request, error):
        self.conn.log.add("transfer_answer", action="handler_failed", error=str(error), conn=self.conn.id,
                          seq=request.seq, msg_type=request.msg_type)

    def _answer(self, request, script):
        entry = {"conn": self.conn.id, "seq": request.seq, "msg_type": request.msg_type}
        if script is not None and script.action == "silence":
            self.conn.log.add("transfer_answer", action="silence", **entry)
            return
        # Counted as answered before the answer leaves, so the agent never
        # has one more in hand than counted.
        shared = self.conn.portal.transfer_state
        with shared.lock:
            shared.count_outstanding(request.msg_type, -1)
        if request.answer is not None:
            self._answer_now(request, script, entry)

    def _answer_now(self, request, script, entry):
        data = request.answer
        fault = script.fault if script is not None else None
        streamed = isinstance(data, tlv.Streamed) and fault is None
        frame_size = script.frame_size if script is not None else STREAM_FRAME if streamed else MAX_FRAME
        if isinstance(data, tlv.Streamed) and not streamed:
            data = bytes(data)
        entry.update(action="answer", fault=fault, bytes_len=None if streamed else len(data))
        self.conn.log.add_fields("transfer_answer", entry)
        if not self.conn.open:
            return
        seq = request.seq
        if streamed and isinstance(data, Placed):
            self.conn.send(*placed_reply(seq, data.message, frame_size, self.conn.reply_buffers))
        elif streamed:
            self.conn.send([wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY)])
            self.conn.send_stream(streamed_frames(REPLY_DATA, seq, data.pieces(), frame_size), data.data_size())
        elif fault is None:
            buffer, headers = reply_buffer(seq, data, frame_size)
            self.conn.send([buffer], headers)
        elif fault == "drop":
            self.conn.close("transfer fault: drop")
        elif fault == "cut_header":
            self.conn.send_raw(struct.pack(">HB", REPLY_OPEN, seq >> 8), "cut header")
            self.conn.close("transfer fault: cut header", graceful=True)
        elif fault == "cut_body":
            self.conn.send([wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY)])
            self.conn.send_raw(wire.HEADER.pack(REPLY_DATA, seq, 1000) + data[:10], "cut body")
            self.conn.close("transfer fault: cut body", graceful=True)
        elif fault == "unknown_seq":
            self.conn.send(reply_frames(seq ^ 0x8000, data, frame_size))
        elif fault == "type9_body":
            self.conn.send([wire.frame(9, seq, bytes(range(10)))] + reply_frames(seq, data, frame_size))
        elif fault == "reply_open_len6":
            self.conn.send([wire.frame(REPLY_OPEN, seq, REPLY_OPEN_BODY + b"\xab\xcd")] +
                           data_frames(REPLY_DATA, seq, data, frame_size))
        elif fault == "data_before_open":
            self.conn.send([wire.frame(REPLY_DATA, seq, data[:1] or b"\x00")] + reply_frames(seq, data, frame_size))

    def open_request(self, data, frame_size=MAX_FRAME, repeat_open=False, reply=True, fields=None):
        """Sends a request of the portal's own; the Outgoing its reply
        fills, or None when it gets no reply (reply false). fields: its log
        fields when the sender built it (encoded()), else read from data."""
        with self._lock:
            seq = next(self._seqs) & 0xFFFF
            self.finished.pop(seq, None)
            if reply:
                pending = Outgoing(seq)
                self.outgoing[seq] = pending
            else:
                # Not kept: a role sends thousands, and a reply to one
                # breaks the link as reply data on a number not open does.
                pending = None
                self.outgoing.pop(seq, None)
        self.conn.log.add("transfer_own_request", conn=self.conn.id, seq=seq,
                          **(describe(data) if fields is None else fields))
        buffer, headers = request_buffer(seq, data, frame_size, 2 if repeat_open else 1)
        self.conn.send([buffer], headers)
        return pending

    def outgoing_request(self, seq):
        with self._lock:
            pending = self.outgoing.get(seq) or self.finished.get(seq)
        if pending is None:
            raise CommandError("no request %d of the portal's own" % seq)
        return pending


connection.register((REQUEST_OPEN, REPLY_OPEN, REQUEST_DATA, REPLY_DATA, KEEP_ALIVE), TransferPeer)


def open_request(conn, data, timeout=30.0):
    """A request of the portal's own on conn, waited for up to timeout."""
    pending = conn.protocol(TransferPeer).open_request(data)
    pending.done.wait(timeout)
    return pending


def _message_bytes(message):
    if "msg_b64" in message:
        return base64.b64decode(message["msg_b64"])
    return tlv.encode(tlv.from_json(message.get("msg", {})))


def _reply_fields(pending):
    fields = {"seq": pending.seq, "done": pending.done.is_set()}
    if fields["done"]:
        fields.update(describe(bytes(pending.reply)))
    return fields


@command("transfer_script")
def _transfer_script(portal, message):
    """How the portal answers the agent's requests of msg_type (all types
    without one); see Script for the fields."""
    script = Script(message)
    msg_type = message.get("msg_type")
    shared = portal.transfer_state
    with shared.lock:
        shared.scripts[None if msg_type is None else int(msg_type)] = script
        shared.held.pop(None if msg_type is None else int(msg_type), None)


@command("transfer_release")
def _transfer_release(portal, message):
    """Ends the script of msg_type and answers the requests it holds, in
    arrival order; later ones are served as if it never was. Answers
    {"released": n}."""
    msg_type = int(message["msg_type"])
    shared = portal.transfer_state
    with shared.lock:
        script = shared.scripts.pop(msg_type, None)
        held = shared.held.pop(msg_type, [])
    for peer, request in held:
        peer._answer(request, script)
    return {"released": len(held)}


@command("transfer_clear_scripts")
def _transfer_clear_scripts(portal, message):
    shared = portal.transfer_state
    with shared.lock:
        shared.scripts.clear()
        shared.held.clear()


@command("transfer_watch")
def _transfer_watch(portal, message):
    """Counts the outstanding requests of msg_types under name from now on."""
    shared = portal.transfer_state
    with shared.lock:
        shared.groups[message["name"]] = {"types": {int(t) for t in message["msg_types"]}, "now": 0, "max": 0}


@command("transfer_counts")
def _transfer_counts(portal, message):
    shared = portal.transfer_state
    with shared.lock:
        return {"requests": {str(t): n for t, n in shared.requests.items()},
                "groups": {name: {"now": g["now"], "max": g["max"]} for name, g in shared.groups.items()}}


@command("transfer_request")
def _transfer_request(portal, message):
    """A request of the portal's own: msg (JSON form) or msg_b64; waits for
    the reply unless wait is false (then "transfer_wait" gets it)."""
    conn = portal.connection(message.get("conn"))
    pending = conn.protocol(TransferPeer).open_request(
        _message_bytes(message), int(message.get("frame_size", MAX_FRAME)),
        repeat_open=message.get("fault") == "repeated_seq")
    if message.get("wait", True):
        pending.done.wait(float(message.get("timeout", 30.0)))
        if not pending.done.is_set():
            raise CommandError("no reply to transfer request %d within the time-out" % pending.seq)
    return _reply_fields(pending)


@command("transfer_wait")
def _transfer_wait(portal, message):
    conn = portal.connection(message.get("conn"))
    pending = conn.protocol(TransferPeer).outgoing_request(int(message["seq"]))
    pending.done.wait(float(message.get("timeout", 30.0)))
    if not pending.done.is_set():
        raise CommandError("no reply to transfer request %d within the time-out" % pending.seq)
    return _reply_fields(pending)


@command("tlv_encode")
def _tlv_encode(portal, message):
    """The encoding of a message's JSON form; max_segment and seed cut the
    segments (seed: random sizes up to max_segment)."""
    rng = random.Random(message["seed"]) if "seed" in message else None
    data = tlv.encode(tlv.from_json(message["msg"]), int(message.get("max_segment", tlv.MAX_SEGMENT)), rng)
    return {"bytes_b64": base64.b64encode(data).decode()}


@command("tlv_check")
def _tlv_check(portal, message):
    """Reads bytes_b64 against the JSON form msg; the differences found."""
    try:
        problems = tlv.check(tlv.Reader(base64.b64decode(message["bytes_b64"])), message["msg"])
    except (tlv.TLVError, tlv.TLVFormatError) as error:
        problems = [str(error)]
    return {"problems": problems}
