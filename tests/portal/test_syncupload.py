"""The upload role's mode against the sync session the portal answered,
without an agent: a device told "supportMultipleUploads" true sends no
UploadFile reply, so a role waiting for one would wait for ever."""
import unittest

import random
import threading
import time
import types

from testportal import aapi, cloudfs, folders, syncupload, tlv, transfer  # noqa: F401 (folders registers its answers)
from testportal.control import dispatch
from testportal.eventlog import EventLog
from testportal.portal import Portal
from testportal.routes import Route


class Request:
    def __init__(self, path, name, param):
        self.method = "POST"
        self.path = path
        self._command = (name, param)

    def command(self):
        return self._command


class Conn:
    def __init__(self, portal, conn_id):
        self.id = conn_id
        self.portal = portal
        self.log = EventLog()
        self.device = self.role = None
        self.session_open = False
        self.multiple_uploads = False
        self.open = True

    def protocol(self, factory):
        raise RuntimeError("no transfers here")


def session(portal, conn, offered, route=None):
    param = {"folders": ["7"], "supportMultipleUploads": offered}
    request = Request("/devices/dev", "addNewSessionMultiFolders", param)
    folders._connection_roles(conn, request, route or aapi._own_answer(portal, request))


class UploadRoleModeTest(unittest.TestCase):
    def setUp(self):
        self.portal = Portal(None)
        dispatch(self.portal, {"cmd": "sync_folders", "device": "dev", "folders": [{"folderID": "7"}]})
        # As an attach answered rc 0 leaves it.
        folders._sync_folders(self.portal, "dev")["7"]["attached"] = True

    def started(self, conn, **message):
        self.portal.connections.append(conn)
        answer = dispatch(self.portal, dict({"cmd": "sync_upload", "device": "dev", "folders": ["7"]}, **message))
        dispatch(self.portal, {"cmd": "sync_upload", "device": "dev", "on": False})
        return answer

    def test_the_role_follows_the_session_answer_unless_told(self):
        cases = [
            ("offered and answered", "true", None, {}, True),
            ("not offered", "false", None, {}, False),
            ("offered, a scripted answer says no", "true",
             Route({"method": "POST", "path": "/devices/dev",
                    "body": '<obj><att id="supportMultipleUploads"><val>false</val></att></obj>'}), {}, False),
            ("offered, the session refused", "true",
             Route({"method": "POST", "path": "/devices/dev", "status": 403}), {}, False),
            ("answered, the test asks for replies", "true", None, {"multiple_uploads": False}, False),
            ("not answered, the test asks for none", "false", None, {"multiple_uploads": True}, True),
        ]
        for conn_id, (name, offered, route, message, expected) in enumerate(cases, 1):
            with self.subTest(name):
                conn = Conn(self.portal, conn_id)
                session(self.portal, conn, offered, route)
                if conn.session_open:
                    self.assertEqual(conn.role, "sync")
                    answer = self.started(conn, **message)
                    self.assertEqual(answer["multiple_uploads"], expected)
                else:
                    self.assertFalse(conn.multiple_uploads)


class Sent:
    """A transfer peer that takes the role's requests and answers none."""
    def __init__(self):
        self.messages = []

    def open_request(self, data, reply=True, fields=None):
        self.messages.append(tlv.Reader(bytes(data)).type)
        assert not reply, "the role waits for no reply with multiple uploads"
        return None


