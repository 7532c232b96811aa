"""Kolp frames and the AAPI payloads they carry.

Every frame starts with six bytes: type, sequence number and payload length,
each an unsigned 16-bit big-endian number. AAPI writers never put more than
65534 payload bytes in one frame; a body ends with an empty frame.
"""
import collections
import struct

HEADER = struct.Struct(">HHH")
HEADER_LEN = HEADER.size
MAX_PAYLOAD = 0xFFFE
MAX_URI = 500

REQ_HDR = 0
RESP_HDR = 1
REQ_BODY = 2
RESP_BODY = 3
REQ_HDR_UNVOUCHED = 13
KEEP_ALIVE = 14

METHODS = ["GET", "PUT", "DELETE", "POST"]


class WireError(Exception):
    """A frame or payload that breaks the format."""


def method_code(name):
    try:
        return METHODS.index(name.upper())
    except ValueError:
        raise WireError("unknown method %r" % name)


def frame(ftype, seq, payload=b""):
    if len(payload) > 0xFFFF:
        raise WireError("payload of %d bytes does not fit a frame" % len(payload))
    return HEADER.pack(ftype, seq & 0xFFFF, len(payload)) + payload


def frame_of(ftype, seq, parts):
    """frame() of the parts' bytes joined, copied once."""
    length = sum(len(part) for part in parts)
    if length > 0xFFFF:
        raise WireError("payload of %d bytes does not fit a frame" % length)
    return b"".join([HEADER.pack(ftype, seq & 0xFFFF, length)] + parts)


def body_frames(ftype, seq, body):
    """The frames of a whole body, end marker included."""
    out = []
    for start in range(0, len(body), MAX_PAYLOAD):
        out.append(frame(ftype, seq, body[start:start + MAX_PAYLOAD]))
    out.append(frame(ftype, seq))
    return out


def encode_request_header(method, uri, session=bytes(16), seq=0, ftype=REQ_HDR):
    uri_bytes = uri.encode()
    if len(session) != 16:
        raise WireError("a session id has 16 bytes")
    payload = bytes([method_code(method), 0]) + session + struct.pack(">H", len(uri_bytes)) + uri_bytes
    return frame(ftype, seq, payload)


def decode_request_header(payload):
    """(method name, session bytes, uri) of a type-0 or type-13 payload."""
    if len(payload) < 20:
        raise WireError("request header length is too small (%d)" % len(payload))
    (uri_len,) = struct.unpack_from(">H", payload, 18)
    if len(payload) - 20 < uri_len:
        raise WireError("the URI is out of the request header bounds")
    if uri_len > MAX_URI:
        raise WireError("URI length is %d" % uri_len)
    method = payload[0]
    if method >= len(METHODS):
        raise WireError("illegal method %d" % method)
    return METHODS[method], bytes(payload[2:18]), payload[20:20 + uri_len].decode("utf-8", "replace")


def encode_response_header(status, seq, content_type=0, extensions=()):
    payload = struct.pack(">HBB", status, content_type & 0xFF, 0)
    for line in extensions:
        data = line.encode() if isinstance(line, str) else bytes(line)
        payload += struct.pack(">HH", 0, len(data)) + data
    return frame(RESP_HDR, seq, payload)


def decode_response_header(payload):
    """(status, content type, extension lines) of a type-1 payload."""
    if len(payload) < 4:
        raise WireError("response header length is too small (%d)" % len(payload))
    status, content_type, _ = struct.unpack_from(">HBB", payload, 0)
    lines = []
    at = 4
    while at + 4 <= len(payload):
        _, length = struct.unpack_from(">HH", payload, at)
        lines.append(payload[at + 4:at + 4 + length].decode("utf-8", "replace"))
        at += 4 + length
    return status, content_type, lines


class FrameBuffer:
    """Cuts a byte stream into frames as the bytes arrive. The bytes are
    kept as they came and a frame's payload is copied once, out of them: a
    stream of gigabytes must not be moved at every read."""

    def __init__(self):
        # Bytes not framed yet: immutable pieces, the first maybe a view of its rest.
        self._pieces = collections.deque()
        self._size = 0
        # (type, seq, length) of the frame whose payload is still to come.
        self._header = None

    def feed(self, data):
        """The frames completed by data: (type, seq, payload) each."""
        if data:
            self._pieces.append(data if isinstance(data, bytes) else bytes(data))
            self._size += len(data)
        frames = []
        if self._header is None and len(self._pieces) == 1:
            self._whole_frames(frames)
        while True:
            if self._header is None:
                if self._size < HEADER_LEN:
                    return frames
                self._header = HEADER.unpack(self._take(HEADER_LEN))
            ftype, seq, length = self._header
            if self._size < length:
                return frames
            self._header = None
            frames.append((ftype, seq, self._take(length)))

    def _whole_frames(self, frames):
        """Cuts the frames that lie whole in the one piece held, without
        moving the piece at each one: a read holds many small frames."""
        piece = self._pieces[0]
        end = len(piece)
        at = 0
        while end - at >= HEADER_LEN:
            ftype, seq, length = HEADER.unpack_from(piece, at)
            start = at + HEADER_LEN
            if end - start < length:
                break
            frames.append((ftype, seq, bytes(piece[start:start + length])))
            at = start + length
        if at == end:
            self._pieces.popleft()
        elif at:
            self._pieces[0] = memoryview(piece)[at:]
        self._size -= at

    def _take(self, count):
        """The next count bytes, as bytes copied once (not at all when they
        are one whole piece)."""
        parts = []
        self._size -= count
        while count:
            piece = self._pieces[0]
            if len(piece) <= count:
                parts.append(self._pieces.popleft())
                count -= len(piece)
            else:
                view = memoryview(piece)
                parts.append(view[:count])
                self._pieces[0] = view[count:]
                count = 0
        if len(parts) == 1 and isinstance(parts[0], bytes):
            return parts[0]
        return b"".join(parts)


def read_exact(sock, count):
    """count bytes from sock; None when the peer closed first."""
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def read_frame(sock):
    """(type, seq, payload) of the next frame; None at the end of the stream."""
    header = read_exact(sock, HEADER_LEN)
    if header is None:
        return None
    ftype, seq, length = HEADER.unpack(header)
    payload = read_exact(sock, length) if length else b""
    if payload is None:
        return None
    return ftype, seq, payload
