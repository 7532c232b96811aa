"""Downloads from the portal's cloud file system: Get Metadata (135, 136),
Block Get (40) of map files and chunks by id or by key, and File Get
(200, 201), answered from what uploads stored (cloudfs.py), with scripted
tampering and per-block get counts.

Control commands:
  cloudfs_block_gets {folder, reset}
                          {"chunks": {chunk id hex: gets}, "maps": {name: gets},
                          "versions": {"gvsn device:version": fetches}}
                          counted since the last reset; reset clears them after.
                          A fetch is a map list (135, 136) or a File Get (200,
                          201) served from that version.
  cloudfs_tamper {folder, kind, ...}
      kind "chunk" {chunk_id}     the stored chunk's last byte is flipped
      kind "map" {map_name}       the map file's first byte is flipped
      kind "no_list"              Get Metadata answers without message 228
      kind "key_entries"          map lists give each one-chunk map as a key
                                  entry "key-<chunk id hex>" marked "True";
                                  Block Get of that key answers the chunk
      kind "error_217" {occurrence, code, text}
                                  that 217 (1 = the first) of every later File
                                  Get breaks off half-way with an error record,
                                  code 1007 unless given
      kind "clear"                drops all tampering of the folder
  cloudfs_put_file {folder, key, path, name, attributes, maps, compress}
                          stores a file as an upload of a plain folder would
                          (with compress, of a gzip folder: each chunk the
                          gzip stream of its data, deflated at gzip's own
                          level): maps is a list of map files, each a list
                          of chunks (hex data); key is the folder key in
                          hex. Answers {"chunk_ids": [...], "maps": [...]}
  cloudfs_put_pattern {folder, key, path, name, size, chunk_size, chunks_per_map, seed}
                          stores a file of size bytes as cloudfs_put_file
                          does, made here: chunk k holds the 16 bytes
                          seed, k (two unsigned 64-bit little-endian) over
                          and over, chunk_size bytes (the last one shorter).
                          Answers {"chunks": n, "maps": [...]}
  cloudfs_copy_file {folder, from_path, from_name, path, name, attributes}
                          stores the newest version of from_path/from_name
                          again under path/name, in the same snapshot and
                          with the same maps (and, when given, these
                          attributes): names no agent would upload, with
                          contents it can open. Answers {}
  cloudfs_file_gets {folder, path, name}
                          the Block Get counts of the file's newest version
                          since the last cloudfs_block_gets reset:
                          {"chunks": [gets of each chunk, in file order],
                           "maps": [gets of each map file, in order]}
"""
import gzip
import hashlib
import hmac
import struct

from . import cloudfs, tlv, transfer
from .control import CommandError, command

KEY_PREFIX = "key-"


class Downloads:
    def __init__(self):
        self.chunk_gets = {}
        self.map_gets = {}
        self.version_gets = {}
        self.no_list = False
        self.key_entries = False
        self.error_217 = None


def downloads(shared, folder_id):
    # Made only when missing: a restore asks for every request.
    state = shared.downloads.get(folder_id)
    if state is None:
        state = shared.downloads[folder_id] = Downloads()
    return state


def find_version(folder, msg_type, reader, fields):
    if msg_type in (135, 200):
        fields["path"] = cloudfs.text(reader.tag(201))
        fields["name"] = cloudfs.text(reader.tag(200))
        fields["snapshot"] = cloudfs.text(reader.tag(202))
        return named_version(folder, fields)
    return version_by_guid(folder, fields, reader.tag(225), reader.tag(218))


def version_by_guid(folder, fields, device, number):
    """The version a map list by GUID names (the tags' data of its device and number)."""
    fields["guid_device"] = cloudfs.text(device)
    fields["guid_version"] = int(number or b"0")
    found = folder.by_guid.get((fields["guid_device"], fields["guid_version"]))
    return live(folder.files[found[:2]][found[2]] if found else None)


def named_version(folder, fields):
    """The version of the file at fields' path and name that their snapshot holds."""
    return live(cloudfs.version_in(folder.files.get((fields["path"], fields["name"]), []),
                                   cloudfs.snapshot_number(fields["snapshot"])))


def live(version):
    if version is None or version.get("deleted"):
        raise cloudfs.CloudError(cloudfs.ERROR_UNKNOWN, "No such file")
    return version


def covered(records):
    return sum(int.from_bytes(records[i + 20:i + 23], "big") for i in range(0, len(records), 23))


def map_list(folder, state, version):
    if state.no_list:
        return []
    tags = []
    for map_name in version["maps"]:
        records = folder.maps[map_name]
        if state.key_entries and len(records) == 23:
            tags += [(229, KEY_PREFIX + records[:20].hex()), (230, "True"), (231, str(covered(records)))]
        else:
            tags += [(229, map_name), (230, "true"), (231, str(covered(records)))]
    # The list as its encoded bytes, made in one pass: a restore asks for one per file, and the
    # generic encoder took a dozen calls for each of its tags. A nested message encodes as it does alone.
    return [tlv.encode_tags(228, tags)]


