"""The download half of the portal's sync role: the agent's own "Wait for
changes" request over several folders, held open until the catalogue has
something the agent lacks, and control commands that change the catalogue
as another device would.

Request (agent -> portal), type 210: a nested 234 holding, per folder, tag
235 (folder id as decimal text), 221 (pairs of 226 device, 219 version)
and 232 (226 device, then 219 first and 219 last per range); then two
4-byte integers (0 and 1000). The single-folder form (a 4-byte folder id
first) stays cloudfs.py's.

Reply: tag 223 (text), then a nested 234 of one 236 per folder of the
request: 235 id, 224 the folder's history XML, the portal's knowledge (221,
and 232: the scripted ranges and the versions the store lacks, cloudfs.py)
and, when there are any, the records beyond the request's vector or with a
version in its exception ranges, as a gzip-compressed 216 of sync records
204 (the latest version of each file, by version; a name a file was
renamed away from, whose identity (GUID) was stored later under its new
name, is passed over: its old versions are no longer the file's; a file
deleted at a name another file took later comes with its deletion). The
request is answered once some folder has such a record (checked every
0.2 s), or at once when a script is queued.

The catalogue is the cloud file system's store (cloudfs.py): a file put
here is served by downloads (download.py) like an uploaded one. Its chunks
are b"\\x01" + data (a folder without compression or encryption) or, put
with compress, b"\\x01" + its gzip stream; each is named by HMAC-SHA1 of its
data under the folder key (32 zero bytes unless given).

Control commands:
  sync_put {folder, path, name, data_b64, device, modified, mode, key, chunk, compress, directory}
      a new file, or a new version of the live file at that path, made by
      device (a GVSN one above the highest of device in the folder; a new
      file's GUID is its first GVSN); with compress, each chunk is stored
      as a compressing folder keeps it, b"\x01" and the gzip stream of its
      data; with directory true, a folder record (no data). Answers
      {guid_device, guid_version, gvsn_device, gvsn_version}.
  sync_rename {folder, path, name, new_path, new_name, device}
      the file's versions move to the new name; a new version keeps the GUID.
  sync_delete {folder, path, name, device}
      a deleted version of the file.
  sync_feed_script {kind, folder}
      how the next multi-folder 210 is answered, at once: "no_folders" (an
      empty 234), "no_234" (tag 223 only), "unknown_folder" (a section of
      that folder id first, then the request's folders as usual).
  sync_hold_blocks {hold}
      with hold true, Block Gets (40, map files and chunks) wait until it is
      false again, each on a thread of its own: downloads stop after their
      map list, mid-way, while the feed and the other requests go on.

Log entries: "sync_feed" (a multi-folder request: conn, seq, folders with
their versions and exceptions, trailer), "sync_feed_answer" (conn, seq,
script, and per folder the records sent), "sync_feed_held" (conn, seq of a
multi-folder request whose first look found nothing to answer) and
"sync_block_held" (conn, seq of a Block Get that waits).
"""
import base64
import gzip
import hashlib
import hmac
import threading

from . import cloudfs, tlv, transfer
from .control import CommandError, command

FOLDERS = 234
SECTION = 236
DEFAULT_CHUNK = 65536


class Feed:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = []
        self.blocks_open = threading.Event()
        self.blocks_open.set()


def _text(data):
    return data.decode("utf-8", "replace")


def parse_request(reader, versions=True):
    """The folders stream and trailer of a multi-folder request; without
    versions a folder's version vector (221) is passed over and not kept."""
    folders = reader.message()
    if folders.type != FOLDERS:
        raise tlv.TLVFormatError("expected the folders stream 234, got %d" % folders.type)
    entries = []
    current = None
    while not folders.at_end:
        child = folders.message()
        if child.type == 235:
            current = {"folder": int(_text(child.read_all()) or "0")}
            if versions:
                current["versions"] = {}
            current["exceptions"] = []
            entries.append(current)
        elif current is not None and versions and child.type == 221:
            while not child.at_end:
                device = _text(child.tag(226))
                current["versions"][device] = int(child.tag(219) or b"0")
        elif current is not None and child.type == 232:
            device = None
            numbers = []
            while not child.at_end:
                item = child.message()
                if item.type == 226:
                    device = _text(item.read_all())
                elif item.type == 219:
                    numbers.append(int(item.read_all() or b"0"))
                    if len(numbers) == 2:
                        current["exceptions"].append([device, numbers[0], numbers[1]])
                        numbers = []
                else:
                    item.read_all()
        else:
            child.read_all()
    return {"folders": entries, "trailer": [reader.int(), reader.int()]}


