"""The relay between devices, the deletion counters, the link cuts and the
catalogue dump, in process over fake connections."""
import base64
import gzip
import hashlib
import tempfile
import threading
import time
import types
import unittest
from unittest import mock

from testportal import aapi, catalogue, cloudfs, control, folders, syncdownload, syncexceptions, syncrelay, tlv
from testportal.portal import Portal
from testportal.transfer import Request


class Conn:
    _ids = iter(range(1, 1000))

    def __init__(self, portal, device, role="sync"):
        self.id = next(self._ids)
        self.portal = portal
        self.device = device
        self.role = role
        self.open = True
        self.closed_for = None
        self.multiple_uploads = False
        self.portal_always_wins = False

    def close(self, reason, graceful=False):
        self.open = False
        self.closed_for = reason


def feed_request(conn, versions, ranges):
    """A device's "Wait for changes" for folder 7."""
    vector = []
    for device, number in versions.items():
        vector += [tlv.tag(226, device), tlv.tag(219, str(number))]
    exceptions = []
    for device, first, last in ranges:
        exceptions += [tlv.tag(226, device), tlv.tag(219, str(first)), tlv.tag(219, str(last))]
    folders = tlv.Message(234, [tlv.tag(235, "7"), tlv.Message(221, vector), tlv.Message(232, exceptions)])
    data = tlv.encode(tlv.Message(210, [folders, tlv.Int(4, 0), tlv.Int(4, 1000)]))
    conn.log = conn.portal.log
    return mock.Mock(conn=conn, seq=3, msg_type=210, reader=lambda: tlv.Reader(data))


def feed_knowledge(answer):
    """The portal's knowledge in a "Wait for changes" answer's first folder:
    its version vector and exception ranges."""
    section = tlv.Reader(tlv.encode(answer))
    section.tag(223)
    section = section.message().message()
    section.tag(235)
    section.tag(224)
    pairs = section.message()
    versions = {}
    while not pairs.at_end:
        device = pairs.tag(226).decode()
        versions[device] = int(pairs.tag(219))
    ranges = section.message()
    exceptions = []
    while not ranges.at_end:
        exceptions.append([ranges.tag(226).decode(), int(ranges.tag(219)), int(ranges.tag(219))])
    return versions, exceptions


class PortalCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.portal = Portal(self.dir.name)

    def tearDown(self):
        self.portal.sync_relay.halt()
        self.portal.stop()
        self.dir.cleanup()

    def command(self, **message):
        return control.dispatch(self.portal, message)

    def put(self, name, data, device, path=""):
        return self.command(cmd="sync_put", folder=7, path=path, name=name,
                            data_b64=base64.b64encode(data).decode(), device=device)

    def folder(self):
        return self.portal.cloudfs_state.folder(7)

    def store(self, name, device, number):
        """A version as an upload stores it."""
        attributes = "Size=1\nWriteTime=5\nType=File\n"
        shared = self.portal.cloudfs_state
        with shared.lock:
            cloudfs.add_version(self.folder(), ("", name), {
                "attributes": attributes, "md5": cloudfs.metadata_md5(attributes), "maps": [], "size": 1,
                "guid_device": device, "guid_version": number, "gvsn_device": device, "gvsn_version": number,
                "deleted": False, "modified": 5})


