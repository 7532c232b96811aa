"""The download half of the sync role over a raw TLS client playing the
agent: a multi-folder Wait for changes held until another device changes
the folder, answered per folder with the records beyond its vector."""
import base64
import gzip
import hashlib
import hmac
import unittest

from test_portal import PortalProcessCase
from test_transfer import read_reply, send_request
from testportal import catalogue, cloudfs, syncdownload, syncexceptions, tlv
from testportal.control import dispatch
from testportal.portal import Portal


def wait_for_changes(folders):
    items = []
    for folder, versions in folders:
        items.append(tlv.tag(235, str(folder)))
        pairs = []
        for device, version in versions.items():
            pairs += [tlv.tag(226, device), tlv.tag(219, str(version))]
        items += [tlv.Message(221, pairs), tlv.Message(232, [])]
    return tlv.Message(210, [tlv.Message(234, items), tlv.Int(4, 0), tlv.Int(4, 1000)])


def record_fields(records):
    """Each record of a compressed record list as a dict of tag -> text."""
    found = []
    while not records.at_end:
        record = records.message()
        fields = {}
        while not record.at_end:
            child = record.message()
            fields[child.type] = child.read_all().decode()
        found.append(fields)
    return found


def sections(data):
    reader = tlv.Reader(data)
    reader.tag(223)
    folders = reader.message()
    found = []
    while not folders.at_end:
        section = folders.message()
        entry = {"folder": int(section.tag(235)), "records": []}
        section.tag(224)
        section.message().read_all()
        section.message().read_all()
        if not section.at_end:
            entry["records"] = record_fields(section.message(compressed=True))
        found.append(entry)
    return found


class SyncDownloadTest(PortalProcessCase):
    def test_held_until_a_change_beyond_the_vector_then_answered_per_folder(self):
        put = self.command(cmd="sync_put", folder=5, name="a.txt", data_b64=base64.b64encode(b"old").decode(),
                           device="dev-b")
        with self.connect() as sock:
            send_request(sock, 3, wait_for_changes([(5, {"dev-b": put["gvsn_version"]}), (6, {})]))
            self.command(cmd="wait", match={"kind": "sync_feed_held"})
            self.assertEqual(self.command(cmd="log", match={"kind": "sync_feed_answer"})["entries"], [],
                             "nothing beyond: held")
            again = self.command(cmd="sync_put", folder=5, name="a.txt", data_b64=base64.b64encode(b"new").decode(),
                                 device="dev-b")
            seq, data = read_reply(sock)
        self.assertEqual(seq, 3)
        found = sections(data)
        self.assertEqual([f["folder"] for f in found], [5, 6])
        self.assertEqual(len(found[0]["records"]), 1)
        record = found[0]["records"][0]
        self.assertEqual((record[200], record[226], int(record[219])), ("a.txt", "dev-b", again["gvsn_version"]))
        self.assertEqual(record[225], put["guid_device"], "a new version keeps the file's GUID")
        self.assertEqual(found[1]["records"], [])

    def test_scripted_replies_answer_at_once(self):
        self.command(cmd="sync_feed_script", kind="no_234")
        with self.connect() as sock:
            send_request(sock, 4, wait_for_changes([(7, {})]))
            _, data = read_reply(sock)
        reader = tlv.Reader(data)
        reader.tag(223)
        self.assertTrue(reader.at_end)


class SyncRenameTest(PortalProcessCase):
    def test_a_rename_is_a_newer_version_of_the_same_file_at_the_new_name(self):
        put = self.command(cmd="sync_put", folder=8, name="a.txt", data_b64="", device="dev-c")
        moved = self.command(cmd="sync_rename", folder=8, name="a.txt", new_name="b.txt", device="dev-c")
        self.assertGreater(moved["gvsn_version"], put["gvsn_version"])
        with self.connect() as sock:
            send_request(sock, 5, wait_for_changes([(8, {"dev-c": put["gvsn_version"]})]))
            _, data = read_reply(sock)
        records = sections(data)[0]["records"]
        self.assertEqual([(r[200], r[225], int(r[218])) for r in records],
                         [("b.txt", put["guid_device"], put["guid_version"])])


