"""The portal's cloud file system: the agent's CloudFS requests, answered
from a store per cloud folder (the low 32 bits of the folder id that the
requests carry).

Store of one folder:
  snapshots   id -> {"rc", "msg"}; the current snapshot is the last started;
              every version and deletion keeps the snapshot it was
              committed in, and listings (170, 180) and downloads by name
              (135, 200) serve the state of the snapshot they name: each
              file's last version of that snapshot or an earlier one
  txs         transaction id -> the file-transaction fields and its maps
  tx_aliases  (connection, sequence number of a 65) -> the transaction it
              opened: until its reply arrives the client names the
              transaction by that number, in later parts' 60 and in the
              commit, and the portal takes the number for it
  blocks      the chunks held, each payload as sent (blockstore.py): a
              Block Put whose digest does not match, or whose payload
              could not be written, is refused and leaves the store as it
              was
  maps        map-file name -> the 23-byte records
  files       (path, name) -> list of versions {attributes, md5, maps, guid...}
  by_guid     (guid device, guid version) -> (path, name, version index)
  moved       a folder's former full name -> the one it moved to; a device
              that had not heard of the move yet lists what it adds there
              under the former name, which the store takes as the new one
  deleted_identities
              (guid device, guid version) -> the accepted deletion of a file
              whose name another file holds by then (catalogue.py)

Downloads (40, 135, 136, 200, 201) are download.py's. Every catalogue
message is answered; what a real portal refuses gets its error record, logged
as a "refusal" (transfer.refuse): a request the store cannot serve (an
unknown block or file, a bad digest, a chunk it could not write) 1006; a chunk list or commit naming a
transaction that is not open 1001; the end of a snapshot (100) when none is
open 1001; a commit of a file some of whose chunks
never arrived 1006 "File is incomplete in Portal"; a direct-storage Block
Commit (35) of a chunk that storage does not hold, or holds at another
length, 1006. Replies of the change
queries (210, 215) are scripted; the knowledge reply of 230 comes from the
folder's knowledge set by control command, that of 255 (Get portal
knowledge) from that knowledge joined with every version stored, as a
portal knows what it holds.

Control commands:
  cloudfs_store {folder, payloads}
                                  the folder's store as JSON (payloads false:
                                  without the blocks' bytes)
  cloudfs_error {msg_type, occurrence, code, text}
                                  answers that occurrence (1 = the next one of
                                  that type, counted from this command) with an
                                  error record
  cloudfs_forget {folder}          the folder's store emptied, as by a portal
                                  that came back without the data
  cloudfs_set_folder {name, folder}
                                  the id that Set Folder answers for the name
  cloudfs_knowledge {folder, versions {device: version}, exceptions [[device, first, last]]}
  cloudfs_missing_form {form, storage}
                                  how missing chunks are answered: "ranges"
                                  (first index and count pairs, the default),
                                  "239" (the ranges in a nested 239) or "238"
                                  (each missing index with its upload URL
                                  <storage>/<folder>/<chunk id>?sig=..., in a
                                  nested 238); a Block Commit (35) takes the
                                  body stored under that URL as the payload
  cloudfs_download_form {form, storage}
                                  how a map-file Block Get with direct access
                                  (45) is answered: "239" (the records in a
                                  nested 239, the default) or "238" (each
                                  chunk's id, the storage URL
                                  <storage>/<folder>/<chunk id>?sig=... where
                                  its stored payload is put, and its length);
                                  storage GETs of those paths count the chunk's
                                  gets (log "storage_request")
  cloudfs_payloads {folder, path, name, dir}
                                  writes the stored payload of each chunk of
                                  the file's last version, in map order, to
                                  dir/000000.bin ...; {"count"}
  cloudfs_tx_ids {base}
                                  a 65's transaction gets the next id of a
                                  counter from base (skipping open ids)
                                  instead of its request's sequence number,
                                  as a real portal's ids differ; base 0 or
                                  none: the sequence number again
  cloudfs_start_tx_ids {base}
                                  a Start Transaction (50) gets the next id of
                                  a counter from base (skipping open ids)
                                  instead of one of the upper half, so that
                                  its id can meet a later request's sequence
                                  number, as on a real portal; base 0 or none:
                                  the upper half again
  cloudfs_changes {msg_type, text, xml, records}
                                  the next change reply of 210 or 215: text 223,
                                  XML 224, the folder's knowledge, the records
                                  (JSON file records with sync fields)

Log entries: "cloudfs_request", one per decoded request, with its fields.
"""
import bisect
import hashlib
import itertools
import os
import struct
import threading
import time

from . import blockstore, storage, tlv, transfer
from .control import CommandError, command

# The portal's refusals: a request it cannot serve or a file missing chunks
# (1006 "File is incomplete in Portal"), a transaction it does not hold
# (1001 "Invalid transaction ID").
ERROR_UNKNOWN = 1006
ERROR_INCOMPLETE = 1006
ERROR_INVALID_TX = 1001

# The request types this module answers, by the names of the transfer's
# messages.
BLOCK_PUT = 30
BLOCK_COMMIT = 35
BLOCK_GET = 40
BLOCK_GET_DIRECT = 45
START_FILE_TRANSACTION = 50
GET_MISSING_CHUNKS = 60
GET_MISSING_CHUNKS_2 = 65
COMMIT_FILE_TRANSACTION = 70
START_SNAPSHOT = 90
END_SNAPSHOT = 100
GET_CURRENT_SNAPSHOT = 110
DELETE_FILE = 120
GET_METADATA = 135
GET_METADATA_BY_GUID = 136
SET_FOLDER = 140
LIST_SNAPSHOTS = 150
GZIP_FULL_LIST = 170
GZIP_LIST = 180
DELETE_FILES_LIST = 190
FILE_GET = 200
FILE_GET_BY_GUID = 201
WAIT_FOR_CHANGES = 210
GET_EXCEPTIONS = 215
GET_SYNC_CLOUD_FILE = 230
COMMIT_FILE_TRANSACTION_V4 = 250
UPLOAD_FAILED = 252
GET_PORTAL_KNOWLEDGE = 255


class CloudError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


