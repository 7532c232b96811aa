"""Checks of the portal's log where a connection's thread defers its
entries and frames to the next read, run by CTest:
python3 -m unittest discover -s tests/portal
"""
import threading
import unittest

from testportal.eventlog import EventLog


def _turn(log, conn, seqs):
    """What a connection's thread logs for requests seqs: a frame in, the
    request's entry, a frame out."""
    sink = log.frame_sink()
    for seq in seqs:
        sink((conn, "in", 6, seq, 10))
        log.add("request", conn=conn, seq=seq)
        sink((conn, "out", 7, seq, 4))


class DeferredEntriesTest(unittest.TestCase):
    def test_deferred_entries_and_frames_read_as_if_logged_at_once(self):
        log = EventLog()
        log.add("first", n=0)
        log.defer_entries(True)
        _turn(log, 1, range(3))
        # Another thread's entry is placed after what this one deferred.
        other = threading.Thread(target=lambda: log.add("other", n=1))
        other.start()
        other.join()
        _turn(log, 1, range(3, 5))
        log.defer_entries(False)
        entries = log.entries()
        self.assertEqual([e["index"] for e in entries], list(range(len(entries))))
        wanted = ["first"] + ["frame", "request", "frame"] * 3 + ["other"] + ["frame", "request", "frame"] * 2
        self.assertEqual([e["kind"] for e in entries], wanted)
        self.assertEqual([e["seq"] for e in entries if e["kind"] == "request"], list(range(5)))
        self.assertEqual([(e["dir"], e["seq"]) for e in entries[1:4:2]], [("in", 0), ("out", 0)])
        self.assertTrue(all(isinstance(e["time"], float) for e in entries))
        # (since, match): a query by kind finds what a scan of the whole log finds
        cases = [(0, {"kind": "request"}), (5, {"kind": "frame", "dir": "out"}), (0, {"kind": "other"}),
                 (3, {"seq": 3}), (0, {"kind": "frame", "type": 6, "seq": 4})]
        for since, match in cases:
            with self.subTest(since=since, match=match):
                scanned = [e for e in entries[since:] if all(e.get(k) == v for k, v in match.items())]
                self.assertTrue(scanned)
                self.assertEqual(log.entries(since, match), scanned)

    def test_a_wait_for_a_deferred_entry_wakes_when_it_is_placed(self):
        log = EventLog()
        found = []
        # (match, the place of its entry in the turn)
        for match, place in (({"kind": "request", "seq": 2}, 7), ({"kind": "frame", "dir": "out", "seq": 2}, 8),
                             ({"seq": 2}, 6)):
            with self.subTest(match=match):
                since = log.size()
                # Its own time-out far beyond the bound of the join: a wait
                # that is not woken would still find the entry when it ends.
                waiter = threading.Thread(target=lambda: found.append(log.wait(match, since=since, timeout=3600)),
                                          daemon=True)
                with log._changed:
                    waiter.start()
                    while not log._waiting:
                        log._changed.wait(0.01)
                log.defer_entries(True)
                _turn(log, 1, range(3))
                log.defer_entries(False)
                waiter.join(60)
                self.assertFalse(waiter.is_alive(), "the wait was not woken")
                self.assertEqual(found[-1][0]["seq"], 2)
                self.assertEqual(found[-1][0]["index"], since + place)


if __name__ == "__main__":
    unittest.main()
