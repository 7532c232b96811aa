"""Checks of the portal's own wire codec and control commands, run by CTest:
python3 -m unittest discover -s tests/portal
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from testportal import routes, wire
from testportal.control import dispatch
from testportal.eventlog import EventLog
from testportal.listeners import TLSListener
from testportal.portal import Portal


class WireTest(unittest.TestCase):
    def test_body_frame_sizes(self):
        cases = [(0, [0]), (1, [1, 0]), (65534, [65534, 0]), (65535, [65534, 1, 0]),
                 (200000, [65534, 65534, 65534, 3398, 0])]
        for size, lengths in cases:
            frames = wire.body_frames(wire.RESP_BODY, 9, routes.pattern(size))
            self.assertEqual([wire.HEADER.unpack_from(f)[2] for f in frames], lengths, size)
            self.assertTrue(all(wire.HEADER.unpack_from(f)[:2] == (3, 9) for f in frames))

    def test_response_header_with_two_extension_lines(self):
        data = wire.encode_response_header(200, 5, 3, ["a", "bc"])
        self.assertEqual(wire.HEADER.unpack_from(data), (1, 5, 15))
        self.assertEqual(wire.decode_response_header(data[6:]), (200, 3, ["a", "bc"]))

    def test_request_header_round_trip_and_limits(self):
        session = bytes(range(16))
        data = wire.encode_request_header("POST", "/a" * 250, session, 7, wire.REQ_HDR_UNVOUCHED)
        self.assertEqual(wire.HEADER.unpack_from(data), (13, 7, 520))
        self.assertEqual(wire.decode_request_header(data[6:]), ("POST", session, "/a" * 250))
        bad = [wire.encode_request_header("GET", "x" * 501)[6:],
               bytes(19),
               bytes(18) + b"\x00\x05abc",
               b"\x04" + bytes(19)]
        for payload in bad:
            with self.assertRaises(wire.WireError):
                wire.decode_request_header(payload)

    def test_short_response_header_is_refused(self):
        with self.assertRaises(wire.WireError):
            wire.decode_response_header(b"\x00\xc8")


class EventLogTest(unittest.TestCase):
    def setUp(self):
        self.log = EventLog()
        for n in range(12):
            self.log.add("frame" if n % 3 else "request", n=n, odd=n % 2)

    def test_queries_by_kind_find_what_a_full_scan_finds(self):
        cases = [(0, None), (0, {"kind": "request"}), (4, {"kind": "frame"}), (4, {"kind": "frame", "odd": 1}),
                 (5, {"odd": 0}), (7, {"kind": "other"}), (-2, {"kind": "frame"}), (20, {"kind": "frame"})]
        for since, match in cases:
            scanned = [e for e in self.log._entries[since:]
                       if all(e.get(k) == v for k, v in (match or {}).items())]
            self.assertEqual(self.log.entries(since, match), scanned, (since, match))

    def test_a_wait_counts_matches_before_and_after_it_began(self):
        def later():
            self.log.add("request", n=100, odd=0)
            self.log.add("frame", n=101, odd=1)
            self.log.add("request", n=102, odd=0)
        threading.Timer(0.05, later).start()
        found = self.log.wait({"kind": "request", "odd": 0}, since=4, count=3, timeout=60)
        self.assertEqual([e["n"] for e in found], [6, 100, 102])
        self.assertIsNone(self.log.wait({"kind": "request"}, since=0, count=99, timeout=0.01))

    def test_compact_frame_entries_read_as_the_dicts_of_other_entries(self):
        log = EventLog()
        log.add("request", n=0)
        log.add_frame(3, "in", 6, 9, 40)
        log.add_frame(3, "out", 7, 9, 0)
        wanted = [{"index": 1, "kind": "frame", "conn": 3, "dir": "in", "type": 6, "seq": 9, "len": 40},
                  {"index": 2, "kind": "frame", "conn": 3, "dir": "out", "type": 7, "seq": 9, "len": 0}]
        # (since, match, the wanted frames)
        cases = [(0, {"kind": "frame"}, wanted), (0, {"dir": "out"}, wanted[1:]), (2, None, wanted[1:]),
                 (0, {"kind": "frame", "len": 40}, wanted[:1]), (0, {"kind": "frame", "odd": 1}, [])]
        for since, match, frames in cases:
            got = log.entries(since, match)
            self.assertEqual([{k: v for k, v in e.items() if k != "time"} for e in got], frames, (since, match))
            self.assertTrue(all(isinstance(e["time"], float) for e in got))
        self.assertEqual(log.wait({"kind": "frame", "type": 7}, timeout=0)[0]["seq"], 9)
        self.assertEqual(json.loads(json.dumps(log.entries(1)))[0]["dir"], "in")

    def test_frames_added_together_take_their_places_and_wake_a_wait_for_one_of_them(self):
        log = EventLog()
        found = []
        waiter = threading.Thread(target=lambda: found.append(
            log.wait({"kind": "frame", "dir": "out", "type": 7}, since=0, count=2, timeout=60)))
        waiter.start()
        log.add("request", n=0)
        log.add_frames(4, "out", [(5, 9, 4), (7, 9, 300), (7, 9, 0)])
        log.add_frame(4, "in", 4, 10, 20)
        waiter.join()
        self.assertEqual([(e["index"], e["len"]) for e in found[0]], [(2, 300), (3, 0)])
        self.assertEqual([e["index"] for e in log.entries()], [0, 1, 2, 3, 4])
        self.assertEqual([(e["index"], e["dir"], e["type"]) for e in log.entries(2, {"kind": "frame"})],
                         [(2, "out", 7), (3, "out", 7), (4, "in", 4)])

    def test_a_wait_wakes_on_its_entry_whatever_kind_it_names_or_not(self):
        # Entries of kinds no wait names skip the matching: each wait here
        # must still be woken by its own entry, however that entry is added.
        adders = {
            "add": lambda log: log.add("cloudfs_request", msg_type=100, conn=5),
            "add_frame": lambda log: log.add_frame(5, "in", 6, 9, 40),
            "add_frames": lambda log: log.add_frames(5, "out", [(5, 9, 4), (7, 9, 0)]),
        }
        cases = [({"kind": "cloudfs_request", "msg_type": 100}, "add"), ({"msg_type": 100}, "add"),
                 ({"conn": 5}, "add"), ({"kind": "cloudfs_request"}, "add"),
                 ({"kind": "frame", "dir": "in"}, "add_frame"), ({"dir": "in"}, "add_frame"), ({"kind": "frame", "type": 7}, "add_frames"),
                 ({"type": 7}, "add_frames"), ({"conn": 5}, "add_frames")]
        for match, adder in cases:
            log = EventLog()
            found = []
            waiter = threading.Thread(target=lambda: found.append(log.wait(match, since=0, timeout=60)))
            with log._changed:
                waiter.start()
                # The wait is registered once the waiter holds the lock and lets it go in wait().
                while not log._waiting:
                    log._changed.wait(0.01)
            log.add("other", conn=6)
            log.add_frame(6, "out", 4, 1, 20)
            adders[adder](log)
            waiter.join()
            self.assertIsNotNone(found[0], (match, adder))
            self.assertEqual(found[0][0]["conn"], 5, (match, adder))
        self.assertEqual(log._waiting, {})

    def test_frames_given_to_the_sink_take_their_places_before_what_comes_next(self):
        # (what is done after two frames were sunk, the kinds of the log in order)
        reads = {
            "add": lambda log: log.add("request", n=1),
            "add_frame": lambda log: log.add_frame(3, "out", 7, 9, 0),
            "add_frames": lambda log: log.add_frames(3, "out", [(7, 9, 0)]),
            "entries": lambda log: log.entries(),
            "size": lambda log: log.size(),
            "flush": lambda log: log.flush(),
        }
        for name, read in reads.items():
            log = EventLog()
            log.add("first", n=0)
            sink = log.frame_sink()
            sink((3, "in", 4, 9, 20))
            sink((3, "in", 6, 9, 0))
            read(log)
            log.add("last", n=2)
            got = log.entries()
            self.assertEqual([e["index"] for e in got], list(range(len(got))), name)
            self.assertEqual([(e.get("dir"), e.get("type")) for e in got[1:3]], [("in", 4), ("in", 6)], name)
            self.assertEqual(got[-1]["kind"], "last", name)
            self.assertEqual(log.entries(0, {"kind": "frame", "dir": "in", "type": 6})[0]["index"], 2, name)

    def test_a_wait_for_a_sunk_frame_wakes_at_the_flush(self):
        log = EventLog()
        found = []
        waiter = threading.Thread(target=lambda: found.append(log.wait({"kind": "frame", "seq": 9}, timeout=60)))
        with log._changed:
            waiter.start()
            while not log._waiting:
                log._changed.wait(0.01)
        log.frame_sink()((3, "in", 4, 9, 20))
        log.flush()
        waiter.join()
        self.assertEqual(found[0][0]["index"], 0)

    def test_frames_sunk_by_many_threads_are_each_logged_once_in_each_threads_order(self):
        log = EventLog()
        threads, per_thread = 6, 3000

        def work(conn):
            sink = log.frame_sink()
            for seq in range(per_thread):
                sink((conn, "in", 6, seq, 1))
                if seq % 7 == 0:
                    log.add("request", conn=conn, seq=seq)
        workers = [threading.Thread(target=work, args=(conn,)) for conn in range(threads)]
        # Threads switched often, so that sinking and placing interleave.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
        finally:
            sys.setswitchinterval(interval)
        log.flush()
        entries = log.entries()
        self.assertEqual([e["index"] for e in entries], list(range(len(entries))))
        for conn in range(threads):
            mine = [(e["kind"], e["seq"]) for e in entries if e["conn"] == conn]
            # Each request entry comes right after the frame of its number.
            wanted = []
            for seq in range(per_thread):
                wanted.append(("frame", seq))
                if seq % 7 == 0:
                    wanted.append(("request", seq))
            self.assertEqual(mine, wanted, conn)

    def test_a_mark_is_the_next_index_and_carries_none_of_the_log(self):
        # A mark after a large backup must not send its whole log back.
        portal = Portal(None)
        for n in range(2000):
            portal.log.add("transfer_request", n=n, bytes_b64="A" * 1000)
        answer = dispatch(portal, {"cmd": "mark"})
        self.assertEqual(answer["index"], portal.log.add("later")["index"])
        self.assertLess(len(json.dumps(answer)), 100)


class PortalProcessCase(unittest.TestCase):
    """The portal as a child, as tests/support/TestPortal starts it; the
    fixture of the process tests here and in the other test_*.py files."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        folder = self.dir.name
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", folder + "/k.pem", "-out", folder + "/c.pem",
                        "-subj", "/CN=portal.test"], check=True, capture_output=True)
        with open(folder + "/s.pem", "wb") as out:
            for part in ("k.pem", "c.pem"):
                with open(folder + "/" + part, "rb") as f:
                    out.write(f.read())
        self.control = folder + "/control.sock"
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        self.child = subprocess.Popen([sys.executable, "-m", "testportal", "--control", self.control,
                                       "--dir", folder], stdout=subprocess.PIPE, env=env)
        self.assertTrue(json.loads(self.child.stdout.readline())["ready"])
        self.port = self.command(cmd="listen", name="good", pem=folder + "/s.pem")["port"]

    def tearDown(self):
        self.command(cmd="shutdown")
        self.child.wait(60)
        self.child.stdout.close()
        self.dir.cleanup()

    def command(self, **message):
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(self.control)
            sock.sendall((json.dumps(message) + "\n").encode())
            return json.loads(sock.makefile().readline())

    def connect(self):
        context = ssl.create_default_context(cafile=self.dir.name + "/c.pem")
        return context.wrap_socket(socket.create_connection(("127.0.0.1", self.port)),
                                   server_hostname="portal.test")