class Folder:
    def __init__(self, scratch):
        """scratch: the folder the chunks' payloads are kept in (None: the system's)."""
        self.snapshots = {}
        self.current = "0"
        self.txs = {}
        self.tx_aliases = {}
        self.blocks = blockstore.BlockStore(scratch)
        self.maps = {}
        self.files = {}
        self.by_guid = {}
        self.deleted_identities = {}
        self.versions = {}
        self.exceptions = []
        # (device, version) pairs a device listed that the store could not
        # take yet (its upload failed, or the relay left it out as a
        # concurrent change): holes of the portal's knowledge.
        self.lacking = set()
        # Full name a folder had -> the one it was stored under next.
        self.moved = {}
        # Lower-cased GVSN device -> the highest version stored under it
        # (note_version): a held sync feed reads this, not every file.
        self.highest = {}
        # The same by the device as stored: the knowledge the sync replies carry.
        self.seen = {}
        # Where each stored version lies, for the sync feeds' queries.
        self.numbers = VersionIndex()


class VersionIndex:
    """The places of the store's versions by GVSN device (lower case) and
    number: a file's (path, name), or None for a deletion kept by identity
    only. The sync feeds find what lies beyond a device's knowledge here,
    so that their cost follows what they answer, not what the store holds.
    Every stored version has an entry; an entry may be stale (the file moved
    on since), so a reader checks the place's versions themselves."""

    def __init__(self):
        # device -> [(number, order, place)] sorted by number
        self._entries = {}
        self._order = itertools.count()

    def add(self, device, number, place):
        entries = self._entries.setdefault(device.lower(), [])
        entry = (number, next(self._order), place)
        if entries and entries[-1][0] > number:
            bisect.insort(entries, entry)
        else:
            entries.append(entry)

    def devices(self):
        return list(self._entries)

    def places(self, device, first, last=None):
        """The places of the device's versions numbered first to last (no end for None)."""
        entries = self._entries.get(device.lower(), [])
        end = len(entries) if last is None else bisect.bisect_left(entries, (last + 1,))
        return [entry[2] for entry in entries[bisect.bisect_left(entries, (first,)):end]]


class CloudState:
    def __init__(self, portal):
        self.portal = portal
        # Held by every reader and writer of the store; notified after each
        # request, so that a wait for a stored version ends at its commit.
        # Requests take the bare lock, whose enter and exit are no Python
        # calls, as the condition's are.
        self.mutex = threading.RLock()
        self.lock = threading.Condition(self.mutex)
        self.folders = {}
        self.next_snapshot = 1
        self.next_tx = 1
        self.folder_ids = {}
        self.counts = {}
        self.errors = {}
        self.changes = {}
        self.missing_form = "ranges"
        self.storage = ""
        self.next_signature = 1
        # (msg_type, occurrence) -> True: the link closes instead of answering.
        self.drops = {}
        # How a map-file Block Get with direct access (45) is answered.
        self.download_form = "239"
        self.download_storage = ""
        # (GVSN device, GVSN version) -> the error a device's 252 gave for it.
        self.upload_failures = {}
        # cloudfs_tx_ids: the next id a 65 opens its transaction under, or
        # None for the request's sequence number.
        self.next_request_tx = None
        # cloudfs_start_tx_ids: the next id a 50 opens its transaction
        # under, or None for one of the upper half.
        self.next_start_tx = None
        # folder id -> what the download side was told and has served
        self.downloads = {}
        # Called with the lock held after each request that can store or
        # fail a version: a held sync feed looks for its answer there
        # instead of being woken for every commit of a long upload.
        self.watchers = set()

    def folder(self, folder_id):
        # One look-up when the folder is there: a backup asks several times per file.
        folder = self.folders.get(folder_id)
        if folder is None:
            folder = self.folders[folder_id] = Folder(self.portal.folder)
        return folder

    def forget(self, folder_id):
        """The folder's store emptied, its chunks' payloads with it."""
        old = self.folders.pop(folder_id, None)
        if old is not None:
            old.blocks.close()


def text(data):
    return data.decode("utf-8", "replace")


def metadata_md5(attributes):
    """The backup metadata digest: the values of the key=value lines."""
    values = "".join([line.partition("=")[2] for line in attributes.split("\n") if "=" in line])
    return hashlib.md5(values.encode()).hexdigest()


def attribute_size(attributes):
    for line in attributes.split("\n"):
        if line.startswith("Size="):
            try:
                return int(line[5:], 0)
            except ValueError:
                return 0
    return 0


def strip(path):
    if path == "/":
        return ""
    if path.startswith("/"):
        path = path[1:]
    if path.endswith("/"):
        path = path[:-1]
    return path


# ---- reading the requests ----

def read_tx_fields(reader, fields, attributes_as_tag):
    """The file-transaction fields after the folder id; GUID tags are there
    when the next tag is 225."""
    child = reader.message()
    if child.type == 225:
        fields["guid_device"] = text(child.read_all())
        fields["guid_version"] = int(reader.tag(218) or b"0")
        fields["gvsn_device"] = text(reader.tag(226))
        fields["gvsn_version"] = int(reader.tag(219) or b"0")
        fields["guid_tags"] = True
        fields["path"] = text(reader.tag(201))
    else:
        fields["guid_tags"] = False
        fields["path"] = text(child.read_all()) if child.type == 201 else ""
    fields["name"] = text(reader.tag(200))
    fields["attributes"] = text(reader.tag(212) if attributes_as_tag else reader.read_all())


def read_chunk_list(reader, fields):
    fields["folder"] = reader.uint()
    fields["tx"] = reader.ushort()
    fields["map_index"] = reader.ushort()
    fields["map_name"] = text(reader.tag(201))
    records = reader.tag(204)
    digest = reader.read(16)
    fields["records"] = records
    fields["chunks"] = len(records) // 23
    fields["md5_ok"] = hashlib.md5(records).digest() == digest and len(records) % 23 == 0


# ---- answers ----

def missing_ranges(missing):
    """The missing indexes (ascending) as (first index, count) items."""
    ranges = []
    for index in missing:
        if ranges and ranges[-1][0] + ranges[-1][1] == index:
            ranges[-1][1] += 1
        else:
            ranges.append([index, 1])
    return [item for first, count in ranges for item in (tlv.Int(4, first), tlv.Int(2, count))]


def storage_path(folder_id, chunk_id):
    return "/%d/%s" % (folder_id, chunk_id)


