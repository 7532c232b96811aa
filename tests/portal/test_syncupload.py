"""The upload role's mode against the sync session the portal answered,
without an agent: a device told "supportMultipleUploads" true sends no
UploadFile reply, so a role waiting for one would wait for ever."""
import unittest

from testportal import aapi, folders, syncupload  # noqa: F401 (folders registers its answers)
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


if __name__ == "__main__":
    unittest.main()
