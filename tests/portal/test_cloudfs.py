"""File transactions of the cloud file system: a client names a 65's
transaction by the request's sequence number until the reply arrives, and
by the answered id after; each name must reach its own transaction. What a
real portal refuses is refused with its code and logged as a refusal."""
import hashlib
import unittest
from unittest import mock

from test_blockstore import writes_fail_past
from test_syncdownload import record_fields
from testportal import cloudfs, control, storage, tlv
from testportal.eventlog import EventLog
from testportal.portal import Portal
from testportal.transfer import Request

FOLDER = 31


class FileTransactionTest(unittest.TestCase):
    def setUp(self):
        self.shared = Portal(None).cloudfs_state

    def open(self, conn, seq, name):
        return cloudfs.open_by_request(self.shared, {"folder": FOLDER, "path": "Docs", "name": name}, (conn, seq))

    def commit(self, conn, named):
        folder = self.shared.folder(FOLDER)
        cloudfs.commit(self.shared, {"folder": FOLDER, "final": 0, "tx": cloudfs.resolve_tx(folder, conn, named)})

    def stored(self):
        return sorted(name for (_, name) in self.shared.folder(FOLDER).files)

    def test_each_name_commits_its_own_file(self):
        for label, by_sequence in (("answered ids", False), ("sequence numbers", True)):
            with self.subTest(label):
                self.setUp()
                # A first connection opened and committed transactions before
                # its link dropped; the next one's sequence numbers start again.
                for seq in range(1, 8):
                    self.commit(1, self.open(1, seq, "old%d" % seq))
                first = self.open(2, 7, "first")
                second = self.open(2, 8, "second")
                self.commit(2, 7 if by_sequence else first)
                self.assertEqual(self.stored()[:2], ["first", "old1"])
                self.commit(2, 8 if by_sequence else second)
                self.assertIn("second", self.stored())

    def test_a_number_held_by_another_connection_is_not_taken(self):
        held = self.open(1, 5, "theirs")
        mine = self.open(2, 5, "mine")
        self.assertNotEqual(held, mine)
        self.commit(2, 5)
        self.assertEqual(self.stored(), ["mine"])
        self.commit(1, 5)
        self.assertEqual(self.stored(), ["mine", "theirs"])

    def test_ids_from_a_base_differ_from_the_sequence_numbers(self):
        self.shared.next_request_tx = 0x4000
        first = self.open(1, 3, "first")
        self.assertEqual(first, 0x4000)
        # An id still open is skipped.
        cloudfs.new_tx(self.shared, {"folder": FOLDER, "name": "held"}, 0x4001)
        second = self.open(1, 4, "second")
        self.assertEqual(second, 0x4002)
        # Either name reaches the transaction: the answered id and, until
        # the commit, the sequence number.
        self.commit(1, first)
        self.commit(1, 4)
        self.assertEqual(self.stored(), ["first", "second"])

    def test_start_transactions_take_ids_from_a_base_where_one_is_set(self):
        def start(name):
            return cloudfs.start_tx(self.shared, {"folder": FOLDER, "path": "Docs", "name": name})

        self.assertGreaterEqual(start("upper"), 0x8000)
        self.shared.next_start_tx = 3
        self.assertEqual(start("dir"), 3)
        # An id still open is skipped.
        self.open(1, 4, "held")
        self.assertEqual(start("empty"), 5)
        # The id a start transaction had meets a later request's sequence
        # number, as a real portal's may: each name still reaches its own.
        self.commit(1, 3)
        later = self.open(1, 3, "later")
        self.commit(1, 5)
        self.commit(1, later)
        self.commit(1, 4)
        self.assertEqual(self.stored(), ["dir", "empty", "held", "later"])
        self.shared.next_start_tx = None
        self.assertGreaterEqual(start("upper again"), 0x8000)


