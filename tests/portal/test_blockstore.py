import random
import unittest

from testportal import blockstore, tlv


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

    def test_every_payload_reads_back_whether_it_waits_in_memory_or_lies_in_the_file(self):
        small, gathered = blockstore.SMALL, blockstore.GATHERED
        # Sizes at the border of what gathers, enough of them to be written
        # several times, and payloads that came as pieces of frames.
        sizes = [1, 2, small - 1, small, small + 1, 3 * small + 5] + [self.rng.randint(1, 9000) for _ in range(400)]
        sizes += [gathered, gathered + 1]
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

    def test_a_read_taken_before_its_bytes_reached_the_file_still_reads_them(self):
        first = self.rng.randbytes(1000)
        self.store.put("first", first)
        taken = [self.store.blocks("first") for _ in range(2)]
        # Enough small payloads, then a large one, to write what waits.
        for index in range(blockstore.GATHERED // 5000 + 2):
            self.store.put("more%d" % index, self.rng.randbytes(5000))
        self.store.put("large", self.rng.randbytes(blockstore.SMALL + 1))
        self.assertEqual(b"".join(taken[0].blocks()), first)
        self.assertEqual(read_into_views(taken[1], [10]), first)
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