class MultipleUploadsTest(unittest.TestCase):
    RECORD = {"path": "", "name": "a.txt", "attributes": "", "guid_device": "d", "guid_version": 1,
              "gvsn_device": "d", "gvsn_version": 3, "deleted": False, "modified": 0}

    def setUp(self):
        self.portal = Portal(None)
        self.conn = Conn(self.portal, 1)
        self.sent = Sent()
        self.conn.protocol = lambda factory: self.sent
        self.role = syncupload.Role(self.portal, self.conn, ["7"], True, "synced")

    def pulled(self, act):
        """The code the role logs for the record once act has run beside it."""
        puller = threading.Thread(target=self.role._pull, args=(7, dict(self.RECORD)))
        puller.start()
        act()
        puller.join(10)
        self.assertFalse(puller.is_alive(), "the role still waits")
        return self.conn.log.entries(0, {"kind": "sync_upload"})[-1]["code"]

    def test_a_stored_version_is_logged_synced(self):
        def store():
            shared = self.portal.cloudfs_state
            with shared.lock:
                cloudfs.add_version(shared.folder(7), ("", "a.txt"), {"gvsn_device": "d", "gvsn_version": 3})
        self.assertEqual(self.pulled(store), 0)
        self.assertEqual(self.sent.messages, [220, 240], "UploadFile, then FileChangeLog")

    def test_a_failure_the_device_reports_ends_the_wait_with_its_code(self):
        def fail():
            message = tlv.from_json({"type": 252, "items": [{"tag": 226, "text": "d"}, {"tag": 219, "text": "3"},
                                                            {"int": 1008}]})
            reader = tlv.Reader(tlv.encode(message))
            shared = self.portal.cloudfs_state
            with shared.lock:
                cloudfs.serve(shared, 252, reader, {}, (1, 9))
        self.assertEqual(self.pulled(fail), 1008)
        self.assertEqual(self.sent.messages, [220], "no FileChangeLog for a failed upload")

    def test_a_served_failure_report_wakes_the_role_waiting_for_its_version(self):
        # No look of the role's own in the test's time: the served request must wake it.
        self.role.LOOK_AGAIN = 3600
        shared = self.portal.cloudfs_state

        def serve():
            deadline = time.monotonic() + 30
            while not shared.watchers and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(shared.watchers, "the role never waited")
            request = transfer.Request(self.conn, 9)
            request.msg_type = 252
            request.data = tlv.encode(tlv.Message(252, [tlv.tag(226, "d"), tlv.tag(219, "3"), tlv.Int(4, 1008)]))
            cloudfs.handle(request)
        self.assertEqual(self.pulled(serve), 1008)
        self.assertEqual(shared.watchers, set(), "the role's watcher left with its wait")


class RecordingRole(syncupload.Role):
    """The role with its requests recorded instead of sent: (type, name)."""

    def __init__(self, portal, conn):
        super().__init__(portal, conn, ["7"], True, "synced")
        self.sent = []

    def _request(self, request, wait=True):
        reader = tlv.Reader(request[0])
        names = []
        while not reader.at_end:
            tag = reader.message()
            if tag.type == 200:
                names.append(tag.read_all().decode())
            tag.read_all()
        self.sent.append((reader.type, names[0] if names else None))
        return None


def wait_until(test, condition, what):
    deadline = time.monotonic() + 30
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    test.assertTrue(condition(), what)


def record(name, version, path="docs"):
    return {"path": path, "name": name, "attributes": "", "guid_device": "dev", "guid_version": version,
            "gvsn_device": "dev", "gvsn_version": version, "deleted": False, "modified": 0}


class RequestFormTest(unittest.TestCase):
    """The role sends its UploadFile and FileChangeLog as TLV built
    straight from the fields; a test sends them from sync_message's JSON
    form: the two must be one message, byte for byte."""

    def test_the_role_sends_what_sync_message_describes(self):
        full = {"folder": 7, "path": "docs/a", "name": "b.txt", "guid_device": "g", "guid_version": 4,
                "gvsn_device": "v", "gvsn_version": 9, "word": "conflict", "size": 12}
        cases = [
            ("upload, every field", "upload", 220, syncupload.UPLOAD_FIELDS, full),
            ("upload, only the folder", "upload", 220, syncupload.UPLOAD_FIELDS, {"folder": 7}),
            ("change log, every field", "change_log", 240, syncupload.CHANGE_LOG_FIELDS, full),
            ("change log, word and size absent", "change_log", 240, syncupload.CHANGE_LOG_FIELDS,
             {"folder": 8, "path": "p", "name": "n"}),
            ("upload, names not ASCII", "upload", 220, syncupload.UPLOAD_FIELDS,
             dict(full, path="d\u00e9j\u00e0/\u65e5\u672c", name="\U0001f600 \u00e9.txt", gvsn_device="\u00fc")),
            ("upload, empty texts and zero versions", "upload", 220, syncupload.UPLOAD_FIELDS,
             dict(full, path="", name="", guid_device="", guid_version=0, gvsn_device="", gvsn_version=0)),
            ("upload, the widest numbers", "upload", 220, syncupload.UPLOAD_FIELDS,
             dict(full, folder=(1 << 32) - 1, guid_version=(1 << 63) - 1, gvsn_version=-1)),
            ("upload, a path longer than a segment", "upload", 220, syncupload.UPLOAD_FIELDS,
             dict(full, path="p/" * 9000)),
            ("change log, a long name and a large size", "change_log", 240, syncupload.CHANGE_LOG_FIELDS,
             dict(full, name="\u00e9" * 8000, size=1 << 40)),
        ]
        for name, kind, msg_type, fields, message in cases:
            with self.subTest(name):
                described = dispatch(Portal(None), dict(message, cmd="sync_message", kind=kind))["msg"]
                self.assertEqual(syncupload._flat_request(msg_type, fields, message)[0],
                                 tlv.encode(tlv.from_json(described)))


