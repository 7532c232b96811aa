"""One accepted TLS connection: reads Kolp frames, logs them, hands each to
the handler registered for its type, and writes what any thread queues.

One thread does all reads and writes of a connection, since a TLS session
must not be read and written by two threads at once; other threads queue
bytes and wake it.

Protocol modules (aapi.py now; the transfer multiplexer later) register
their frame types with `register`; a frame of a type nobody handles is only
logged.
"""
import collections
import itertools
import os
import select
import socket
import ssl
import threading

from . import wire

# Bytes a stream may have made ahead of the socket: enough to keep it busy.
STREAM_AHEAD = 1 << 20
# The frames of a stream joined into one send.
STREAM_BATCH = 1 << 18
# Streams of this many bytes or more are framed on a thread of their own.
FRAMED_STREAM = STREAM_BATCH
# Bytes read in one turn before the queued bytes get their turn: a TLS read
# gives one record (16 KiB), and a wait between records would cost a
# select() each.
READ_AHEAD = 1 << 20


# What the outbox holds as plain bytes to send (the rest are streams).
_BYTES = frozenset((bytes, bytearray, memoryview))


class ReplyBuffers:
    """Buffers that a connection's large replies are laid out in, each used
    again once the connection sent it: a fresh megabyte for every chunk a
    download gets cost the allocator a page fault and a zeroing for each
    page, a fifth of the connection thread's time. A buffer taken again
    holds the bytes of the reply before: the taker writes every byte of it.
    Any thread may take one; the connection's thread gives them back."""

    # Bytes of free buffers kept: the chunk replies a download has in
    # flight (ten of a megabyte) are placed in one read turn, all at once.
    KEPT = 32 << 20

    def __init__(self):
        self._lock = threading.Lock()
        self._free = []
        self._kept = 0

    def take(self, size):
        """A writable memoryview of size bytes, to be queued whole (send())."""
        with self._lock:
            buffer = self._free.pop() if self._free else None
            if buffer is not None:
                self._kept -= len(buffer)
        if buffer is None or len(buffer) < size:
            # With room to spare: compressed chunks of one size differ by a few bytes.
            buffer = bytearray(size + (size >> 4))
        return memoryview(buffer)[:size]

    def give_back(self, view):
        buffer = view.obj
        view.release()
        with self._lock:
            if self._kept + len(buffer) <= self.KEPT:
                self._kept += len(buffer)
                self._free.append(buffer)


class _Pending:
    """Bytes queued for the socket, sent from the front without moving the
    rest: small pieces gathered into one buffer so that they leave in few
    TLS records, large ones kept as they came. A memoryview is a reply
    buffer (ReplyBuffers), given back once it is sent or copied."""

    GATHER = 1 << 16

    def __init__(self, buffers):
        self._buffers = buffers
        self._chunks = collections.deque()
        self._sent = 0
        self._size = 0

    def __len__(self):
        return self._size

    def add(self, data):
        self._size += len(data)
        if len(data) < self.GATHER:
            tail = self._chunks[-1] if self._chunks else None
            if isinstance(tail, bytearray) and len(tail) < self.GATHER:
                tail += data
            else:
                self._chunks.append(bytearray(data))
            if data.__class__ is memoryview:
                self._buffers.give_back(data)
        else:
            self._chunks.append(data)

    def send(self, sock):
        """Sends what the socket takes now."""
        while self._chunks:
            head = self._chunks[0]
            with memoryview(head) as view:
                try:
                    sent = sock.send(view[self._sent:self._sent + STREAM_BATCH])
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    return
            self._sent += sent
            self._size -= sent
            if self._sent == len(head):
                self._chunks.popleft()
                self._sent = 0
                if head.__class__ is memoryview:
                    self._buffers.give_back(head)


class _InlineStream:
    """The frames of one small streamed reply, made by the connection's
    thread as it takes them: handing a few frames to the framer would cost
    more than making them."""

    def __init__(self, frames):
        self._frames = iter(frames)
        self._ended = False

    def take(self, limit):
        frames, size = [], 0
        while size < limit:
            frame = next(self._frames, None)
            if frame is None:
                self._ended = True
                break
            frames.append(frame)
            size += len(frame)
        return frames, self._ended

    def has_frames(self):
        return True


class _Stream:
    """The frames of one large streamed reply, made by the connection's framer."""

    def __init__(self, framer, frames):
        self.framer = framer
        self.frames = frames
        # Made and not yet taken by the connection's thread.
        self.ready = collections.deque()
        self.ended = False
        self.error = None

    def take(self, limit):
        return self.framer.take(self, limit)

    def has_frames(self):
        return self.framer.has_frames(self)


