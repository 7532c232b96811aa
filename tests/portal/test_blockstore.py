import contextlib
import random
import resource
import signal
import unittest

from testportal import blockstore, tlv


@contextlib.contextmanager
def writes_fail_past(size):
    """Writes of this process past size bytes of a file fail (EFBIG), as a
    full disk fails them: a write that starts below the limit writes up to
    it and returns short."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)


def read_into_views(blocks, cuts):
    """The bytes Blocks.read_into gives to views cut at cuts."""
    buffer = bytearray(len(blocks))
    whole = memoryview(buffer)
    edges = [0] + [cut for cut in cuts if 0 < cut < len(buffer)] + [len(buffer)]
    blocks.read_into([whole[start:stop] for start, stop in zip(edges, edges[1:])])
    return bytes(buffer)


class BlockStoreTest(unittest.TestCase):
    def setUp(self):
        self.store = blockstore.BlockStore(None)
        self.addCleanup(self.store.close)
        self.rng = random.Random(7)

    def check(self, chunk_id, payload):
        blocks = self.store.blocks(chunk_id)
        self.assertEqual(self.store.payload(chunk_id), payload)
        self.assertEqual(b"".join(blocks.blocks()), payload)
        self.assertEqual(read_into_views(blocks, [1, len(payload) // 3, len(payload) - 1]), payload)

    def test_every_payload_reads_back_whether_it_came_whole_or_in_pieces(self):
        block = blockstore.READ_BLOCK
        # Sizes at the borders of the blocks a read takes, and payloads that came as pieces of frames.
        sizes = [1, 2, block - 1, block, block + 1, 3 * block + 5] + [self.rng.randint(1, 9000) for _ in range(400)]
        held = {}
        for index, size in enumerate(sizes):
            data = self.rng.randbytes(size)
            chunk_id = "c%d" % index
            payload = tlv.Pieces([data[:size // 2], data[size // 2:]]) if index % 5 == 0 else data
            self.store.put(chunk_id, payload)
            held[chunk_id] = data
        for chunk_id, data in held.items():
            with self.subTest(chunk=chunk_id, size=len(data)):
                self.check(chunk_id, data)
                self.assertEqual(self.store.describe(chunk_id), (len(data), None))

    def test_a_payload_that_cannot_be_written_is_not_held_and_the_store_goes_on(self):
        first = b"\x01" + self.rng.randbytes(999)
        self.store.put("first", first)
        other = b"\x01" + self.rng.randbytes(3000)
        # Each write stops half way, at the limit, and the rest fails.
        cases = [("a new chunk", "new", other),
                 ("a new chunk in pieces", "pieces", tlv.Pieces([other[:700], other[700:]])),
                 ("a chunk held before", "first", other)]
        for name, chunk_id, payload in cases:
            with self.subTest(name):
                before = self.store.payload(chunk_id)
                with writes_fail_past(len(first) + 500), self.assertRaises(OSError):
                    self.store.put(chunk_id, payload)
                self.assertEqual(self.store.payload(chunk_id), before)
        later = b"\x01" + self.rng.randbytes(2000)
        self.store.put("later", later)
        self.check("later", later)
        self.check("first", first)

    def test_a_chunk_put_again_reads_as_its_last_payload(self):
        self.store.put("c", b"\x01old")
        self.store.put("c", b"\x01new!")
        self.check("c", b"\x01new!")

    def test_missing_names_the_records_whose_chunk_is_not_held(self):
        ids = [bytes([n]) * 20 for n in range(4)]
        for held in (ids[1], ids[3]):
            self.store.put(held.hex(), b"\x01data")
        records = b"".join(chunk_id + (4).to_bytes(3, "big") for chunk_id in ids)
        self.assertEqual(self.store.missing(records), [0, 2])
        self.assertEqual(self.store.missing(b""), [])


if __name__ == "__main__":
    unittest.main()
