"""The portal's answer to the agent's "Get Exceptions" request over several
folders: the catalogue's files whose versions fall in the ranges the agent
asks for again.

Request (agent -> portal), type 215: a nested 234 holding, per folder, tag
235 (folder id as decimal text) and 232 (226 device, then 219 first and
219 last per range); then two 4-byte integers (0 and 1000). Unlike the
change feed's 210 it carries no version vector. The single-folder form (a
4-byte folder id first) stays cloudfs.py's.

Reply, answered at once: tag 223 (text), then a nested 234 of one 236 per
folder of the request: 235 id, 224 "<obj/>", the portal's knowledge (221,
232) and, when any, a gzip-compressed 216 of the latest sync record 204 of
each file one of whose versions lies in a requested range of its folder
(not of a name the file was renamed away from, as in syncdownload.py).

Control commands:
  sync_exceptions_fail {count, code, text}
      the next count requests are answered with that error record instead.

Log entries: "sync_exceptions" (conn, seq, folders with their ranges,
trailer) and "sync_exceptions_answer" (conn, seq, error or, per folder, the
records sent).
"""
import threading

from . import cloudfs, syncdownload, tlv, transfer
from .control import command

FOLDERS = syncdownload.FOLDERS
SECTION = syncdownload.SECTION


class Script:
    def __init__(self):
        self.lock = threading.Lock()
        self.failures = []


def records_in(folder, ranges):
    """(path, name, latest version) of each file with a version in ranges,
    a deletion at a name another file took later before the name's own."""
    places = cloudfs.places_of(folder, ranges=ranges)
    found = [(path, name, version) for path, name, version in syncdownload.deletions_passed_by(folder, places)
             if syncdownload.in_ranges(version, ranges)]
    for path, name in places:
        versions = folder.files[(path, name)]
        if versions and not syncdownload.moved_on(folder, path, name, versions[-1]) \
                and any(syncdownload.in_ranges(version, ranges) for version in versions):
            found.append((path, name, versions[-1]))
    return found


def handle(request):
    if syncdownload.first_data_byte(request) != FOLDERS:
        return cloudfs.handle(request)
    conn = request.conn
    try:
        parsed = syncdownload.parse_request(request.reader(), versions=False)
    except (tlv.TLVError, tlv.TLVFormatError, ValueError) as error:
        conn.log.add("sync_exceptions", conn=conn.id, seq=request.seq, error=str(error))
        return transfer.refuse(request, cloudfs.ERROR_UNKNOWN, "bad request")
    conn.log.add("sync_exceptions", conn=conn.id, seq=request.seq, **parsed)
    state = conn.portal.sync_exceptions
    with state.lock:
        failure = state.failures.pop(0) if state.failures else None
    if failure is not None:
        conn.log.add("sync_exceptions_answer", conn=conn.id, seq=request.seq, error=failure["code"])
        return tlv.Message(request.msg_type, [tlv.Error(failure["code"], failure["text"])])
    shared = conn.portal.cloudfs_state
    sections = []
    answered = []
    with shared.lock:
        for entry in parsed["folders"]:
            folder = shared.folder(entry["folder"] & 0xFFFFFFFF)
            records = records_in(folder, entry["exceptions"])
            items = [tlv.tag(235, str(entry["folder"])), tlv.tag(224, "<obj/>")] + cloudfs.sync_knowledge_items(folder)
            items += cloudfs.list_items([cloudfs.file_record(p, n, v, True) for p, n, v in records])
            sections.append(tlv.Message(SECTION, items))
            answered.append({"folder": entry["folder"],
                             "records": [{"path": p, "name": n, "gvsn_device": v.get("gvsn_device"),
                                          "gvsn_version": v.get("gvsn_version"), "deleted": bool(v.get("deleted"))}
                                         for p, n, v in records]})
    conn.log.add("sync_exceptions_answer", conn=conn.id, seq=request.seq, folders=answered)
    return tlv.Message(request.msg_type, [tlv.tag(223, ""), tlv.Message(FOLDERS, sections)])


transfer.register_handler(cloudfs.GET_EXCEPTIONS, handle)


@command("sync_exceptions_fail")
def _sync_exceptions_fail(portal, message):
    state = portal.sync_exceptions
    failure = {"code": int(message.get("code", cloudfs.ERROR_UNKNOWN)), "text": message.get("text", "failed")}
    with state.lock:
        state.failures.extend([failure] * int(message.get("count", 1)))
    return {}
