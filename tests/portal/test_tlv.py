"""Checks of the portal's TLV codec against the wire form, byte by byte."""
import gzip
import random
import struct
import unittest
from unittest import mock

from testportal import tlv


def segments_of(data):
    """The segment lengths after the type byte, end included."""
    lengths, at = [], 1
    while True:
        length = int.from_bytes(data[at:at + 2], "big")
        lengths.append(length)
        at += 2 + length
        if length == 0:
            return lengths, at


class EncodeTest(unittest.TestCase):
    def test_segments_of_data_sizes(self):
        cases = [(0, [0]), (1, [1, 0]), (16384, [16384, 0]), (16385, [16384, 1, 0]),
                 (40000, [16384, 16384, 7232, 0])]
        for size, lengths in cases:
            data = tlv.encode(tlv.Message(0x1234, [bytes(size)]))
            self.assertEqual(data[0], 0x34, size)
            self.assertEqual(segments_of(data), (lengths, len(data)), size)

    def test_messages_without_data_are_the_type_and_the_end_as_any_message_is(self):
        # (message, max_segment, rng): empty ones take a short way, the others the segmenter's.
        cases = [(tlv.Message(0), tlv.MAX_SEGMENT, None), (tlv.Message(70), tlv.MAX_SEGMENT, None),
                 (tlv.Message(0x1FF), 1, None), (tlv.Message(30, []), 7, random.Random(3)),
                 (tlv.Message(30, [b""]), tlv.MAX_SEGMENT, None), (tlv.Message(31, [tlv.Message(5)]), 1, None)]
        for message, max_segment, rng in cases:
            data = tlv.encode(message, max_segment, rng)
            out = []
            tlv._Segmenter(max_segment, rng).message(message, out)
            self.assertEqual(data, b"".join(out), data)
            self.assertEqual(data[0], message.type)
            self.assertEqual(tlv.Reader(data).read_all(), b"\x05\x00\x00" if message.items[:1] and
                             isinstance(message.items[0], tlv.Message) else b"")

    def test_small_messages_of_plain_items_encode_as_the_segmenter_does(self):
        # (items, max_segment): tags and integers at any depth, data that
        # just fits one segment or just does not (at the top and nested),
        # empty children, and items the short way must leave to the
        # segmenter (error records, gzip children, blocks, views, text).
        def tag_of(size):
            return tlv.Message(201, [bytes(range(256)) * (size // 256) + bytes(size % 256)])

        def records(count):
            return [tlv.Message(204, [tlv.tag(201, "docs"), tlv.tag(200, "f%d" % i), tlv.Int(4, i), tlv.tag(220, "")])
                    for i in range(count)]
        cases = [
            ([tlv.tag(235, "7"), tlv.tag(201, "docs/sub"), tlv.tag(200, "a.txt")], tlv.MAX_SEGMENT),
            ([tlv.Int(2, -3), tlv.Int(4, 1 << 31), tlv.Int(8, -1), b"\x00\xff"], tlv.MAX_SEGMENT),
            ([tlv.Message(215, [tlv.tag(201, "a"), tlv.Message(9), tlv.tag(202, "")])], tlv.MAX_SEGMENT),
            ([b"", tlv.Message(5, [b""])], tlv.MAX_SEGMENT),
            ([bytearray(b"abc"), tlv.Message(3, [bytearray(4)])], tlv.MAX_SEGMENT),
            ([bytes(16384)], tlv.MAX_SEGMENT),
            ([bytes(16385)], tlv.MAX_SEGMENT),
            ([tag_of(16379)], tlv.MAX_SEGMENT),
            ([tag_of(16380)], tlv.MAX_SEGMENT),
            ([b"x", tlv.Message(8, [tag_of(16374)])], tlv.MAX_SEGMENT),
            ([b"abcdef", tlv.tag(3, "gh")], 6),
            ([b"abcdef", tlv.tag(3, "gh")], 11),
            ([b"abcdef", tlv.tag(3, "gh")], 12),
            ([tlv.tag(1, "a"), tlv.Error(1006, "no")], tlv.MAX_SEGMENT),
            ([tlv.Message(2, [tlv.Error(5, "inner")])], tlv.MAX_SEGMENT),
            ([tlv.Gzip(tlv.tag(7, "hello"))], tlv.MAX_SEGMENT),
            ([tlv.Blocks(3, lambda: iter([b"a", b"bc"]))], tlv.MAX_SEGMENT),
            ([memoryview(b"view"), tlv.Message(4, [memoryview(b"in")])], tlv.MAX_SEGMENT),
            (["text", tlv.tag(1, "x")], tlv.MAX_SEGMENT),
            # Messages beyond one segment whose children fit one each, or
            # just do not, or hold what only the segmenter makes.
            ([tlv.Message(216, records(3000))], tlv.MAX_SEGMENT),
            ([tlv.Message(216, records(40) + [tag_of(16380), tag_of(16379)] + records(5))], tlv.MAX_SEGMENT),
            ([tlv.Message(216, records(30) + [tlv.Message(2, [tlv.Error(5, "inner")]), tlv.Message(3, ["t"])])], 100),
            ([tlv.Message(216, records(20))], 7),
        ]
        for items, max_segment in cases:
            message = tlv.Message(60, items)
            out = []
            tlv._Segmenter(max_segment, None).message(message, out)
            with self.subTest(items=items, max_segment=max_segment):
                self.assertEqual(tlv.encode(message, max_segment), b"".join(out))
        for bad in ([None], [tlv.Message(2, [1.5])], [tlv.tag(1, "a"), object()]):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                tlv.encode(tlv.Message(60, bad))

    def test_a_message_of_string_tags_encodes_as_the_segmenter_does(self):
        # Texts around one segment's size in bytes, not characters: a tag
        # of 16379 bytes just fits the message's one segment.
        cases = [
            [],
            [(235, "7"), (201, "docs/sub"), (200, "a.txt")],
            [(201, ""), (200, ""), (219, "0")],
            [(201, "d\u00e9j\u00e0/\u65e5\u672c"), (200, "\U0001f600.txt")],
            [(201, "x" * 16379)],
            [(201, "x" * 16380)],
            [(201, "\u00e9" * 8190)],
            [(201, "x" * 16384), (200, "")],
            [(201, "x" * 16385)],
            [(201, "x" * 10000), (200, "y" * 6374)],
            [(201, "x" * 10000), (200, "y" * 6375)],
            [(0x1C8, "type above a byte")],
        ]
        for tags in cases:
            message = tlv.Message(220, [tlv.tag(t, text) for t, text in tags])
            out = []
            tlv._Segmenter(tlv.MAX_SEGMENT, None).message(message, out)
            with self.subTest(sizes=[(t, len(text)) for t, text in tags]):
                self.assertEqual(tlv.encode_tags(220, tags), b"".join(out))

    def test_integers_tags_and_error_record_bytes(self):
        message = tlv.Message(3, [tlv.Int(2, -2), tlv.Int(4, 7), tlv.Int(8, -1), tlv.tag(9, ""),
                                  tlv.tag(10, "ab")])
        self.assertEqual(tlv.encode(message).hex(),
                         "03" "0018" "fffe" "00000007" "ffffffffffffffff" "090000" "0a000261620000" "0000")
        record = tlv.encode(tlv.Message(4, [tlv.Error(1006, "x")]))
        self.assertEqual(record.hex(), "04" "ffff" "0008" "03ee" "d0000178" "0000" "0000" "0000")

    def test_gzip_child_is_the_gzip_of_its_whole_encoding(self):
        child = tlv.tag(7, "hello")
        data = tlv.encode(tlv.Message(1, [tlv.Gzip(child)]))
        body = tlv.Reader(data).read_all()
        self.assertEqual(gzip.decompress(body), tlv.encode(child))


class ReadTest(unittest.TestCase):
    def test_integer_across_a_segment_border(self):
        data = tlv.encode(tlv.Message(1, [b"abc", tlv.Int(4, -123456), tlv.Int(2, 0xFFFE)]), max_segment=5)
        reader = tlv.Reader(data)
        self.assertEqual((reader.read(3), reader.int(), reader.ushort()), (b"abc", -123456, 65534))
        self.assertTrue(reader.at_end)

    def test_error_records(self):
        cases = [(1, "anything"), (5, ""), (7, "Connection reset"), (-3, "neg")]
        for code, text in cases:
            with self.assertRaises(tlv.TLVError) as caught:
                tlv.Reader(tlv.encode(tlv.Message(2, [tlv.Error(code, text)])))
            self.assertEqual((caught.exception.code, caught.exception.text), (code, text))

    def test_record_after_data_surfaces_when_reached(self):
        reader = tlv.Reader(tlv.encode(tlv.Message(2, [b"x" * 20000, tlv.Error(8, "no")])))
        self.assertEqual(len(reader.read(20000)), 20000)
        with self.assertRaises(tlv.TLVError):
            reader.read(1)

    def test_tag_of_another_type_is_drained_and_a_child_at_the_end_is_empty(self):
        reader = tlv.Reader(tlv.encode(tlv.Message(1, [tlv.tag(5, "skip me"), tlv.tag(6, "keep")])))
        self.assertEqual(reader.tag(4), b"")
        self.assertEqual(reader.tag(6), b"keep")
        child = reader.message()
        self.assertEqual((child.type, child.at_end, reader.tag(0)), (0, True, b""))

    def test_reading_on_after_an_unfinished_child_goes_on_after_its_end(self):
        for compressed in (False, True):
            child = tlv.Gzip(tlv.tag(5, "abcdef")) if compressed else tlv.tag(5, "abcdef")
            reader = tlv.Reader(tlv.encode(tlv.Message(1, [child, tlv.tag(6, "next")]), max_segment=3))
            self.assertEqual(reader.message(compressed).read(2), b"ab")
            self.assertEqual(reader.tag(6), b"next", compressed)
            self.assertTrue(reader.at_end)

    def test_record_after_a_gzip_child_surfaces_only_after_it(self):
        reader = tlv.Reader(tlv.encode(tlv.Message(2, [tlv.Gzip(tlv.tag(5, "x" * 5000)), tlv.Error(9, "late")])))
        self.assertEqual(reader.message(compressed=True).read_all(), b"x" * 5000)
        with self.assertRaises(tlv.TLVError) as caught:
            reader.at_end
        self.assertEqual(caught.exception.code, 9)

    def test_input_ending_inside_a_message_is_a_format_error(self):
        whole = tlv.encode(tlv.Message(1, [b"abcdef", tlv.tag(3, "t")]))
        for cut in (1, 2, 5, len(whole) - 1):
            with self.assertRaises(tlv.TLVFormatError, msg=cut):
                tlv.Reader(whole[:cut]).read_all()

    def test_skipping_to_the_end_counts_and_checks_as_reading_does(self):
        rng = random.Random(41)
        for _ in range(30):
            data = tlv.encode(tlv.from_json(random_message(rng, 3)), rng=rng)
            total = len(tlv.Reader(data).read_all())
            reader = tlv.Reader(data)
            taken = len(reader.read(rng.randint(0, 3)))
            self.assertEqual(reader.skip_all(), total - taken)
            self.assertTrue(reader.at_end)
        whole = tlv.encode(tlv.Message(1, [b"abcdef" * 5000, tlv.tag(3, "t")]))
        for cut in (2, 5, 20000, len(whole) - 1):
            with self.assertRaises(tlv.TLVFormatError, msg=cut):
                tlv.Reader(whole[:cut]).skip_all()
        with self.assertRaises(tlv.TLVError) as caught:
            tlv.Reader(tlv.encode(tlv.Message(2, [b"x" * 20000, tlv.Error(8, "no")]))).skip_all()
        self.assertEqual(caught.exception.code, 8)

    def test_random_nested_messages_check_against_their_json_form(self):
        rng = random.Random(27)
        for _ in range(30):
            obj = random_message(rng, 3)
            data = tlv.encode(tlv.from_json(obj), rng=rng)
            self.assertEqual(tlv.check(tlv.Reader(data), obj), [])
            broken = bytearray(data)
            broken[0] ^= 1
            self.assertNotEqual(tlv.check(tlv.Reader(bytes(broken)), obj), [])

    def test_streamed_message_reads_as_the_whole_encoding(self):
        rng = random.Random(95)
        for _ in range(30):
            message = tlv.from_json(random_message(rng, 3))
            self.assertEqual(bytes(tlv.Streamed(message)), tlv.encode(message))

    def test_streamed_blocks_encode_as_their_bytes_at_any_depth(self):
        def blocks(data, size):
            return tlv.Blocks(len(data), lambda: (data[at:at + size] for at in range(0, len(data), size)))

        data = bytes(range(256)) * 300
        # Block sizes that cut segments and frames anywhere, one larger than the whole.
        for size in (1, 1000, 16384, 65536, 100000):
            for nest in (lambda item: item, lambda item: tlv.Message(217, [item]),
                         lambda item: tlv.Message(217, [b"head", item, tlv.Message(3, [item])])):
                read = tlv.Message(201, [nest(blocks(data, size)), nest(data[:7])])
                whole = tlv.encode(tlv.Message(201, [nest(data), nest(data[:7])]))
                self.assertEqual(bytes(tlv.Streamed(read)), whole, size)
                self.assertEqual(tlv.encode(read), whole, size)

    def test_streamed_error_record_surfaces_after_the_items_before_it(self):
        # (items, data read before the record, its code)
        cases = [([tlv.Error(1007, "full")], 0, 1007),
                 ([tlv.Message(217, [b"a" * 20000]), tlv.Error(1007, "full")], 20000, 1007),
                 ([tlv.Message(217, [b"a" * 100, tlv.Error(9, "cut")])], 100, 9)]
        for items, before, code in cases:
            data = bytes(tlv.Streamed(tlv.Message(200, items)))
            read = 0
            with self.assertRaises(tlv.TLVError) as caught:
                reader = tlv.Reader(data)
                while True:
                    child = reader.message()
                    while not child.at_end:
                        read += len(child.read(1))
            self.assertEqual((read, caught.exception.code), (before, code))


def cut(data, rng, sizes):
    """data as tlv.Pieces of buffers of the given sizes in turn (random where None)."""
    buffers, at, turn = [], 0, 0
    while at < len(data):
        size = sizes[turn % len(sizes)] or rng.randint(1, 40000)
        buffers.append(data[at:at + size])
        at += size
        turn += 1
    return tlv.Pieces(buffers)


def read_everything(reader, obj):
    """What check() finds, or the error it meets."""
    try:
        return tlv.check(reader, obj)
    except (tlv.TLVError, tlv.TLVFormatError) as error:
        return type(error).__name__


def tag_by_child_reader(reader, type, compressed=False):
    """Reader.tag as a child Reader reads it: the reference its slicing of
    a one-segment child must equal, faults included."""
    child = tlv.Reader(reader, True)
    data = child.read_all()
    if child.type != type:
        return b""
    return gzip.decompress(data) if compressed and data else data


def outcome(read, data, steps):
    """What reading data's tags in steps ((type, compressed), ...) and then
    the rest gives: each value, up to the first exception (class and text)."""
    got = []
    try:
        reader = tlv.Reader(data)
        for type, compressed in steps:
            got.append(read(reader, type, compressed))
        got.append(reader.read_all())
    except Exception as error:
        got.append((error.__class__, str(error)))
    return got


def parent(data, problem=b"\x00\x00"):
    """A message of type 1 whose data is data in one segment, then problem."""
    return b"\x01" + len(data).to_bytes(2, "big") + data + problem


class TagTest(unittest.TestCase):
    # A sync record's tags, read in order as the upload role reads them.
    RECORD = [(tag, False) for tag in (201, 200, 212, 225, 218, 226, 219, 220, 227)]

    def assert_as_child_reader(self, data, steps, name):
        self.assertEqual(outcome(tlv.Reader.tag, data, steps), outcome(tag_by_child_reader, data, steps), name)

    def test_tags_read_as_a_child_reader_reads_them_whatever_breaks(self):
        record = tlv.encode(tlv.Message(204, [tlv.tag(t, "v%d" % t) for t, _ in self.RECORD]))
        one = b"\xc9\x00\x03abc\x00\x00"
        zipped = tlv.encode(tlv.Message(1, [tlv.Gzip(tlv.tag(201, "deep")), tlv.tag(200, "n")]))
        cases = [
            ("a whole record", record, self.RECORD),
            ("a required tag missing", tlv.encode(tlv.Message(204, [tlv.tag(200, "n")])), self.RECORD[:2]),
            ("a tag twice", tlv.encode(tlv.Message(204, [tlv.tag(201, "a"), tlv.tag(201, "b")])), self.RECORD[:2]),
            ("an empty child", parent(b"\xc9\x00\x00" + one), [(201, False)] * 3),
            ("a child of two segments", parent(b"\xc9\x00\x01a\x00\x02bc\x00\x00"), [(201, False)]),
            ("a child's length cut short", parent(b"\xc9\x00"), [(201, False)]),
            ("a child's type alone", parent(b"\xc9"), [(201, False)]),
            ("a child's length past the parent's end", parent(b"\xc9\x00\x10abc"), [(201, False)]),
            ("a child without its end", parent(b"\xc9\x00\x03abc"), [(201, False)]),
            ("a child with half its end", parent(b"\xc9\x00\x03abc\x00"), [(201, False)]),
            ("a child of an error record", tlv.encode(tlv.Message(1, [tlv.Message(201, [tlv.Error(7, "no")])])),
             [(201, False)]),
            ("a child's error record after its data",
             tlv.encode(tlv.Message(1, [tlv.Message(201, [b"abc", tlv.Error(7, "no")])])), [(201, False)]),
            ("a parent cut inside a child", parent(one + b"\xc8\x00\x05ab", b""), [(201, False), (200, False)]),
            ("a parent cut after a child", parent(one, b"\x00"), [(201, False), (200, False)]),
            ("a parent's error record after a child",
             tlv.encode(tlv.Message(1, [tlv.tag(201, "abc"), tlv.Error(9, "stop")])), [(201, False), (200, False)]),
            ("a gzip child", zipped, [(201, True), (200, False)]),
            ("a gzip child that is not gzip", parent(one), [(201, True)]),
            ("a child across the parent's segments", tlv.encode(tlv.Message(1, [tlv.tag(201, "abcdef")]), 4),
             [(201, False)]),
            ("a child in bulk data read where it lies",
             tlv.encode(tlv.Message(1, [tlv.tag(201, "abc"), bytes(tlv.JOINED + 1)]), 1000), [(201, False)]),
        ]
        for name, data, steps in cases:
            self.assert_as_child_reader(data, steps, name)

    def test_random_damage_to_a_record_reads_as_a_child_reader_reads_it(self):
        rng = random.Random(97)
        good = tlv.encode(tlv.Message(204, [tlv.tag(t, "v" * rng.randint(0, 5)) for t, _ in self.RECORD]))
        for _ in range(3000):
            data = bytearray(good)
            for _ in range(rng.randint(1, 3)):
                data[rng.randrange(len(data))] = rng.choice([0, 0xFF, 201, rng.randrange(256)])
            data = bytes(data[:rng.randint(len(data) - 8, len(data))])
            self.assert_as_child_reader(data, self.RECORD, data.hex())


class PiecesTest(unittest.TestCase):
    """A message read where its frames' payloads lie reads as its bytes joined."""

    BUFFER_SIZES = ([1], [2, 3], [16384], [65535], [7, 65535, 1], [None])

    def test_random_messages_read_as_their_joined_bytes_wherever_the_buffers_end(self):
        rng = random.Random(94)
        for _ in range(25):
            obj = random_message(rng, 3)
            data = tlv.encode(tlv.from_json(obj), rng=rng)
            for sizes in self.BUFFER_SIZES:
                with self.subTest(sizes=sizes):
                    self.assertEqual(tlv.check(tlv.Reader(cut(data, rng, sizes)), obj), [])

    def test_faults_surface_as_from_the_joined_bytes(self):
        rng = random.Random(7)
        whole = tlv.encode(tlv.Message(2, [b"x" * 20000, tlv.Gzip(tlv.tag(5, "y" * 3000)), tlv.Error(8, "no")]))
        obj = {"type": 2, "items": [{"size": 20000}]}
        for end in (len(whole), len(whole) - 3, 20010, 20100, 5):
            for sizes in self.BUFFER_SIZES:
                with self.subTest(end=end, sizes=sizes):
                    self.assertEqual(read_everything(tlv.Reader(cut(whole[:end], rng, sizes)), obj),
                                     read_everything(tlv.Reader(whole[:end]), obj))

    def test_joined_segments_read_and_fail_as_segments_read_in_place(self):
        rng = random.Random(11)

        def trace(data):
            """What each read of the message's fields gives, up to the error met."""
            got = []
            try:
                reader = tlv.Reader(data)
                got += [reader.type, reader.short(), reader.int(), reader.long(), reader.read(120), reader.tag(9),
                        reader.message(compressed=True).read_all()]
                child = reader.message()
                got += [child.type, child.uint(), child.read(200), child.at_end, reader.read(1), reader.at_end]
            except (tlv.TLVError, tlv.TLVFormatError) as error:
                got.append("%s: %s" % (type(error).__name__, error))
            return got

        items = [tlv.Int(2, -2), tlv.Int(4, 7), tlv.Int(8, -1), bytes(range(120)), tlv.tag(9, "t" * 50),
                 tlv.Gzip(tlv.tag(5, "y" * 300)), tlv.Message(6, [tlv.Int(4, 1), b"z" * 200])]
        for ending in ([], [tlv.Error(8, "no")]):
            whole = tlv.encode(tlv.Message(2, items + ending), max_segment=7)
            for end in range(len(whole) + 1):
                for sizes in ([len(whole)], [1], [2, 3], [None]):
                    with self.subTest(ending=bool(ending), end=end, sizes=sizes):
                        joined = trace(cut(whole[:end], rng, sizes))
                        with mock.patch.object(tlv, "JOINED", 0):
                            in_place = trace(cut(whole[:end], rng, sizes))
                        self.assertEqual(joined, in_place)
                        self.assertEqual(isinstance(joined[-1], str), end < len(whole) or bool(ending))

    def test_bulk_tag_is_the_tag_in_place(self):
        rng = random.Random(3)
        payload = rng.randbytes(100000)
        data = tlv.encode(tlv.Message(30, [tlv.Int(4, 7), tlv.Message(204, [payload]), tlv.tag(9, "after")]))
        for sizes in self.BUFFER_SIZES:
            reader = tlv.Reader(cut(data, rng, sizes))
            reader.uint()
            pieces = reader.tag_pieces(204)
            self.assertEqual((len(pieces), bytes(pieces), reader.tag(9)), (len(payload), payload, b"after"))
            self.assertEqual(b"".join(pieces.views()), payload)
        other = tlv.Reader(data)
        other.uint()
        self.assertEqual(len(other.tag_pieces(205)), 0, "a child of another type gives no bytes")
        self.assertEqual(other.tag(9), b"after")

    def test_slices_and_bytes_of_pieces(self):
        data = bytes(range(256)) * 3
        pieces = tlv.Pieces([data[:5], b"", data[5:300], data[300:]])
        for start, stop in ((0, 0), (0, 5), (4, 6), (5, 300), (299, 301), (0, len(data)), (700, 900)):
            self.assertEqual(bytes(pieces[start:stop]), data[start:stop], (start, stop))
        self.assertEqual([pieces[i] for i in (0, 4, 5, 299, 300, -1)], [data[i] for i in (0, 4, 5, 299, 300, -1)])
        with self.assertRaises(IndexError):
            pieces[len(data)]


def random_message(rng, depth):
    """A JSON-form message of 0..70000 data bytes with children, some gzip."""
    items = []
    for _ in range(rng.randint(0, 4)):
        kind = rng.choice(["size", "short", "int", "long", "tag", "msg"] if depth else ["size", "int"])
        if kind == "size":
            items.append({"size": rng.choice([0, 1, 100, 16384, 16385, 70000])})
        elif kind in ("short", "int", "long"):
            bits = {"short": 15, "int": 31, "long": 63}[kind]
            items.append({kind: rng.randint(-(1 << bits), (1 << bits) - 1)})
        elif kind == "tag":
            items.append({"tag": rng.randint(0, 255), "text": "t" * rng.randint(0, 40)})
        else:
            items.append({"msg": random_message(rng, depth - 1), "gzip": rng.random() < 0.3})
    return {"type": rng.randint(0, 255), "items": items}


if __name__ == "__main__":
    unittest.main()


class ReadFlatTest(unittest.TestCase):
    UINT, USHORT, ID = struct.Struct(">I"), struct.Struct(">H"), struct.Struct("4s")
    LITTLE = struct.Struct("<H")

    @staticmethod
    def flat(data, layout):
        size = tlv.flat_size(data)
        return None if size is None else tlv.read_flat(data, layout, size)

    @staticmethod
    def by_reader(data, layout):
        """What a Reader reads of data by layout."""
        reader = tlv.Reader(data)
        values = []
        for step in layout:
            if step is None:
                values.append(reader.read_all())
            elif isinstance(step, int):
                values.append(reader.tag(step))
            else:
                values += step.unpack(reader.read(step.size))
        return values

    def cases(self):
        U, H, ID, LE = self.UINT, self.USHORT, self.ID, self.LITTLE
        tag = b"\xc9\x00\x02ab\x00\x00"  # 201 "ab"
        return [
            ("fields, a tag and the rest", (U, 201, H, None), tlv.encode(tlv.Message(65, [
                tlv.Int(4, 7), tlv.tag(201, "ab"), tlv.Int(2, -1), b"tail"])), [7, b"ab", 0xFFFF, b"tail"]),
            ("a run of fixed fields", (U, H, ID, H), one(65, b"\x00\x00\x00\x07\x00\x02abcd\x00\x09"),
             [7, 2, b"abcd", 9]),
            ("a tag of another type", (200, None), one(65, tag + b"x"), [b"", b"x"]),
            ("an empty tag", (201, U), one(65, b"\xc9\x00\x00\x00\x00\x00\x05"), [b"", 5]),
            ("a tag whose data holds an end", (201,), one(65, b"\xc9\x00\x02\x00\x00\x00\x00"), [b"\x00\x00"]),
            ("tags past the parent's end", (U, 201, 202), one(65, b"\x00\x00\x00\x01"), [1, b"", b""]),
            ("the rest at the end", (U, None, 201), one(65, b"\x00\x00\x00\x01"), [1, b"", b""]),
            ("an empty message", (201, None), b"\x41\x00\x00", [b"", b""]),
            ("a field that ends at the end", (H,), one(65, b"\x00\x03"), [3]),
            ("a little-endian field beside big-endian ones", (U, LE, H), one(65, bytes(range(1, 9))),
             [0x01020304, 0x0605, 0x0708]),
            ("a field past the end", (H, U), one(65, b"\x00\x01\x00\x00\x00"), None),
            ("a run of fields past the end by one byte", (U, H, ID), one(65, bytes(9)), None),
            ("a field of an empty message", (H,), b"\x41\x00\x00", None),
            ("a child cut after its type", (U, 201), one(65, b"\x00\x00\x00\x01\xc9"), None),
            ("a child cut inside its length", (U, 201), one(65, b"\x00\x00\x00\x01\xc9\x00"), None),
            ("a child longer than its parent", (201,), one(65, b"\xc9\x00\x09ab\x00\x00"), None),
            ("a child of two segments", (201,), one(65, b"\xc9\x00\x01a\x00\x01b\x00\x00"), None),
            ("a child without its end", (201, None), one(65, b"\xc9\x00\x02ab\x00\x01"), None),
            ("a child whose end is the parent's", (201,), one(65, b"\xc9\x00\x02ab"), None),
            ("a child that is an error record", (201,), one(65, b"\xc9\xff\xff\x00\x02\x00\x07\x00\x00\x00\x00"), None),
            ("a message of two segments", (U,), b"\x41\x00\x02\x00\x00\x00\x02\x00\x01\x00\x00", None),
            ("a message without its end", (U,), b"\x41\x00\x04\x00\x00\x00\x01\x00", None),
            ("an error record", (U,), tlv.encode(tlv.Message(65, [tlv.Error(7, "x")])), None),
        ]

    def test_each_layout_reads_as_a_reader_reads_it_or_is_left_to_a_reader(self):
        for label, layout, data, expected in self.cases():
            with self.subTest(label):
                self.assertEqual(self.flat(data, layout), expected)
                if expected is not None:
                    self.assertEqual(self.by_reader(data, layout), expected)

    def test_random_messages_read_flat_as_a_reader_reads_them(self):
        rng = random.Random(5)
        layout = (self.UINT, 201, 200, self.USHORT, self.ID, 204, None)
        for _ in range(300):
            items = [tlv.Int(4, rng.randrange(1 << 32))]
            for tag_type in (201, 200):
                if rng.random() < 0.8:
                    items.append(tlv.tag(rng.choice((tag_type, 202)), bytes(rng.randrange(4))))
            items += [tlv.Int(2, rng.randrange(1 << 15)), bytes(rng.randrange(6))]
            if rng.random() < 0.5:
                items.append(tlv.tag(204, bytes(rng.randrange(3))))
            items.append(bytes(rng.randrange(3)))
            data = tlv.encode(tlv.Message(65, items), rng=rng if rng.random() < 0.2 else None)
            values = self.flat(data, layout)
            if values is not None:
                self.assertEqual(values, self.by_reader(data, layout), data)


def one(msg_type, data):
    """A message of one segment holding data as it stands."""
    return bytes((msg_type,)) + struct.pack(">H", len(data)) + data + b"\x00\x00"