def block_get(folder, state, fields, name):
    """The map file or chunk of a Block Get whose block type fields holds."""
    if fields["block_type"] == 1:
        fields["name"] = cloudfs.text(name)
        state.map_gets[fields["name"]] = state.map_gets.get(fields["name"], 0) + 1
        records = folder.maps.get(fields["name"])
        if records is None:
            raise cloudfs.CloudError(cloudfs.ERROR_UNKNOWN, "No such map file")
        return [records]
    text = cloudfs.text(name)
    chunk_id = text[len(KEY_PREFIX):] if text.startswith(KEY_PREFIX) else name.hex()
    fields["name"] = text if text.startswith(KEY_PREFIX) else chunk_id
    state.chunk_gets[chunk_id] = state.chunk_gets.get(chunk_id, 0) + 1
    payload = folder.blocks.blocks(chunk_id)
    if payload is None:
        raise cloudfs.CloudError(cloudfs.ERROR_UNKNOWN, "No such block")
    return [payload]


def file_get(folder, state, version):
    chunks = []
    for map_name in version["maps"]:
        records = folder.maps[map_name]
        for i in range(0, len(records), 23):
            chunks.append(folder.blocks.blocks(records[i:i + 20].hex()) or b"")
    messages = [tlv.Message(217, [payload]) for payload in chunks]
    if state.error_217 and state.error_217["occurrence"] <= len(messages):
        at = state.error_217["occurrence"] - 1
        # Part of the piece, then the error in place of its rest.
        error = tlv.Error(state.error_217["code"], state.error_217["text"])
        messages[at] = tlv.Message(217, [bytes(chunks[at])[:len(chunks[at]) // 2], error])
    return messages


def serve(shared, msg_type, reader, fields):
    """The reply items of one download request; fields collects what is logged."""
    fields["folder"] = reader.uint()
    folder = shared.folder(fields["folder"])
    state = downloads(shared, fields["folder"])
    if msg_type == 40:
        fields["block_type"] = reader.ushort()
        return block_get(folder, state, fields, reader.read_all())
    if msg_type == 200:
        fields["first"] = reader.long()
        fields["size"] = reader.long()
    return served(folder, state, msg_type, find_version(folder, msg_type, reader, fields))


# The plain layouts of a restore's frequent requests (tlv.read_flat).
_UINT, _USHORT = struct.Struct(">I"), struct.Struct(">H")
_BLOCK_GET = (_UINT, _USHORT, None)
_METADATA = (_UINT, 201, 200, 202)
_METADATA_BY_GUID = (_UINT, 225, 218)
_FLAT = {40: _BLOCK_GET, 135: _METADATA, 136: _METADATA_BY_GUID}


def serve_flat(shared, msg_type, data, size, fields):
    """serve() of a Block Get (40) or a map list (135, or 136 by GUID) read
    in one pass (cloudfs.serve_flat); None, with nothing changed, for another
    request or another layout."""
    layout = _FLAT.get(msg_type)
    if layout is None:
        return None
    values = tlv.read_flat(data, layout, size)
    if values is None:
        return None
    fields["folder"] = values[0]
    folder = shared.folder(fields["folder"])
    state = downloads(shared, fields["folder"])
    if msg_type == 40:
        fields["block_type"] = values[1]
        return block_get(folder, state, fields, values[2])
    if msg_type == 136:
        return served(folder, state, msg_type, version_by_guid(folder, fields, values[1], values[2]))
    fields.update(path=cloudfs.text(values[1]), name=cloudfs.text(values[2]), snapshot=cloudfs.text(values[3]))
    return served(folder, state, msg_type, named_version(folder, fields))


def served(folder, state, msg_type, version):
    """What a map list or File Get answers from version, counted as a fetch of it."""
    key = "%s:%s" % (version.get("gvsn_device", ""), version.get("gvsn_version", 0))
    state.version_gets[key] = state.version_gets.get(key, 0) + 1
    if msg_type in (135, 136):
        return map_list(folder, state, version)
    return file_get(folder, state, version)


def answer(msg_type, items):
    """The reply of a download request, encoded as it is sent: a File Get's
    can be a gigabyte, streamed; a Block Get's chunk is read straight into
    its frames, laid out whole."""
    message = tlv.Message(msg_type, items)
    if msg_type == 40:
        return transfer.Placed(message)
    return tlv.Streamed(message) if msg_type in (200, 201) else message


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x55
    return bytes(data)


@command("cloudfs_block_gets")
def _cloudfs_block_gets(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        state = downloads(shared, int(message.get("folder", 0)) & 0xFFFFFFFF)
        answer = {"chunks": dict(state.chunk_gets), "maps": dict(state.map_gets),
                  "versions": dict(state.version_gets)}
        if message.get("reset"):
            state.chunk_gets.clear()
            state.map_gets.clear()
            state.version_gets.clear()
        return answer


@command("cloudfs_tamper")
def _cloudfs_tamper(portal, message):
    shared = portal.cloudfs_state
    kind = message.get("kind")
    with shared.lock:
        folder_id = int(message.get("folder", 0)) & 0xFFFFFFFF
        folder = shared.folder(folder_id)
        state = downloads(shared, folder_id)
        if kind == "chunk":
            payload = folder.blocks.payload(message["chunk_id"])
            if payload is None:
                raise CommandError("no stored chunk %s" % message["chunk_id"])
            folder.blocks.put(message["chunk_id"], flip(payload, len(payload) - 1))
        elif kind == "map":
            if message["map_name"] not in folder.maps:
                raise CommandError("no map file %s" % message["map_name"])
            folder.maps[message["map_name"]] = flip(folder.maps[message["map_name"]], 0)
        elif kind == "no_list":
            state.no_list = True
        elif kind == "key_entries":
            state.key_entries = True
        elif kind == "error_217":
            state.error_217 = {"occurrence": int(message.get("occurrence", 1)), "code": int(message.get("code", 1007)),
                               "text": message.get("text", "out of space")}
        elif kind == "clear":
            state.no_list = state.key_entries = False
            state.error_217 = None
        else:
            raise CommandError("unknown tampering %r" % kind)


def store_file(folder, key, path, name, attributes, maps, compress=False):
    """Stores a file version as an upload of a plain (or, compress, a gzip)
    folder would; maps is a list of map files, each a list of chunk bytes.
    Called with the lock."""
    chunk_ids = []
    map_names = []
    for chunks in maps:
        records = b""
        for data in chunks:
            chunk_id = hmac.new(key, data, hashlib.sha1).digest()
            stored = gzip.compress(data) if compress else data
            folder.blocks.put(chunk_id.hex(), b"\x01" + stored)
            records += chunk_id + len(data).to_bytes(3, "big")
            chunk_ids.append(chunk_id.hex())
        map_name = hmac.new(key, b"".join(records[i:i + 20] for i in range(0, len(records), 23)),
                            hashlib.sha1).hexdigest()
        folder.maps[map_name] = records
        map_names.append(map_name)
    version = {"attributes": attributes, "maps": map_names, "md5": cloudfs.metadata_md5(attributes)}
    folder.files.setdefault((path, name), []).append(version)
    return chunk_ids, map_names


@command("cloudfs_put_file")
def _cloudfs_put_file(portal, message):
    shared = portal.cloudfs_state
    maps = [[bytes.fromhex(data_hex) for data_hex in chunks] for chunks in message.get("maps", [])]
    with shared.lock:
        folder = shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF)
        chunk_ids, map_names = store_file(folder, bytes.fromhex(message["key"]), message.get("path", ""),
                                          message["name"], message.get("attributes", ""), maps,
                                          bool(message.get("compress")))
        return {"chunk_ids": chunk_ids, "maps": map_names}


@command("cloudfs_copy_file")
def _cloudfs_copy_file(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        folder = shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF)
        versions = folder.files.get((message["from_path"], message["from_name"]))
        if not versions:
            raise CommandError("no stored file %s/%s" % (message["from_path"], message["from_name"]))
        version = dict(versions[-1])
        if "attributes" in message:
            version["attributes"] = message["attributes"]
            version["md5"] = cloudfs.metadata_md5(message["attributes"])
        folder.files.setdefault((message["path"], message["name"]), []).append(version)
        return {}


def pattern_chunk(size, chunk_size, seed, index):
    length = min(chunk_size, size - index * chunk_size)
    unit = struct.pack("<QQ", seed, index)
    return (unit * (length // len(unit) + 1))[:length]


@command("cloudfs_put_pattern")
def _cloudfs_put_pattern(portal, message):
    size = int(message["size"])
    chunk_size = int(message.get("chunk_size", 65536))
    per_map = int(message.get("chunks_per_map", 1000))
    if size < 0 or chunk_size < 1 or chunk_size >= 1 << 24 or per_map < 1:
        raise CommandError("bad pattern sizes")
    seed = int(message.get("seed", 0))
    count = (size + chunk_size - 1) // chunk_size
    # Made one chunk at a time: only the stored copies take memory.
    maps = ((pattern_chunk(size, chunk_size, seed, index) for index in range(first, min(first + per_map, count)))
            for first in range(0, count, per_map))
    shared = portal.cloudfs_state
    with shared.lock:
        folder = shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF)
        _, map_names = store_file(folder, bytes.fromhex(message["key"]), message.get("path", ""), message["name"],
                                  message.get("attributes", ""), maps)
        return {"chunks": count, "maps": map_names}


@command("cloudfs_file_gets")
def _cloudfs_file_gets(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        folder_id = int(message.get("folder", 0)) & 0xFFFFFFFF
        folder = shared.folder(folder_id)
        state = downloads(shared, folder_id)
        versions = folder.files.get((message.get("path", ""), message["name"]))
        if not versions:
            raise CommandError("no file %s/%s" % (message.get("path", ""), message["name"]))
        chunks = []
        for map_name in versions[-1]["maps"]:
            records = folder.maps[map_name]
            chunks += [state.chunk_gets.get(records[i:i + 20].hex(), 0) for i in range(0, len(records), 23)]
        return {"chunks": chunks, "maps": [state.map_gets.get(name, 0) for name in versions[-1]["maps"]]}
