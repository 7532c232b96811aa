"""The chunks one cloud folder holds. Each payload is kept as it came (the
marker byte and the data) in a scratch file of the portal's and read back
when it is served (a download's chunks a block at a time, as they are
sent), so that a backup of gigabytes does not live in the portal's memory;
what the checks read (which chunks are held, at what length) stays in
memory. A payload is written by put(), in one call, before the Block Put's
reply is made: a reply that says stored must not stand for bytes still
waiting in memory, whose write could fail after it left. The file is not
synced: it is unlinked when made, so nothing of it outlives the portal,
and a sync would buy no durability.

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


class BlockStore:
    def __init__(self, scratch):
        """scratch: the portal's folder, or None for the system's temporary one."""
        # Unlinked at once: nothing is left behind, even by a killed portal.
        self._file = tempfile.TemporaryFile(dir=scratch)
        self._end = 0
        # chunk id (hex) -> (offset, length, committed length or None)
        self._index = {}

    def put(self, chunk_id, payload, committed_len=None):
        """Holds payload (bytes or tlv.Pieces) as the chunk's, in place of
        what it held; committed_len for a chunk that came through direct
        storage. Raises OSError, holding what it held before, when the
        payload could not be written."""
        offset = self._end
        length = len(payload)
        if payload.__class__ is tlv.Pieces:
            self._write(payload.views(), offset)
        else:
            # The usual chunk of a small file: one plain write.
            written = os.pwrite(self._file.fileno(), payload, offset)
            if written < length:
                self._write([memoryview(payload)[written:]], offset + written)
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

    def missing(self, records):
        """The indexes of the 23-byte records (chunk id, length) whose chunk is not held."""
        index = self._index
        if len(records) == 23:
            # A small file's map of one chunk: most lists of a backup, asked at its chunk list and its commit.
            return [] if records[:20].hex() in index else [0]
        return [at // 23 for at in range(0, len(records) - 22, 23) if records[at:at + 20].hex() not in index]

    def payload(self, chunk_id):
        """The chunk's payload, or None when it is not held."""
        entry = self._index.get(chunk_id)
        if entry is None:
            return None
        offset, length, _ = entry
        data = os.pread(self._file.fileno(), length, offset)
        if len(data) != length:
            raise OSError("the block store lost %d bytes of chunk %s" % (length - len(data), chunk_id))
        return data

    def blocks(self, chunk_id):
        """The chunk's payload as a tlv.Blocks read from the store while it
        is sent (block by block, or into the buffers it is given), or None
        when it is not held. What put wrote never changes (later puts
        append), so the read stays true after the lock is let go, and the
        file stays open while a reply still reads it."""
        entry = self._index.get(chunk_id)
        if entry is None:
            return None
        offset, length, _ = entry
        file = self._file

        def read():
            at, end = offset, offset + length
            while at < end:
                data = os.pread(file.fileno(), min(READ_BLOCK, end - at), at)
                if not data:
                    raise OSError("the block store lost %d bytes of chunk %s" % (end - at, chunk_id))
                yield data
                at += len(data)

        def read_into(views):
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
