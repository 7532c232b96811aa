"""File transactions of the cloud file system: a client names a 65's
transaction by the request's sequence number until the reply arrives, and
by the answered id after; each name must reach its own transaction."""
import unittest

from testportal import cloudfs
from testportal.portal import Portal

FOLDER = 31


class FileTransactionTest(unittest.TestCase):
    def setUp(self):
        self.shared = cloudfs.state(Portal(None))

    def open(self, conn, seq, name):
        return cloudfs.open_by_request(self.shared, {"folder": FOLDER, "path": "Docs", "name": name}, (conn, seq))

    def commit(self, conn, named):
        folder = self.shared.folder(FOLDER)
        cloudfs.commit(self.shared, {"folder": FOLDER, "final": 0, "tx": cloudfs.resolve_tx(folder, conn, named)})

    def stored(self):
        return sorted(name for (_, name) in self.shared.folder(FOLDER).files)

    def test_each_name_commits_its_own_file(self):
        for label, by_sequence in (("answered ids", False), ("sequence numbers", True)):
            with self.subTest(label):
                self.setUp()
                # A first connection opened and committed transactions before
                # its link dropped; the next one's sequence numbers start again.
                for seq in range(1, 8):
                    self.commit(1, self.open(1, seq, "old%d" % seq))
                first = self.open(2, 7, "first")
                second = self.open(2, 8, "second")
                self.commit(2, 7 if by_sequence else first)
                self.assertEqual(self.stored()[:2], ["first", "old1"])
                self.commit(2, 8 if by_sequence else second)
                self.assertIn("second", self.stored())

    def test_a_number_held_by_another_connection_is_not_taken(self):
        held = self.open(1, 5, "theirs")
        mine = self.open(2, 5, "mine")
        self.assertNotEqual(held, mine)
        self.commit(2, 5)
        self.assertEqual(self.stored(), ["mine"])
        self.commit(1, 5)
        self.assertEqual(self.stored(), ["mine", "theirs"])

    def test_ids_from_a_base_differ_from_the_sequence_numbers(self):
        self.shared.next_request_tx = 0x4000
        first = self.open(1, 3, "first")
        self.assertEqual(first, 0x4000)
        # An id still open is skipped.
        cloudfs.new_tx(self.shared, {"folder": FOLDER, "name": "held"}, 0x4001)
        second = self.open(1, 4, "second")
        self.assertEqual(second, 0x4002)
        # Either name reaches the transaction: the answered id and, until
        # the commit, the sequence number.
        self.commit(1, first)
        self.commit(1, 4)
        self.assertEqual(self.stored(), ["first", "second"])

    def test_start_transactions_take_ids_from_a_base_where_one_is_set(self):
        def start(name):
            return cloudfs.start_tx(self.shared, {"folder": FOLDER, "path": "Docs", "name": name})

        self.assertGreaterEqual(start("upper"), 0x8000)
        self.shared.next_start_tx = 3
        self.assertEqual(start("dir"), 3)
        # An id still open is skipped.
        self.open(1, 4, "held")
        self.assertEqual(start("empty"), 5)
        # The id a start transaction had meets a later request's sequence
        # number, as a real portal's may: each name still reaches its own.
        self.commit(1, 3)
        later = self.open(1, 3, "later")
        self.commit(1, 5)
        self.commit(1, later)
        self.commit(1, 4)
        self.assertEqual(self.stored(), ["dir", "empty", "held", "later"])
        self.shared.next_start_tx = None
        self.assertGreaterEqual(start("upper again"), 0x8000)


if __name__ == "__main__":
    unittest.main()