def first_data_byte(request):
    """The type of the request's first element: 234 for the multi-folder form."""
    reader = request.reader()
    first = reader.read(1)
    return first[0] if first else None


def deletions_passed_by(folder, places):
    """(path, name, version) of each file deleted at one of the places
    ((path, name), in order) that another file was stored at later: the
    deletion is still that file's latest version, though it is no longer
    its name's."""
    for path, name in places:
        versions = folder.files[(path, name)]
        for index, version in enumerate(versions[:-1]):
            guid = (version.get("guid_device") or "", int(version.get("guid_version") or 0))
            if version.get("deleted") and guid[0] and folder.by_guid.get(guid) == (path, name, index):
                yield path, name, version


def in_ranges(version, ranges):
    device = (version.get("gvsn_device") or "").lower()
    number = int(version.get("gvsn_version") or 0)
    return any(device == (d or "").lower() and first <= number <= last for d, first, last in ranges)


def moved_on(folder, path, name, version):
    """Whether the version's file (its identity, GUID) was stored later
    under another name: a device that applied this name's version, a
    deletion say, would undo the file under its new name."""
    return cloudfs.moved_away(folder, path, name, version)


def beyond(folder, vector, exceptions=()):
    """The latest version of each file that goes beyond the vector, or
    that has a version in the exception ranges (versions the device lacks
    because the portal lacked them when its knowledge passed them)."""
    found = list(_each_beyond(folder, vector, exceptions))
    found.sort(key=lambda item: (item[2].get("gvsn_device", ""), int(item[2].get("gvsn_version") or 0)))
    return found


def _each_beyond(folder, vector, exceptions):
    """beyond()'s versions, unsorted, as they are found: a look for any
    stops at the first."""
    known = {device.lower(): version for device, version in vector.items()}
    places = cloudfs.places_of(folder, vector, exceptions)
    for path, name in places:
        versions = folder.files[(path, name)]
        if not versions:
            continue
        version = versions[-1]
        device = version.get("gvsn_device") or ""
        if not device or moved_on(folder, path, name, version):
            continue
        if int(version.get("gvsn_version") or 0) > known.get(device.lower(), 0) \
                or any(in_ranges(older, exceptions) for older in versions):
            yield path, name, version
    # A device that still holds such a file hears of its deletion before
    # it meets the other file at the name.
    for path, name, version in deletions_passed_by(folder, places):
        if int(version.get("gvsn_version") or 0) > known.get((version.get("gvsn_device") or "").lower(), 0) \
                or in_ranges(version, exceptions):
            yield path, name, version


def section(shared, folder_id, vector, exceptions=()):
    folder = shared.folder(folder_id & 0xFFFFFFFF)
    records = beyond(folder, vector, exceptions)
    items = [tlv.tag(235, str(folder_id)), tlv.tag(224, "<obj/>")] + cloudfs.sync_knowledge_items(folder)
    items += cloudfs.list_items([cloudfs.file_record(path, name, version, True) for path, name, version in records])
    return tlv.Message(SECTION, items), [{"path": p, "name": n, "gvsn_device": v.get("gvsn_device"),
                                          "gvsn_version": v.get("gvsn_version"), "deleted": bool(v.get("deleted"))}
                                         for p, n, v in records]


def may_go_beyond(folder, vector, exceptions=()):
    """False when no stored version can go beyond the vector, read off the
    folder's highest versions: a held request must not read every file at
    each look, or a long upload costs the portal more per file as it goes."""
    known = {device.lower(): version for device, version in vector.items()}
    return bool(exceptions) or any(number > known.get(device, 0) for device, number in folder.highest.items())


