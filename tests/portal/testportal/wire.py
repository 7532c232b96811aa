"""Kolp frames and the AAPI payloads they carry.

Every frame starts with six bytes: type, sequence number and payload length,
each an unsigned 16-bit big-endian number. AAPI writers never put more than
65534 payload bytes in one frame; a body ends with an empty frame.
"""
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
    """Cuts a byte stream into frames as the bytes arrive. The frames lying
    whole in a read are cut out of it where they lie; only a frame cut by
    the read's end is held, and its payload is copied once, when its last
    bytes come: a read holds many small frames, and a stream of gigabytes
    must not be moved at every read."""

    def __init__(self):
        # The first bytes of a header cut by a read's end.
        self._head = b""
        # (type, seq, length) of the frame whose payload is still to come,
        # its bytes that came, read by read, and how many are missing.
        self._header = None
        self._parts = []
        self._missing = 0

    def feed(self, data):
        """The frames completed by data: (type, seq, payload) each."""
        if data.__class__ is not bytes:
            # One copy of the whole read: the payloads are then slices of
            # it, and the caller may reuse its buffer.
            data = bytes(data)
        frames = []
        at = self._finish_held(data, frames) if (self._header is not None or self._head) else 0
        end = len(data)
        unpack = HEADER.unpack_from
        append = frames.append
        while end - at >= HEADER_LEN:
            ftype, seq, length = unpack(data, at)
            start = at + HEADER_LEN
            at = start + length
            if at > end:
                self._header = (ftype, seq, length)
                self._parts = [data[start:]]
                self._missing = at - end
                return frames
            append((ftype, seq, data[start:at] if length else b""))
        if at < end:
            self._head = data[at:]
        return frames

    def _finish_held(self, data, frames):
        """Completes the frame held from the reads before with the first
        bytes of data; how many of them it took."""
        at = 0
        if self._header is None:
            take = HEADER_LEN - len(self._head)
            self._head += data[:take]
            if len(self._head) < HEADER_LEN:
                return len(data)
            at = take
            self._header = HEADER.unpack(self._head)
            self._head = b""
            self._parts = []
            self._missing = self._header[2]
        take = min(self._missing, len(data) - at)
        if take:
            self._parts.append(data[at:at + take])
            self._missing -= take
            at += take
        if self._missing:
            return len(data)
        ftype, seq, _ = self._header
        parts = self._parts
        frames.append((ftype, seq, parts[0] if len(parts) == 1 else b"".join(parts)))
        self._header = None
        self._parts = []
        return at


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