class SyncBlockGateTest(PortalProcessCase):
    def test_held_block_gets_wait_and_fetches_count_per_version(self):
        first = self.command(cmd="sync_put", folder=9, name="g.bin", data_b64=base64.b64encode(b"one").decode(),
                             device="dev-g")
        self.command(cmd="sync_hold_blocks", hold=True)
        chunk_id = hmac.new(bytes(32), b"one", hashlib.sha1).digest()
        by_guid = tlv.Message(136, [tlv.Int(4, 9), tlv.tag(225, first["guid_device"]),
                                    tlv.tag(218, str(first["guid_version"]))])
        with self.connect() as sock:
            send_request(sock, 1, by_guid)
            read_reply(sock)
            send_request(sock, 2, tlv.Message(40, [tlv.Int(4, 9), tlv.Int(2, 0), chunk_id]))
            self.command(cmd="wait", match={"kind": "sync_block_held"})
            second = self.command(cmd="sync_put", folder=9, name="g.bin", data_b64=base64.b64encode(b"two").decode(),
                                  device="dev-g")
            send_request(sock, 3, by_guid)
            self.assertEqual(read_reply(sock)[0], 3, "the connection's other requests are still answered")
            self.command(cmd="sync_hold_blocks", hold=False)
            seq, data = read_reply(sock)
        self.assertEqual(seq, 2)
        self.assertEqual(tlv.Reader(data).read_all(), b"\x01one", "the held get answers the version it asked for")
        gets = self.command(cmd="cloudfs_block_gets", folder=9)
        self.assertEqual(gets["versions"], {"dev-g:%d" % first["gvsn_version"]: 1,
                                            "dev-g:%d" % second["gvsn_version"]: 1})
        self.assertEqual(gets["chunks"], {chunk_id.hex(): 1})

    def test_a_compressed_put_stores_gzip_chunks_named_by_their_data(self):
        self.command(cmd="sync_put", folder=10, name="z.txt", data_b64=base64.b64encode(b"squeeze").decode(),
                     device="dev-z", compress=True)
        chunk_id = hmac.new(bytes(32), b"squeeze", hashlib.sha1).digest()
        with self.connect() as sock:
            send_request(sock, 1, tlv.Message(40, [tlv.Int(4, 10), tlv.Int(2, 0), chunk_id]))
            _, data = read_reply(sock)
        payload = tlv.Reader(data).read_all()
        self.assertEqual(payload[:1], b"\x01")
        self.assertEqual(gzip.decompress(payload[1:]), b"squeeze")

class ParentRetrievalTest(PortalProcessCase):
    def test_a_folder_record_is_served_by_its_path(self):
        self.command(cmd="sync_put", folder=19, name="a", directory=True, device="dev-d")
        sub = self.command(cmd="sync_put", folder=19, path="a", name="b", directory=True, device="dev-d")
        self.command(cmd="sync_put", folder=19, path="a/b", name="c.txt", data_b64="eA==", device="dev-d")
        with self.connect() as sock:
            send_request(sock, 6, tlv.Message(230, [tlv.Int(4, 19), tlv.Message(215, [tlv.tag(201, "a/b")])]))
            _, data = read_reply(sock)
        reader = tlv.Reader(data)
        reader.message().read_all()
        reader.message().read_all()
        found = record_fields(reader.message(compressed=True))
        self.assertEqual([(r[201], r[200]) for r in found], [("a", "b")])
        self.assertIn("Type=Directory", found[0][212])
        self.assertEqual(int(found[0][219]), sub["gvsn_version"])


class CountedFiles(dict):
    """A folder's files that count each full read of them."""
    reads = 0

    def items(self):
        self.reads += 1
        return super().items()

    def values(self):
        self.reads += 1
        return super().values()

    def __iter__(self):
        self.reads += 1
        return super().__iter__()