class FolderMoveTest(unittest.TestCase):
    """A folder stored under a new name takes its contents along, and what a
    device still lists under the former name lands in the moved folder."""

    def setUp(self):
        self.shared = Portal(None).cloudfs_state

    def store(self, path, name, guid, kind="file"):
        fields = {"folder": FOLDER, "path": path, "name": name, "guid_device": "dev", "guid_version": guid,
                  "attributes": "Type=Directory\n" if kind == "dir" else "Type=file\n"}
        tx = cloudfs.open_by_request(self.shared, fields, (1, len(self.shared.folder(FOLDER).txs) + 100))
        cloudfs.commit(self.shared, {"folder": FOLDER, "final": 0, "tx": tx})

    def live(self):
        return sorted(cloudfs.full_name(path, name) for path, name, _ in cloudfs.live_files(self.shared.folder(FOLDER)))

    def test_a_renamed_folder_takes_its_contents_and_later_additions(self):
        self.store("", "Old", 1, "dir")
        self.store("Old", "Sub", 2, "dir")
        self.store("Old/Sub", "a.txt", 3)
        self.store("", "New", 1, "dir")
        self.assertEqual(self.live(), ["New", "New/Sub", "New/Sub/a.txt", "Old"])
        self.store("Old/Sub", "late.txt", 4)
        self.assertIn("New/Sub/late.txt", self.live())
        folder = self.shared.folder(FOLDER)
        self.assertEqual(folder.by_guid[("dev", 3)][:2], ("New/Sub", "a.txt"))
        self.assertTrue(cloudfs.moved_away(folder, "", "Old", folder.files[("", "Old")][-1]))

    def test_a_folder_made_again_under_the_former_name_keeps_its_own(self):
        self.store("", "Old", 1, "dir")
        self.store("", "New", 1, "dir")
        self.store("", "Old", 5, "dir")
        self.store("Old", "b.txt", 6)
        self.assertIn("Old/b.txt", self.live())


class _Conn:
    """The side of a connection that the request handlers use."""

    def __init__(self, portal):
        self.id = 1
        self.portal = portal
        self.log = portal.log


class HandlerCase(unittest.TestCase):
    """Requests handed to the cloud file system's handler as a connection would."""

    def setUp(self):
        self.portal = Portal(None)
        self.portal.log = EventLog()
        self.conn = _Conn(self.portal)
        self.seq = 0

    def answer(self, msg_type, items):
        """The encoded answer of the handler."""
        self.seq += 1
        request = Request(self.conn, self.seq)
        request.msg_type = msg_type
        request.data += tlv.encode(tlv.Message(msg_type, items))
        request.flat_size = tlv.flat_size(request.data)
        return tlv.encode(cloudfs.handle(request))

    def send(self, msg_type, items):
        """None, or the (code, text) of the answer's error record."""
        try:
            tlv.Reader(self.answer(msg_type, items)).read_all()
        except tlv.TLVError as error:
            return error.code, error.text
        return None


class SyncCloudFileTest(HandlerCase):
    """Get Sync Cloud File (230) answers each named file's newest live
    version by looking the name up: the answer must be the one a scan of
    every live file gives, for names of moved, deleted, edited and missing
    files alike."""

    def store(self, path, name, guid, directory=False):
        shared = self.portal.cloudfs_state
        with shared.lock:
            fields = {"folder": FOLDER, "path": path, "name": name, "guid_device": "dev", "guid_version": guid,
                      "gvsn_device": "dev", "gvsn_version": len(shared.folder(FOLDER).numbers.places("dev", 0)) + 1,
                      "attributes": "Type=Directory\n" if directory else "Type=File\n"}
            cloudfs.commit(shared, {"folder": FOLDER, "final": 0, "tx": cloudfs.start_tx(shared, fields)})

    def answered(self, names):
        paths = tlv.Message(215, [tlv.tag(201, name) for name in names])
        reader = tlv.Reader(self.answer(230, [tlv.Int(4, FOLDER), paths]))
        reader.message()
        reader.message()
        if reader.at_end:
            return []
        return [(r[201], r[200], r[219]) for r in record_fields(reader.message(compressed=True))]

    def scanned(self, names):
        folder = self.portal.cloudfs_state.folder(FOLDER)
        return [(path, name, str(version["gvsn_version"])) for path, name, version in cloudfs.live_files(folder)
                if cloudfs.full_name(path, name) in names and not cloudfs.moved_away(folder, path, name, version)]

    def test_the_named_files_are_those_a_scan_of_every_file_finds(self):
        self.store("", "Old", 1, directory=True)
        self.store("Old", "a.txt", 2)
        self.store("", "b.txt", 3)
        self.store("", "b.txt", 3)
        self.store("", "gone.txt", 4)
        self.send(120, [tlv.Int(4, FOLDER), tlv.tag(201, ""), tlv.tag(200, "gone.txt")])
        self.store("", "New", 1, directory=True)
        self.store("Deep/er", "c.txt", 5)
        cases = [
            ("every kind", ["b.txt", "gone.txt", "Old", "New", "New/a.txt", "Old/a.txt", "Deep/er/c.txt", "none"]),
            ("named twice, out of order", ["Deep/er/c.txt", "b.txt", "b.txt"]),
            ("leading and trailing slashes", ["/b.txt", "Deep/er/", "/Deep/er/c.txt", "New/"]),
            ("the empty name and a folder of files", ["", "Deep", "Deep/er"]),
            ("none", []),
        ]
        for label, names in cases:
            with self.subTest(label):
                self.assertEqual(self.answered(names), self.scanned(names))
        self.assertEqual(self.answered(["b.txt", "New", "New/a.txt", "Old/a.txt", "gone.txt"]),
                         [("", "New", "6"), ("", "b.txt", "4"), ("New", "a.txt", "2")])


