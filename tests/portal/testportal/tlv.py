"""TLV messages of the transfer protocol, written and read by the portal.

Wire form of one message: a type byte, then segments (a 16-bit big-endian
length 1..16384 and that many data bytes), then the end `00 00`. The data is
the concatenation of the segments; borders mean nothing. A length of 0xFFFF
announces an error record instead: a body of segments and an end whose data
is a signed 16-bit code and a nested message of type 208 holding the text.
Inside the data: big-endian integers of 2, 4 or 8 bytes, raw bytes, and
nested messages (tags), whose whole encoding is data to the parent; a gzip
child is the gzip stream of the child's whole encoding.

API (kept small; the cloud file system's modules build on it):
  Message(type, items)      items: bytes, Int, Message, Gzip(Message), Error
  Int(size, value)          a 2-, 4- or 8-byte big-endian integer
  Gzip(message)             a compressed child
  Error(code, text)         an error record at that point of the message
  tag(type, text)           a string tag: Message(type, [text bytes])
  encode(message, max_segment=16384, rng=None) -> bytes
                            rng (random.Random) cuts segments at random sizes
  Streamed(message)         the same message encoded item by item: .pieces()
  Reader(source)            reads one message from bytes or from a Reader:
    .type, .at_end, .read(n), .read_all(), .short(), .ushort(), .int(),
    .uint(), .long(), .message(compressed=False) -> Reader,
    .tag(type, compressed=False) -> bytes (b"" when another type comes),
    .skip_all() -> the count of data bytes to the end
  TLVError(code, text)      raised when a read reaches an error record
  TLVFormatError            the input breaks the format or ends early
  from_json(obj) / check(reader, obj): the JSON form the control channel
  uses (see from_json) and a check of a message against it.
"""
import base64
import gzip
import struct
import zlib

MAX_SEGMENT = 16384
ERROR_MARK = 0xFFFF
ERROR_TEXT_TAG = 208


class TLVFormatError(Exception):
    """Input that breaks the TLV format or ends inside a message."""


class TLVError(Exception):
    """An error record sent in place of a segment."""

    def __init__(self, code, text):
        super().__init__("TLV error record %d: %s" % (code, text))
        self.code = code
        self.text = text


class Int:
    FORMATS = {2: ">h", 4: ">i", 8: ">q"}

    def __init__(self, size, value):
        if size not in self.FORMATS:
            raise ValueError("integers have 2, 4 or 8 bytes")
        self.size = size
        self.value = value

    def encode(self):
        # Two's complement of the low bytes, whatever the sign.
        return (self.value & ((1 << (8 * self.size)) - 1)).to_bytes(self.size, "big")


class Message:
    def __init__(self, type, items=()):
        self.type = type & 0xFF
        self.items = list(items)


class Gzip:
    def __init__(self, message):
        self.message = message


class Error:
    def __init__(self, code, text):
        self.code = code
        self.text = text


def tag(type, text):
    return Message(type, [text.encode() if isinstance(text, str) else bytes(text)])