def _anything_beyond(shared, parsed):
    for entry in parsed["folders"]:
        folder = shared.folder(entry["folder"] & 0xFFFFFFFF)
        if may_go_beyond(folder, entry["versions"], entry["exceptions"]) \
                and next(_each_beyond(folder, entry["versions"], entry["exceptions"]), None) is not None:
            return True
    return False


def handle(request):
    if first_data_byte(request) != FOLDERS:
        return cloudfs.handle(request)
    conn = request.conn
    try:
        parsed = parse_request(request.reader())
    except (tlv.TLVError, tlv.TLVFormatError, ValueError) as error:
        conn.log.add("sync_feed", conn=conn.id, seq=request.seq, error=str(error))
        return transfer.refuse(request, cloudfs.ERROR_UNKNOWN, "bad request")
    conn.log.add("sync_feed", conn=conn.id, seq=request.seq, **parsed)
    shared = conn.portal.cloudfs_state
    state = conn.portal.sync_feed
    script = None
    found = threading.Event()

    def look():
        if _anything_beyond(shared, parsed):
            found.set()
    # Every request that can store a version calls look, so a commit answers
    # the held request at once; the bound is for the scripts, a closed link,
    # the portal's stop and the control commands' changes.
    with shared.lock:
        shared.watchers.add(look)
    held = False
    try:
        while conn.open:
            found.clear()
            with state.lock:
                if state.scripts:
                    script = state.scripts.pop(0)
                    break
            with shared.lock:
                if _anything_beyond(shared, parsed):
                    break
            if not held:
                # Tells a held request from one not looked at yet.
                conn.log.add("sync_feed_held", conn=conn.id, seq=request.seq)
                held = True
            found.wait(0.2)
    finally:
        with shared.lock:
            shared.watchers.discard(look)
    kind = script.get("kind") if script else None
    if kind == "no_234":
        conn.log.add("sync_feed_answer", conn=conn.id, seq=request.seq, script=kind, folders=[])
        return tlv.Message(request.msg_type, [tlv.tag(223, "")])
    sections = []
    answered = []
    with shared.lock:
        if kind == "unknown_folder":
            extra, _ = section(shared, int(script.get("folder", 0)), {})
            sections.append(extra)
        if kind != "no_folders":
            for entry in parsed["folders"]:
                message, records = section(shared, entry["folder"], entry["versions"], entry["exceptions"])
                sections.append(message)
                answered.append({"folder": entry["folder"], "records": records})
    conn.log.add("sync_feed_answer", conn=conn.id, seq=request.seq, script=kind, folders=answered)
    return tlv.Message(request.msg_type, [tlv.tag(223, ""), tlv.Message(FOLDERS, sections)])


# The multi-folder request waits for the catalogue: it is answered off the
# connection's reader thread.
transfer.register_handler(cloudfs.WAIT_FOR_CHANGES, handle, threaded=True)


def block_get(request):
    conn = request.conn
    gate = conn.portal.sync_feed.blocks_open
    if not gate.is_set():
        conn.log.add("sync_block_held", conn=conn.id, seq=request.seq)
        while not gate.wait(0.2):
            if not conn.open or conn.portal.stopped.is_set():
                return None
    return cloudfs.handle(request)


# Answered on the reader thread, as cloudfs.py does, unless held.
transfer.register_handler(cloudfs.BLOCK_GET, block_get)


def _folder(shared, message):
    return shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF)


def _next_gvsn(folder, device):
    return max(folder.versions.get(device, 0), folder.highest.get(device.lower(), 0)) + 1


def _live(folder, path, name):
    versions = folder.files.get((path, name))
    if not versions or versions[-1].get("deleted"):
        raise CommandError("no live file %r in %r" % (name, path))
    return versions


def _index(folder, path, name):
    versions = folder.files.get((path, name), [])
    if versions and versions[-1].get("guid_device"):
        folder.by_guid[(versions[-1]["guid_device"], versions[-1]["guid_version"])] = (path, name, len(versions) - 1)