class HeldFeedCheckTest(unittest.TestCase):
    """The look a held Wait for changes takes at the store, in process."""

    def setUp(self):
        self.portal = Portal(None)
        self.shared = self.portal.cloudfs_state
        self.folder = self.shared.folder(5)
        self.folder.files = CountedFiles()
        for number in range(1, 51):
            self.upload("Docs", "f%d.txt" % number, "dev-a", number)

    def upload(self, path, name, device, number):
        self.folder.txs[1] = {"path": path, "name": name, "attributes": "Size=1\nType=File\n", "guid_device": device,
                              "guid_version": number, "gvsn_device": device, "gvsn_version": number, "maps": []}
        cloudfs.commit(self.shared, {"folder": 5, "tx": 1, "final": 0})

    def held(self, vector):
        return not syncdownload._anything_beyond(self.shared, {"folders": [
            {"folder": 5, "versions": vector, "exceptions": []}]})

    def test_a_look_reads_no_file_while_the_device_knows_every_version(self):
        # A look per file read would make a long upload quadratic.
        self.assertTrue(self.held({"DEV-A": 50}))
        self.assertEqual(self.folder.files.reads, 0)
        self.assertFalse(self.held({"dev-a": 49}))

    def test_the_sync_answers_read_only_the_files_they_name(self):
        # Asked for again and again during a long upload: a read of every
        # file per answer makes the portal's cost per file grow with the
        # files it holds.
        self.folder.lacking.update({("dev-a", 7), ("dev-a", 51)})
        put = {"cmd": "sync_put", "folder": 5, "path": "Docs", "name": "new.txt", "data_b64": "", "device": "DEV-A"}
        cases = [
            ("a feed's records", lambda: [(r["name"], r["gvsn_version"]) for r in syncdownload.section(
                self.shared, 5, {"dev-a": 49}, [["DEV-A", 3, 3]])[1]], [("f3.txt", 3), ("f50.txt", 50)]),
            ("the versions seen", lambda: cloudfs.seen_versions(self.folder), {"dev-a": 50}),
            ("the versions lacking", lambda: cloudfs.exception_ranges(self.folder), [["dev-a", 51, 51]]),
            ("the files in exception ranges",
             lambda: [n for _, n, _ in syncexceptions.records_in(self.folder, [["dev-a", 10, 11]])],
             ["f10.txt", "f11.txt"]),
            ("the next version of a device", lambda: dispatch(self.portal, put)["gvsn_version"], 51),
        ]
        for what, answer, expected in cases:
            with self.subTest(what):
                self.folder.files.reads = 0
                self.assertEqual(answer(), expected)
                self.assertEqual(self.folder.files.reads, 0)

    def test_each_new_version_ends_the_hold(self):
        def put(name):
            dispatch(self.portal, {"cmd": "sync_put", "folder": 5, "path": "Docs", "name": name, "data_b64": "",
                                   "device": "dev-b"})
        cases = [
            ("uploaded", lambda: self.upload("Docs", "g.txt", "dev-a", 51)),
            ("put by another device", lambda: put("h.txt")),
            ("renamed", lambda: dispatch(self.portal, {"cmd": "sync_rename", "folder": 5, "path": "Docs",
                                                       "name": "f1.txt", "new_path": "Docs", "new_name": "r.txt",
                                                       "device": "dev-c"})),
            ("deleted", lambda: dispatch(self.portal, {"cmd": "sync_delete", "folder": 5, "path": "Docs",
                                                       "name": "f2.txt", "device": "dev-c"})),
            ("deletion accepted", lambda: catalogue.accept_deletion(
                self.portal, "dev-d", 5, {"path": "Docs", "name": "f3.txt", "gvsn_device": "dev-d",
                                          "gvsn_version": 7, "guid_device": "dev-a", "guid_version": 3})),
        ]
        for what, change in cases:
            with self.subTest(what):
                self.setUp()
                vector = cloudfs.seen_versions(self.folder)
                self.assertTrue(self.held(vector))
                change()
                self.assertFalse(self.held(vector))