class _Segmenter:
    """Collects the encoding as a list of pieces joined once: a reply of a
    gigabyte is copied once, not at every level and segment."""

    def __init__(self, max_segment, rng):
        self.max_segment = max_segment
        self.rng = rng

    def segments(self, parts, out):
        """Cuts the bytes of parts (buffers, in order) into segments that
        hold views of them: nested messages are not joined level by level."""
        segment, length, size = [], 0, 0
        for part in parts:
            view = memoryview(part)
            while view:
                if not length:
                    size = self.max_segment if self.rng is None else self.rng.randint(1, self.max_segment)
                take = min(size - length, len(view))
                segment.append(view[:take])
                length += take
                view = view[take:]
                if length == size:
                    out.append(struct.pack(">H", length))
                    out += segment
                    segment, length = [], 0
        if length:
            out.append(struct.pack(">H", length))
            out += segment

    def message(self, message, out):
        out.append(bytes([message.type]))
        pending = []
        for item in message.items:
            if isinstance(item, Error):
                self.segments(pending, out)
                pending = []
                self.error(item, out)
            else:
                self.data(item, pending)
        self.segments(pending, out)
        out.append(b"\x00\x00")

    def error(self, item, out):
        text = []
        self.message(tag(ERROR_TEXT_TAG, item.text), text)
        out.append(struct.pack(">H", ERROR_MARK))
        self.segments([Int(2, item.code).encode()] + text, out)
        out.append(b"\x00\x00")

    def data(self, item, out):
        if isinstance(item, (bytes, bytearray, memoryview)):
            out.append(item)
        elif isinstance(item, str):
            out.append(item.encode())
        elif isinstance(item, Int):
            out.append(item.encode())
        elif isinstance(item, Message):
            self.message(item, out)
        elif isinstance(item, Gzip):
            inner = []
            self.message(item.message, inner)
            out.append(gzip.compress(b"".join(inner)))
        else:
            raise TypeError("not a TLV item: %r" % (item,))


def encode(message, max_segment=MAX_SEGMENT, rng=None):
    out = []
    _Segmenter(max_segment, rng).message(message, out)
    return b"".join(out)


class Streamed:
    """A message encoded item by item while it is sent, so that a reply of
    a gigabyte starts leaving before its end is encoded. The segments end
    at each item's end (borders mean nothing); bytes() is the whole."""

    def __init__(self, message, max_segment=MAX_SEGMENT):
        self.message = message
        self.max_segment = max_segment

    def pieces(self):
        segmenter = _Segmenter(self.max_segment, None)
        yield bytes([self.message.type])
        for item in self.message.items:
            out = []
            if isinstance(item, Error):
                segmenter.error(item, out)
            else:
                data = []
                segmenter.data(item, data)
                segmenter.segments(data, out)
            # Segment headers and views of the item: streamed_frames copies
            # them once, into its frames.
            yield from out
        yield b"\x00\x00"

    def __bytes__(self):
        return b"".join(self.pieces())


def _joined(pieces):
    """The bytes of pieces (buffers), copied once; not at all when they are
    one bytes object."""
    if len(pieces) == 1 and isinstance(pieces[0], bytes):
        return pieces[0]
    return b"".join(pieces)


class _BytesSource:
    def __init__(self, data):
        self._data = memoryview(bytes(data))
        self._at = 0

    def read(self, count):
        piece = self._data[self._at:self._at + count]
        self._at += len(piece)
        return bytes(piece)

    def pieces(self, count):
        """Up to count bytes as views, uncopied: the data never changes."""
        piece = self._data[self._at:self._at + count]
        self._at += len(piece)
        return [piece] if piece else []

    def skip(self, count):
        """Passes count bytes; how many there were."""
        passed = min(count, len(self._data) - self._at)
        self._at += passed
        return passed



class _GunzipSource:
    """The decompressed bytes of a gzip stream that is the parent's next data.
    Bytes after the gzip stream's end go back to the parent."""

    def __init__(self, parent):
        self._parent = parent
        self._inflate = zlib.decompressobj(wbits=31)
        self._out = bytearray()

    def read(self, count):
        while len(self._out) < count and not self._inflate.eof:
            data = self._parent.read(4096)
            if not data:
                raise TLVFormatError("gzip child cut short by its parent's end")
            self._out += self._inflate.decompress(data)
            if self._inflate.eof and self._inflate.unused_data:
                self._parent.unread(self._inflate.unused_data)
        piece = bytes(self._out[:count])
        del self._out[:count]
        return piece

    def pieces(self, count):
        data = self.read(count)
        return [data] if data else []

    def finish(self):
        """Reads the gzip stream's trailer, so the parent goes on after it."""
        while not self._inflate.eof:
            data = self._parent.read(4096)
            if not data:
                raise TLVFormatError("gzip child cut short by its parent's end")
            self._out += self._inflate.decompress(data)
            if self._inflate.eof and self._inflate.unused_data:
                self._parent.unread(self._inflate.unused_data)