@command("sync_put")
def _sync_put(portal, message):
    shared = portal.cloudfs_state
    data = base64.b64decode(message.get("data_b64", ""))
    key = bytes.fromhex(message.get("key", "00" * 32))
    size = int(message.get("chunk", DEFAULT_CHUNK))
    device = message.get("device", "other-device")
    path, name = message.get("path", ""), message["name"]
    with shared.lock:
        folder = _folder(shared, message)
        records = b""
        for at in range(0, len(data), size):
            piece = data[at:at + size]
            chunk_id = hmac.new(key, piece, hashlib.sha1).digest()
            stored = gzip.compress(piece) if message.get("compress") else piece
            folder.blocks.put(chunk_id.hex(), b"\x01" + stored)
            records += chunk_id + len(piece).to_bytes(3, "big")
        maps = []
        if records:
            map_name = hmac.new(key, b"".join(records[i:i + 20] for i in range(0, len(records), 23)),
                                hashlib.sha1).hexdigest()
            folder.maps[map_name] = records
            maps.append(map_name)
        modified = int(message.get("modified", 0))
        kind = "Directory" if message.get("directory") else "File"
        attributes = "Size=%d\nWriteTime=%d\nType=%s\n" % (len(data), modified, kind)
        if "mode" in message:
            attributes += "StMode=%d\n" % int(message["mode"])
        gvsn = _next_gvsn(folder, device)
        versions = folder.files.setdefault((path, name), [])
        if versions and not versions[-1].get("deleted"):
            guid = (versions[-1]["guid_device"], versions[-1]["guid_version"])
        else:
            guid = (device, gvsn)
        cloudfs.add_version(folder, (path, name), {
            "attributes": attributes, "md5": cloudfs.metadata_md5(attributes), "maps": maps, "size": len(data),
            "guid_device": guid[0], "guid_version": guid[1], "gvsn_device": device, "gvsn_version": gvsn,
            "deleted": False, "modified": modified})
        _index(folder, path, name)
    return {"guid_device": guid[0], "guid_version": guid[1], "gvsn_device": device, "gvsn_version": gvsn}


@command("sync_rename")
def _sync_rename(portal, message):
    shared = portal.cloudfs_state
    device = message.get("device", "other-device")
    with shared.lock:
        folder = _folder(shared, message)
        versions = _live(folder, message.get("path", ""), message["name"])
        target = (message.get("new_path", ""), message["new_name"])
        if target in folder.files and folder.files[target] and not folder.files[target][-1].get("deleted"):
            raise CommandError("a live file is at the new name")
        gvsn = _next_gvsn(folder, device)
        del folder.files[(message.get("path", ""), message["name"])]
        versions.append(dict(versions[-1], gvsn_device=device, gvsn_version=gvsn))
        folder.files[target] = versions
        for version in versions:
            cloudfs.note_version(folder, target, version)
        _index(folder, *target)
    return {"gvsn_device": device, "gvsn_version": gvsn}


@command("sync_delete")
def _sync_delete(portal, message):
    shared = portal.cloudfs_state
    device = message.get("device", "other-device")
    with shared.lock:
        folder = _folder(shared, message)
        versions = _live(folder, message.get("path", ""), message["name"])
        gvsn = _next_gvsn(folder, device)
        cloudfs.add_version(folder, (message.get("path", ""), message["name"]),
                            dict(versions[-1], gvsn_device=device, gvsn_version=gvsn, deleted=True))
    return {"gvsn_device": device, "gvsn_version": gvsn}


@command("sync_hold_blocks")
def _sync_hold_blocks(portal, message):
    gate = portal.sync_feed.blocks_open
    hold = bool(message.get("hold"))
    if hold:
        gate.clear()
    # A held get waits off the reader thread, so the connection's other
    # requests are still read.
    transfer.register_handler(cloudfs.BLOCK_GET, block_get, threaded=hold)
    if not hold:
        gate.set()


@command("sync_feed_script")
def _sync_feed_script(portal, message):
    kind = message.get("kind")
    if kind not in ("no_folders", "no_234", "unknown_folder"):
        raise CommandError("unknown feed script %r" % kind)
    state = portal.sync_feed
    with state.lock:
        state.scripts.append(dict(message))
