"""The upload role's mode against the sync session the portal answered,
without an agent: a device told "supportMultipleUploads" true sends no
UploadFile reply, so a role waiting for one would wait for ever."""
import unittest

import threading
import time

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
        deadline = time.monotonic() + 30
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(condition(), what)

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


if __name__ == "__main__":
    unittest.main()