class Reader:
    """One message read from bytes, from a parent Reader, or from any object
    with read(n) -> bytes and pieces(n) -> [buffers] (fewer bytes at its end,
    none past it)."""

    def __init__(self, source, empty_at_end=False):
        self._source = _BytesSource(source) if isinstance(source, (bytes, bytearray)) else source
        self._pushback = bytearray()
        self._left = 0
        # The next segment length is read when data is wanted, so that an
        # error record after data surfaces only when the reader reaches it.
        self._length_due = True
        self._ended = False
        first = self._source.read(1)
        if not first:
            if not empty_at_end:
                raise TLVFormatError("no message: the input has ended")
            # A child opened at its parent's end: an empty message of type 0.
            self.type = 0
            self._length_due = False
            self._ended = True
            return
        self.type = first[0]
        self._next_segment()

    @property
    def at_end(self):
        if self._length_due:
            self._next_segment()
        return self._ended

    def _exact(self, count, what):
        data = self._source.read(count)
        while len(data) < count:
            more = self._source.read(count - len(data))
            if not more:
                raise TLVFormatError("input ended inside the %s" % what)
            data += more
        return data

    def _exact_pieces(self, count, what):
        """count bytes of the source, as the buffers it gave."""
        pieces = self._source.pieces(count)
        got = sum(map(len, pieces))
        while got < count:
            more = self._source.pieces(count - got)
            if not more:
                raise TLVFormatError("input ended inside the %s" % what)
            pieces += more
            got += sum(map(len, more))
        return pieces

    def _next_segment(self):
        (length,) = struct.unpack(">H", self._exact(2, "segment length"))
        if length == ERROR_MARK:
            body = bytearray()
            while True:
                (size,) = struct.unpack(">H", self._exact(2, "error record"))
                if size == 0:
                    break
                body += self._exact(size, "error record")
            if len(body) < 2:
                raise TLVFormatError("error record without a code")
            (code,) = struct.unpack(">h", bytes(body[:2]))
            text = Reader(bytes(body[2:]), empty_at_end=True)
            raise TLVError(code, text.read_all().decode("utf-8", "replace") if text.type == ERROR_TEXT_TAG else "")
        self._length_due = False
        self._left = length
        self._ended = length == 0
        if self._ended and hasattr(self._source, "finish"):
            self._source.finish()

    def read(self, count):
        """Up to count data bytes; fewer only at the message's end."""
        # Pieces joined once: a payload of many segments, nested at any
        # depth, is copied once here.
        return _joined(self.pieces(count))

    def pieces(self, count):
        """read()'s bytes as the buffers they came in, uncopied."""
        pieces, got = [], 0
        if self._pushback:
            pieces.append(bytes(self._pushback[:count]))
            got = len(pieces[0])
            del self._pushback[:got]
        while got < count and not self.at_end:
            take = min(count - got, self._left)
            pieces += self._exact_pieces(take, "segment")
            got += take
            self._left -= take
            self._length_due = self._left == 0
        return pieces

    def skip_all(self):
        """Reads to the message's end as read_all does, with the same checks,
        keeping only the count of data bytes."""
        count = len(self._pushback)
        self._pushback.clear()
        while not self.at_end:
            self._pass(self._left)
            count += self._left
            self._left = 0
            self._length_due = True
        return count

    def _pass(self, count):
        if not hasattr(self._source, "skip"):
            self._exact(count, "segment")
            return
        if self._source.skip(count) < count:
            raise TLVFormatError("input ended inside the segment")

    def unread(self, data):
        self._pushback[:0] = data

    def read_all(self):
        pieces = []
        while True:
            more = self.pieces(1 << 30)
            if not more:
                return _joined(pieces)
            pieces += more

    def _fixed(self, count, fmt):
        data = self.read(count)
        if len(data) < count:
            raise TLVFormatError("message ended inside a %d-byte integer" % count)
        return struct.unpack(fmt, data)[0]

    def short(self):
        return self._fixed(2, ">h")

    def ushort(self):
        return self._fixed(2, ">H")

    def int(self):
        return self._fixed(4, ">i")

    def uint(self):
        return self._fixed(4, ">I")

    def long(self):
        return self._fixed(8, ">q")

    def message(self, compressed=False):
        """The next nested message; read it to its end before reading on."""
        if compressed:
            return Reader(_GunzipSource(self))
        return Reader(self, empty_at_end=True)

    def tag(self, type, compressed=False):
        """The data of the next child when it has that type, else b"" (the
        other child is read to its end, so this message stays in step)."""
        child = self.message()
        data = child.read_all()
        if child.type != type:
            return b""
        return gzip.decompress(data) if compressed and data else data