def missing_reply(shared, folder_id, records, fields):
    """The missing chunks of a chunk list in the form the test chose."""
    folder = shared.folder(folder_id)
    missing = folder.blocks.missing(records)
    fields["missing"] = missing
    if shared.missing_form == "ranges":
        return missing_ranges(missing)
    if shared.missing_form == "239":
        return [tlv.Message(239, missing_ranges(missing))]
    entries = []
    for index in missing:
        chunk_id = records[index * 23:index * 23 + 20].hex()
        url = "%s%s?sig=%d" % (shared.storage, storage_path(folder_id, chunk_id), shared.next_signature)
        shared.next_signature += 1
        entries += [tlv.Int(4, index), tlv.tag(237, url)]
    return [tlv.Message(238, entries)]


def direct_map_reply(shared, folder_id, records):
    """A map file as a nested 238: each chunk's id, the storage URL that now
    holds its stored payload (as tampered so far), and its length."""
    folder = shared.folder(folder_id)
    entries = []
    for i in range(0, len(records), 23):
        chunk_id = records[i:i + 20]
        path = storage_path(folder_id, chunk_id.hex())
        storage.put(shared.portal, path, folder.blocks.payload(chunk_id.hex()) or b"")
        url = "%s%s?sig=%d" % (shared.download_storage, path, shared.next_signature)
        shared.next_signature += 1
        entries += [chunk_id, tlv.tag(237, url), tlv.Int(4, int.from_bytes(records[i + 20:i + 23], "big"))]
    return tlv.Message(238, entries)


def file_record(path, name, version, sync):
    """A file's 204 record, encoded: a listing holds one for each file, and
    a message of tag objects took a dozen calls of the encoder for each."""
    tags = [(201, path), (200, name), (203, version["md5"]), (212, version["attributes"])]
    if sync:
        tags += [(225, version.get("guid_device", "")), (218, str(version.get("guid_version", 0))),
                 (226, version.get("gvsn_device", "")), (219, str(version.get("gvsn_version", 0))),
                 (220, "true" if version.get("deleted") else "false"), (227, str(version.get("modified", 0)))]
    return tlv.encode_tags(204, tags)


def list_items(records):
    """The gzip list of file_record()s; a nested message encodes as it does alone."""
    return [tlv.Gzip(tlv.Message(216, [b"".join(records)]))] if records else []


def snapshot_number(text):
    """The snapshot a request names; None (the newest state) for none."""
    try:
        number = int(text)
    except ValueError:
        return None
    return number if number > 0 else None


def version_in(versions, snapshot=None):
    """The version of a file that a snapshot holds: the last one committed
    in that snapshot or an earlier one (None: the newest)."""
    for version in reversed(versions):
        if snapshot is None or version.get("snapshot", 0) <= snapshot:
            return version
    return None


def live_files(folder, snapshot=None):
    """The files a snapshot holds (None: the newest state), each with its version."""
    for (path, name), versions in sorted(folder.files.items()):
        version = version_in(versions, snapshot)
        if version is not None and not version.get("deleted"):
            yield path, name, version


def selected(path, name, folder_paths, file_paths, recursive):
    full = path + "/" + name if path else name
    for wanted in folder_paths:
        if wanted == "":
            if recursive or path == "":
                return True
        elif full == wanted or (recursive and full.startswith(wanted + "/")) or (not recursive and path == wanted):
            return True
    return full in file_paths


def note_version(folder, place, version):
    """Called for each version the store takes, renumbers or moves to another
    place ((path, name), or None for a deletion kept by identity only)."""
    device = version.get("gvsn_device") or ""
    number = int(version.get("gvsn_version") or 0)
    folder.numbers.add(device, number, place)
    if device:
        folder.highest[device.lower()] = max(folder.highest.get(device.lower(), 0), number)
        folder.seen[device] = max(folder.seen.get(device, 0), number)


def add_version(folder, key, version):
    """Stores a new version of the file at key (path, name)."""
    folder.files.setdefault(key, []).append(version)
    note_version(folder, key, version)


def has_gvsn(version, device, number):
    return (version.get("gvsn_device") or "").lower() == device.lower() \
        and int(version.get("gvsn_version") or 0) == number


def stores(folder, device, number):
    for place in folder.numbers.places(device, number, number):
        versions = folder.deleted_identities.values() if place is None else folder.files.get(place, ())
        if any(has_gvsn(version, device, number) for version in versions):
            return True
    return False


def places_of(folder, vector=None, ranges=()):
    """The files (path, name), in order, that may hold a version beyond the
    vector (device -> version; None: none asked) or in the ranges."""
    places = set()
    if vector is not None:
        known = {device.lower(): number for device, number in vector.items()}
        for device in folder.numbers.devices():
            places.update(folder.numbers.places(device, known.get(device, 0) + 1))
    for device, first, last in ranges:
        places.update(folder.numbers.places(device or "", first, last))
    places.discard(None)
    return sorted(place for place in places if place in folder.files)


def exception_ranges(folder):
    """The exception ranges of the portal's knowledge: the scripted ones,
    then each version a device listed that the store still lacks."""
    lacking = [[device, number, number] for device, number in sorted(folder.lacking)
               if not stores(folder, device, number)]
    return [list(r) for r in folder.exceptions] + lacking


def seen_versions(folder):
    """The highest version of each device the portal has seen in the folder:
    the scripted vector joined with every version it stored. It never goes
    back when a device's versions are superseded by another's."""
    versions = dict(folder.versions)
    for device, number in folder.seen.items():
        versions[device] = max(versions.get(device, 0), number)
    return versions


def sync_knowledge_items(folder):
    """The portal's knowledge as the sync replies carry it (221, 232)."""
    pairs = []
    for device, number in sorted(seen_versions(folder).items()):
        pairs += [tlv.tag(226, device), tlv.tag(219, str(number))]
    return [tlv.Message(221, pairs), exceptions_item(folder)]


def exceptions_item(folder):
    ranges = []
    for device, first, last in exception_ranges(folder):
        ranges += [tlv.tag(226, device), tlv.tag(219, str(first)), tlv.tag(219, str(last))]
    return tlv.Message(232, ranges)


def knowledge_items(folder):
    versions = []
    for device, version in sorted(folder.versions.items()):
        versions += [tlv.tag(226, device), tlv.tag(219, str(version))]
    return [tlv.Message(221, versions), exceptions_item(folder)]


