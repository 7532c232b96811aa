"""The portal's folder answers, without an agent."""
import base64
import unittest

from testportal import aapi, dataset, folders, routes  # noqa: F401 (folders registers its answers)
from testportal.control import dispatch
from testportal.eventlog import EventLog
from testportal.portal import Portal
from testportal.routes import Route


class Request:
    def __init__(self, path, name, param, device=None):
        self.method = "POST"
        self.path = path
        self.device = device
        self._command = (name, param)

    def command(self):
        return self._command


EMPTY_HISTORY = {"_class": "BackupHistory", "totalFiles": "0", "totalSize": "0"}


def answer(portal, name, param, device="dev"):
    route = aapi._own_answer(portal, Request("/devices/" + device, name, param))
    return route.status, dataset.parse(route.body)


class FolderAnswersTest(unittest.TestCase):
    def setUp(self):
        self.portal = Portal(None)

    def test_created_folder_is_attached_by_its_check_code(self):
        status, created = answer(self.portal, "createBackupFolder",
                                 {"encryptionMode": "SecretKeyEncryption", "checkCode": "ab" * 20,
                                  "encryptedFolderKey": "KEY", "passPhraseSalt": "SALT"})
        self.assertEqual((status, created["rc"]), (200, "0"))
        _, plain = answer(self.portal, "attachFolder", {})
        self.assertEqual(plain, {"rc": "4", "encryptedFolderKey": "KEY", "encryptionMode": "2",
                                 "passPhraseSalt": "SALT"})
        _, right = answer(self.portal, "attachEncryptedFolder", {"checkCode": "ab" * 20})
        self.assertEqual(right, {"rc": "0", "folderID": created["folderID"], "backupHistory": EMPTY_HISTORY})
        _, wrong = answer(self.portal, "attachEncryptedFolder", {"checkCode": "cd" * 20})
        self.assertEqual(wrong["rc"], "5")

    def test_plain_folder_and_the_control_command(self):
        _, plain = answer(self.portal, "attachFolder", {}, device="other")
        self.assertEqual(plain["rc"], "0")
        kept = dispatch(self.portal, {"cmd": "folder", "device": "other"})["folder"]
        self.assertEqual(str(kept["folderID"]), plain["folderID"])

    def test_missing_folder_then_created_with_scripted_answer_members(self):
        dispatch(self.portal, {"cmd": "folder", "device": "new",
                               "folder": {"missing": True, "policy": "Required",
                                          "answer": {"averageBlockSizeKb": 128, "shouldEncrypt": False,
                                                     "folderID": None}}})
        _, missing = answer(self.portal, "attachFolder", {}, device="new")
        self.assertEqual(missing, {"rc": "1", "backupPassphraseProtectionPolicy": "Required"})
        _, created = answer(self.portal, "createBackupFolder", {"encryptionMode": "NoEncryption"}, device="new")
        self.assertEqual(created, {"rc": "0", "averageBlockSizeKb": "128", "shouldEncrypt": "false",
                                   "backupHistory": EMPTY_HISTORY})
        _, attached = answer(self.portal, "attachFolder", {}, device="new")
        self.assertEqual(attached, created)

    def test_the_history_tells_what_the_folders_store_holds(self):
        dispatch(self.portal, {"cmd": "folder", "device": "used", "folder": {"folderID": 9}})
        store = self.portal.cloudfs_state.folder(9)
        store.files[("docs", "a.txt")] = [{"snapshot": "1700000000000"}]
        store.snapshots["1700000000000"] = {"rc": "success", "msg": "", "ended": 1700000050}
        store.snapshots["1700000100000"] = {"rc": "failure", "msg": "lost", "ended": 1700000160}
        store.snapshots["1700000200000"] = {"rc": "", "msg": ""}
        _, attached = answer(self.portal, "attachFolder", {}, device="used")
        # The last run that ended, whether or not it ended well, and the last good one.
        self.assertEqual(attached["backupHistory"],
                         {"_class": "BackupHistory", "totalFiles": "1", "totalSize": "0",
                          "syncLastStatus": {"lastSyncResult": "lost", "lastSyncRC": "failure",
                                             "lastStartedSync": "2023-11-14T22:15:00",
                                             "lastEndedSync": "2023-11-14T22:16:00"},
                          "lastSuccessfulSync": "2023-11-14T22:13:20"})

    def test_the_folders_list_names_the_device_s_sync_folders(self):
        for device, service in (("dev", "Cloud folders"), ("backup-pc", "Cloud Backup")):
            dispatch(self.portal, {"cmd": "account", "user": device, "device": device, "secret": "s",
                                   "login": {"services": [{"serviceName": service, "serviceState": "OK"}]}})
        self.assertEqual(answer(self.portal, "getFoldersList", {}, device="backup-pc"),
                         (403, {"msg": "The account is not subscribed to the Cloud folders service"}))
        self.assertEqual(answer(self.portal, "getFoldersList", {}), (200, {"rc": "0", "foldersList": []}))
        dispatch(self.portal, {"cmd": "sync_folders", "device": "dev",
                               "folders": [{"folderID": 7}, {"folderID": 8, "name": "Home", "scope": "home",
                                                             "owner": "carol", "cumuloUrl": "/Home"}]})
        answer(self.portal, "attachMultiFolders", {"foldersList": ["7"]})
        status, listed = answer(self.portal, "getFoldersList", {})
        self.assertEqual((status, listed["rc"]), (200, "0"))
        self.assertEqual(listed["foldersList"], [
            {"_class": "CloudSyncFolderEntry", "id": "7", "name": "Folder 7", "scope": "private", "isEnabled": "true"},
            {"_class": "CloudSyncFolderEntry", "id": "8", "name": "Home", "scope": "home", "isEnabled": "false",
             "owner": "carol", "cumuloUrl": "/Home"}])

    def test_updated_folders_of_the_signed_in_device_only(self):
        dispatch(self.portal, {"cmd": "sync_folders", "device": "dev",
                               "folders": [{"folderID": 7, "name": "Docs", "owner": "carol"}, {"folderID": 8}]})

        def updated(device):
            route = aapi._own_answer(self.portal, Request("", "getUpdatedFoldersList", ["7", "9"], device))
            return route.status, dataset.parse(route.body)

        self.assertEqual(updated("dev"), (200, {"updatedFolders": [
            {"rc": "0", "id": "7", "folderEntry": {"name": "Docs", "owner": "carol"}}]}))
        self.assertEqual(updated("other"), (200, {"updatedFolders": []}))
        self.assertEqual(updated(None)[0], 404)

    def test_a_created_sync_folder_is_the_device_s_and_its_name_is_taken(self):
        dispatch(self.portal, {"cmd": "account", "user": "dev", "device": "dev", "secret": "s",
                               "login": {"services": [{"serviceName": "Cloud folders", "serviceState": "OK"}]}})
        dispatch(self.portal, {"cmd": "sync_folders", "device": "dev", "folders": [{"folderID": 7, "name": "Docs"}]})

        def create(name, device="dev"):
            route = aapi._own_answer(self.portal, Request("", "addCumuloReturnID",
                                                          {"name": name, "cumuloType": "Personal"}, device))
            return route.status, dataset.parse(route.body)

        status, created = create("Photos")
        self.assertEqual((status, created["rc"], created["folderEntry"]["name"]), (200, "0", "Photos"))
        new_id = created["folderEntry"]["id"]
        answer(self.portal, "attachMultiFolders", {"foldersList": [new_id]})
        listed = answer(self.portal, "getFoldersList", {})[1]["foldersList"]
        names = {e["id"]: (e["name"], e["isEnabled"]) for e in listed}
        self.assertEqual(names, {"7": ("Docs", "false"), new_id: ("Photos", "true")})
        self.assertEqual(create("Docs"), (200, {"rc": "3", "suggestedNewName": "Docs (2)", "folderEntry": {
            "_class": "CloudSyncFolderEntry", "id": "7", "name": "Docs", "scope": "private"}}))
        self.assertEqual(create("Docs", device=None)[0], 404)

    def test_check_code_worked_out_from_the_folder_key_and_passphrase(self):
        key = bytes(range(32))
        dispatch(self.portal, {"cmd": "folder", "device": "enc",
                               "folder": {"folderID": 7, "encryptionMode": 1, "encryptedFolderKey": "W",
                                          "passPhraseSalt": "AQIDBA==",
                                          "folderKey": base64.b64encode(key).decode(), "passphrase": ""}})
        kept = dispatch(self.portal, {"cmd": "folder", "device": "enc"})["folder"]
        self.assertNotIn("folderKey", kept)
        self.assertEqual(len(kept["checkCode"]), 40)
        _, right = answer(self.portal, "attachEncryptedFolder",
                          {"checkCode": folders.check_code(key, "", b"\x01\x02\x03\x04")}, device="enc")
        self.assertEqual(right, {"rc": "0", "folderID": "7", "backupHistory": EMPTY_HISTORY})
        _, wrong = answer(self.portal, "attachEncryptedFolder",
                          {"checkCode": folders.check_code(key, "x", b"\x01\x02\x03\x04")}, device="enc")
        self.assertEqual(wrong["rc"], "5")