def from_json(obj):
    """A Message from its JSON form:
      {"type": T, "items": [item, ...]} where an item is one of
      {"data_b64": ...}, {"text": "..."}, {"size": n} (n bytes cycling a..z),
      {"short": v}, {"int": v}, {"long": v}, {"tag": T, "text": "..."},
      {"msg": message, "gzip": bool}, {"error": code, "text": "..."}.
    """
    return Message(int(obj.get("type", 0)), [_item_from_json(item) for item in obj.get("items", [])])


def _pattern(size):
    alphabet = b"abcdefghijklmnopqrstuvwxyz"
    return (alphabet * (size // len(alphabet) + 1))[:size]


def _item_from_json(item):
    if "data_b64" in item:
        return base64.b64decode(item["data_b64"])
    if "size" in item:
        return _pattern(int(item["size"]))
    for key, size in (("short", 2), ("int", 4), ("long", 8)):
        if key in item:
            return Int(size, int(item[key]))
    if "tag" in item:
        return tag(int(item["tag"]), item.get("text", ""))
    if "msg" in item:
        child = from_json(item["msg"])
        return Gzip(child) if item.get("gzip") else child
    if "error" in item:
        return Error(int(item["error"]), item.get("text", ""))
    if "text" in item:
        return item["text"].encode()
    raise ValueError("unknown TLV item %r" % (item,))


def check(reader, obj, path="message"):
    """Reads the message against its JSON form; a list of the differences
    (empty when the message is as described). Error items are not checked:
    reading one raises TLVError."""
    problems = []
    if reader.type != int(obj.get("type", 0)) & 0xFF:
        problems.append("%s: type %d, expected %d" % (path, reader.type, int(obj.get("type", 0))))
    for index, item in enumerate(obj.get("items", [])):
        where = "%s item %d" % (path, index)
        expected = _item_from_json(item)
        if isinstance(expected, (bytes, bytearray)):
            got = reader.read(len(expected))
            if got != expected:
                problems.append("%s: %d data bytes differ" % (where, len(expected)))
        elif isinstance(expected, Int):
            got = {2: reader.short, 4: reader.int, 8: reader.long}[expected.size]()
            if got & ((1 << (8 * expected.size)) - 1) != expected.value & ((1 << (8 * expected.size)) - 1):
                problems.append("%s: integer %d, expected %d" % (where, got, expected.value))
        elif "msg" in item or "tag" in item:
            child = reader.message(compressed=bool(item.get("gzip")))
            problems += check(child, item["msg"] if "msg" in item else
                              {"type": item["tag"], "items": [{"text": item.get("text", "")}]}, where)
            if child.read(1) or not child.at_end:
                problems.append("%s: child has data past its description" % where)
    if reader.read(1) or not reader.at_end:
        problems.append("%s: data past its description" % path)
    return problems
