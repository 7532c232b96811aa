"""The NAS role's answers, as the agent reads them."""
import unittest
from testportal import dataset, nas


def items(route):
    return dataset.parse(route.body)


class NasRoleTest(unittest.TestCase):
    def test_attach_answers(self):
        made = nas._attach_route({"nasName": "A & B", "agentId": "a1", "sharedSecret": "s",
                                  "newAttachment": True, "ignored": 1})
        self.assertEqual((made.method, made.path, made.status, made.action),
                         ("POST", "/config/cbck", 200, "answer"))
        self.assertEqual(items(made), {"nasName": "A & B", "agentId": "a1", "sharedSecret": "s",
                                       "newAttachment": "true"})
        refused = nas._attach_route({"msg": "Quota <full>", "status": 403})
        self.assertEqual((refused.status, items(refused)), (403, {"msg": "Quota <full>"}))
        self.assertEqual(nas._attach_route("silence").action, "no_answer")

    def test_login_and_server_type_answers(self):
        cases = [("accept", 200, b""), ("refuse", 401, None), ("accept_body", 200, None)]
        for spec, status, body in cases:
            route = nas._login_route(spec)
            self.assertEqual((route.path, route.status), ("/login", status), spec)
            if body is not None:
                self.assertEqual(route.body, body, spec)
        self.assertEqual(nas._login_route("silence").action, "no_answer")
        self.assertEqual(nas._server_type_route("close").action, "close")
        self.assertEqual(nas._server_type_route("NAS").body, b"NAS")

    def test_backup_server_commands(self):
        class Log:
            def __init__(self):
                self.entries = []

            def add(self, kind, **fields):
                self.entries.append(dict(fields, kind=kind))

        class Conn:
            id = 7

            def __init__(self):
                self.portal = type("Portal", (), {"log": Log()})()

        class Request:
            def __init__(self, body):
                self.body = body.encode()

        conn = Conn()
        spec = {"persStatus": {"now": "2026-01-01T00:00:00", "tasksStatus": {"wyx": {"state": "idle"}}}}
        start = nas._answer_clientscmd(conn, Request(dataset.command("markStart", {"backupType": "files"})), spec)
        self.assertEqual((start.status, start.body), (200, b""))
        status = nas._answer_clientscmd(
            conn, Request(dataset.to_xml({"type": "user-defined", "name": "getPersStatus"})), spec)
        self.assertEqual(dataset.parse(status.body), spec["persStatus"])
        refused = nas._answer_clientscmd(
            conn, Request(dataset.to_xml({"type": "user-defined", "name": "getPersStatus"})), {"status": 500})
        self.assertEqual((refused.status, refused.body), (500, b""))
        nas._answer_clientscmd(conn, Request("not xml"), spec)
        self.assertEqual([(e["name"], e["param"]) for e in conn.portal.log.entries],
                         [("markStart", {"backupType": "files"}), ("getPersStatus", None),
                          ("getPersStatus", None), (None, None)])


if __name__ == "__main__":
    unittest.main()