class SnapshotTest(HandlerCase):
    """Every snapshot keeps its state: a listing or a download naming an
    older snapshot gets each file as that snapshot held it."""

    def run_snapshot(self, files, deleted=()):
        """The id of a new snapshot holding these changes."""
        snapshot = tlv.Reader(self.answer(90, [tlv.Int(4, FOLDER)])).tag(202).decode()
        shared = self.portal.cloudfs_state
        for name, size in files.items():
            tx = cloudfs.start_tx(shared, {"folder": FOLDER, "path": "docs", "name": name,
                                           "attributes": "Size=%d\n" % size})
            self.assertIsNone(self.send(70, [tlv.Int(4, FOLDER), tlv.Int(2, tx), tlv.Int(2, 0)]))
        for name in deleted:
            self.send(120, [tlv.Int(4, FOLDER), tlv.tag(201, "docs"), tlv.tag(200, name)])
        self.send(100, [tlv.Int(4, FOLDER), tlv.tag(213, "0"), tlv.tag(214, "")])
        return snapshot

    def listed(self, snapshot):
        reader = tlv.Reader(self.answer(180, [tlv.Int(4, FOLDER), tlv.tag(201, ""), tlv.tag(202, snapshot),
                                              tlv.Int(2, 1)]))
        if reader.at_end:
            return {}
        return {r[200]: cloudfs.attribute_size(r[212]) for r in record_fields(reader.message(compressed=True))}

    def test_each_snapshot_lists_its_own_state(self):
        one = self.run_snapshot({"kept": 1, "changed": 2, "gone": 3})
        two = self.run_snapshot({"changed": 20, "new": 4}, deleted=["gone"])
        self.assertLess(int(one), int(two))
        first = {"kept": 1, "changed": 2, "gone": 3}
        second = {"kept": 1, "changed": 20, "new": 4}
        for snapshot, expected in ((one, first), (two, second), ("", second), ("0", second), (str(int(two) - 1), first),
                                   (str(int(one) - 1), {})):
            with self.subTest(snapshot=snapshot):
                self.assertEqual(self.listed(snapshot), expected)
        for snapshot, name, found in ((one, "gone", True), (two, "gone", False), (one, "new", False)):
            with self.subTest(snapshot=snapshot, name=name):
                error = self.send(135, [tlv.Int(4, FOLDER), tlv.tag(201, "docs"), tlv.tag(200, name),
                                        tlv.tag(202, snapshot)])
                self.assertEqual(error is None, found, error)