def sync_record_from_json(obj):
    version = {"attributes": obj.get("attributes", ""), "md5": obj.get("md5") or metadata_md5(obj.get("attributes", "")),
               "guid_device": obj.get("guid_device", ""), "guid_version": obj.get("guid_version", 0),
               "gvsn_device": obj.get("gvsn_device", ""), "gvsn_version": obj.get("gvsn_version", 0),
               "deleted": obj.get("deleted", False), "modified": obj.get("modified", 0)}
    return file_record(obj.get("path", ""), obj.get("name", ""), version, True)


def resolve_tx(folder, conn_id, tx):
    """The transaction a client's id names: an open one opened by a 65 of that
    sequence number on the connection, else the id itself."""
    alias = folder.tx_aliases.get((conn_id, tx))
    return alias if alias in folder.txs else tx


def _snapshot_folder(shared, reader, fields):
    fields["folder"] = reader.uint()
    return shared.folder(fields["folder"])


def _start_snapshot(shared, msg_type, reader, fields, origin):
    folder = _snapshot_folder(shared, reader, fields)
    # Named by the portal's clock in milliseconds, as the agent reads them.
    number = max(shared.next_snapshot, int(time.time() * 1000))
    shared.next_snapshot = number + 1
    snapshot = str(number)
    folder.snapshots[snapshot] = {"rc": "", "msg": ""}
    folder.current = snapshot
    fields["snapshot"] = snapshot
    return [tlv.tag(202, snapshot)]


def _end_snapshot(shared, msg_type, reader, fields, origin):
    folder = _snapshot_folder(shared, reader, fields)
    fields["rc"] = text(reader.tag(213))
    fields["msg"] = text(reader.tag(214))
    opened = folder.snapshots.get(folder.current)
    if opened is None or opened["rc"]:
        raise CloudError(ERROR_INVALID_TX, "No snapshot is open in folder %d" % fields["folder"])
    folder.snapshots[folder.current] = {"rc": fields["rc"], "msg": fields["msg"], "ended": int(time.time())}
    count = sum(1 for _ in live_files(folder))
    return [tlv.tag(224, '<obj><att id="files"><val>%d</val></att></obj>' % count)]


def _get_current_snapshot(shared, msg_type, reader, fields, origin):
    return [tlv.tag(202, _snapshot_folder(shared, reader, fields).current)]


def _list_snapshots(shared, msg_type, reader, fields, origin):
    folder = _snapshot_folder(shared, reader, fields)
    items = []
    for snapshot in sorted(folder.snapshots, key=int):
        items += [tlv.tag(202, snapshot), tlv.tag(213, folder.snapshots[snapshot]["rc"])]
    return items