class CatalogueTest(PortalCase):
    def test_a_deletion_is_counted_and_reaches_the_other_devices_feed(self):
        self.put("a.txt", b"one", "dev-a", path="Docs")
        self.put("b.txt", b"two", "dev-a", path="Docs/Sub")
        before = syncdownload.beyond(self.folder(), {"dev-a": 2})
        self.assertEqual(before, [])
        catalogue.accept_deletion(self.portal, "dev-a", 7, {"path": "Docs", "name": "a.txt",
                                                             "gvsn_device": "dev-a", "gvsn_version": 3})
        catalogue.accept_deletion(self.portal, "dev-a", 7, {"path": "", "name": "Docs",
                                                             "gvsn_device": "dev-a", "gvsn_version": 4,
                                                             "attributes": "Type=Directory\n"})
        counted = self.command(cmd="sync_deletions", folder=7)
        self.assertEqual(counted["count"], 2)
        self.assertEqual([(d["path"], d["name"], d["gvsn_version"], d["device"]) for d in counted["deletions"]],
                         [("Docs", "a.txt", 3, "dev-a"), ("", "Docs", 4, "dev-a")])
        self.assertEqual(self.command(cmd="sync_deletions", folder=8)["count"], 0)
        # The other device, which knew both files, hears of the deletions.
        told = {(p, n): v for p, n, v in syncdownload.beyond(self.folder(), {"dev-a": 2})}
        self.assertTrue(told[("Docs", "a.txt")]["deleted"])
        self.assertEqual(told[("Docs", "a.txt")]["gvsn_version"], 3)
        self.assertTrue(told[("", "Docs")]["deleted"])
        # A file under the folder that the device did not list stays as it was.
        self.assertEqual([v["deleted"] for v in self.folder().files[("Docs/Sub", "b.txt")]], [False])
        self.assertEqual(cloudfs.seen_versions(self.folder()), {"dev-a": 4})

    def test_a_folder_deletion_removes_only_what_the_device_listed(self):
        # dev-b made Folder and its two files (versions 1-3); dev-a edited
        # first.txt (dev-a:1) before dev-b's deletion of Folder reached the
        # portal. dev-b lists the folder and, when it knew of it, other.txt.
        cases = [
            ("the folder alone", [], {"first.txt": False, "other.txt": False}),
            ("the folder and one file", [("other.txt", 5)], {"first.txt": False, "other.txt": True}),
            ("the file twice", [("other.txt", 5), ("other.txt", 5)], {"first.txt": False, "other.txt": True}),
        ]
        for name, listed, deleted in cases:
            with self.subTest(name):
                self.command(cmd="cloudfs_forget", folder=7)
                self.command(cmd="sync_put", folder=7, name="Folder", directory=True, device="dev-b")
                self.put("first.txt", b"first", "dev-b", path="Folder")
                self.put("other.txt", b"other", "dev-b", path="Folder")
                self.put("first.txt", b"dev-a's edit", "dev-a", path="Folder")
                for child, number in listed:
                    catalogue.accept_deletion(self.portal, "dev-b", 7, {
                        "path": "Folder", "name": child, "gvsn_device": "dev-b", "gvsn_version": number,
                        "guid_device": "dev-b", "guid_version": 3})
                catalogue.accept_deletion(self.portal, "dev-b", 7, {
                    "path": "", "name": "Folder", "gvsn_device": "dev-b", "gvsn_version": 6,
                    "guid_device": "dev-b", "guid_version": 1, "attributes": "Type=Directory\n"})
                files = self.folder().files
                self.assertEqual({child: files[("Folder", child)][-1]["deleted"] for child in deleted}, deleted)
                self.assertEqual(files[("Folder", "first.txt")][-1]["gvsn_device"], "dev-a")
                # Each version number stands for one version: a live file and
                # its deletion never share one.
                numbers = [(v["gvsn_device"], v["gvsn_version"]) for vs in files.values() for v in vs]
                self.assertEqual(len(numbers), len(set(numbers)), numbers)
                # The other device, which knew dev-b's versions, hears of
                # dev-a's edit and of each deletion dev-b listed.
                told = {(p, n): v["deleted"] for p, n, v in syncdownload.beyond(self.folder(), {"dev-b": 3})}
                self.assertEqual(told.get(("Folder", "first.txt")), False)
                self.assertEqual(told.get(("", "Folder")), True)

    def test_a_name_a_file_was_renamed_away_from_is_not_offered_again(self):
        self.put("old.txt", b"one", "dev-b")
        self.put("other.txt", b"two", "dev-b")
        for number, name in ((1, "old.txt"), (2, "other.txt")):
            catalogue.accept_deletion(self.portal, "dev-a", 7, {"path": "", "name": name, "gvsn_device": "dev-a",
                                                                 "gvsn_version": number})
        # dev-b's rename of old.txt, kept over dev-a's deletion, stored
        # under its new name as an upload stores it.
        shared = self.portal.cloudfs_state
        self.folder().txs[5] = {"path": "Sub", "name": "new.txt", "attributes": "Type=File\n", "maps": [],
                                "guid_device": "dev-b", "guid_version": 1, "gvsn_device": "dev-b", "gvsn_version": 3}
        cloudfs.commit(shared, {"folder": 7, "final": 0, "tx": 5})

        def names(found):
            return [(p, n, v["gvsn_device"], v["gvsn_version"]) for p, n, v in found]
        self.assertEqual(names(syncdownload.beyond(self.folder(), {"dev-b": 2})),
                         [("", "other.txt", "dev-a", 2), ("Sub", "new.txt", "dev-b", 3)],
                         "dev-a's deletion of the old name would remove the renamed file")
        self.assertEqual(names(syncexceptions.records_in(self.folder(), [["dev-a", 1, 2]])),
                         [("", "other.txt", "dev-a", 2)])
        self.assertEqual(names(syncexceptions.records_in(self.folder(), [["dev-b", 3, 3]])),
                         [("Sub", "new.txt", "dev-b", 3)])

    def test_a_deletion_under_a_name_the_portal_never_stored_reaches_the_other_devices(self):
        made = self.put("f.txt", b"one", "dev-a", path="Docs")
        # dev-a renamed the file, could not upload the rename, then deleted it.
        catalogue.accept_deletion(self.portal, "dev-a", 7, {
            "path": "Docs/Sub", "name": "g.txt", "guid_device": made["guid_device"],
            "guid_version": made["guid_version"], "gvsn_device": "dev-a", "gvsn_version": 3})
        found = syncdownload.beyond(self.folder(), {"dev-a": 1})
        self.assertEqual([(p, n, v["gvsn_version"], v["deleted"]) for p, n, v in found],
                         [("Docs/Sub", "g.txt", 3, True)])
        self.assertEqual([n for _, n, _ in syncdownload.beyond(self.folder(), {})], ["g.txt"],
                         "the old name's live version is not offered beside it")

    def test_a_file_deleted_after_its_folder_was_renamed_stays_deleted_when_the_rename_arrives(self):
        def commit(path, name, guid_version, gvsn_version, kind="File"):
            self.folder().txs[5] = {"path": path, "name": name, "attributes": "Type=%s\n" % kind, "maps": [],
                                    "guid_device": "dev-b", "guid_version": guid_version,
                                    "gvsn_device": "dev-b", "gvsn_version": gvsn_version}
            cloudfs.commit(self.portal.cloudfs_state, {"folder": 7, "final": 0, "tx": 5})
        commit("", "d", 1, 1, "Directory")
        commit("d", "first.txt", 2, 2)
        # dev-b renamed d to rd, then deleted rd/first.txt: the deletion
        # (dev-b:3) came before the rename (dev-b:4).
        catalogue.accept_deletion(self.portal, "dev-b", 7, dict(
            path="rd", name="first.txt", guid_device="dev-b", guid_version=2, gvsn_device="dev-b", gvsn_version=3))
        commit("", "rd", 1, 4, "Directory")

        def told(records):
            return [(p, n, v["gvsn_version"], bool(v.get("deleted"))) for p, n, v in records]
        self.assertEqual(told(syncdownload.beyond(self.folder(), {"dev-b": 1})),
                         [("rd", "first.txt", 3, True), ("", "rd", 4, False)],
                         "the older live version would be offered, though the GUID's version is the deletion")
        self.assertEqual(told(syncexceptions.records_in(self.folder(), [["dev-b", 2, 2]])),
                         [("rd", "first.txt", 3, True)])

    def delete_first_then_move_other_onto_its_name(self):
        """dev-a deletes first.txt (dev-a:3), then moves other.txt onto its name (dev-a:4)."""
        first = self.put("first.txt", b"one", "dev-a")
        moved = self.put("other.txt", b"two", "dev-a")
        catalogue.accept_deletion(self.portal, "dev-a", 7, dict(
            path="", name="first.txt", guid_device="dev-a", guid_version=first["guid_version"],
            gvsn_device="dev-a", gvsn_version=3))
        self.folder().txs[5] = {"path": "", "name": "first.txt", "attributes": "Type=File\n", "maps": [],
                                "guid_device": "dev-a", "guid_version": moved["guid_version"],
                                "gvsn_device": "dev-a", "gvsn_version": 4}
        cloudfs.commit(self.portal.cloudfs_state, {"folder": 7, "final": 0, "tx": 5})
        return first, moved

    def test_a_deletion_of_a_file_whose_name_another_file_took_leaves_that_file(self):
        first, moved = self.delete_first_then_move_other_onto_its_name()
        # dev-b, which had not heard of the move, deleted its copy of the first file.
        catalogue.accept_deletion(self.portal, "dev-b", 7, dict(
            path="", name="first.txt", guid_device="dev-a", guid_version=first["guid_version"],
            gvsn_device="dev-b", gvsn_version=1))
        newest = self.folder().files[("", "first.txt")][-1]
        self.assertFalse(newest.get("deleted"))
        self.assertEqual((newest["guid_version"], newest["gvsn_version"]), (moved["guid_version"], 4))
        self.assertEqual(syncdownload.beyond(self.folder(), {"dev-a": 4}), [],
                         "dev-a would delete the file it moved onto the name")
        self.assertEqual(cloudfs.seen_versions(self.folder()), {"dev-a": 4, "dev-b": 1})
        self.assertTrue(cloudfs.stores(self.folder(), "dev-b", 1))
        counted = self.command(cmd="sync_deletions", folder=7)
        self.assertEqual([(d["name"], d["device"], d["gvsn_version"]) for d in counted["deletions"]],
                         [("first.txt", "dev-a", 3), ("first.txt", "dev-b", 1)])
        self.assertEqual(self.put("new.txt", b"three", "dev-b")["gvsn_version"], 2)

    def test_a_file_deleted_before_another_took_its_name_reaches_a_device_that_still_holds_it(self):
        first, moved = self.delete_first_then_move_other_onto_its_name()

        def told(records):
            return [(n, v["guid_version"], v["gvsn_version"], bool(v.get("deleted"))) for _, n, v in records]
        # dev-b, which holds both files as dev-a made them, frees the name
        # before the other file comes to it.
        self.assertEqual(told(syncdownload.beyond(self.folder(), {"dev-a": 2})),
                         [("first.txt", first["guid_version"], 3, True),
                          ("first.txt", moved["guid_version"], 4, False)])
        self.assertEqual(told(syncexceptions.records_in(self.folder(), [["dev-a", 3, 4]])),
                         [("first.txt", first["guid_version"], 3, True),
                          ("first.txt", moved["guid_version"], 4, False)])
        self.assertEqual(told(syncdownload.beyond(self.folder(), {"dev-a": 3})),
                         [("first.txt", moved["guid_version"], 4, False)])

    def test_the_dump_gives_each_versions_sha256(self):
        self.put("a.txt", b"x" * 70000, "dev-a")
        self.put("a.txt", b"second", "dev-b")
        self.put("empty.txt", b"", "dev-a")
        files = {f["name"]: f for f in self.command(cmd="sync_catalogue", folder=7)["files"]}
        self.assertEqual([v["sha256"] for v in files["a.txt"]["versions"]],
                         [hashlib.sha256(b"x" * 70000).hexdigest(), hashlib.sha256(b"second").hexdigest()])
        self.assertEqual([(v["gvsn_device"], v["gvsn_version"]) for v in files["a.txt"]["versions"]],
                         [("dev-a", 1), ("dev-b", 1)])
        self.assertEqual(files["empty.txt"]["versions"][0]["sha256"], hashlib.sha256(b"").hexdigest())

    def test_payload_forms(self):
        cases = [(b"\x01plain", b"plain"), (b"\x01" + gzip.compress(b"packed"), b"packed"),
                 (b"\x01\x1f\x8bnot gzip", None), (b"\x02other", None), (b"", None)]
        for payload, data in cases:
            self.assertEqual(catalogue.decode_payload(payload), data, payload)

    def test_a_version_with_a_missing_chunk_has_no_digest(self):
        self.put("a.txt", b"data", "dev-a")
        self.folder().blocks.clear()
        files = self.command(cmd="sync_catalogue", folder=7)["files"]
        self.assertIsNone(files[0]["versions"][0]["sha256"])