class ListingRecordsTest(HandlerCase):
    """A listing's file records, read back as the agent reads them, hold
    each file's texts as stored, across segment ends and in every form."""

    def test_every_record_reads_back_as_stored(self):
        shared = self.portal.cloudfs_state
        # name -> attributes: plain, none, non-ASCII, and one larger than a segment
        files = {"file%04d" % n: "Size=%d\nMode=644\n" % n for n in range(3000)}
        files.update({"empty": "", "été ü.txt": "Size=5\nNote=ça\n", "big": "Size=9\nX=" + "a" * 70000 + "\n"})
        self.answer(90, [tlv.Int(4, FOLDER)])
        for name, attributes in files.items():
            tx = cloudfs.start_tx(shared, {"folder": FOLDER, "path": "docs", "name": name, "attributes": attributes})
            self.assertIsNone(self.send(70, [tlv.Int(4, FOLDER), tlv.Int(2, tx), tlv.Int(2, 0)]))
        reader = tlv.Reader(self.answer(180, [tlv.Int(4, FOLDER), tlv.tag(201, ""), tlv.tag(202, ""), tlv.Int(2, 1)]))
        records = record_fields(reader.message(compressed=True))
        self.assertEqual(sorted(r[200] for r in records), sorted(files))
        for record in records:
            with self.subTest(name=record[200]):
                self.assertEqual(record, {201: "docs", 200: record[200], 203: cloudfs.metadata_md5(files[record[200]]),
                                          212: files[record[200]]})

    def test_a_sync_record_encodes_as_its_tags_do(self):
        # (version fields, the texts of tags 225, 218, 226, 219, 220, 227)
        cases = [({}, ("", "0", "", "0", "false", "0")),
                 ({"guid_device": "dév", "guid_version": 7, "gvsn_device": "D2", "gvsn_version": 9, "deleted": True,
                   "modified": 1700000000}, ("dév", "7", "D2", "9", "true", "1700000000"))]
        for fields, texts in cases:
            version = dict(fields, md5="ab" * 16, attributes="Size=1\n")
            tags = [tlv.tag(t, text) for t, text in zip((201, 200, 203, 212, 225, 218, 226, 219, 220, 227),
                                                         ("p", "n", "ab" * 16, "Size=1\n") + texts)]
            with self.subTest(fields=fields):
                self.assertEqual(cloudfs.file_record("p", "n", version, True), tlv.encode(tlv.Message(204, tags)))


class MissingChunksTest(unittest.TestCase):
    """A chunk list's reply names exactly the chunks the store lacks, in
    each form, however the held ones lie among them."""

    def test_each_form_names_the_chunks_not_held(self):
        chunks = [bytes([n]) * 20 for n in range(6)]
        records = b"".join(chunk + (100 + n).to_bytes(3, "big") for n, chunk in enumerate(chunks))
        for held in ((), (0, 1, 2, 3, 4, 5), (0,), (5,), (1, 2), (0, 2, 4), (1, 3, 5), (2, 3)):
            absent = [n for n in range(len(chunks)) if n not in held]
            runs = []
            for n in absent:
                if runs and runs[-1][0] + runs[-1][1] == n:
                    runs[-1][1] += 1
                else:
                    runs.append([n, 1])
            ranges = b"".join(first.to_bytes(4, "big") + count.to_bytes(2, "big") for first, count in runs)
            for form in ("ranges", "239", "238"):
                with self.subTest(held=held, form=form):
                    shared = Portal(None).cloudfs_state
                    shared.missing_form = form
                    for n in held:
                        shared.folder(FOLDER).blocks.put(chunks[n].hex(), b"\x01data")
                    fields = {}
                    reply = tlv.encode(tlv.Message(65, cloudfs.missing_reply(shared, FOLDER, records, fields)))
                    self.assertEqual(fields["missing"], absent)
                    reader = tlv.Reader(reply)
                    if form == "ranges":
                        self.assertEqual(reader.read_all(), ranges)
                    elif form == "239":
                        self.assertEqual(reader.message().read_all(), ranges)
                    else:
                        named = reader.message()
                        listed = []
                        while not named.at_end:
                            listed.append(named.uint())
                            self.assertIn(chunks[listed[-1]].hex(), cloudfs.text(named.tag(237)))
                        self.assertEqual(listed, absent)


