"""The portal's folder answers, without an agent."""
import unittest

from testportal import aapi, dataset, folders  # noqa: F401 (folders registers its answers)
from testportal.control import dispatch
from testportal.portal import Portal


class Request:
    def __init__(self, path, name, param):
        self.method = "POST"
        self.path = path
        self._command = (name, param)

    def command(self):
        return self._command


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
        self.assertEqual(right, {"rc": "0", "folderID": created["folderID"]})
        _, wrong = answer(self.portal, "attachEncryptedFolder", {"checkCode": "cd" * 20})
        self.assertEqual(wrong["rc"], "5")

    def test_plain_folder_and_the_control_command(self):
        _, plain = answer(self.portal, "attachFolder", {}, device="other")
        self.assertEqual(plain["rc"], "0")
        kept = dispatch(self.portal, {"cmd": "folder", "device": "other"})["folder"]
        self.assertEqual(str(kept["folderID"]), plain["folderID"])


if __name__ == "__main__":
    unittest.main()