class CommandRoutesTest(unittest.TestCase):
    def test_a_route_naming_a_command_wins_for_that_command_only(self):
        table = routes.RouteTable()
        table.add({"method": "POST", "path": "/devices/d", "body": "generic"})
        table.add({"method": "POST", "path": "/devices/d", "command": "attachFolder", "body": "attach"})
        self.assertEqual(table.find("POST", "/devices/d", "attachFolder").body, b"attach")
        self.assertEqual(table.find("POST", "/devices/d", "createBackupFolder").body, b"generic")
        self.assertEqual(table.find("POST", "/devices/d?x=1").body, b"generic")
        self.assertIs(table.find("POST", "/devices/e", "attachFolder"), routes.NOT_FOUND)


class Conn:
    def __init__(self, portal):
        self.id = 7
        self.portal = portal
        self.log = EventLog()
        self.device = self.role = None
        self.session_open = False


class SessionTest(unittest.TestCase):
    def test_roles_sessions_and_the_transfer_gate(self):
        portal = Portal(None)
        backup, management = Conn(portal), Conn(portal)
        dispatch(portal, {"cmd": "sessions", "required": True})
        self.assertTrue(folders.needs_session(backup))
        param = {"serverName": "127.0.0.1", "backupSessionID": "s-1"}
        refused = Route({"method": "POST", "path": "/devices/dev", "status": 403})
        folders._connection_roles(backup, Request("/devices/dev", "addNewSession", param), refused)
        self.assertEqual((backup.device, backup.role, backup.session_open), ("dev", "backup", False))
        self.assertTrue(folders.needs_session(backup))
        accepted = aapi._own_answer(portal, Request("/devices/dev", "addNewSession", param))
        folders._connection_roles(backup, Request("/devices/dev", "addNewSession", param), accepted)
        self.assertFalse(folders.needs_session(backup))
        entries = backup.log.entries(0, {"kind": "session"})
        self.assertEqual([(e["param"], e["accepted"]) for e in entries], [(param, False), (param, True)])
        folders._connection_roles(management, Request("/devices/dev", "loginDevice", {}), accepted)
        self.assertEqual(management.role, "management")
        self.assertFalse(folders.needs_session(management))


if __name__ == "__main__":
    unittest.main()