class BlockPutTest(HandlerCase):
    """A Block Put read where its frames' payloads lie: the store holds the
    payload exactly when its digest matches, however the bytes were cut."""

    CHUNK = bytes(range(20))

    def put(self, payload, digest, frame_sizes):
        data = tlv.encode(tlv.Message(30, [tlv.Int(4, FOLDER), tlv.Int(2, 1), self.CHUNK, tlv.Message(204, [payload]),
                                           digest]), max_segment=977)
        frames, at, turn = [], 0, 0
        while at < len(data):
            size = frame_sizes[turn % len(frame_sizes)]
            frames.append(data[at:at + size])
            at, turn = at + size, turn + 1
        self.seq += 1
        request = Request(self.conn, self.seq)
        request.msg_type = 30
        request.data = tlv.Pieces(frames)
        errors = [item.code for item in cloudfs.handle(request).items if isinstance(item, tlv.Error)]
        return errors[0] if errors else None

    def test_only_a_payload_of_its_digest_is_stored(self):
        payload = b"\x01" + bytes(range(256)) * 160
        cases = [("whole", hashlib.md5(payload).digest(), None),
                 ("one byte differs", hashlib.md5(payload[:-1] + b"\x00").digest(), 1006)]
        for frame_sizes in ([65535], [1, 4099, 65535], [5]):
            for label, digest, refused in cases:
                with self.subTest(label, frame_sizes=frame_sizes):
                    self.setUp()
                    self.assertEqual(self.put(payload, digest, frame_sizes), refused)
                    blocks = self.portal.cloudfs_state.folder(FOLDER).blocks
                    self.assertEqual(blocks.payload(self.CHUNK.hex()), None if refused else payload)