class UploadRolePipelineTest(unittest.TestCase):
    """With multiple uploads the versions of one reply go out together and
    are settled in the order listed, each as the store holds it."""

    def setUp(self):
        self.portal = Portal(None)
        self.conn = Conn(self.portal, 1)
        self.role = RecordingRole(self.portal, self.conn)

    def store(self, entry):
        shared = self.portal.cloudfs_state
        with shared.lock:
            cloudfs.add_version(shared.folder(7), (entry["path"], entry["name"]),
                                {"gvsn_device": entry["gvsn_device"], "gvsn_version": entry["gvsn_version"]})

    def logged(self, kind):
        return [(e["name"], e.get("code")) for e in self.conn.log.entries(match={"kind": kind})]

    def test_uploads_go_out_before_the_first_is_stored_and_settle_in_order(self):
        listed = [record("a", 1), record("b", 2), record("c", 3)]
        awaited = syncupload.Awaited()
        for entry in listed:
            self.role._pull(7, entry, awaited)
        self.assertEqual(self.role.sent, [(220, "a"), (220, "b"), (220, "c")])
        self.assertEqual(self.logged("sync_upload"), [])
        for entry in reversed(listed):
            self.store(entry)
        self.role._settle(awaited, 0)
        self.assertEqual(self.logged("sync_upload"), [("a", 0), ("b", 0), ("c", 0)])
        self.assertEqual(self.role.sent[3:], [(240, "a"), (240, "b"), (240, "c")])

    def test_a_file_already_awaited_waits_for_its_earlier_version(self):
        awaited = syncupload.Awaited()
        first = record("a", 1)
        self.role._pull(7, first, awaited)
        self.store(first)
        self.role._pull(7, record("a", 2), awaited)
        self.assertEqual(self.role.sent, [(220, "a"), (240, "a"), (220, "a")])
        self.assertEqual(self.logged("sync_upload"), [("a", 0)])

    def test_the_window_bounds_what_awaits_the_store(self):
        # The oldest alone stored: the role sends WINDOW uploads, then
        # settles that one before it may send more.
        listed = [record("f%d" % n, n + 1) for n in range(syncupload.Role.WINDOW)]
        self.store(listed[0])
        awaited = syncupload.Awaited()
        for entry in listed:
            self.role._pull(7, entry, awaited)
        self.assertEqual([name for kind, name in self.role.sent if kind == 220], [e["name"] for e in listed])
        self.assertEqual(self.logged("sync_upload"), [("f0", 0)])
        self.assertEqual(len(awaited), syncupload.Role.WINDOW - 1)

    def pull_in_background(self, listed, awaited):
        puller = threading.Thread(target=lambda: [self.role._pull(7, entry, awaited) for entry in listed])
        puller.start()
        return puller

    def wait_until(self, condition, what):
        wait_until(self, condition, what)

    def serve(self):
        """What cloudfs.handle does after a request that can store a version."""
        shared = self.portal.cloudfs_state
        with shared.lock:
            for watcher in list(shared.watchers):
                watcher()

    def test_the_role_wakes_once_per_batch_and_sends_in_the_order_listed(self):
        # No look of the role's own in the test's time: only served requests wake it.
        self.role.LOOK_AGAIN = 3600
        shared = self.portal.cloudfs_state
        window, batch = syncupload.Role.WINDOW, syncupload.Role.SETTLE_BATCH
        listed = [record("f%d" % n, n + 1) for n in range(window + batch)]
        awaited = syncupload.Awaited()
        puller = self.pull_in_background(listed, awaited)
        self.wait_until(lambda: shared.watchers, "the role never waited")
        for entry in listed[:batch - 1]:
            self.store(entry)
            self.serve()
        self.assertTrue(shared.watchers, "woken before a batch was stored")
        self.assertEqual(self.logged("sync_upload"), [])
        for entry in listed[batch - 1:]:
            self.store(entry)
            self.serve()
        puller.join(30)
        self.assertFalse(puller.is_alive(), "the role still waits")
        # As a role that settles one version at a time sends them: each
        # FileChangeLog right after the upload that refills the window.
        expected = []
        for n, entry in enumerate(listed):
            expected.append((220, entry["name"]))
            if n >= window - 1:
                expected.append((240, listed[n - window + 1]["name"]))
        self.assertEqual(self.role.sent, expected)
        self.assertEqual(self.logged("sync_upload"), [(e["name"], 0) for e in listed[:batch + 1]])

    def test_an_upload_never_answered_holds_up_none_before_it(self):
        self.role.LOOK_AGAIN = 0.01
        window, batch = syncupload.Role.WINDOW, syncupload.Role.SETTLE_BATCH
        listed = [record("f%d" % n, n + 1) for n in range(window + batch)]
        for entry in listed[:batch - 1]:
            self.store(entry)
        awaited = syncupload.Awaited()
        puller = self.pull_in_background(listed, awaited)
        self.wait_until(lambda: len(self.logged("sync_upload")) >= batch - 1, "the stored versions wait")
        self.role.stop.set()
        puller.join(30)
        self.assertFalse(puller.is_alive(), "the role still waits")
        settled = [e["name"] for e in listed[:batch - 1]]
        self.assertEqual([name for name, code in self.logged("sync_upload") if code == 0], settled)
        self.assertEqual([name for kind, name in self.role.sent if kind == 240], settled)


