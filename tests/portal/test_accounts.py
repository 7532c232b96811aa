"""The portal's sign-in and public-information answers from its accounts,
and the data-set codec they are written in."""
import unittest

from test_portal import PortalProcessCase
from testportal import dataset, wire


def exchange(sock, seq, path, name, param):
    body = dataset.command(name, param).encode()
    sock.sendall(wire.encode_request_header("POST", path, seq=seq) + wire.frame(wire.REQ_BODY, seq, body) +
                 wire.frame(wire.REQ_BODY, seq))
    status = wire.decode_response_header(wire.read_frame(sock)[2])[0]
    answer = b""
    while True:
        payload = wire.read_frame(sock)[2]
        if not payload:
            return status, dataset.parse(answer)
        answer += payload


class DataSetTest(unittest.TestCase):
    def test_round_trip_with_class_list_and_escapes(self):
        value = {"_class": "X", "a": "1 < 2 & \"q\"", "l": [{"n": "x"}, "y"], "b": "true", "e": {}}
        self.assertEqual(dataset.parse(dataset.to_xml(value)), value)

    def test_agent_form_with_namespace_and_empty_member(self):
        text = ('<obj xmlns="urn:zovra:dataset"><att id="name"><val>loginDevice</val></att>'
                '<att id="param"><obj class="P"><att id="s"><val>x</val></att><att id="n" /></obj></att></obj>')
        self.assertEqual(dataset.parse(text), {"name": "loginDevice", "param": {"_class": "P", "s": "x", "n": None}})
        self.assertIsNone(dataset.parse(" \n"))