class RefusalTest(HandlerCase):
    CHUNK = bytes(range(20))

    def refusals(self):
        return [(e["msg_type"], e["code"]) for e in self.portal.log.entries(match={"kind": "refusal"})]

    def start(self):
        return cloudfs.start_tx(self.portal.cloudfs_state, {"folder": FOLDER, "path": "Docs", "name": "f"})

    def chunk_list(self, tx):
        records = self.CHUNK + (5).to_bytes(3, "big")
        return self.send(60, [tlv.Int(4, FOLDER), tlv.Int(2, tx), tlv.Int(2, 0), tlv.tag(201, "map"),
                              tlv.Message(204, [records]), hashlib.md5(records).digest()])

    def commit(self, tx):
        return self.send(70, [tlv.Int(4, FOLDER), tlv.Int(2, tx), tlv.Int(2, 0)])

    def block_put(self, tx, payload):
        return self.send(30, [tlv.Int(4, FOLDER), tlv.Int(2, tx), self.CHUNK, tlv.Message(204, [payload]),
                              hashlib.md5(payload).digest()])

    def direct_commit(self, tx, length):
        return self.send(35, [tlv.Int(4, FOLDER), tlv.Int(2, tx), tlv.Int(4, length), self.CHUNK])

    def stored(self):
        return [name for (_, name) in self.portal.cloudfs_state.folder(FOLDER).files]

    def test_a_file_is_committed_only_with_all_its_chunks(self):
        tx = self.start()
        self.assertIsNone(self.chunk_list(tx))
        self.assertEqual(self.commit(tx)[0], 1006)
        self.assertEqual(self.stored(), [])
        tx = self.start()
        self.assertIsNone(self.chunk_list(tx))
        self.assertIsNone(self.block_put(tx, b"\x01hello"))
        self.assertIsNone(self.commit(tx))
        self.assertEqual(self.stored(), ["f"])
        self.assertEqual(self.refusals(), [(70, 1006)])

    def test_a_chunk_is_held_only_as_a_put_whose_digest_matches(self):
        good, bad = (b"\x01hello", True), (b"\x01hellO", False)
        cases = [([bad], None), ([good, bad], good[0]), ([bad, good], good[0])]
        for puts, held in cases:
            with self.subTest(puts=puts):
                self.setUp()
                tx = self.start()
                self.assertIsNone(self.chunk_list(tx))
                for payload, digest_ok in puts:
                    digest = hashlib.md5(payload if digest_ok else good[0]).digest()
                    error = self.send(30, [tlv.Int(4, FOLDER), tlv.Int(2, tx), self.CHUNK,
                                           tlv.Message(204, [payload]), digest])
                    self.assertEqual(error is None, digest_ok, error)
                self.assertEqual(self.portal.cloudfs_state.folder(FOLDER).blocks.payload(self.CHUNK.hex()), held)
                self.assertEqual(self.commit(tx) is None, held is not None)
                self.assertEqual(self.stored(), ["f"] if held else [])

    def test_a_chunk_whose_bytes_cannot_be_written_is_refused_and_its_file_stays_incomplete(self):
        tx = self.start()
        self.assertIsNone(self.chunk_list(tx))
        with writes_fail_past(0):
            code, text = self.block_put(tx, b"\x01hello")
        self.assertEqual(code, 1006)
        self.assertIn("could not be stored", text)
        self.assertEqual(self.commit(tx)[0], 1006)
        self.assertEqual(self.stored(), [])
        tx = self.start()
        self.assertIsNone(self.chunk_list(tx))
        self.assertIsNone(self.block_put(tx, b"\x01hello"))
        self.assertIsNone(self.commit(tx))
        self.assertEqual(self.stored(), ["f"])
        self.assertEqual(self.refusals(), [(30, 1006), (70, 1006)])

    def test_a_later_part_of_a_transaction_that_is_not_open_is_refused(self):
        self.assertEqual(self.chunk_list(4321)[0], 1001)
        self.assertEqual(self.portal.cloudfs_state.folder(FOLDER).maps, {})
        self.assertEqual(self.commit(4321)[0], 1001)
        self.assertEqual(self.refusals(), [(60, 1001), (70, 1001)])

    def test_a_direct_commit_needs_the_chunk_in_storage_at_its_length(self):
        tx = self.start()
        self.assertIsNone(self.chunk_list(tx))
        path = cloudfs.storage_path(FOLDER, self.CHUNK.hex())
        for body, length in ((None, 6), (b"", 6), (b"\x01hell", 6)):
            with self.subTest(body=body):
                if body is not None:
                    storage.put(self.portal, path, body)
                self.assertEqual(self.direct_commit(tx, length)[0], 1006)
        storage.put(self.portal, path, b"\x01hello")
        self.assertIsNone(self.direct_commit(tx, 6))
        self.assertIsNone(self.commit(tx))
        self.assertEqual(self.stored(), ["f"])
        self.assertEqual(self.refusals(), [(35, 1006)] * 3)

    def test_only_an_open_snapshot_ends(self):
        end = [tlv.Int(4, FOLDER), tlv.tag(213, "success"), tlv.tag(214, "")]
        self.assertEqual(self.send(100, end)[0], 1001)
        self.send(90, [tlv.Int(4, FOLDER)])
        self.assertIsNone(self.send(100, end))
        self.assertEqual(self.send(100, end)[0], 1001)
        # A portal that came back without the data holds no open snapshot.
        self.send(90, [tlv.Int(4, FOLDER)])
        control.dispatch(self.portal, {"cmd": "cloudfs_forget", "folder": FOLDER})
        self.assertEqual(self.send(100, end)[0], 1001)
        self.assertEqual(self.refusals(), [(100, 1001)] * 3)


if __name__ == "__main__":
    unittest.main()


def _raw_child(msg_type, segments):
    """A child message's bytes cut into the given segments, as a writer may cut them."""
    return bytes([msg_type]) + b"".join(len(s).to_bytes(2, "big") + s for s in segments) + b"\x00\x00"