class HeldChanges:
    """A device's transfer side that records the role's requests, (type,
    name), and holds each GetChanges open until the test answers it."""

    def __init__(self):
        self.sent = []
        self.asked = []

    def open_request(self, data, reply=True, fields=None):
        reader = tlv.Reader(bytes(data))
        name = None
        # A GetChanges names no file.
        while reply is False and not reader.at_end:
            tag = reader.message()
            if tag.type == 200:
                name = tag.read_all().decode()
            tag.read_all()
        pending = types.SimpleNamespace(done=threading.Event(), reply=None) if reply else None
        if pending:
            self.asked.append(pending)
        self.sent.append((reader.type, name))
        return pending

    def answer(self, index, entries):
        listed = [tlv.Message(204, [tlv.tag(tag, str(entry[name]).lower() if name == "deleted" else str(entry[name]))
                                    for tag, name in syncupload.RECORD_TAGS]) for entry in entries]
        section = tlv.Message(236, [tlv.tag(235, "7"), tlv.Message(221, []), tlv.Message(232, []),
                                    tlv.Gzip(tlv.Message(216, listed))])
        self.asked[index].reply = tlv.encode(tlv.Message(210, [tlv.Message(234, [section])]))
        self.asked[index].done.set()


class UploadRoleRunTest(unittest.TestCase):
    """The role's run against a device: the next GetChanges goes out while
    the last versions of a reply still await the store, and every version
    listed is settled once, in the order listed, across replies."""

    def setUp(self):
        self.portal = Portal(None)
        self.conn = Conn(self.portal, 1)
        self.peer = HeldChanges()
        self.conn.protocol = lambda factory: self.peer
        self.role = syncupload.Role(self.portal, self.conn, ["7"], True, "synced")
        self.role.thread.start()
        self.addCleanup(self.role.thread.join, 30)
        self.addCleanup(self.role.stop.set)

    def store(self, entry):
        shared = self.portal.cloudfs_state
        with shared.lock:
            cloudfs.add_version(shared.folder(7), (entry["path"], entry["name"]),
                                {"gvsn_device": entry["gvsn_device"], "gvsn_version": entry["gvsn_version"]})
            # As cloudfs.handle does after a request that can store a version.
            for watcher in list(shared.watchers):
                watcher()

    def settled(self):
        return [(e["name"], e.get("code")) for e in self.conn.log.entries(match={"kind": "sync_upload"})]

    def test_the_next_changes_go_out_while_the_uploads_of_a_reply_await_the_store(self):
        first, second = [record("a", 1), record("b", 2), record("c", 3)], [record("d", 4)]
        wait_until(self, lambda: len(self.peer.asked) == 1, "no GetChanges")
        self.peer.answer(0, first)
        wait_until(self, lambda: len(self.peer.asked) == 2, "no GetChanges while the uploads await the store")
        self.assertEqual(self.peer.sent, [(210, None), (220, "a"), (220, "b"), (220, "c"), (210, None)])
        self.assertEqual(self.settled(), [])
        for entry in first:
            self.store(entry)
        wait_until(self, lambda: len(self.settled()) == 3, "the stored versions wait for the next reply")
        self.peer.answer(1, second)
        self.store(second[0])
        wait_until(self, lambda: len(self.peer.asked) == 3, "no GetChanges after the second reply")
        wait_until(self, lambda: len(self.settled()) == 4, "the second reply's version is not settled")
        self.assertEqual(self.settled(), [("a", 0), ("b", 0), ("c", 0), ("d", 0)])
        self.assertEqual([name for kind, name in self.peer.sent if kind == 240], ["a", "b", "c", "d"])
        self.assertEqual([name for kind, name in self.peer.sent if kind == 220], ["a", "b", "c", "d"])