class AccountsTest(PortalProcessCase):
    def test_attach_and_login_answers(self):
        self.command(cmd="account", user="alice", password="pw", device="alice-pc", secret="s1", uid=7,
                     login={"kolpKeepAliveInterval": "5", "quota": None})
        self.command(cmd="account", user="bob", password="pw", device="bob-pc", secret="s2",
                     refusal={"rc": 2, "msg": "device removed"})
        cases = [
            ("/users/alice", "attachDevice", {"password": "pw"}, 200,
             {"sharedSecret": "s1", "deviceName": "alice-pc", "deviceUID": "7"}),
            ("/users/alice", "attachDevice", {"password": "bad"}, 401, {"msg": "Invalid user name or password"}),
            ("/users/nobody", "attachDevice", {"password": "pw"}, 401, {"msg": "Invalid user name or password"}),
            ("/devices/alice-pc", "loginDevice", {"sharedSecret": "bad"}, 403,
             {"rc": "1", "msg": "Invalid shared secret"}),
            ("/devices/ghost", "loginDevice", {"sharedSecret": "s1"}, 403, {"rc": "2", "msg": "Device not found"}),
            ("/devices/bob-pc", "loginDevice", {"sharedSecret": "s2"}, 403, {"rc": "2", "msg": "device removed"}),
        ]
        with self.connect() as sock:
            for seq, (path, name, param, status, answer) in enumerate(cases, 1):
                self.assertEqual(exchange(sock, seq, path, name, param), (status, answer), (path, param))
            status, login = exchange(sock, 99, "/devices/alice-pc", "loginDevice", {"sharedSecret": "s1"})
        self.assertEqual(status, 200)
        self.assertEqual(login["kolpKeepAliveInterval"], "5")
        self.assertNotIn("quota", login)
        self.assertEqual((login["userDisplayName"], login["services"][0]["serviceName"]), ("alice", "Remote Access"))

    def test_replacement_candidates_and_replacing_one(self):
        old = [{"deviceName": "dan-old", "deviceUID": 12, "hostname": "old-box"}]
        self.command(cmd="account", user="dan", password="pw", device="dan-pc", secret="s", uid=30,
                     lastLogin="2026-11-30T08:00:00", devices=old)
        self.command(cmd="account", user="eve", password="pw", device="eve-pc", secret="t", uid=31)
        ask = {"password": "pw", "getReplacementCandidates": "true"}
        with self.connect() as sock:
            self.assertEqual(exchange(sock, 1, "/users/dan", "attachDevice", ask),
                             (200, {"userDevices": [{"deviceName": "dan-old", "deviceUID": "12",
                                                     "hostname": "old-box"}]}))
            self.assertEqual(exchange(sock, 2, "/users/eve", "attachDevice", ask),
                             (200, {"sharedSecret": "t", "deviceName": "eve-pc", "deviceUID": "31"}))
            self.assertEqual(exchange(sock, 3, "/users/dan", "attachDevice", {"password": "pw", "deviceToReplace": "99"}),
                             (404, {"msg": "Device to replace not found"}))
            self.assertEqual(exchange(sock, 4, "/users/dan", "attachDevice", {"password": "pw", "deviceToReplace": "12"}),
                             (200, {"sharedSecret": "s", "deviceName": "dan-old", "deviceUID": "12",
                                    "lastLogin": "2026-11-30T08:00:00"}))
            status, login = exchange(sock, 5, "/devices/dan-old", "loginDevice", {"sharedSecret": "s"})
            self.assertEqual((status, login["kolpKeepAliveInterval"]), (200, "60"), "announced unless scripted")
            # Three parts, as a current portal answers: the agent reads two as a portal before 3.1.
            self.assertEqual(login["portalVersion"], "10.2.0")
            # The replaced computer is no candidate any more.
            self.assertEqual(exchange(sock, 6, "/users/dan", "attachDevice", ask)[1]["deviceName"], "dan-pc")

    def test_public_information(self):
        with self.connect() as sock:
            self.assertEqual(exchange(sock, 1, "", "getPublicInfo", {"serverName": "portal.test"}),
                             (200, {"hasWebSSO": "false"}))
            self.command(cmd="public_info", info={"hasWebSSO": "true", "brand": "Zovra"})
            self.assertEqual(exchange(sock, 2, "", "getPublicInfo", {}),
                             (200, {"hasWebSSO": "true", "brand": "Zovra"}))
            self.command(cmd="public_info", info={"hasWebSSO": None})
            self.assertEqual(exchange(sock, 3, "", "getPublicInfo", {}), (200, {"brand": "Zovra"}))

    def test_the_account_quota_in_the_devices_folder_data(self):
        self.command(cmd="account", user="fay", password="pw", device="fay-pc", secret="s")
        plain = {"_class": "FolderData", "totalFiles": "0", "totalSize": "0"}
        quota = {"_class": "PortalQuotaData", "accountQuota": "107374182400", "currentOthersUsage": "2147483648"}
        with self.connect() as sock:
            self.assertEqual(exchange(sock, 1, "/devices/fay-pc", "getFolderData", {}), (200, plain))
            self.command(cmd="quota", user="fay", accountQuota=107374182400, currentOthersUsage=2147483648)
            self.assertEqual(exchange(sock, 2, "/devices/fay-pc", "getFolderData", {}),
                             (200, dict(plain, portalQuotaData=quota)))
            self.command(cmd="quota", user="fay", accountQuota=None)
            self.assertEqual(exchange(sock, 3, "/devices/fay-pc", "getFolderData", {}), (200, plain))
            self.assertEqual(exchange(sock, 4, "/devices/ghost", "getFolderData", {}),
                             (404, {"msg": "Device not found"}))
        self.assertFalse(self.command(cmd="quota", user="nobody", accountQuota=1)["ok"])

    def test_a_route_wins_over_the_accounts(self):
        self.command(cmd="account", user="carol", password="pw", device="carol-pc", secret="s")
        self.command(cmd="route", method="POST", path="/users/carol", status=500, body="")
        with self.connect() as sock:
            self.assertEqual(exchange(sock, 1, "/users/carol", "attachDevice", {"password": "pw"}), (500, None))


if __name__ == "__main__":
    unittest.main()