class HeldFeedWatchTest(PortalCase):
    """A held Wait for changes is looked at by each commit, on the
    committing connection's side, and leaves nothing behind when it ends."""

    def commit(self, name, number):
        """A version of dev-a committed through the cloud file system's handler."""
        uploader = Conn(self.portal, "dev-a")
        uploader.log = self.portal.log
        with self.portal.cloudfs_state.lock:
            self.folder().txs[9] = {"path": "", "name": name, "attributes": "Size=1\nType=File\n", "maps": [],
                                    "guid_device": "dev-a", "guid_version": number, "gvsn_device": "dev-a",
                                    "gvsn_version": number}
        request = Request(uploader, 50 + number)
        request.msg_type = 70
        request.data += tlv.encode(tlv.Message(70, [tlv.Int(4, 7), tlv.Int(2, 9), tlv.Int(2, 0)]))
        cloudfs.handle(request)

    def held(self, conn):
        """A feed of dev-b knowing dev-a's version 1, held on a thread of its own."""
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(
            syncdownload.handle(feed_request(conn, {"dev-a": 1}, []))), daemon=True)
        waiting.start()
        shared = self.portal.cloudfs_state
        deadline = time.monotonic() + 30
        while waiting.is_alive() and time.monotonic() < deadline:
            with shared.lock:
                if shared.watchers:
                    break
            time.sleep(0.01)
        self.assertEqual(len(shared.watchers), 1, "the held feed watches the store")
        return waiting, answers

    def test_a_commit_beyond_the_vector_answers_and_the_watch_ends_with_the_feed(self):
        self.store("a.txt", "dev-a", 1)
        self.commit("known.txt", 1)
        for ending in ("the link closed", "a commit beyond the vector"):
            with self.subTest(ending):
                conn = Conn(self.portal, "dev-b")
                waiting, answers = self.held(conn)
                self.commit("again.txt", 1)
                self.assertEqual(answers, [], "a version the device knows holds it on")
                if ending == "the link closed":
                    conn.open = False
                else:
                    self.commit("b.txt", 2)
                waiting.join(30)
                self.assertFalse(waiting.is_alive())
                self.assertEqual(self.portal.cloudfs_state.watchers, set())
        answered = self.portal.log.entries(0, {"kind": "sync_feed_answer"})
        self.assertEqual([[(r["name"], r["gvsn_version"]) for r in a["folders"][0]["records"]] for a in answered],
                         [[], [("b.txt", 2)]])


