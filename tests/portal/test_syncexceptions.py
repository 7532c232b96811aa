"""The portal's answer to the agent's multi-folder "Get Exceptions" (215):
the catalogue's files with a version in the asked ranges, per folder."""
import types
import unittest

from testportal import cloudfs, control, syncexceptions, tlv
from testportal.portal import Portal


class FakeLog:
    def __init__(self):
        self.entries = []

    def add(self, kind, **fields):
        self.entries.append(dict(fields, kind=kind))


def request_of(folders, trailer=(0, 1000), versions=None):
    items = []
    for folder_id, ranges in folders:
        items.append(tlv.tag(235, str(folder_id)))
        if versions is not None:
            items.append(tlv.Message(221, [tlv.tag(226, versions[0]), tlv.tag(219, str(versions[1]))]))
        vector = []
        for device, first, last in ranges:
            vector += [tlv.tag(226, device), tlv.tag(219, str(first)), tlv.tag(219, str(last))]
        items.append(tlv.Message(232, vector))
    message = tlv.Message(215, [tlv.Message(234, items), tlv.Int(4, trailer[0]), tlv.Int(4, trailer[1])])
    conn = types.SimpleNamespace(portal=Portal(None), log=FakeLog(), id=1)
    request = types.SimpleNamespace(conn=conn, seq=9, msg_type=215, data=tlv.encode(message))
    request.reader = lambda: tlv.Reader(bytes(request.data))
    return request


def version(device, number, deleted=False):
    attributes = "Size=1\nWriteTime=5\nType=File\n"
    return {"attributes": attributes, "md5": cloudfs.metadata_md5(attributes), "maps": [], "size": 1,
            "guid_device": device, "guid_version": number, "gvsn_device": device, "gvsn_version": number,
            "deleted": deleted, "modified": 5}


def records_of(section):
    """(path, name, gvsn version) of the section's records."""
    section.tag(235)
    section.tag(224)
    section.message().read_all()
    section.message().read_all()
    found = []
    if not section.at_end:
        files = section.message(compressed=True)
        while not files.at_end:
            record = files.message()
            path, name = record.tag(201).decode(), record.tag(200).decode()
            for _ in range(2):
                record.message().read_all()
            record.tag(225)
            record.tag(218)
            record.tag(226)
            found.append((path, name, int(record.tag(219))))
            record.read_all()
    return found


class GetExceptionsTest(unittest.TestCase):
    def setUp(self):
        self.request = request_of([(7, [("devA", 3, 5), ("DEVB", 9, 9)]), (8, [])])
        shared = self.request.conn.portal.cloudfs_state
        folder = shared.folder(7)
        cloudfs.add_version(folder, ("docs", "in.txt"), version("devA", 4))
        cloudfs.add_version(folder, ("docs", "newer.txt"), version("devB", 9))
        cloudfs.add_version(folder, ("docs", "newer.txt"), version("devC", 12))
        cloudfs.add_version(folder, ("docs", "out.txt"), version("devA", 6))
        cloudfs.add_version(shared.folder(8), ("", "other.txt"), version("devA", 4))

    def sections(self, reply):
        reader = tlv.Reader(tlv.encode(reply))
        self.assertEqual(reader.type, 215)
        self.assertEqual(reader.tag(223), b"")
        folders = reader.message()
        self.assertEqual(folders.type, 234)
        out = []
        while not folders.at_end:
            section = folders.message()
            out.append(records_of(section))
            section.read_all()
        return out

    def test_records_with_a_version_in_the_ranges_come_with_their_latest_version(self):
        self.assertEqual(self.sections(syncexceptions.handle(self.request)),
                         [[("docs", "in.txt", 4), ("docs", "newer.txt", 12)], []])
        logged = self.request.conn.log.entries
        self.assertEqual(logged[0]["kind"], "sync_exceptions")
        self.assertEqual(logged[0]["folders"], [{"folder": 7, "exceptions": [["devA", 3, 5], ["DEVB", 9, 9]]},
                                                {"folder": 8, "exceptions": []}])
        self.assertEqual(logged[0]["trailer"], [0, 1000])
        self.assertEqual([len(f["records"]) for f in logged[1]["folders"]], [2, 0])

    def test_a_version_vector_in_the_request_is_passed_over(self):
        request = request_of([(7, [("devA", 3, 5)])], versions=("devA", 40))
        request.conn.portal = self.request.conn.portal
        self.assertEqual(self.sections(syncexceptions.handle(request)), [[("docs", "in.txt", 4)]])
        self.assertEqual(request.conn.log.entries[0]["folders"], [{"folder": 7, "exceptions": [["devA", 3, 5]]}])

    def test_scripted_failures_answer_with_an_error_record_then_clear(self):
        control.dispatch(self.request.conn.portal, {"cmd": "sync_exceptions_fail", "count": 1, "code": 1001,
                                                    "text": "busy"})
        with self.assertRaises(tlv.TLVError) as caught:
            tlv.Reader(tlv.encode(syncexceptions.handle(self.request)))
        self.assertEqual((caught.exception.code, caught.exception.text), (1001, "busy"))
        self.assertEqual(len(self.sections(syncexceptions.handle(self.request))), 2)


if __name__ == "__main__":
    unittest.main()