class _Framer:
    """Makes the frames of a connection's streams, in order, on a thread of
    its own and at most STREAM_AHEAD bytes ahead of the connection's thread
    that sends them: the copy of a large reply into its frames then runs
    while the frames before it are encrypted and sent, which the connection
    does without the interpreter lock."""

    def __init__(self, wake):
        self._wake = wake
        self._cond = threading.Condition()
        # Streams whose frames are not all made yet, in the order they leave.
        self._streams = collections.deque()
        self._ahead = 0
        self._stopped = False
        threading.Thread(target=self._run, daemon=True).start()

    def add(self, frames):
        stream = _Stream(self, frames)
        with self._cond:
            self._streams.append(stream)
            self._cond.notify_all()
        return stream

    def take(self, stream, limit):
        """(The frames of stream made so far, up to about limit bytes,
        whether the stream ended with them); raises what making it raised."""
        with self._cond:
            frames, size = [], 0
            while stream.ready and size < limit:
                frame = stream.ready.popleft()
                frames.append(frame)
                size += len(frame)
            if size:
                self._ahead -= size
                self._cond.notify_all()
            if stream.error is not None and not stream.ready:
                raise stream.error
            return frames, stream.ended and not stream.ready

    def has_frames(self, stream):
        with self._cond:
            return bool(stream.ready) or stream.ended

    def stop(self):
        with self._cond:
            self._stopped = True
            self._cond.notify_all()

    def _run(self):
        while True:
            with self._cond:
                while not self._streams and not self._stopped:
                    self._cond.wait()
                if self._stopped:
                    return
                stream = self._streams[0]
            try:
                for frame in stream.frames:
                    with self._cond:
                        while self._ahead >= STREAM_AHEAD and not self._stopped:
                            self._cond.wait()
                        if self._stopped:
                            return
                        # The connection's thread took all there was and may be waiting.
                        wake = not stream.ready
                        stream.ready.append(frame)
                        self._ahead += len(frame)
                    if wake:
                        self._wake()
            except Exception as error:  # handed to the connection's thread, which fails as it did inline
                stream.error = error
            with self._cond:
                stream.ended = True
                self._streams.popleft()
            self._wake()

_handlers = {}


def register(frame_types, factory):
    """factory(connection) gives the object whose on_frame(type, seq, payload)
    gets the frames of those types on that connection."""
    for ftype in frame_types:
        _handlers[ftype] = factory