class RelayTest(PortalCase):
    def setUp(self):
        super().setUp()
        started = []

        def run(role):
            started.append(role)
            role.stop.wait()

        patcher = mock.patch.object(syncrelay.RelayRole, "run", run)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.started = started
        self.relay = self.portal.sync_relay
        self.relay.devices = ["dev-a", "dev-b"]
        self.relay.folders = [7]

    def connect(self, device, role="sync"):
        conn = Conn(self.portal, device, role)
        self.portal.connections.append(conn)
        return conn

    def roles(self):
        return {device: role.conn for device, role in self.relay.roles.items()}

    def test_a_role_runs_on_each_devices_newest_sync_connection(self):
        self.connect("dev-a", role="management")
        first = self.connect("dev-a")
        other = self.connect("dev-b")
        self.connect("dev-c")
        self.relay.tick()
        self.assertEqual(self.roles(), {"dev-a": first, "dev-b": other})
        self.relay.tick()
        self.assertEqual(len(self.portal.log.entries(0, {"kind": "sync_relay"})), 2, "no second role")
        first.open = False
        again = self.connect("dev-a")
        self.relay.tick()
        self.assertEqual(self.roles(), {"dev-a": again, "dev-b": other})

    def test_held_and_dropped_links(self):
        a = self.connect("dev-a")
        management = self.connect("dev-a", role="management")
        b = self.connect("dev-b")
        self.relay.tick()
        self.command(cmd="sync_link", device="dev-a", state="hold")
        self.relay.tick()
        self.assertEqual(self.roles(), {"dev-b": b})
        self.assertTrue(a.open and management.open)

        answer = self.command(cmd="sync_link", device="dev-b", state="drop")
        self.assertEqual(answer["closed"], [b.id])
        late = self.connect("dev-b")
        self.relay.tick()
        self.assertFalse(late.open, "a new connection of a dropped device is cut")
        self.assertEqual(self.roles(), {})

        self.command(cmd="sync_link", device="dev-a", state="restore")
        self.command(cmd="sync_link", device="dev-b", state="restore")
        back = self.connect("dev-b")
        self.relay.tick()
        self.assertEqual(self.roles(), {"dev-a": a, "dev-b": back})
        with self.assertRaises(control.CommandError):
            self.command(cmd="sync_link", device="dev-a", state="cut")

    def test_a_held_devices_feed_is_answered_after_the_restore(self):
        conn = self.connect("dev-a")
        request = mock.Mock(conn=conn)
        self.command(cmd="sync_link", device="dev-a", state="hold")
        answers = []
        with mock.patch.object(syncdownload, "handle", lambda r: "answer"):
            waiting = threading.Thread(target=lambda: answers.append(syncrelay.handle_feed(request)))
            waiting.start()
            waiting.join(0.5)
            self.assertEqual(answers, [], "held")
            self.command(cmd="sync_link", device="dev-a", state="restore")
            waiting.join(30)
        self.assertEqual(answers, ["answer"])

    def test_the_knowledge_sent_is_the_catalogues_joined_with_what_was_listed(self):
        self.put("a.txt", b"one", "dev-b")
        self.put("a.txt", b"two", "dev-b")
        self.put("c.txt", b"three", "dev-a")
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7, 8], False, "synced")
        role.knowledge[7]["dev-a"] = 5
        self.assertEqual(role.vectors(), {7: {"versions": {"dev-a": 5, "dev-b": 2}, "exceptions": []},
                                          8: {"versions": {}, "exceptions": []}})

    def test_a_failed_upload_stays_an_exception_of_the_devices_knowledge_until_one_succeeds(self):
        self.put("c.txt", b"three", "dev-a")
        record = {"path": "", "name": "b.txt", "gvsn_device": "dev-a", "gvsn_version": 4}
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        role.stop.set()  # no pause after the failure
        role.settled(7, record, 1008)
        self.assertEqual(role.vectors(), {7: {"versions": {"dev-a": 4}, "exceptions": [["dev-a", 4, 4]]}})
        again = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        self.assertEqual(again.vectors()[7]["exceptions"], [["dev-a", 4, 4]], "kept for the next connection")
        other = syncrelay.RelayRole(self.portal, self.connect("dev-b"), [7], False, "synced")
        self.assertEqual(other.vectors()[7]["exceptions"], [])
        again.settled(7, record, 0)
        self.assertEqual(again.vectors()[7]["exceptions"], [])
        missing = self.portal.log.entries(0, {"kind": "sync_relay_missing"})
        self.assertEqual([(e["gvsn_version"], e["code"]) for e in missing], [(4, 1008)])

    def test_an_upload_its_connection_closed_on_is_a_hole_though_later_versions_are_stored(self):
        role = syncrelay.RelayRole(self.portal, self.connect("dev-b"), [7], True, "synced")
        role.stop.set()
        cut = {"path": "", "name": "Sub", "gvsn_device": "dev-b", "gvsn_version": 3}
        role.settled(7, cut, None)
        role.settled(7, dict(cut, name="kept.txt", gvsn_version=4), None)
        self.store("kept.txt", "dev-b", 4)  # stored after all: no hole
        self.store("later.txt", "dev-b", 5)
        again = syncrelay.RelayRole(self.portal, self.connect("dev-b"), [7], True, "synced")
        again.settled(7, dict(cut, name="kept.txt", gvsn_version=4), None)
        self.assertEqual(again.vectors()[7], {"versions": {"dev-b": 5}, "exceptions": [["dev-b", 3, 3]]},
                         "the restarted device is asked for it again")
        self.assertEqual(cloudfs.exception_ranges(self.folder()), [["dev-b", 3, 3]],
                         "the other devices' knowledge does not pass it either")
        missing = self.portal.log.entries(0, {"kind": "sync_relay_missing"})
        self.assertEqual([(e["gvsn_version"], e["code"]) for e in missing], [(3, None), (4, None)])

    def test_a_deletion_left_out_as_concurrent_and_then_accepted_is_no_hole(self):
        self.put("a.txt", b"one", "dev-a")
        conn = self.connect("dev-b")
        conn.log = self.portal.log
        role = syncrelay.RelayRole(self.portal, conn, [7], True, "synced")
        role._request = lambda *args, **kwargs: None
        deletion = {"path": "", "name": "a.txt", "gvsn_device": "dev-b", "gvsn_version": 2, "deleted": True}
        self.assertFalse(role.accepts({"folder": 7, "versions": {"dev-b": 2}, "exceptions": []}, deletion))
        self.assertTrue(role.accepts({"folder": 7, "versions": {"dev-a": 1, "dev-b": 2}, "exceptions": []}, deletion))
        role._pull(7, deletion)
        self.assertEqual(role.vectors()[7]["exceptions"], [], "the device is not asked for it again")
        self.assertEqual(self.folder().lacking, set())

    def test_a_failed_upload_is_a_hole_of_the_knowledge_the_other_devices_feed_carries(self):
        self.store("c.txt", "dev-a", 1)
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        role.stop.set()
        late = {"path": "", "name": "b.txt", "gvsn_device": "dev-a", "gvsn_version": 2}
        role.settled(7, late, 252)
        self.store("d.txt", "dev-a", 3)
        self.portal.cloudfs_state.folder(7).exceptions = [["dev-c", 4, 6]]
        self.assertEqual(cloudfs.exception_ranges(self.folder()), [["dev-c", 4, 6], ["dev-a", 2, 2]],
                         "the scripted ranges, then the versions the store lacks")
        self.assertEqual(syncdownload.beyond(self.folder(), {"dev-a": 3}, [["dev-a", 2, 2]]), [])

        # A device whose knowledge passed the version waits with the range,
        # and hears of the file once its upload is stored.
        request = feed_request(self.connect("dev-b"), {"dev-a": 3}, [["DEV-A", 2, 2]])
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(syncdownload.handle(request)))
        waiting.start()
        waiting.join(0.5)
        self.assertEqual(answers, [], "nothing the device lacks is stored yet")
        self.store("b.txt", "dev-a", 2)
        self.assertEqual(cloudfs.exception_ranges(self.folder()), [["dev-c", 4, 6]], "stored: no longer a hole")
        role.settled(7, late, 0)
        waiting.join(30)
        self.assertEqual(len(answers), 1)
        answered = self.portal.log.entries(0, {"kind": "sync_feed_answer"})[0]["folders"]
        self.assertEqual([(r["name"], r["gvsn_version"]) for r in answered[0]["records"]], [("b.txt", 2)])
        self.assertEqual(self.folder().lacking, set())

    def test_a_file_with_a_version_in_the_requests_ranges_comes_with_its_latest_version(self):
        self.store("a.txt", "dev-a", 2)
        self.store("a.txt", "dev-b", 1)
        self.store("c.txt", "dev-a", 3)
        cases = [({"dev-a": 3, "dev-b": 1}, [], []),
                 ({"dev-a": 3, "dev-b": 1}, [["dev-a", 1, 2]], [("a.txt", "dev-b", 1)]),
                 ({"dev-a": 3, "dev-b": 1}, [["dev-b", 2, 5]], []),
                 ({"dev-a": 2, "dev-b": 1}, [["dev-a", 3, 3]], [("c.txt", "dev-a", 3)]),
                 ({"dev-a": 1}, [["dev-a", 2, 3]], [("c.txt", "dev-a", 3), ("a.txt", "dev-b", 1)])]
        for vector, ranges, expected in cases:
            found = syncdownload.beyond(self.folder(), vector, ranges)
            self.assertEqual([(n, v["gvsn_device"], v["gvsn_version"]) for _, n, v in found], expected,
                             (vector, ranges))

    def test_a_version_made_without_the_portals_newest_is_left_out(self):
        self.put("a.txt", b"one", "dev-a")
        self.put("a.txt", b"two", "dev-b")
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        record = {"path": "", "name": "a.txt", "gvsn_device": "dev-a", "gvsn_version": 2}
        unaware = {"folder": 7, "versions": {"dev-a": 2}, "exceptions": []}
        aware = {"folder": 7, "versions": {"dev-a": 2, "dev-b": 1}, "exceptions": []}
        kept_own = {"folder": 7, "versions": {"dev-a": 2, "dev-b": 1}, "exceptions": [["dev-b", 1, 1]]}
        self.assertFalse(role.accepts(unaware, record))
        self.assertTrue(role.accepts(aware, record))
        self.assertTrue(role.accepts(kept_own, record), "the device settled the conflict keeping its own")
        self.assertTrue(role.accepts(unaware, dict(record, name="new.txt")), "a file the portal lacks")
        self.assertTrue(role.accepts(unaware, dict(record, gvsn_device="dev-b", gvsn_version=2)),
                        "the newest version's own device")
        conflicts = self.portal.log.entries(0, {"kind": "sync_relay_conflict"})
        self.assertEqual([(e["name"], e["gvsn_version"]) for e in conflicts], [("a.txt", 2)])

    def test_a_version_left_out_is_an_exception_of_the_portals_knowledge_until_it_is_stored(self):
        self.put("a.txt", b"one", "dev-a")
        self.put("a.txt", b"B's edit", "dev-b")
        conn = self.connect("dev-a")
        role = syncrelay.RelayRole(self.portal, conn, [7], False, "synced")
        edit = {"path": "", "name": "a.txt", "guid_device": "dev-a", "guid_version": 1,
                "gvsn_device": "dev-a", "gvsn_version": 2}
        unaware = {"folder": 7, "versions": {"dev-a": 2}, "exceptions": []}
        self.assertFalse(role.accepts(unaware, edit))
        self.assertFalse(role.accepts(unaware, edit), "listed again: still out")
        self.assertEqual(len(self.portal.log.entries(0, {"kind": "sync_relay_conflict"})), 1, "logged once")
        self.store("c.txt", "dev-a", 3)

        # The device's feed brings it dev-b's edit with a knowledge that
        # passes its own edit's number yet does not hold it: the device
        # must find its edit unseen and settle the conflict.
        answer = syncdownload.handle(feed_request(conn, {"dev-a": 3}, []))
        self.assertEqual(feed_knowledge(answer), ({"dev-a": 3, "dev-b": 1}, [["dev-a", 2, 2]]))
        self.assertEqual(role.vectors()[7]["exceptions"], [["dev-a", 2, 2]], "the device lists its edit again")

        # Its edit taken once it has settled: no longer a hole.
        self.assertTrue(role.accepts({"folder": 7, "versions": {"dev-a": 3, "dev-b": 1}, "exceptions": []}, edit))
        self.store("a.txt", "dev-a", 2)
        role.settled(7, edit, 0)
        self.assertEqual(cloudfs.exception_ranges(self.folder()), [])
        self.assertEqual(role.vectors()[7], {"versions": {"dev-a": 3, "dev-b": 1}, "exceptions": []})

    def test_the_knowledge_keeps_the_versions_another_devices_deletion_superseded(self):
        # As a real portal's: the highest version seen of each device, though
        # dev-b's deletion is now the file's newest. Without dev-a in it a
        # device would take its own old version for one the portal never saw.
        self.put("a.txt", b"one", "dev-a")
        self.put("a.txt", b"two", "dev-a")
        self.command(cmd="sync_delete", folder=7, path="", name="a.txt", device="dev-b")
        answer = syncdownload.handle(feed_request(self.connect("dev-c"), {}, []))
        self.assertEqual(feed_knowledge(answer), ({"dev-a": 2, "dev-b": 1}, []))

    def test_a_rename_made_without_the_portals_newest_edit_of_the_file_is_left_out(self):
        self.put("draft.txt", b"one", "dev-a")
        self.put("draft.txt", b"B's edit", "dev-b")
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        renamed = {"path": "", "name": "final.txt", "guid_device": "dev-a", "guid_version": 1,
                   "gvsn_device": "dev-a", "gvsn_version": 2}
        unaware = {"folder": 7, "versions": {"dev-a": 2}, "exceptions": []}
        aware = {"folder": 7, "versions": {"dev-a": 2, "dev-b": 1}, "exceptions": []}
        self.assertFalse(role.accepts(unaware, renamed), "the file's identity has an edit the device lacks")
        self.assertTrue(role.accepts(aware, renamed))
        self.assertTrue(role.accepts(unaware, dict(renamed, guid_version=5)), "another file")
        conflicts = self.portal.log.entries(0, {"kind": "sync_relay_conflict"})
        self.assertEqual([(e["name"], e["gvsn_version"]) for e in conflicts], [("final.txt", 2)])

    def test_a_file_under_a_folder_the_portal_does_not_hold_is_left_out(self):
        # dev-b's name of the folder was stored; dev-a's rename of it was left
        # out, and dev-a lists a file it made under its own name.
        shared = self.portal.cloudfs_state
        with shared.lock:
            cloudfs.add_version(self.folder(), ("", "Shared"), {
                "attributes": "Size=0\nWriteTime=5\nType=Directory\n", "md5": "", "maps": [], "size": 0,
                "guid_device": "dev-b", "guid_version": 1, "gvsn_device": "dev-b", "gvsn_version": 2,
                "deleted": False, "modified": 5})
        role = syncrelay.RelayRole(self.portal, self.connect("dev-a"), [7], False, "synced")
        knowledge = {"folder": 7, "versions": {"dev-a": 4, "dev-b": 2}, "exceptions": []}
        made = {"path": "Mine", "name": "f.txt", "guid_device": "dev-a", "guid_version": 4,
                "gvsn_device": "dev-a", "gvsn_version": 4, "deleted": False}
        cases = [
            (made, False, "under the name the portal refused"),
            (dict(made, path="Mine/deeper", guid_version=5, gvsn_version=5), False, "further below it"),
            (dict(made, path="Shared"), True, "under the folder the portal holds"),
            (dict(made, path=""), True, "at the top"),
            (dict(made, path="Mine", deleted=True), True, "a deletion"),
        ]
        for record, taken, why in cases:
            self.assertEqual(role.accepts(knowledge, record), taken, why)
        conflicts = self.portal.log.entries(0, {"kind": "sync_relay_conflict"})
        self.assertEqual([e["path"] for e in conflicts], ["Mine", "Mine/deeper"])
        self.assertEqual(role.vectors()[7]["exceptions"], [["dev-a", 4, 4], ["dev-a", 5, 5]],
                         "the device lists them again")

    def test_where_the_portal_always_wins_an_edit_still_being_fetched_keeps_the_version_out(self):
        self.put("a.txt", b"one", "dev-a")
        self.put("a.txt", b"two", "dev-b")
        self.put("b.txt", b"one", "dev-a")
        self.command(cmd="sync_delete", folder=7, path="", name="b.txt", device="dev-b")
        conn = self.connect("dev-a")
        conn.portal_always_wins = True
        role = syncrelay.RelayRole(self.portal, conn, [7], False, "synced")
        edit = {"path": "", "name": "a.txt", "gvsn_device": "dev-a", "gvsn_version": 3}
        fetching = {"folder": 7, "versions": {"dev-a": 3, "dev-b": 2}, "exceptions": [["DEV-B", 1, 1]]}
        self.assertFalse(role.accepts(fetching, edit), "dev-b's edit will replace it")
        self.assertTrue(role.accepts(dict(fetching, exceptions=[]), edit), "dev-b's edit applied")
        self.assertTrue(role.accepts(fetching, dict(edit, name="b.txt")), "an edit is kept against a deletion")
        conn.portal_always_wins = False
        self.assertTrue(role.accepts(fetching, edit), "the device may have kept its own")
        conflicts = self.portal.log.entries(0, {"kind": "sync_relay_conflict"})
        self.assertEqual([(e["name"], e["gvsn_version"]) for e in conflicts], [("a.txt", 3)])


