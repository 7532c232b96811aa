"""The chunks one cloud folder holds. Each payload is kept as it came (the
marker byte and the data) in a scratch file of the portal's, read back or
mapped (for a download, served from the page cache as a real server's
storage would be) so that a backup of gigabytes does not live in the
portal's memory; what the checks read (which chunks are held, at what
length) stays in memory.

Callers hold the cloud file system's lock (cloudfs.CloudState.lock).
"""
import mmap
import os
import tempfile


class BlockStore:
    def __init__(self, scratch):
        """scratch: the portal's folder, or None for the system's temporary one."""
        # Unlinked at once: nothing is left behind, even by a killed portal.
        self._file = tempfile.TemporaryFile(dir=scratch)
        self._end = 0
        # chunk id (hex) -> (offset, length, committed length or None)
        self._index = {}
        # The file mapped for serving, remade when the file grew past it;
        # views handed out keep an older mapping alive on their own.
        self._map = None

    def put(self, chunk_id, payload, committed_len=None):
        """Holds payload as the chunk's, in place of what it held;
        committed_len for a chunk that came through direct storage."""
        offset = self._end
        view = memoryview(payload)
        while view:
            view = view[os.pwrite(self._file.fileno(), view, self._end):]
            self._end = offset + len(payload) - len(view)
        self._index[chunk_id] = (offset, len(payload), committed_len)

    def holds(self, chunk_id):
        return chunk_id in self._index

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

    def view(self, chunk_id):
        """The chunk's payload as a read-only view of the store, or None when
        it is not held: a download is served without reading its chunks into
        memory first. What put wrote never changes (later puts append), so
        a view stays true after the lock is let go."""
        entry = self._index.get(chunk_id)
        if entry is None:
            return None
        offset, length, _ = entry
        if not length:
            return memoryview(b"")
        if self._map is None or len(self._map) < offset + length:
            self._map = mmap.mmap(self._file.fileno(), self._end, access=mmap.ACCESS_READ)
        return memoryview(self._map)[offset:offset + length]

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
        # Not closed: a reply still sending may hold views of it.
        self._map = None
        self._file.close()
