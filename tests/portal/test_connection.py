"""A link's frames as its reads cut them, the bytes it queues as they leave,
and its own descriptors after it ended."""
import os
import random
import socket
import threading
import unittest

from testportal import connection, wire


class _Log:
    def add(self, *args, **fields):
        pass


class FrameBufferTest(unittest.TestCase):
    def test_frames_come_out_whole_wherever_the_reads_end(self):
        rng = random.Random(94)
        frames = [(rng.randrange(16), rng.randrange(1 << 16), rng.randbytes(rng.choice([0, 1, 5, 6, 4000, 0xFFFF])))
                  for _ in range(60)]
        stream = b"".join(wire.frame(*f) for f in frames)
        for reads in ([1], [5, 6, 7], [16384], [100000], [2, 70000, 3]):
            with self.subTest(reads=reads):
                buffer, got, at = wire.FrameBuffer(), [], 0
                while at < len(stream):
                    size = reads[len(got) % len(reads)]
                    # A caller's buffer may change after the read: the frames must not.
                    data = bytearray(stream[at:at + size])
                    got += buffer.feed(data)
                    data[:] = bytes(len(data))
                    at += size
                self.assertEqual(got, frames)

    def test_a_stream_cut_anywhere_in_two_or_three_reads_gives_the_same_frames(self):
        # Empty frames, a one-byte one and one longer than a header, back to back.
        frames = [(7, 1, b""), (6, 2, b"z"), (6, 2, bytes(range(9))), (6, 2, b""), (4, 3, b"abcdef")]
        stream = b"".join(wire.frame(*f) for f in frames)
        for first in range(len(stream) + 1):
            for second in range(first, len(stream) + 1, 3):
                buffer = wire.FrameBuffer()
                got = buffer.feed(stream[:first]) + buffer.feed(stream[first:second])
                got += buffer.feed(stream[second:])
                self.assertEqual(got, frames, (first, second))

    def test_a_truncated_frame_gives_nothing_until_its_last_byte(self):
        stream = wire.frame(6, 2, b"whole") + wire.frame(6, 2, b"truncated")
        buffer = wire.FrameBuffer()
        self.assertEqual(buffer.feed(stream[:-1]), [(6, 2, b"whole")])
        self.assertEqual(buffer.feed(b""), [])
        self.assertEqual(buffer.feed(stream[-1:]), [(6, 2, b"truncated")])


class _TrickleSocket:
    """A socket that takes at most a few bytes a send and then refuses one."""

    def __init__(self, rng):
        self.rng = rng
        self.got = bytearray()
        self.refuse = False

    def send(self, view):
        self.refuse = not self.refuse
        if self.refuse:
            raise BlockingIOError()
        take = min(len(view), self.rng.randint(1, 5000))
        self.got += view[:take]
        return take


class PendingBytesTest(unittest.TestCase):
    def test_a_reply_buffer_is_used_again_only_once_its_bytes_left(self):
        rng = random.Random(41)
        buffers = connection.ReplyBuffers()
        pending = connection._Pending(buffers)
        sock = _TrickleSocket(rng)
        expected = bytearray()
        # Small pieces and reply buffers below and above the size that is
        # gathered, each buffer written over by a reply taken while the
        # bytes before it still wait.
        for size in (10, connection._Pending.GATHER - 1, connection._Pending.GATHER, 3, 200000, 70000, 5, 0):
            if rng.random() < 0.5:
                data = rng.randbytes(size)
            else:
                data = buffers.take(size)
                data[:] = rng.randbytes(size)
            expected += data
            pending.add(data)
            while len(pending) > 100000:
                pending.send(sock)
                scribble = buffers.take(1 << 18)
                scribble[:] = bytes([0xAA]) * len(scribble)
                buffers.give_back(scribble)
        while pending:
            pending.send(sock)
        self.assertEqual(bytes(sock.got), bytes(expected))

    def test_a_buffer_given_back_is_taken_again_and_one_too_small_is_not(self):
        buffers = connection.ReplyBuffers()
        first = buffers.take(1000)
        kept = first.obj
        buffers.give_back(first)
        self.assertIs(buffers.take(500).obj, kept)
        buffers.give_back(buffers.take(10))
        larger = buffers.take(2000)
        self.assertEqual(len(larger), 2000)
        self.assertIsNot(larger.obj, kept)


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