def _start_file_transaction(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    read_tx_fields(reader, fields, False)
    return [tlv.Int(2, start_tx(shared, fields))]


def _get_missing_chunks(shared, msg_type, reader, fields, origin):
    """60 names an open transaction; 65 opens one with its first map."""
    if msg_type == GET_MISSING_CHUNKS_2:
        fields["folder"] = reader.uint()
        read_tx_fields(reader, fields, True)
    tx_fields = dict(fields)
    read_chunk_list(reader, fields)
    return missing_chunks(shared, msg_type, tx_fields, fields, origin)


def missing_chunks(shared, msg_type, tx_fields, fields, origin):
    """The answer to a chunk list read into fields (tx_fields: what came before it)."""
    opens = msg_type == GET_MISSING_CHUNKS_2
    folder = shared.folder(fields["folder"])
    if not fields["md5_ok"]:
        raise CloudError(ERROR_UNKNOWN, "Chunk list digest mismatch")
    records = fields.pop("records")
    if opens:
        tx = open_by_request(shared, tx_fields, origin)
        fields["new_tx"] = tx
    else:
        tx = resolve_tx(folder, origin[0], fields["tx"])
        if tx not in folder.txs:
            raise CloudError(ERROR_INVALID_TX, "")
    folder.maps[fields["map_name"]] = records
    folder.txs[tx]["maps"].append(fields["map_name"])
    return ([tlv.Int(2, tx)] if opens else []) + missing_reply(shared, fields["folder"], records, fields)


def _commit_file_transaction(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["tx"] = reader.ushort()
    fields["final"] = reader.ushort()
    return commit_named(shared, fields, origin)


def commit_named(shared, fields, origin):
    """Commits the transaction a commit request read into fields names."""
    if fields["tx"] != 0:
        fields["tx"] = resolve_tx(shared.folder(fields["folder"]), origin[0], fields["tx"])
    commit(shared, fields)
    return []


def _block_put(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["tx"] = reader.ushort()
    chunk_id = reader.read(20).hex()
    payload = reader.tag_pieces(204)
    digest = hashlib.md5()
    for view in payload.views():
        digest.update(view)
    fields["md5_ok"] = digest.digest() == reader.read(16)
    return store_block(shared, fields, chunk_id, payload)


def store_block(shared, fields, chunk_id, payload):
    """Holds a Block Put's payload (bytes or tlv.Pieces) once its digest checked out."""
    fields.update(chunk_id=chunk_id, payload_len=len(payload), marker=bytes(payload[:1]).hex())
    if not fields["md5_ok"]:
        raise CloudError(ERROR_UNKNOWN, "Block digest mismatch")
    hold(shared.folder(fields["folder"]), chunk_id, payload)
    return []


def hold(folder, chunk_id, payload, committed_len=None):
    """Puts a chunk in the folder's store; refused, as a portal whose
    storage failed refuses it, when its bytes could not be written."""
    try:
        folder.blocks.put(chunk_id, payload, committed_len)
    except OSError as error:
        raise CloudError(ERROR_UNKNOWN, "Chunk %s could not be stored: %s" % (chunk_id, error.strerror or error))


def _block_commit(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["tx"] = reader.ushort()
    fields["stored_len"] = reader.uint()
    fields["chunk_id"] = reader.read(20).hex()
    body = storage.stored(shared.portal, storage_path(fields["folder"], fields["chunk_id"]))
    fields["stored"] = body is not None
    if not body:
        raise CloudError(ERROR_INCOMPLETE, "No chunk %s in storage" % fields["chunk_id"])
    if len(body) != fields["stored_len"]:
        raise CloudError(ERROR_INCOMPLETE, "Chunk %s holds %d bytes in storage, not %d"
                         % (fields["chunk_id"], len(body), fields["stored_len"]))
    hold(shared.folder(fields["folder"]), fields["chunk_id"], body, committed_len=fields["stored_len"])
    return []


def _block_get_direct(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["block_type"] = reader.ushort()
    name = reader.read_all()
    fields["direct_flag"] = int.from_bytes(name[-4:], "big")
    name = name[:-4]
    folder = shared.folder(fields["folder"])
    if fields["block_type"] == 1:
        fields["name"] = text(name)
        records = folder.maps.get(fields["name"])
        if records is None:
            raise CloudError(ERROR_UNKNOWN, "No such map file")
        if shared.download_form == "238":
            return [direct_map_reply(shared, fields["folder"], records)]
        return [tlv.Message(239, [records])]
    fields["name"] = name.hex()
    payload = folder.blocks.payload(fields["name"])
    if payload is None:
        raise CloudError(ERROR_UNKNOWN, "No such block")
    return [payload]


def _delete_file(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["path"] = text(reader.tag(201))
    fields["name"] = text(reader.tag(200))
    mark_deleted(shared.folder(fields["folder"]), fields["path"], fields["name"], False)
    return []


def _set_folder(shared, msg_type, reader, fields, origin):
    fields["name"] = text(reader.tag(207))
    folder_id = shared.folder_ids.setdefault(fields["name"], 1000 + len(shared.folder_ids))
    fields["id"] = folder_id
    return [tlv.Int(4, folder_id)]


def _list(shared, msg_type, reader, fields, origin):
    """170 names folders and files; 180 one folder."""
    fields["folder"] = reader.uint()
    if msg_type == GZIP_FULL_LIST:
        paths = reader.message()
        fields["folder_paths"] = []
        while not paths.at_end:
            fields["folder_paths"].append(text(paths.tag(201)))
        names = reader.message()
        fields["file_paths"] = []
        while not names.at_end:
            fields["file_paths"].append(text(names.tag(200)))
    else:
        fields["folder_paths"] = [text(reader.tag(201))]
        fields["file_paths"] = []
    fields["snapshot"] = text(reader.tag(202))
    fields["recursive"] = reader.ushort()
    folder = shared.folder(fields["folder"])
    records = [file_record(path, name, version, False)
               for path, name, version in live_files(folder, snapshot_number(fields["snapshot"]))
               if selected(path, name, fields["folder_paths"], fields["file_paths"], fields["recursive"])]
    fields["records"] = len(records)
    return list_items(records)


def _delete_files_list(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    fields["recursive"] = reader.ushort()
    entries = reader.message(compressed=True)
    fields["entries"] = []
    while not entries.at_end:
        path = text(entries.tag(201))
        fields["entries"].append([path, text(entries.tag(200))])
    folder = shared.folder(fields["folder"])
    for path, name in fields["entries"]:
        mark_deleted(folder, path, name, bool(fields["recursive"]))
    return []


def _changes(shared, msg_type, reader, fields, origin):
    """210 carries the device's versions before its exceptions; 215 only
    the exceptions. Both answer what the test scripted for the type."""
    fields["folder"] = reader.uint()
    if msg_type == WAIT_FOR_CHANGES:
        versions = reader.message()
        fields["versions"] = {}
        while not versions.at_end:
            device = text(versions.tag(226))
            fields["versions"][device] = int(versions.tag(219) or b"0")
    ranges = reader.message()
    fields["exceptions"] = []
    while not ranges.at_end:
        fields["exceptions"].append([text(ranges.tag(226)), int(ranges.tag(219) or b"0"), int(ranges.tag(219) or b"0")])
    fields["trailer"] = [reader.uint(), reader.uint()]
    script = shared.changes.pop(msg_type, {})
    folder = shared.folder(fields["folder"])
    records = [sync_record_from_json(r) for r in script.get("records", [])]
    return ([tlv.tag(223, script.get("text", "")), tlv.tag(224, script.get("xml", "<obj/>"))] +
            knowledge_items(folder) + list_items(records))


def _get_sync_cloud_file(shared, msg_type, reader, fields, origin):
    fields["folder"] = reader.uint()
    paths = reader.message()
    fields["paths"] = []
    while not paths.at_end:
        fields["paths"].append(text(paths.tag(201)))
    folder = shared.folder(fields["folder"])
    records = [file_record(path, name, version, True)
               for path, name, version in named_live_files(folder, fields["paths"])]
    return knowledge_items(folder) + list_items(records)


def named_live_files(folder, full_names):
    """(path, name, newest version) of each live file of the full names, in
    the store's order, each looked up by its name rather than found among
    every file. A name a file was stored under before it moved holds it no more."""
    wanted = set(full_names)
    keys = {(path, name) for path, _, name in (full.rpartition("/") for full in wanted)}
    found = []
    for path, name in sorted(key for key in keys if full_name(*key) in wanted):
        versions = folder.files.get((path, name))
        if versions and not versions[-1].get("deleted") and not moved_away(folder, path, name, versions[-1]):
            found.append((path, name, versions[-1]))
    return found


def _upload_failed(shared, msg_type, reader, fields, origin):
    fields["gvsn_device"] = text(reader.tag(226))
    fields["gvsn_version"] = int(reader.tag(219) or b"0")
    fields["error_id"] = reader.uint()
    shared.upload_failures[(fields["gvsn_device"], fields["gvsn_version"])] = fields["error_id"]
    return []


def _get_portal_knowledge(shared, msg_type, reader, fields, origin):
    folders = reader.message()
    folder_id = int(folders.tag(235) or b"0")
    fields["folder"] = folder_id
    folder = shared.folder(folder_id & 0xFFFFFFFF)
    return [tlv.Message(236, [tlv.tag(235, str(folder_id))] + sync_knowledge_items(folder))]


def _download(shared, msg_type, reader, fields, origin):
    return download.serve(shared, msg_type, reader, fields)


# Each request type's handler: (shared, msg_type, reader, fields, origin)
# -> the reply's items; fields collects what is logged, origin is the
# request's (connection id, sequence number).
HANDLERS = {
    BLOCK_PUT: _block_put,
    BLOCK_COMMIT: _block_commit,
    BLOCK_GET: _download,
    BLOCK_GET_DIRECT: _block_get_direct,
    START_FILE_TRANSACTION: _start_file_transaction,
    GET_MISSING_CHUNKS: _get_missing_chunks,
    GET_MISSING_CHUNKS_2: _get_missing_chunks,
    COMMIT_FILE_TRANSACTION: _commit_file_transaction,
    START_SNAPSHOT: _start_snapshot,
    END_SNAPSHOT: _end_snapshot,
    GET_CURRENT_SNAPSHOT: _get_current_snapshot,
    DELETE_FILE: _delete_file,
    GET_METADATA: _download,
    GET_METADATA_BY_GUID: _download,
    SET_FOLDER: _set_folder,
    LIST_SNAPSHOTS: _list_snapshots,
    GZIP_FULL_LIST: _list,
    GZIP_LIST: _list,
    DELETE_FILES_LIST: _delete_files_list,
    FILE_GET: _download,
    FILE_GET_BY_GUID: _download,
    WAIT_FOR_CHANGES: _changes,
    GET_EXCEPTIONS: _changes,
    GET_SYNC_CLOUD_FILE: _get_sync_cloud_file,
    COMMIT_FILE_TRANSACTION_V4: _commit_file_transaction,
    UPLOAD_FAILED: _upload_failed,
    GET_PORTAL_KNOWLEDGE: _get_portal_knowledge,
}

# The requests that can change what the waiters on the store's condition
# read (the files' versions, the devices' upload failures): only these wake
# them, not the downloads and chunks, several of each per file.
WATCHED = frozenset((COMMIT_FILE_TRANSACTION, COMMIT_FILE_TRANSACTION_V4, UPLOAD_FAILED, DELETE_FILE,
                     DELETE_FILES_LIST))


def serve(shared, msg_type, reader, fields, origin):
    """The reply items of one request (HANDLERS)."""
    handler = HANDLERS.get(msg_type)
    if handler is None:
        raise CloudError(ERROR_UNKNOWN, "Unknown message type %d" % msg_type)
    return handler(shared, msg_type, reader, fields, origin)


# The plain layouts of the frequent requests of a backup (tlv.read_flat).
_UINT, _USHORT = struct.Struct(">I"), struct.Struct(">H")
_CHUNK_ID, _DIGEST = struct.Struct("20s"), struct.Struct("16s")
_CHUNK_LIST = (_UINT, _USHORT, _USHORT, 201, 204, _DIGEST)
_LAYOUTS = {
    BLOCK_PUT: (_UINT, _USHORT, _CHUNK_ID, 204, _DIGEST),
    GET_MISSING_CHUNKS: _CHUNK_LIST,
    COMMIT_FILE_TRANSACTION: (_UINT, _USHORT, _USHORT),
    COMMIT_FILE_TRANSACTION_V4: (_UINT, _USHORT, _USHORT),
}
# A 65's file-transaction fields with their GUID tags (225 first) or without.
_GUID_TX = (_UINT, 225, 218, 226, 219, 201, 200, 212) + _CHUNK_LIST
_PLAIN_TX = (_UINT, 201, 200, 212) + _CHUNK_LIST


def serve_flat(shared, msg_type, data, size, fields, origin):
    """What serve() answers for a frequent request of a backup or a restore
    (bytes of one segment of that tlv.flat_size), read in one pass where it is laid out plainly; None, with
    nothing changed, where a Reader must read it."""
    if msg_type == GET_MISSING_CHUNKS_2:
        values = tlv.read_flat(data, _GUID_TX if len(data) > 9 and data[7] == 225 else _PLAIN_TX, size)
    elif msg_type in _LAYOUTS:
        values = tlv.read_flat(data, _LAYOUTS[msg_type], size)
    else:
        return download.serve_flat(shared, msg_type, data, size, fields)
    if values is None:
        return None
    if msg_type == BLOCK_PUT:
        folder_id, tx, chunk_id, payload, digest = values
        fields.update(folder=folder_id, tx=tx, md5_ok=hashlib.md5(payload).digest() == digest)
        return store_block(shared, fields, chunk_id.hex(), payload)
    if msg_type in (COMMIT_FILE_TRANSACTION, COMMIT_FILE_TRANSACTION_V4):
        fields.update(folder=values[0], tx=values[1], final=values[2])
        return commit_named(shared, fields, origin)
    if msg_type == GET_MISSING_CHUNKS_2:
        if len(values) == len(_GUID_TX):
            try:
                guid_version, gvsn_version = int(values[2] or b"0"), int(values[4] or b"0")
            except ValueError:
                return None
            fields.update(folder=values[0], guid_device=text(values[1]), guid_version=guid_version,
                          gvsn_device=text(values[3]), gvsn_version=gvsn_version, guid_tags=True)
            values = values[5:]
        else:
            fields.update(folder=values[0], guid_tags=False)
            values = values[1:]
        fields.update(path=text(values[0]), name=text(values[1]), attributes=text(values[2]))
        values = values[3:]
    tx_fields = dict(fields)
    folder_id, tx, map_index, map_name, records, digest = values
    fields.update(folder=folder_id, tx=tx, map_index=map_index, map_name=text(map_name), records=records,
                  chunks=len(records) // 23,
                  md5_ok=hashlib.md5(records).digest() == digest and len(records) % 23 == 0)
    return missing_chunks(shared, msg_type, tx_fields, fields, origin)


# What a transaction keeps of the request that opened it, with its maps.
_TX_FIELDS = ("path", "name", "attributes", "guid_device", "guid_version", "gvsn_device", "gvsn_version")


def new_tx(shared, fields, wanted=0):
    """Opens a file transaction under the wanted id when no open one holds
    it, else under one of the upper half of the id space, which sequence
    numbers reach only late in a connection's life."""
    folder = shared.folder(fields["folder"])
    tx = wanted
    while not tx or tx in folder.txs:
        tx = 0x8000 | (shared.next_tx & 0x7FFF)
        shared.next_tx += 1
    folder.txs[tx] = dict(zip(_TX_FIELDS, map(fields.get, _TX_FIELDS)), maps=[])
    fields["new_tx"] = tx
    return tx


def free_id(folder, wanted):
    """The first id from wanted on that no open transaction holds."""
    while not wanted or wanted in folder.txs:
        wanted = (wanted + 1) & 0xFFFF
    return wanted


def start_tx(shared, fields):
    """A Start Transaction's transaction: from the cloudfs_start_tx_ids
    counter when one is set."""
    wanted = 0
    if shared.next_start_tx is not None:
        wanted = free_id(shared.folder(fields["folder"]), shared.next_start_tx)
        shared.next_start_tx = (wanted + 1) & 0xFFFF
    return new_tx(shared, fields, wanted)


def open_by_request(shared, fields, origin):
    """A 65's transaction. The client names it by the request's sequence
    number until the reply arrives and by the answered id after: the two are
    one number where it is free, so that neither can stand for another open
    transaction of the connection."""
    seq = origin[1] & 0xFFFF
    wanted = seq
    if shared.next_request_tx is not None:
        wanted = free_id(shared.folder(fields["folder"]), shared.next_request_tx)
        shared.next_request_tx = (wanted + 1) & 0xFFFF
    tx = new_tx(shared, fields, wanted)
    shared.folder(fields["folder"]).tx_aliases[(origin[0], seq)] = tx
    return tx


def commit(shared, fields):
    folder = shared.folder(fields["folder"])
    if fields["final"] == 1 and fields["tx"] == 0:
        return
    tx = folder.txs.pop(fields["tx"], None)
    if tx is None:
        raise CloudError(ERROR_INVALID_TX, "")
    absent = 0
    for name in tx["maps"]:
        absent += len(folder.blocks.missing(folder.maps[name]))
    if absent:
        raise CloudError(ERROR_INCOMPLETE, "%d chunks of %s/%s never arrived" % (absent, tx["path"], tx["name"]))
    version = dict(tx, snapshot=int(folder.current))
    version["md5"] = metadata_md5(tx["attributes"] or "")
    version["size"] = attribute_size(tx["attributes"] or "")
    key = (current_path(folder, tx["path"] or ""), tx["name"] or "")
    guid = (tx.get("guid_device") or "", tx.get("guid_version"))
    home = folder.by_guid.get(guid) if guid[0] else None
    add_version(folder, key, version)
    versions = folder.files[key]
    if guid[0]:
        folder.by_guid[guid] = key + (len(versions) - 1,)
    if home is not None and tuple(home[:2]) != key and "Type=Directory" in (tx["attributes"] or ""):
        move_contents(folder, full_name(*home[:2]), full_name(*key))


def full_name(path, name):
    return path + "/" + name if path else name


def move_contents(folder, old, new):
    """A folder stored under another name takes what lies under it along,
    as the portal's file system moves a folder with its contents: each file
    there is stored under the new path, its versions with it."""
    folder.moved[old] = new
    for path, name in [key for key in folder.files if key[0] == old or key[0].startswith(old + "/")]:
        moved = (new + path[len(old):], name)
        versions = folder.files.pop((path, name))
        target = folder.files.setdefault(moved, [])
        # Where the file's newest version already lies at the new name (a
        # deletion the device listed there before the rename came), what
        # moves along is its history and goes before it.
        earlier = any(tuple(folder.by_guid.get(guid_of(version), ())[:2]) == moved for version in versions)
        at = 0 if earlier else len(target)
        if earlier:
            for guid, home in folder.by_guid.items():
                if tuple(home[:2]) == moved:
                    folder.by_guid[guid] = moved + (home[2] + len(versions),)
        for index, version in enumerate(versions):
            if folder.by_guid.get(guid_of(version)) == (path, name, index):
                folder.by_guid[guid_of(version)] = moved + (at + index,)
            note_version(folder, moved, version)
        target[at:at] = versions


def guid_of(version):
    return (version.get("guid_device") or "", int(version.get("guid_version") or 0))


def current_path(folder, path):
    """Where a folder path lies now: a moved folder's former full name (and
    what lies under it) is read as its new one, unless a live folder has
    been stored under the former name since."""
    if not folder.moved:
        return path
    for _ in range(len(folder.moved) + 1):
        moved = [old for old in folder.moved if (path == old or path.startswith(old + "/"))
                 and not live_folder_at(folder, old)]
        if not moved:
            return path
        old = max(moved, key=len)
        path = folder.moved[old] + path[len(old):]
    return path


def live_folder_at(folder, full):
    path, _, name = full.rpartition("/")
    versions = folder.files.get((path, name))
    return bool(versions) and not versions[-1].get("deleted") \
        and "Type=Directory" in (versions[-1].get("attributes") or "") and not moved_away(folder, path, name, versions[-1])


def moved_away(folder, path, name, version):
    """Whether the version's file was stored later under another name."""
    home = folder.by_guid.get(guid_of(version))
    return home is not None and tuple(home[:2]) != (path, name)


def mark_deleted(folder, path, name, recursive):
    full = path + "/" + name if path else name
    for (file_path, file_name), versions in folder.files.items():
        file_full = file_path + "/" + file_name if file_path else file_name
        if versions and (file_full == full or (recursive and file_full.startswith(full + "/"))):
            versions.append(dict(versions[-1], deleted=True, snapshot=int(folder.current)))


def handle(request):
    shared = request.conn.portal.cloudfs_state
    fields = {"msg_type": request.msg_type}
    refusal = None
    # One hold of the lock for the counting and the serving: a run takes it for every request.
    with shared.mutex:
        count = shared.counts.get(request.msg_type, 0) + 1
        shared.counts[request.msg_type] = count
        scripted = shared.errors.pop((request.msg_type, count), None) if shared.errors else None
        dropped = shared.drops.pop((request.msg_type, count), False) if shared.drops else False
        if not dropped:
            try:
                if scripted is not None:
                    fields.update(error_code=scripted[0], error_text=scripted[1], scripted=True)
                    items = [tlv.Error(*scripted)]
                else:
                    origin = (request.conn.id, request.seq)
                    items = None
                    if request.flat_size is not None:
                        items = serve_flat(shared, request.msg_type, request.data, request.flat_size, fields, origin)
                    if items is None:
                        items = serve(shared, request.msg_type, request.reader(), fields, origin)
            except CloudError as error:
                refusal = (error.code, error.text)
            except (tlv.TLVError, tlv.TLVFormatError, ValueError, KeyError, IndexError) as error:
                fields["bad_request"] = str(error)
                refusal = (ERROR_UNKNOWN, "bad request")
            if request.msg_type in WATCHED:
                shared.lock.notify_all()
                for watcher in list(shared.watchers):
                    watcher()
    if dropped:
        request.conn.log.add("cloudfs_drop", conn=request.conn.id, seq=request.seq, msg_type=request.msg_type)
        request.conn.close("dropped after request %d of type %d" % (count, request.msg_type))
        return None
    if refusal is not None:
        fields.update(error_code=refusal[0], error_text=refusal[1])
    fields["conn"] = request.conn.id
    fields["seq"] = request.seq
    request.conn.log.add_fields("cloudfs_request", loggable(fields))
    if refusal is not None:
        return transfer.refuse(request, *refusal)
    return download.answer(request.msg_type, items)


def loggable(fields):
    """fields with their bytes as hex, in place: they become the log's entry."""
    # Asked at once, in C: the frequent requests log no bytes.
    if bytes in map(type, fields.values()):
        for key, value in fields.items():
            if value.__class__ is bytes:
                fields[key] = value.hex()
    return fields


for _type in HANDLERS:
    transfer.register_handler(_type, handle)
# A Block Put is logged by its chunk id, length and digest check, not its bytes.
transfer.log_without_bytes(BLOCK_PUT)


def block_json(blocks, chunk_id, payloads):
    length, committed_len = blocks.describe(chunk_id)
    return {"payload_len": length, "payload_hex": blocks.payload(chunk_id).hex() if payloads else None,
            "committed_len": committed_len}


def store_json(folder, payloads=True):
    return {
        "current": folder.current,
        "snapshots": folder.snapshots,
        "txs": {str(tx): fields for tx, fields in folder.txs.items()},
        "blocks": {chunk_id: block_json(folder.blocks, chunk_id, payloads) for chunk_id in folder.blocks.chunk_ids()},
        "maps": {name: len(records) // 23 for name, records in folder.maps.items()},
        "files": [{"path": path, "name": name, "versions": versions}
                  for (path, name), versions in sorted(folder.files.items())],
    }


@command("cloudfs_store")
def _cloudfs_store(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        return {"store": store_json(shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF),
                                    bool(message.get("payloads", True)))}


@command("cloudfs_error")
def _cloudfs_error(portal, message):
    shared = portal.cloudfs_state
    msg_type = int(message["msg_type"])
    with shared.lock:
        occurrence = shared.counts.get(msg_type, 0) + int(message.get("occurrence", 1))
        shared.errors[(msg_type, occurrence)] = (int(message["code"]), message.get("text", ""))


@command("cloudfs_drop")
def _cloudfs_drop(portal, message):
    """Closes the link, unanswered, at the occurrence-th request of msg_type
    counted from now."""
    shared = portal.cloudfs_state
    msg_type = int(message["msg_type"])
    with shared.lock:
        occurrence = shared.counts.get(msg_type, 0) + int(message.get("occurrence", 1))
        shared.drops[(msg_type, occurrence)] = True


@command("cloudfs_forget")
def _cloudfs_forget(portal, message):
    """The folder's store as a portal that came back without its data has
    it: no snapshot, transaction, chunk or file."""
    shared = portal.cloudfs_state
    with shared.lock:
        shared.forget(int(message["folder"]) & 0xFFFFFFFF)


@command("cloudfs_set_folder")
def _cloudfs_set_folder(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        shared.folder_ids[message["name"]] = int(message["folder"])


@command("cloudfs_knowledge")
def _cloudfs_knowledge(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        folder = shared.folder(int(message["folder"]) & 0xFFFFFFFF)
        folder.versions = {str(k): int(v) for k, v in message.get("versions", {}).items()}
        folder.exceptions = [[str(d), int(f), int(l)] for d, f, l in message.get("exceptions", [])]


def _set_tx_base(portal, message, counter):
    """Points the given id counter at the message's base; base 0 or none clears it."""
    base = int(message.get("base", 0)) & 0xFFFF
    shared = portal.cloudfs_state
    with shared.lock:
        setattr(shared, counter, base or None)


@command("cloudfs_tx_ids")
def _cloudfs_tx_ids(portal, message):
    _set_tx_base(portal, message, "next_request_tx")


@command("cloudfs_start_tx_ids")
def _cloudfs_start_tx_ids(portal, message):
    _set_tx_base(portal, message, "next_start_tx")


@command("cloudfs_changes")
def _cloudfs_changes(portal, message):
    msg_type = int(message.get("msg_type", 210))
    if msg_type not in (210, 215):
        raise CommandError("change replies are for 210 and 215")
    shared = portal.cloudfs_state
    with shared.lock:
        shared.changes[msg_type] = {"text": message.get("text", ""), "xml": message.get("xml", "<obj/>"),
                                    "records": message.get("records", [])}


@command("cloudfs_missing_form")
def _cloudfs_missing_form(portal, message):
    form = str(message.get("form", "ranges"))
    if form not in ("ranges", "239", "238"):
        raise CommandError("missing-chunk forms are ranges, 239 and 238")
    shared = portal.cloudfs_state
    with shared.lock:
        shared.missing_form = form
        shared.storage = message.get("storage", "")


@command("cloudfs_download_form")
def _cloudfs_download_form(portal, message):
    form = str(message.get("form", "239"))
    if form not in ("239", "238"):
        raise CommandError("download forms are 239 and 238")
    shared = portal.cloudfs_state
    with shared.lock:
        shared.download_form = form
        shared.download_storage = message.get("storage", "")


@command("cloudfs_payloads")
def _cloudfs_payloads(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        folder = shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF)
        versions = folder.files.get((message.get("path", ""), message["name"]))
        if not versions:
            raise CommandError("no such file")
        payloads = []
        for map_name in versions[-1]["maps"]:
            records = folder.maps[map_name]
            for at in range(0, len(records), 23):
                payload = folder.blocks.payload(records[at:at + 20].hex())
                if payload is None:
                    raise CommandError("a chunk of the file has no payload")
                payloads.append(payload)
    for index, payload in enumerate(payloads):
        with open(os.path.join(message["dir"], "%06d.bin" % index), "wb") as out:
            out.write(payload)
    return {"count": len(payloads)}


from . import download  # noqa: E402 (it builds on this module)
