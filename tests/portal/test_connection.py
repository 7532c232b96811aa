"""A link's own descriptors after it ended."""
import os
import socket
import threading
import unittest

from testportal import connection


class _Log:
    def add(self, *args, **fields):
        pass


class EndedLinkTest(unittest.TestCase):
    def test_a_wake_after_the_end_writes_into_no_other_file(self):
        ours, theirs = socket.socketpair()
        self.addCleanup(theirs.close)
        link = connection.Connection(ours, listener=None, log=_Log(), portal=None)
        number = link._wake_write
        link._finish()
        # Another file takes the number the link's wake pipe had, as a control
        # connection accepted a moment later does.
        read_end, write_end = os.pipe()
        os.dup2(write_end, number)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, number)
        waker = threading.Thread(target=link._wake)
        waker.start()
        waker.join()
        os.set_blocking(read_end, False)
        with self.assertRaises(BlockingIOError):
            os.read(read_end, 16)


if __name__ == "__main__":
    unittest.main()
