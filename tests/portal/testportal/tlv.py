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
  Message(type, items)      items: bytes, Int, Message, Gzip(Message), Blocks, Error
  Int(size, value)          a 2-, 4- or 8-byte big-endian integer
  Blocks(length, blocks, read_into=None)
                            bytes made block by block (blocks() an iterator);
                            .read_into(views) fills buffers with them
  Gzip(message)             a compressed child
  Error(code, text)         an error record at that point of the message
  tag(type, text)           a string tag: Message(type, [text bytes])
  encode(message, max_segment=16384, rng=None) -> bytes
                            rng (random.Random) cuts segments at random sizes
  encode_tags(type, tags)   encode() of a message of string tags ((type, text) pairs)
  data_length(encoded_length) the data bytes of an encode() of that length
  Streamed(message)         the same message encoded item by item: .pieces()
  Reader(source)            reads one message from bytes, Pieces or a Reader:
    .type, .at_end, .read(n), .read_all(), .short(), .ushort(), .int(),
    .uint(), .long(), .message(compressed=False) -> Reader,
    .tag(type, compressed=False) -> bytes (b"" when another type comes),
    .tag_pieces(type) -> Pieces (tag() without copying bulk data),
    .skip_all() -> the count of data bytes to the end,
    .again() -> a Reader of the same message from its start
  flat_size(data)           the data bytes of a one-segment message, or None
  read_flat(data, layout, size) its fields in one pass (size: its
                            flat_size()), or None where a Reader must read it
  Pieces(buffers)           bytes held as the buffers they came in: len(),
                            bytes(), slices, .views()
  TLVError(code, text)      raised when a read reaches an error record
  TLVFormatError            the input breaks the format or ends early
  from_json(obj) / check(reader, obj): the JSON form the control channel
  uses (see from_json) and a check of a message against it.