class PortalProcessTest(PortalProcessCase):
    def test_route_answers_in_frames_and_is_logged(self):
        self.command(cmd="route", method="PUT", path="/big", status=201, body_size=70000)
        with self.connect() as sock:
            sock.sendall(wire.encode_request_header("PUT", "/big?q=1", seq=4) +
                         wire.frame(wire.REQ_BODY, 4, b"hello") + wire.frame(wire.REQ_BODY, 4))
            ftype, seq, payload = wire.read_frame(sock)
            self.assertEqual((ftype, seq, wire.decode_response_header(payload)[0]), (1, 4, 201))
            body = b""
            while True:
                ftype, seq, payload = wire.read_frame(sock)
                if not payload:
                    break
                body += payload
            self.assertEqual(body, routes.pattern(70000))
        entry = self.command(cmd="wait", match={"kind": "request", "path": "/big"})["entries"][0]
        self.assertEqual((entry["uri"], entry["body"], entry["method"]), ("/big?q=1", "hello", "PUT"))
        handshake = self.command(cmd="log", match={"kind": "handshake"})["entries"][0]
        self.assertEqual(handshake["server_name"], "portal.test")

    def test_unknown_route_is_404_and_close_action_ends_the_link(self):
        self.command(cmd="route", path="/bye", action="close")
        with self.connect() as sock:
            sock.sendall(wire.encode_request_header("GET", "/nothing", seq=1) + wire.frame(2, 1))
            self.assertEqual(wire.decode_response_header(wire.read_frame(sock)[2])[0], 404)
            self.assertEqual(wire.read_frame(sock), (3, 1, b""))
            sock.sendall(wire.encode_request_header("GET", "/bye", seq=2) + wire.frame(2, 2))
            self.assertIsNone(wire.read_frame(sock))

    def test_delayed_answer_lets_later_requests_pass_and_no_answer_stays_silent(self):
        self.command(cmd="route", path="/slow", delay=3.0, body="slow")
        self.command(cmd="route", path="/never", action="no_answer")
        self.command(cmd="route", path="/fast", body="fast")
        with self.connect() as sock:
            for seq, path in ((1, "/slow"), (2, "/never"), (3, "/fast")):
                sock.sendall(wire.encode_request_header("GET", path, seq=seq) + wire.frame(2, seq))
            answered = []
            while len(answered) < 2:
                ftype, seq, payload = wire.read_frame(sock)
                if ftype == wire.RESP_BODY and payload:
                    answered.append((seq, payload))
            self.assertEqual(answered, [(3, b"fast"), (1, b"slow")])
        never = self.command(cmd="log", match={"kind": "request", "path": "/never"})["entries"]
        self.assertEqual(never[0]["action"], "no_answer")

    def test_own_request_reaches_the_peer_and_answer_comes_back(self):
        with self.connect() as sock:
            self.command(cmd="wait", match={"kind": "handshake", "ok": True})
            with socket.socket(socket.AF_UNIX) as control:
                control.connect(self.control)
                control.sendall((json.dumps({"cmd": "request", "method": "POST", "path": "/ask",
                                             "body": "q"}) + "\n").encode())
                ftype, seq, payload = wire.read_frame(sock)
                self.assertEqual(wire.decode_request_header(payload)[::2], ("POST", "/ask"))
                self.assertEqual(wire.read_frame(sock), (2, seq, b"q"))
                self.assertEqual(wire.read_frame(sock), (2, seq, b""))
                sock.sendall(wire.encode_response_header(202, seq) + wire.frame(3, seq, b"ok") +
                             wire.frame(3, seq))
                answer = json.loads(control.makefile().readline())
        self.assertEqual((answer["status"], answer["body"]), (202, "ok"))

    def test_close_waits_for_a_link_that_is_not_there_yet(self):
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(self.control)
            control.sendall((json.dumps({"cmd": "close"}) + "\n").encode())
            with self.connect() as sock:
                self.assertIsNone(wire.read_frame(sock))
            self.assertTrue(json.loads(control.makefile().readline())["ok"])
        self.assertFalse(self.command(cmd="close", timeout=0)["ok"])

    def test_refusing_and_silent_ports(self):
        refusing = self.command(cmd="refusing", name="r")["port"]
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", refusing), timeout=30).close()
        silent = self.command(cmd="silent", name="s")["port"]
        with socket.create_connection(("127.0.0.1", silent), timeout=30) as sock:
            sock.settimeout(0.2)
            with self.assertRaises(socket.timeout):
                sock.recv(1)


if __name__ == "__main__":
    unittest.main()


class NoDelayTest(PortalProcessCase):
    """Every connection sends each frame at once, as a real server's does."""

    def test_every_connection_sends_without_delay(self):
        portal = Portal(self.dir.name)
        listener = TLSListener("here", self.dir.name + "/s.pem", portal)
        self.port = listener.port
        try:
            for _ in range(2):
                with self.connect():
                    conn = portal.connection(timeout=30)
                    self.assertNotEqual(conn.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 0)
                    conn.close("done")
                portal.connections.remove(conn)
        finally:
            listener.close()