class Connection:
    _ids = itertools.count(1)

    def __init__(self, sock, listener, log, portal):
        self.id = next(Connection._ids)
        self.sock = sock
        self.listener = listener
        self.log = log
        self.portal = portal
        self.open = True
        self._closing = None
        self._graceful = False
        self._lock = threading.Lock()
        self._outbox = collections.deque()
        # Non-blocking: a full pipe already holds a wake, and a waker must not
        # stall on it while it holds _wake_lock.
        self._wake_read, self._wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        # Guards the pipe's end of life: a wake after the close would write
        # into whatever file took the descriptor's number since.
        self._wake_lock = threading.Lock()
        # Whether the pipe holds a wake not read yet: one is enough, so that
        # a thread queueing a frame per request does not write each time.
        self._woken = False
        # The thread that runs the connection: what it queues itself goes out
        # at the top of its next turn, without waking it through the pipe.
        self._runner = None
        # Made on the first streamed reply.
        self._framer = None
        self.reply_buffers = ReplyBuffers()
        self._protocols = {}
        # Frame type -> the bound on_frame of its protocol on this connection (the reading thread's).
        self._receivers = {}
        # Set by the requests seen on it: the device it speaks for, its role
        # ("management" after a sign-in, "backup" after a session request)
        # and whether the portal accepted a session on it; for a sync
        # session, whether its answer let the device upload without a reply
        # to each UploadFile, whether it told the device that the portal's
        # version always wins a conflict, and the folders (ids) it named
        # once accepted.
        self.device = None
        self.role = None
        self.session_open = False
        self.multiple_uploads = False
        self.portal_always_wins = False
        self.sync_folders = []

    def protocol(self, factory):
        """The connection's one instance of a protocol module's state."""
        # Read without the lock first: every frame asks, and a made one never changes.
        made = self._protocols.get(factory)
        if made is not None:
            return made
        with self._lock:
            if factory not in self._protocols:
                self._protocols[factory] = factory(self)
            return self._protocols[factory]

    def send(self, frames, headers=None):
        """Queues frames; an item may hold several whole frames, which then
        leave in one send, and may be a view taken from reply_buffers, which
        the connection then owns. headers: the (type, seq, length) of each
        of them when the caller made them, so they are not read back for
        the log."""
        # The connection's own thread sends what it queued at the top of its next turn, unwoken.
        runner = threading.get_ident() == self._runner
        with self._lock:
            if headers is None:
                headers = []
                for data in frames:
                    at = 0
                    while at < len(data):
                        header = wire.HEADER.unpack_from(data, at)
                        headers.append(header)
                        at += wire.HEADER_LEN + header[2]
            if runner:
                # Logged with the frames of the turn that answered, without
                # a hold of the log's lock each: the turn ends with a flush().
                log_frame = self.log.frame_sink()
                conn = self.id
                for ftype, seq, length in headers:
                    log_frame((conn, "out", ftype, seq, length))
            else:
                self.log.add_frames(self.id, "out", headers)
            self._outbox.extend(frames)
        if not runner:
            self._wake()

    def send_stream(self, frames, size):
        """Queues frames that are made as the socket takes them (an iterable
        of frames carrying about size bytes; from FRAMED_STREAM on made on
        the connection's framer thread), so that a large reply starts
        leaving before its end is made. What is queued after them waits for
        their end."""
        with self._lock:
            if size < FRAMED_STREAM:
                self._outbox.append(_InlineStream(frames))
            else:
                if self._framer is None:
                    self._framer = _Framer(self._wake)
                self._outbox.append(self._framer.add(frames))
        self._wake()

    def send_raw(self, data, note):
        with self._lock:
            self.log.add("raw", conn=self.id, dir="out", len=len(data), note=note)
            self._outbox.append(data)
        self._wake()

    def close(self, reason, graceful=False):
        """Asks the connection's thread to close it: at once, or when graceful
        after the queued bytes went out, with a TLS close_notify."""
        with self._lock:
            if self._closing is None:
                self._closing = reason
                self._graceful = graceful
        self._wake()

    def _wake(self):
        if threading.get_ident() == self._runner:
            return
        with self._wake_lock:
            if self._wake_write is None or self._woken:
                return
            try:
                os.write(self._wake_write, b"x")
                self._woken = True
            except OSError:
                pass

    def run(self):
        self._runner = threading.get_ident()
        # Placed by the flush that ends each read turn, like its frames.
        self.log.defer_entries(True)
        self.sock.setblocking(False)
        frames = wire.FrameBuffer()
        pending = _Pending(self.reply_buffers)
        try:
            while True:
                with self._lock:
                    if self._closing is not None and not self._graceful:
                        break
                    self._fill(pending)
                    draining = self._closing is not None
                    # A stream whose next frames are still being made is waited for through the pipe.
                    sendable = bool(pending) or self._head_has_frames()
                pending.send(self.sock)
                if draining:
                    if not pending:
                        break
                    select.select([], [self.sock], [])
                    continue
                if not self.sock.pending():
                    # A stream left in the outbox is filled on the next turn.
                    wanted_write = [self.sock] if sendable else []
                    readable, _, _ = select.select([self.sock, self._wake_read], wanted_write, [])
                    if self._wake_read in readable:
                        with self._wake_lock:
                            os.read(self._wake_read, 4096)
                            self._woken = False
                    if self.sock not in readable:
                        continue
                if not self._read(frames):
                    self.close("peer closed")
                # The entries of this turn are in the log before the connection waits again.
                self.log.flush()
        except wire.WireError as error:
            self.log.add("bad_frame", conn=self.id, error=str(error))
            self.close("bad frame: %s" % error)
        except (OSError, ValueError) as error:
            self.close("I/O failed: %s" % error)
        finally:
            self.log.defer_entries(False)
        self._finish()

    def _read(self, frames):
        """Reads what the socket holds, up to READ_AHEAD bytes, and hands
        each frame to its handler; False when the peer closed."""
        got = 0
        # Each frame type's on_frame, looked up once per connection: every frame passes here.
        receivers = self._receivers
        # Frames are logged in a batch, in their order before anything their handlers log.
        log_frame = self.log.frame_sink()
        conn = self.id
        while got < READ_AHEAD and self._closing is None:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return True
            if not data:
                return False
            got += len(data)
            for ftype, seq, payload in frames.feed(data):
                # A link dropped at a frame delivers nothing after it, as a
                # cut connection would, even what came in the same read.
                if self._closing is not None:
                    break
                log_frame((conn, "in", ftype, seq, len(payload)))
                receiver = receivers.get(ftype)
                if receiver is None:
                    factory = _handlers.get(ftype)
                    if factory is None:
                        continue
                    receivers[ftype] = receiver = self.protocol(factory).on_frame
                receiver(ftype, seq, payload)
        return True

    def _fill(self, pending):
        """Moves the outbox into pending (under the lock); a stream's frames
        only while pending holds less than STREAM_AHEAD bytes."""
        outbox = self._outbox
        while outbox:
            head = outbox[0]
            # A class look-up, not isinstance(): a turn moves an answer or more for each request it read.
            if head.__class__ in _BYTES:
                pending.add(outbox.popleft())
                continue
            if len(pending) >= STREAM_AHEAD:
                return
            frames, ended = head.take(STREAM_BATCH)
            for data in frames:
                ftype, seq, length = wire.HEADER.unpack_from(data)
                self.log.add_frame(self.id, "out", ftype, seq, length)
                pending.add(data)
            if ended:
                self._outbox.popleft()
            elif not frames:
                return

    def _head_has_frames(self):
        """Whether the outbox's head can be moved now (under the lock)."""
        if not self._outbox:
            return False
        head = self._outbox[0]
        return head.__class__ in _BYTES or head.has_frames()

    def _finish(self):
        self.open = False
        with self._lock:
            if self._framer is not None:
                self._framer.stop()
        self.log.add("close", conn=self.id, reason=self._closing)
        if self._graceful:
            try:
                self.sock.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass  # close_notify went out or the link is gone; nothing to wait for
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self._wake_lock:
            os.close(self._wake_read)
            os.close(self._wake_write)
            self._wake_write = None

    def describe(self):
        return {"id": self.id, "listener": self.listener.name, "open": self.open,
                "device": self.device, "role": self.role, "session_open": self.session_open}
