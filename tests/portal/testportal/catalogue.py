"""What the portal's sync catalogue holds, as the reliability tests count it:
the deleted records it accepted per folder, and every version of every
file with the SHA-256 of its contents.

A deleted record (from a device's GetChanges reply) is accepted by
accept_deletion: the file (a folder alone, not what lies under it, which
the device lists one by one) is marked deleted in the cloud file system's
store (cloudfs.py), the deleted version taking the record's GVSN, so that the other devices' "Wait for changes" hear
of it and the portal's knowledge holds it; the folder's counter keeps it.
A deletion of a file (its GUID) whose name another file holds by then is
kept by GUID only: counted and known, and the other file stays.

Chunk payloads are read as the agent stores them: a format byte, then the
data, gzip-compressed when it starts with gzip's magic; a version whose
chunks are missing or undecodable has sha256 null.

Control commands:
  sync_deletions {folder}   {count, deletions: [{path, name, gvsn_device,
                            gvsn_version, device}]}
  sync_catalogue {folder}   {files: [{path, name, versions: [{guid_device,
                            guid_version, gvsn_device, gvsn_version, deleted,
                            size, sha256}]}]}
"""
import gzip
import hashlib
import zlib

from . import cloudfs
from .control import command


def accept_deletion(portal, device, folder_id, record):
    """Marks the record's file deleted in the store and counts it."""
    shared = portal.cloudfs_state
    path, name = record.get("path", ""), record.get("name", "")
    gvsn = {"gvsn_device": record.get("gvsn_device", ""), "gvsn_version": int(record.get("gvsn_version") or 0)}
    guid = (record.get("guid_device") or "", int(record.get("guid_version") or 0))
    with shared.lock:
        folder = shared.folder(folder_id & 0xFFFFFFFF)
        counted = portal.sync_deletions
        counted.setdefault(folder_id & 0xFFFFFFFF, []).append(dict(gvsn, path=path, name=name, device=device))
        # Counted as listed; stored where the folder lies now.
        path = cloudfs.current_path(folder, path)
        versions = folder.files.get((path, name))
        if versions and any((v.get("gvsn_device"), int(v.get("gvsn_version") or 0))
                            == (gvsn["gvsn_device"], gvsn["gvsn_version"]) for v in versions):
            return  # sent again: the store has this version already
        if guid[0] and versions and versions[-1].get("guid_device") \
                and (versions[-1]["guid_device"], int(versions[-1].get("guid_version") or 0)) != guid:
            # Another file holds the name by now (moved or made there after
            # this one was deleted): the deletion is of this file only.
            folder.deleted_identities[guid] = dict(gvsn, path=path, name=name, deleted=True,
                                                   guid_device=guid[0], guid_version=guid[1])
            cloudfs.note_version(folder, None, gvsn)
            return
        # A folder's deletion is of the folder alone: the device lists each
        # item it removed under it with a version of its own, and an item
        # it did not list (made or edited elsewhere meanwhile) stays live.
        cloudfs.mark_deleted(folder, path, name, False)
        if versions:
            versions[-1].update(gvsn)
        else:
            attributes = record.get("attributes", "")
            folder.files[(path, name)] = [dict(gvsn, attributes=attributes, md5=cloudfs.metadata_md5(attributes),
                                               maps=[], size=0, deleted=True,
                                               guid_device=record.get("guid_device", ""),
                                               guid_version=int(record.get("guid_version") or 0),
                                               modified=int(record.get("modified") or 0))]
        # The deletion is its file's newest version, also where the device
        # lists it under a name the file had only there (a rename it could
        # not upload): the live version under the old name is then passed over.
        cloudfs.note_version(folder, (path, name), gvsn)
        deleted = folder.files[(path, name)]
        if deleted[-1].get("guid_device"):
            folder.by_guid[(deleted[-1]["guid_device"], int(deleted[-1].get("guid_version") or 0))] = \
                (path, name, len(deleted) - 1)


def decode_payload(payload):
    """A stored chunk's data, or None."""
    if not payload or payload[0] != 1:
        return None
    data = payload[1:]
    if data[:2] == b"\x1f\x8b":
        try:
            return gzip.decompress(data)
        except (OSError, EOFError, zlib.error):
            return None
    return data


def content_sha256(folder, version):
    digest = hashlib.sha256()
    for map_name in version.get("maps") or []:
        records = folder.maps.get(map_name)
        if records is None:
            return None
        for at in range(0, len(records), 23):
            payload = folder.blocks.payload(records[at:at + 20].hex())
            data = decode_payload(payload) if payload is not None else None
            if data is None:
                return None
            digest.update(data)
    return digest.hexdigest()


def dump(folder):
    files = []
    for (path, name), versions in sorted(folder.files.items()):
        files.append({"path": path, "name": name, "versions": [
            {"guid_device": v.get("guid_device"), "guid_version": v.get("guid_version"),
             "gvsn_device": v.get("gvsn_device"), "gvsn_version": v.get("gvsn_version"),
             "deleted": bool(v.get("deleted")), "size": v.get("size", 0), "sha256": content_sha256(folder, v)}
            for v in versions]})
    return files


@command("sync_deletions")
def _sync_deletions(portal, message):
    folder_id = int(message.get("folder", 0)) & 0xFFFFFFFF
    with portal.cloudfs_state.lock:
        found = [dict(d) for d in portal.sync_deletions.get(folder_id, [])]
    return {"count": len(found), "deletions": found}


@command("sync_catalogue")
def _sync_catalogue(portal, message):
    shared = portal.cloudfs_state
    with shared.lock:
        return {"files": dump(shared.folder(int(message.get("folder", 0)) & 0xFFFFFFFF))}
