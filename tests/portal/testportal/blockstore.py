"""The chunks one cloud folder holds. Each payload is kept as it came (the
marker byte and the data) in a scratch file of the portal's and read back
when it is served (a download's chunks a block at a time, as they are
sent), so that a backup of gigabytes does not live in the portal's memory; what the checks read (which chunks are held, at what
length) stays in memory. Small payloads gather in memory and reach the file
a megabyte at a time: a backup of small files paid a system call per chunk.

Callers hold the cloud file system's lock (cloudfs.CloudState.lock).
"""
import os
import tempfile

from . import tlv

# A download's chunks are read in blocks this large: below the allocator's
# mapping threshold, so each block lands in memory used again and warm (a
# mapping of the store, or a fresh buffer per chunk, costs a page walk or
# fault per page, several times the copy). A multiple of the TLV segment.
READ_BLOCK = 1 << 16
# Buffers given to one write or read: well below the system's limit of 1024.
WRITE_VIEWS = 256
# Payloads up to SMALL bytes gather in memory until GATHERED bytes wait.
SMALL = 1 << 16
GATHERED = 1 << 20


class BlockStore:
    def __init__(self, scratch):
        """scratch: the portal's folder, or None for the system's temporary one."""
        # Unlinked at once: nothing is left behind, even by a killed portal.
        self._file = tempfile.TemporaryFile(dir=scratch)
        self._end = 0
        # chunk id (hex) -> (offset, length, committed length or None)
        self._index = {}
        # (gathered payloads, their offset): the bytes from that offset on,
        # not written yet. Written, it is replaced, never emptied, so that a
        # read that took it still finds what it held; a chunk lies wholly
        # there or wholly in the file.
        self._gathered = (bytearray(), 0)

    def put(self, chunk_id, payload, committed_len=None):
        """Holds payload (bytes or tlv.Pieces) as the chunk's, in place of
        what it held; committed_len for a chunk that came through direct
        storage."""
        offset = self._end
        length = len(payload)
        gathered, at = self._gathered
        if length <= SMALL:
            gathered += payload if payload.__class__ is not tlv.Pieces else bytes(payload)
            if len(gathered) >= GATHERED:
                self._write([memoryview(gathered)], at)
                self._gathered = (bytearray(), offset + length)
        else:
            if gathered:
                self._write([memoryview(gathered)], at)
            # Written from where the payload lies.
            self._write(tlv.Pieces([payload]).views(), offset)
            self._gathered = (bytearray(), offset + length)
        self._end = offset + length
        self._index[chunk_id] = (offset, length, committed_len)

    def _write(self, views, at):
        """Writes views from offset at, in one call for many of them."""
        while views:
            written = os.pwritev(self._file.fileno(), views[:WRITE_VIEWS], at)
            at += written
            while views and written >= len(views[0]):
                written -= len(views.pop(0))
            if written:
                views[0] = views[0][written:]

    def _gathered_bytes(self, offset, length):
        """The chunk's bytes from memory, or None when they are in the file."""
        gathered, at = self._gathered
        if offset < at:
            return None
        return bytes(gathered[offset - at:offset - at + length])

    def missing(self, records):
        """The indexes of the 23-byte records (chunk id, length) whose chunk is not held."""
        index = self._index
        return [at // 23 for at in range(0, len(records) - 22, 23) if records[at:at + 20].hex() not in index]

    def payload(self, chunk_id):
        """The chunk's payload, or None when it is not held."""
        entry = self._index.get(chunk_id)
        if entry is None:
            return None
        offset, length, _ = entry
        data = self._gathered_bytes(offset, length)
        if data is None:
            data = os.pread(self._file.fileno(), length, offset)
        if len(data) != length:
            raise OSError("the block store lost %d bytes of chunk %s" % (length - len(data), chunk_id))
        return data

    def blocks(self, chunk_id):
        """The chunk's payload as a tlv.Blocks read from the store while it
        is sent (block by block, or into the buffers it is given), or None
        when it is not held. What put wrote never changes
        (later puts append), so the read stays true after the lock is let
        go, and the file stays open while a reply still reads it."""
        entry = self._index.get(chunk_id)
        if entry is None:
            return None
        offset, length, _ = entry
        file = self._file

        def read():
            data = self._gathered_bytes(offset, length)
            if data is not None:
                yield data
                return
            at, end = offset, offset + length
            while at < end:
                data = os.pread(file.fileno(), min(READ_BLOCK, end - at), at)
                if not data:
                    raise OSError("the block store lost %d bytes of chunk %s" % (end - at, chunk_id))
                yield data
                at += len(data)

        def read_into(views):
            data = self._gathered_bytes(offset, length)
            if data is not None:
                for view in views:
                    view[:] = data[:len(view)]
                    data = data[len(view):]
                return
            # One call for many views: a chunk's bytes go straight into the frames of its reply.
            at, views, first = offset, list(views), 0
            while first < len(views):
                batch = views[first:first + WRITE_VIEWS]
                got = os.preadv(file.fileno(), batch, at)
                if not got:
                    raise OSError("the block store lost %d bytes of chunk %s" % (offset + length - at, chunk_id))
                at += got
                if got == sum(map(len, batch)):
                    # The usual whole read: no step for each view.
                    first += len(batch)
                    continue
                while first < len(views) and got >= len(views[first]):
                    got -= len(views[first])
                    first += 1
                if got:
                    views[first] = views[first][got:]

        return tlv.Blocks(length, read, read_into)

    def describe(self, chunk_id):
        """(length, committed length or None) of a held chunk."""
        _, length, committed_len = self._index[chunk_id]
        return length, committed_len

    def chunk_ids(self):
        return list(self._index)

    def clear(self):
        """Forgets every chunk, as a portal that lost its storage."""
        self._index.clear()

    def close(self):
        """Lets the file go: it closes with the last reply still reading it."""
        self._file = None