"""
import base64
import bisect
import gzip
import re
import struct
import zlib

MAX_SEGMENT = 16384
ERROR_MARK = 0xFFFF
ERROR_TEXT_TAG = 208
_SEGMENT_LENGTH = struct.Struct(">H")
# A message's type and the length of its one segment.
_ONE_SEGMENT_HEAD = struct.Struct(">BH")
_SHORT, _USHORT, _INT, _UINT, _LONG = (struct.Struct(fmt) for fmt in (">h", ">H", ">i", ">I", ">q"))
_EMPTY = memoryview(b"")
# Messages of many segments up to this size are joined when opened: a
# writer may give each field a segment of its own, and reading across
# segments costs a bisection per byte read; larger ones (bulk data) are
# read where their segments lie.
JOINED = 1 << 16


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


class Blocks:
    """An item's bytes made block by block while a Streamed message is sent
    (a stored chunk read from disk), so that a reply of a gigabyte is never
    held whole; blocks() gives a new iterator of them each time."""

    def __init__(self, length, blocks, read_into=None):
        self.length = length
        self.blocks = blocks
        self._read_into = read_into

    def __len__(self):
        return self.length

    def __bytes__(self):
        return b"".join(self.blocks())

    def read_into(self, views):
        """Fills views (writable buffers of length bytes in all, in order)
        with the bytes: a store reads them straight where they go."""
        if self._read_into is not None:
            self._read_into(views)
            return
        views = iter(views)
        target = _EMPTY
        for block in self.blocks():
            block = memoryview(block)
            while block:
                if not target:
                    target = next(views)
                take = min(len(target), len(block))
                target[:take] = block[:take]
                target, block = target[take:], block[take:]


class Error:
    def __init__(self, code, text):
        self.code = code
        self.text = text


def tag(type, text):
    return Message(type, [text.encode() if isinstance(text, str) else bytes(text)])


class _Segmenter:
    """Collects the encoding as a list of pieces joined once: a reply of a
    gigabyte is copied once, not at every level and segment."""

    def __init__(self, max_segment, rng, small_children=False):
        self.max_segment = max_segment
        self.rng = rng
        # Whether a child that fits one segment is made the short way
        # (_small_data): a list of thousands of records, each of a dozen
        # tags, would otherwise take several calls per tag.
        self.small_children = small_children and rng is None

    def segments(self, parts, out):
        """Cuts the bytes of parts (buffers, in order) into segments that
        hold views of them: nested messages are not joined level by level."""
        if self.rng is None:
            total = sum(map(len, parts))
            if total <= self.max_segment:
                # Most messages fit one segment: no views to cut.
                if total:
                    out.append(_SEGMENT_LENGTH.pack(total))
                    out += parts
                return
        segment, length, size = [], 0, 0
        for part in parts:
            if length and len(part) < size - length:
                # A part that leaves room in the open segment goes in whole:
                # a list of many records cuts no view for each.
                segment.append(part)
                length += len(part)
                continue
            view = memoryview(part)
            while view:
                if not length:
                    size = self.max_segment if self.rng is None else self.rng.randint(1, self.max_segment)
                take = min(size - length, len(view))
                segment.append(view[:take])
                length += take
                view = view[take:]
                if length == size:
                    out.append(_SEGMENT_LENGTH.pack(length))
                    out += segment
                    segment, length = [], 0
        if length:
            out.append(_SEGMENT_LENGTH.pack(length))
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
            data = _small_data(item.items, self.max_segment) if self.small_children else None
            if data is None:
                self.message(item, out)
            else:
                out.append(_one_segment(item.type, data))
        elif isinstance(item, Blocks):
            out.append(bytes(item))
        elif isinstance(item, Gzip):
            inner = []
            self.message(item.message, inner)
            out.append(gzip.compress(b"".join(inner)))
        else:
            raise TypeError("not a TLV item: %r" % (item,))


def encode(message, max_segment=MAX_SEGMENT, rng=None):
    if not message.items:
        # Most answers carry nothing: the type byte and the end.
        return bytes((message.type, 0, 0))
    if rng is None:
        data = _small_data(message.items, max_segment)
        if data is not None:
            return _one_segment(message.type, data)
    out = []
    _Segmenter(max_segment, rng, small_children=True).message(message, out)
    return b"".join(out)


def _small_data(items, limit):
    """The data of items that are bytes, integers and messages of such, when
    it fits in limit bytes, else None: most messages are a few tags, which
    the segmenter would take through several calls each."""
    parts = []
    size = 0
    for item in items:
        kind = item.__class__
        if kind is bytes or kind is bytearray:
            part = item
        elif kind is Int:
            part = item.encode()
        elif kind is Message:
            inner = item.items
            # A tag (one bytes item) is most children: made without a call down.
            if len(inner) == 1 and inner[0].__class__ is bytes and len(inner[0]) <= limit:
                inner = inner[0]
            else:
                inner = _small_data(inner, limit)
                if inner is None:
                    return None
            part = _one_segment(item.type, inner)
        else:
            return None
        size += len(part)
        if size > limit:
            return None
        parts.append(part)
    return b"".join(parts)


def _one_segment(msg_type, data):
    """The encoding of a message whose data fits one segment."""
    if not data:
        return bytes((msg_type, 0, 0))
    return b"".join((_ONE_SEGMENT_HEAD.pack(msg_type, len(data)), data, b"\x00\x00"))


def encode_tags(msg_type, tags):
    """encode(Message(msg_type, [tag(t, text) for t, text in tags])) of str
    texts in one pass: the sync role sends such a message or two per file."""
    parts = []
    for tag_type, text in tags:
        data = text.encode()
        if not data:
            parts.append(bytes((tag_type & 0xFF, 0, 0)))
        elif len(data) <= MAX_SEGMENT:
            parts += (bytes((tag_type & 0xFF,)), _SEGMENT_LENGTH.pack(len(data)), data, b"\x00\x00")
        else:
            return encode(Message(msg_type, [tag(t, text) for t, text in tags]))
    data = b"".join(parts)
    if len(data) > MAX_SEGMENT:
        return encode(Message(msg_type, [tag(t, text) for t, text in tags]))
    return _one_segment(msg_type & 0xFF, data)


def data_length(encoded_length, max_segment=MAX_SEGMENT):
    """The data bytes of a message encode() wrote in encoded_length bytes
    with max_segment and no error record at its top: every segment but the
    last is full, each with a 2-byte length, after the type byte and before
    the end's 2 bytes."""
    body = encoded_length - 3
    return body - 2 * -(-body // (max_segment + 2))


class Streamed:
    """A message encoded as it is sent, so that a reply of a gigabyte starts
    leaving before its end is encoded and stored blocks are read only as
    they are reached, at any depth. bytes() is encode()'s."""

    def __init__(self, message, max_segment=MAX_SEGMENT):
        self.message = message
        self.max_segment = max_segment

    def pieces(self):
        # Segment headers and views of the items: streamed_frames copies
        # them once, into its frames.
        return self._message(_Segmenter(self.max_segment, None), self.message)

    def _message(self, segmenter, message):
        """encode()'s bytes of message, as pieces."""
        yield bytes([message.type])
        run = []
        for item in message.items:
            if isinstance(item, Error):
                yield from self._segments(self._run(segmenter, run))
                run = []
                out = []
                segmenter.error(item, out)
                yield from out
            else:
                run.append(item)
        yield from self._segments(self._run(segmenter, run))
        yield b"\x00\x00"

    def _run(self, segmenter, items):
        for item in items:
            yield from self._data(segmenter, item)

    def _data(self, segmenter, item):
        if isinstance(item, Blocks):
            yield from item.blocks()
        elif isinstance(item, Message):
            yield from self._message(segmenter, item)
        else:
            out = []
            segmenter.data(item, out)
            yield from out

    def _segments(self, parts):
        """Segments of the bytes of parts, each given as soon as it is whole."""
        segment, length = [], 0
        for part in parts:
            view = memoryview(part)
            while view:
                take = min(self.max_segment - length, len(view))
                segment.append(view[:take])
                length += take
                view = view[take:]
                if length == self.max_segment:
                    yield _SEGMENT_LENGTH.pack(length)
                    yield from segment
                    segment, length = [], 0
        if length:
            yield _SEGMENT_LENGTH.pack(length)
            yield from segment

    def data_size(self):
        """The bytes of its data items at any depth, without the framing."""
        return _data_size(self.message)

    def __bytes__(self):
        return b"".join(self.pieces())


def _data_size(item):
    if isinstance(item, Message):
        return sum(_data_size(child) for child in item.items)
    return len(item) if isinstance(item, (bytes, bytearray, memoryview, Blocks)) else 0


class Pieces:
    """Bytes held as the buffers they arrived in (a request's frame
    payloads, a message's segments) and read where they lie: a message of
    megabytes is never joined to be read. Slices are views; bytes() joins.
    The buffers must not change while it is read."""

    __slots__ = ("_views", "_ends")

    def __init__(self, buffers):
        self._views = []
        # The offset after each view, for finding a byte's view by bisection.
        self._ends = []
        size = 0
        for buffer in buffers:
            for view in buffer._views if isinstance(buffer, Pieces) else (buffer,):
                if len(view):
                    size += len(view)
                    self._views.append(memoryview(view))
                    self._ends.append(size)

    def __len__(self):
        return self._ends[-1] if self._ends else 0

    def __bytes__(self):
        return b"".join(self._views)

    def views(self):
        """The bytes as memoryviews, in order."""
        return list(self._views)

    def buffer(self):
        """The bytes as one memoryview when they lie in one buffer, else these Pieces."""
        if len(self._views) > 1:
            return self
        return self._views[0] if self._views else _EMPTY

    def __getitem__(self, key):
        if isinstance(key, slice):
            start, stop, step = key.indices(len(self))
            if step != 1:
                raise ValueError("Pieces are sliced with step 1 only")
            return self._slice(start, stop)
        if key < 0:
            key += len(self)
        if not 0 <= key < len(self):
            raise IndexError("index %d out of %d bytes" % (key, len(self)))
        index = bisect.bisect_right(self._ends, key)
        view = self._views[index]
        return view[key - self._ends[index] + len(view)]

    def _slice(self, start, stop):
        if start >= stop:
            return _EMPTY
        first = bisect.bisect_right(self._ends, start)
        last = bisect.bisect_left(self._ends, stop)
        head = self._views[first]
        at = start - self._ends[first] + len(head)
        if first == last:
            return head[at:at + stop - start]
        tail = self._views[last]
        return Pieces([head[at:]] + self._views[first + 1:last] + [tail[:stop - self._ends[last] + len(tail)]])


def _format_error(what):
    return TLVFormatError("input ended inside the %s" % what)


def _error_record(buf, at, end, cut_short):
    """The TLVError of the error record whose body starts at buf[at], and
    where the input goes on after it; what breaks the record's format comes
    back in place of the TLVError."""
    body = bytearray()
    while True:
        if end - at < 2:
            return cut_short or _format_error("error record"), end
        size = buf[at] << 8 | buf[at + 1]
        at += 2
        if size == 0:
            break
        if end - at < size:
            return cut_short or _format_error("error record"), end
        body += bytes(buf[at:at + size])
        at += size
    if len(body) < 2:
        return TLVFormatError("error record without a code"), at
    (code,) = struct.unpack_from(">h", body)
    try:
        text = Reader(bytes(body[2:]), empty_at_end=True)
        return TLVError(code, text.read_all().decode("utf-8", "replace") if text.type == ERROR_TEXT_TAG else ""), at
    except (TLVError, TLVFormatError) as error:
        return error, at


class Reader:
    """One message read from bytes (or tlv.Pieces), or the next message
    nested in a parent Reader's data (which the parent then reads on after).

    The segments are taken apart once, when the message is opened, so that
    reading a field is a slice, not a walk down the nesting. What stops the
    message early (an error record, input that ends inside it) is kept and
    raised only when reading reaches it, as a reader of the stream meets it:
    the data before it reads as usual."""

    __slots__ = ("type", "_data", "_at", "_problem", "_problem_at_end")

    def __init__(self, source, empty_at_end=False):
        if isinstance(source, Reader):
            buf, at = source._data, source._at
            # Running out of the parent's data is the parent's problem, if it has one.
            cut_short = source._problem
        else:
            if isinstance(source, Pieces):
                buf = source.buffer()
            else:
                buf = memoryview(source if isinstance(source, bytes) else bytes(source))
            at = 0
            cut_short = None
        end = len(buf)
        self._at = 0
        self._problem = None
        # Whether at_end raises the problem at the data's end: a segment
        # header that is an error record or cut short is read by at_end; a
        # segment's data cut short only by the read that wants it.
        self._problem_at_end = False
        if at >= end:
            if cut_short is not None:
                raise cut_short
            if not empty_at_end:
                raise TLVFormatError("no message: the input has ended")
            # A child opened at its parent's end: an empty message of type 0.
            self.type = 0
            self._data = _EMPTY
            return
        self.type = buf[at]
        at += 1
        pieces = []
        size = 0
        while True:
            if end - at < 2:
                self._problem, self._problem_at_end, at = cut_short or _format_error("segment length"), True, end
                break
            length = buf[at] << 8 | buf[at + 1]
            at += 2
            if length == 0:
                break
            if length == ERROR_MARK:
                self._problem, at = _error_record(buf, at, end, cut_short)
                self._problem_at_end = True
                break
            if end - at < length:
                pieces.append(buf[at:end])
                size += end - at
                self._problem, at = cut_short or _format_error("segment"), end
                break
            pieces.append(buf[at:at + length])
            size += length
            at += length
        if isinstance(source, Reader):
            source._at = at
        if len(pieces) == 1:
            self._data = pieces[0]
        elif size <= JOINED:
            # Slices of Pieces input may be Pieces themselves.
            self._data = memoryview(b"".join(pieces if buf.__class__ is memoryview else Pieces(pieces).views()))
        else:
            self._data = Pieces(pieces).buffer()
        if not self._data and self._problem_at_end:
            raise self._problem

    def again(self):
        """A reader of the same message from its start, as a new Reader of
        its bytes would be, without taking the segments apart again."""
        other = Reader.__new__(Reader)
        other.type, other._data, other._at = self.type, self._data, 0
        other._problem, other._problem_at_end = self._problem, self._problem_at_end
        return other

    @property
    def at_end(self):
        if self._at < len(self._data):
            return False
        if self._problem is not None:
            if self._problem_at_end:
                raise self._problem
            return False
        return True

    def read(self, count):
        """Up to count data bytes; fewer only at the message's end."""
        return bytes(self._take(count))

    def _take(self, count):
        """read() in place: the data as the message holds it."""
        at = self._at
        end = at + count
        if end > len(self._data):
            end = len(self._data)
            if self._problem is not None:
                self._at = end
                raise self._problem
        self._at = end
        return self._data[at:end]

    def skip_all(self):
        """Reads to the message's end as read_all does, with the same checks,
        keeping only the count of data bytes."""
        count = len(self._data) - self._at
        self._at = len(self._data)
        if self._problem is not None:
            raise self._problem
        return count

    def read_all(self):
        return bytes(self._take_all())

    def _take_all(self):
        return self._take(len(self._data) - self._at if self._problem is None else len(self._data) + 1)

    def _fixed(self, number):
        """The next integer of the number's Struct."""
        at = self._at
        end = at + number.size
        data = self._data
        # Unpacked where it lies unless it is cut short or crosses pieces.
        if end <= len(data) and data.__class__ is memoryview:
            self._at = end
            return number.unpack_from(data, at)[0]
        data = self.read(number.size)
        if len(data) < number.size:
            raise TLVFormatError("message ended inside a %d-byte integer" % number.size)
        return number.unpack(data)[0]

    def short(self):
        return self._fixed(_SHORT)

    def ushort(self):
        return self._fixed(_USHORT)

    def int(self):
        return self._fixed(_INT)

    def uint(self):
        return self._fixed(_UINT)

    def long(self):
        return self._fixed(_LONG)

    def message(self, compressed=False):
        """The next nested message; reading on in this one goes on after its end."""
        if not compressed:
            return Reader(self, empty_at_end=True)
        inflate = zlib.decompressobj(wbits=31)
        inner, fed = [], self._at
        for view in Pieces([self._data[self._at:]]).views():
            inner.append(inflate.decompress(view))
            fed += len(view)
            if inflate.eof:
                break
        if not inflate.eof:
            self._at = len(self._data)
            raise self._problem or TLVFormatError("gzip child cut short by its parent's end")
        self._at = fed - len(inflate.unused_data)
        return Reader(inner[0] if len(inner) == 1 else b"".join(inner))

    def tag(self, type, compressed=False):
        """The data of the next child when it has that type, else b"" (the
        other child is read to its end, so this message stays in step)."""
        data, at = self._data, self._at
        # A whole child of one segment or none (most tags) is sliced where it
        # lies; any other is opened as a Reader, which judges what it breaks.
        if data.__class__ is memoryview and at + 3 <= len(data):
            length = data[at + 1] << 8 | data[at + 2]
            end = at + 3 + length
            if length == 0 or (length != ERROR_MARK and end + 2 <= len(data)
                               and data[end] == 0 and data[end + 1] == 0):
                self._at = end + 2 if length else end
                if data[at] != type or not length:
                    return b""
                found = bytes(data[at + 3:end])
                return gzip.decompress(found) if compressed else found
        child = Reader(self, True)
        if child.type != type:
            child._take_all()
            return b""
        data = bytes(child._take_all())
        return gzip.decompress(data) if compressed and data else data

    def tag_pieces(self, type):
        """tag() of bulk data (a chunk's payload), as Pieces of the bytes the
        message was read from: a payload of megabytes is not copied."""
        child = Reader(self, True)
        data = Pieces([child._take_all()])
        return data if child.type == type else Pieces([])


def flat_size(data):
    """The data bytes of data (bytes) when it is exactly one message of one
    segment or none, else None."""
    size = len(data) - 5
    if size > 0 and data[1] << 8 | data[2] == size and size != ERROR_MARK and not data[-2] and not data[-1]:
        return size
    return 0 if size == -2 and not data[1] and not data[2] else None


def read_flat(data, layout, size):
    """The fields of data, the bytes of one message of one segment whose
    flat_size() is size, read by layout (a tuple) in one pass: each step a
    struct.Struct of one fixed field (its value), a child's type (its data,
    or b"" when the child has another type, as Reader.tag), or None (the
    data left, as Reader.read_all). None where the input leaves that plain layout
    (a child of several segments or cut short, a field past the end, an
    error record): a Reader reads it then, and judges it."""
    plan = _plans.get(layout)
    if plan is None:
        plan = _plans[layout] = tuple(_joined_runs(layout))
    at, end = 3, 3 + size
    values = []
    append = values.append
    for step in plan:
        if step.__class__ is int:
            if at + 3 > end:
                if at < end:
                    return None
                # A child at its parent's end reads as an empty message of type 0.
                append(b"")
                continue
            length = data[at + 1] << 8 | data[at + 2]
            if not length:
                append(b"")
                at += 3
                continue
            stop = at + 3 + length
            # An error record's mark as a length runs past the end of any
            # parent of one segment.
            if stop + 2 > end or data[stop] or data[stop + 1]:
                return None
            append(data[at + 3:stop] if data[at] == step else b"")
            at = stop + 2
        elif step is None:
            append(data[at:end])
            at = end
        else:
            if at + step.size > end:
                return None
            values += step.unpack_from(data, at)
            at += step.size
    return values


# read_flat's layouts with each run of fixed fields as one Struct: a layout
# is one of a handful of module constants, each read thousands of times.
_plans = {}
# Formats that read the same joined to others after a ">".
_JOINABLE = re.compile(r"[>!]?(\d*s)+|[>!].*")


def _joined_runs(layout):
    run = []
    for step in layout:
        if step is not None and step.__class__ is not int and _JOINABLE.fullmatch(step.format):
            run.append(step)
            continue
        if run:
            yield _joined(run)
            run = []
        yield step
    if run:
        yield _joined(run)


def _joined(run):
    if len(run) == 1:
        return run[0]
    return struct.Struct(">" + "".join(number.format.lstrip(">!") for number in run))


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