class Command:
    """A device's request to the portal's management answers."""
    method = "POST"
    path = "/devices/dev-a"

    def __init__(self, name, param):
        self._command = (name, param)

    def command(self):
        return self._command


class ListingDevice:
    """A device's transfer side for the relay: its GetChanges reply lists
    a.txt in each folder asked for, and an UploadFile stores that version
    as the device's upload would; it keeps the folders each GetChanges
    asked for and the folders uploads went to."""

    def __init__(self, portal):
        self.portal = portal
        self.asked = []
        self.uploaded = []

    def open_request(self, data, reply=True, fields=None):
        reader = tlv.Reader(bytes(data))
        if reader.type == 210:
            return self._changes(reader)
        if reader.type == 220:
            folder_id = int(reader.tag(235))
            self.uploaded.append(folder_id)
            shared = self.portal.cloudfs_state
            with shared.lock:
                cloudfs.add_version(shared.folder(folder_id), ("", "a.txt"),
                                    {"gvsn_device": "dev-a", "gvsn_version": 1})
                for watcher in list(shared.watchers):
                    watcher()
        return None

    def _changes(self, reader):
        sections = reader.message()
        asked = []
        while not sections.at_end:
            asked.append(int(sections.tag(235)))
            sections.message().read_all()
            sections.message().read_all()
        self.asked.append(asked)
        listed = tlv.Message(216, [tlv.Message(204, [tlv.tag(tag, text) for tag, text in (
            (201, ""), (200, "a.txt"), (212, "Size=3\n"), (225, "dev-a"), (218, "1"), (226, "dev-a"), (219, "1"),
            (220, "false"), (227, "5"))])])
        stored = self.portal.cloudfs_state
        reply = []
        for folder_id in asked:
            with stored.lock:
                known = bool(stored.folder(folder_id).files)
            items = [tlv.tag(235, str(folder_id)), tlv.Message(221, [tlv.tag(226, "dev-a"), tlv.tag(219, "1")]),
                     tlv.Message(232, [])]
            reply.append(tlv.Message(236, items + ([] if known else [tlv.Gzip(listed)])))
        answered = types.SimpleNamespace(done=threading.Event(), reply=tlv.encode(tlv.Message(210, [
            tlv.Message(234, reply)])))
        answered.done.set()
        return answered