if __name__ == "__main__":
    unittest.main()


class DecodeTest(unittest.TestCase):
    """A GetChanges reply reads the same whether its records lie in one
    segment each or are cut into many, as any writer may send them."""

    @staticmethod
    def reply(records, trailer=()):
        listed = tlv.Message(216, records + list(trailer))
        section = tlv.Message(236, [tlv.tag(235, "5"), tlv.Message(221, [tlv.tag(226, "dev"), tlv.tag(219, "4")]),
                                    tlv.Message(232, []), tlv.Gzip(listed)])
        return tlv.Message(210, [tlv.Message(234, [section])])

    @staticmethod
    def record(*tags):
        return tlv.Message(204, [tlv.tag(t, text) for t, text in tags])

    def test_records_read_alike_in_one_segment_or_cut_into_many(self):
        full = [(201, "docs"), (200, "a.txt"), (212, "Size=3\n"), (225, "dev"), (218, "2"), (226, "dev"), (219, "4"),
                (220, "false"), (227, "17")]
        cases = {
            "in order": [self.record(*full)],
            "a deletion": [self.record(*(full[:7] + [(220, "true"), (227, "0")]))],
            "a tag of another type in between": [self.record(*(full[:2] + [(203, "md5")] + full[2:]))],
            "tags missing at the end": [self.record(*full[:4])],
            "an empty record": [tlv.Message(204)],
            "tags after the known ones": [self.record(*(full + [(230, "x"), (231, "y")]))],
            "a record beyond one segment": [self.record(*(full[:2] + [(212, "x" * 20000)] + full[3:]))],
            "many": [self.record(*(full[:1] + [(200, "f%d" % i)] + full[2:])) for i in range(300)],
        }
        for name, records in cases.items():
            whole = syncupload.decode(tlv.encode(self.reply(records)))
            with self.subTest(name):
                self.assertEqual(len(whole["folders"][0]["records"]), len(records))
                for seed in range(3):
                    cut = tlv.encode(self.reply(records), rng=random.Random(seed))
                    self.assertEqual(syncupload.decode(cut), whole)
        first = syncupload.decode(tlv.encode(self.reply(cases["in order"])))["folders"][0]
        self.assertEqual(first["versions"], {"dev": 4})
        self.assertEqual(first["records"], [{"path": "docs", "name": "a.txt", "attributes": "Size=3\n",
                                             "guid_device": "dev", "guid_version": 2, "gvsn_device": "dev",
                                             "gvsn_version": 4, "deleted": False, "modified": 17}])
        # Each field reads the next child, whatever its type, as a device's reader of the record does.
        other = syncupload.decode(tlv.encode(self.reply(cases["a tag of another type in between"])))
        self.assertEqual(other["folders"][0]["records"][0]["name"], "a.txt")
        self.assertEqual(other["folders"][0]["records"][0]["attributes"], "")

    def test_an_error_record_in_the_list_surfaces_after_the_records_before_it(self):
        records = [self.record((201, "docs"), (200, "a"))] * 3
        data = tlv.encode(self.reply(records, [tlv.Error(1006, "gone")]))
        with self.assertRaises(tlv.TLVError) as raised:
            syncupload.decode(data)
        self.assertEqual(raised.exception.code, 1006)