class FlatReadTest(unittest.TestCase):
    """The frequent requests of a backup and a restore are read in one pass
    where they are laid out plainly and by a Reader otherwise: either way
    each gets the same answer, bytes for bytes, the same log entries and
    the same refusals, in a run of good, malformed, cut short, oversized
    and out-of-order requests."""

    CHUNK = bytes(range(20))
    PAYLOAD = b"\x01" + bytes(range(200))

    def requests(self):
        records = self.CHUNK + len(self.PAYLOAD).to_bytes(3, "big")
        chunk_list = [tlv.Int(4, FOLDER), tlv.Int(2, 0), tlv.Int(2, 0), tlv.tag(201, "map-a"),
                      tlv.Message(204, [records]), hashlib.md5(records).digest()]
        guid = [tlv.Int(4, FOLDER), tlv.tag(225, "dev"), tlv.tag(218, "3"), tlv.tag(226, "dev"), tlv.tag(219, "4"),
                tlv.tag(201, "Docs"), tlv.tag(200, "a.txt"), tlv.tag(212, "Size=201\nType=file\n")]
        plain = [tlv.Int(4, FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "b.txt"), tlv.tag(212, "Size=201\n")]
        put = [tlv.Int(4, FOLDER), tlv.Int(2, 1), self.CHUNK, tlv.Message(204, [self.PAYLOAD]),
               hashlib.md5(self.PAYLOAD).digest()]
        big = b"\x01" + bytes(40000)
        error_child = tlv.encode(tlv.Message(200, [tlv.Error(5, "no")]))

        def message(msg_type, items, **options):
            return tlv.encode(tlv.Message(msg_type, items), **options)

        # (label, bytes); the "plain" ones are laid out plainly and must be
        # read in one pass, the others leave that layout. The 65s take
        # transactions 1, 2, ... by their sequence numbers.
        return [
            ("plain 65 with GUID tags", message(65, guid + chunk_list)),
            ("plain 65 without", message(65, plain + chunk_list)),
            ("plain 65 whose first child is of another type", message(65, [plain[0], tlv.tag(202, "x")] + plain[2:] + chunk_list)),
            ("plain 65 of a chunk list whose digest differs", message(65, plain + chunk_list[:5] + [bytes(16)])),
            ("plain 65 whose GUID version is no number", message(65, guid[:2] + [tlv.tag(218, "x3")] + guid[3:] + chunk_list)),
            ("65 cut before its digest", message(65, plain + chunk_list[:5])),
            ("65 cut inside its chunk list", message(65, plain + chunk_list[:2])),
            ("65 in segments of 7 bytes", message(65, guid + chunk_list, max_segment=7)),
            ("65 with a child of two segments", message(65, plain[:3] + [_raw_child(212, [b"Size=", b"201\n"])] + chunk_list)),
            ("65 with an error record in a child", message(65, plain[:2] + [error_child] + plain[3:] + chunk_list)),
            ("plain 65 with bytes after its digest", message(65, plain + chunk_list + [b"tail"])),
            ("65 with a child cut at the end", message(65, plain + chunk_list)[:-5] + b"\x00\x00"),
            ("plain 60 of an open transaction", message(60, [tlv.Int(4, FOLDER), tlv.Int(2, 1)] + chunk_list[2:])),
            ("plain 60 of a transaction never opened", message(60, [tlv.Int(4, FOLDER), tlv.Int(2, 999)] + chunk_list[2:])),
            ("plain 60 with a chunk list of a record and a half", message(60, chunk_list[:4] + [tlv.Message(204, [records + records[:11]]), hashlib.md5(records + records[:11]).digest()])),
            ("plain 30", message(30, put)),
            ("plain 30 whose digest differs", message(30, put[:4] + [bytes(16)])),
            ("plain 30 whose payload has another type", message(30, put[:3] + [tlv.Message(203, [self.PAYLOAD])] + put[4:])),
            ("30 of a payload of several segments", message(30, put[:3] + [tlv.Message(204, [big]), hashlib.md5(big).digest()])),
            ("30 whose payload has two segments", message(30, put[:3] + [_raw_child(204, [self.PAYLOAD[:50], self.PAYLOAD[50:]])] + put[4:])),
            ("30 cut inside its chunk id", message(30, put[:2] + [self.CHUNK[:7]])),
            ("empty 30", message(30, [])),
            ("plain 250 of the first transaction", message(250, [tlv.Int(4, FOLDER), tlv.Int(2, 1), tlv.Int(2, 0)])),
            ("plain 250 of it again", message(250, [tlv.Int(4, FOLDER), tlv.Int(2, 1), tlv.Int(2, 0)])),
            ("plain 70 of no transaction, final", message(70, [tlv.Int(4, FOLDER), tlv.Int(2, 0), tlv.Int(2, 1)])),
            ("70 of six bytes", message(70, [tlv.Int(4, FOLDER), tlv.Int(2, 2)])),
            ("plain 250 of the third transaction", message(250, [tlv.Int(4, FOLDER), tlv.Int(2, 3), tlv.Int(2, 0)])),
            ("plain 135 of a stored file", message(135, [tlv.Int(4, FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "a.txt"), tlv.tag(202, "")])),
            ("plain 135 of no such file", message(135, [tlv.Int(4, FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "z"), tlv.tag(202, "")])),
            ("plain 135 without its snapshot", message(135, [tlv.Int(4, FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "a.txt")])),
            ("135 in segments of 3 bytes", message(135, [tlv.Int(4, FOLDER), tlv.tag(201, "Docs"), tlv.tag(200, "a.txt")], max_segment=3)),
            ("plain 40 of a map file", message(40, [tlv.Int(4, FOLDER), tlv.Int(2, 1), b"map-a"])),
            ("plain 40 of a chunk", message(40, [tlv.Int(4, FOLDER), tlv.Int(2, 0), self.CHUNK])),
            ("plain 40 of a chunk not held", message(40, [tlv.Int(4, FOLDER), tlv.Int(2, 0), bytes(20)])),
            ("40 without its block type", message(40, [tlv.Int(4, FOLDER)])),
            ("40 whose data ends in an error record", message(40, [tlv.Int(4, FOLDER), tlv.Int(2, 0), tlv.Error(7, "x")])),
        ]

    def run_all(self, flat):
        """(answers, log entries without their times, labels read in one pass) of the run."""
        portal = Portal(None)
        conn = _Conn(portal)
        in_one_pass = []
        read_flat = tlv.read_flat
        answers = []
        for seq, (label, data) in enumerate(self.requests(), 1):
            request = Request(conn, seq)
            request.msg_type = data[0]
            request.data = data
            request.flat_size = tlv.flat_size(data) if data.__class__ is bytes else None

            def counted(*args):
                values = read_flat(*args)
                if values is not None:
                    in_one_pass.append(label)
                return values

            with mock.patch.object(tlv, "read_flat", counted if flat else lambda *args: None):
                answer = cloudfs.handle(request)
            answers.append((label, bytes(answer) if isinstance(answer, tlv.Streamed) else tlv.encode(answer)))
        entries = [{k: v for k, v in e.items() if k != "time"} for e in portal.log.entries()]
        return answers, entries, in_one_pass

    def test_each_request_is_answered_and_logged_alike_read_in_one_pass_or_by_a_reader(self):
        flat_answers, flat_log, in_one_pass = self.run_all(True)
        answers, log, none = self.run_all(False)
        self.assertEqual(none, [])
        self.assertEqual([label for label, _ in self.requests() if label.startswith("plain")], in_one_pass)
        for (label, flat_answer), (_, answer) in zip(flat_answers, answers):
            self.assertEqual(flat_answer, answer, label)
        self.assertEqual(flat_log, log)
        refused = {e["msg_type"] for e in log if e["kind"] == "refusal"}
        self.assertEqual(refused, {30, 40, 60, 65, 70, 135, 250}, "every kind has refusals among the cases")
        # The run stores a file, so that the downloads find what they ask for.
        served = dict(answers)
        for label in ("plain 135 of a stored file", "plain 40 of a map file", "plain 40 of a chunk"):
            self.assertTrue(tlv.Reader(served[label]).read_all(), label)


class FlatSizeTest(unittest.TestCase):
    def test_only_a_whole_message_of_one_segment_or_none_has_a_flat_size(self):
        cases = [(b"\x1e\x00\x00", 0), (b"\x1e\x00\x01a\x00\x00", 1), (b"\x1e\x00\x02ab\x00\x00", 2),
                 (b"\x1e\x00\x01a\x00\x01b\x00\x00", None), (b"\x1e\x00\x02ab\x00", None),
                 (b"\x1e\x00\x01a\x00\x00\x00", None), (b"\x1e\x00\x00\x00\x00", None), (b"\x1e\x00", None),
                 (b"\x1e\xff\xff\x00\x00", None), (b"", None)]
        for data, size in cases:
            self.assertEqual(tlv.flat_size(data), size, data)