class SessionFoldersRelayTest(PortalCase):
    """A relay started without folders pulls each connection's session
    folders, as a real portal does; only those of a session it accepted."""

    def relayed(self, attached, relay_folders):
        """The folders the device's first GetChanges asked for, and those its
        uploads went to, once the relay pulled a version or asked three times."""
        self.command(cmd="sync_folders", device="dev-a", folders=[{"folderID": "7"}, {"folderID": "8"}])
        conn = Conn(self.portal, "dev-a", role=None)
        conn.log = self.portal.log
        device = ListingDevice(self.portal)
        conn.protocol = lambda factory: device
        if attached:
            attach = Command("attachMultiFolders", {"foldersList": ["7"]})
            self.assertEqual(aapi._own_answer(self.portal, attach).status, 200)
        session = Command("addNewSessionMultiFolders", {"folders": ["7"], "supportMultipleUploads": "true"})
        folders._connection_roles(conn, session, aapi._own_answer(self.portal, session))
        self.portal.connections.append(conn)
        since = self.portal.log.size()
        self.command(cmd="sync_relay", devices=["dev-a"], folders=relay_folders)
        deadline = time.monotonic() + 60
        while not self.portal.log.entries(since, {"kind": "sync_upload"}) and \
                len(device.asked) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.command(cmd="sync_relay", on=False)
        return device.asked[:1], device.uploaded

    def test_the_relay_started_without_folders_pulls_the_folders_the_session_named(self):
        cases = [
            ("the session's folder", True, [], [[7]], [7]),
            ("the folders the relay was given", True, [8], [[8]], [8]),
            ("no folder of a session the portal refused", False, [], [[]], []),
        ]
        for name, attached, relay_folders, asked, uploaded in cases:
            with self.subTest(name):
                self.portal.connections.clear()
                self.assertEqual(self.relayed(attached, relay_folders), (asked, uploaded))


if __name__ == "__main__":
    unittest.main()
