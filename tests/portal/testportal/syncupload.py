"""The upload half of the portal's sync role: the requests the portal opens
on a device's sync connection to pull local changes, and a reader of the
agent's replies to them.

Requests (portal -> agent, each a TLV message of its type):
  210 GetChanges / 215 GetExceptions: nested 234 of, per folder, tag 235
      (folder id) and the portal's knowledge: 221 (226 device, 219 version
      pairs) and 232 (226 device, 219 first, 219 last); then two shorts.
  220 UploadFile: tags 235, 201 dir, 200 name, 225/218 GUID, 226/219 GVSN.
  230 GetSyncFiles: tag 235, nested 215 of tags 201 (paths).
  240 FileChangeLog: tags 235, 201, 200, 204 word, 210 size (no reply).
  251 SetStatus: tags 235, 233 bits (no reply).  225 ExceptionsUploaded.
Replies: 210/215 a nested 234 of sections 236 (235 id, 221, 232, then 216
gzip-compressed of records 204); 230 the folder's 221, 232 and an
uncompressed 216; 220 a 2-byte code.

The role (control command "sync_upload"): per run, for the device's newest
open sync connection, it sends GetChanges with its knowledge of each folder
and again after each reply; per listed version an UploadFile (stored through
the cloud file system's transaction store, cloudfs.py), then a FileChangeLog
with the word ("synced" unless scripted); a deleted version is accepted
into the store and counted (catalogue.py) and logged with "deleted". Its knowledge of a folder
takes every version listed. With multiple uploads it waits for no UploadFile
reply: the versions of one reply go out together (up to WINDOW awaiting the
store, one at a time for a file already awaited, a deletion once all before
it are settled) and each is settled, in the order listed, once the store
holds it or a 252 names it. The next GetChanges goes out once a reply's
versions are sent, and the uploads still awaited are settled while its
reply is awaited, so that the device lists the next versions while it
uploads the last ones and the window does not run dry at each reply.

Control commands:
  sync_upload {device, folders, multiple_uploads, word, on}
      starts (on true, the default) or stops the role; multiple_uploads
      absent follows the session's answer on that connection (an agent told
      "supportMultipleUploads" true sends no UploadFile reply).
  sync_decode {bytes_b64}  the agent's reply decoded as JSON (see decode).
  sync_message {kind, ...}  the request's JSON message form for
      "transfer_request": kind get_changes {folders: {id: {versions,
      exceptions}}}, upload {folder, path, name, guid_device, guid_version,
      gvsn_device, gvsn_version}, change_log {folder, path, name, word, size},
      sync_files {folder, paths}, set_status {folder (text), bits (text or
      absent)}.

Log entries: "sync_change" (a record a GetChanges reply listed, with the
folder), "sync_upload" (an UploadFile and its code: with multiple uploads 0 once
stored or the error of the 252 naming it; null without either),
"sync_role" (the role's start and end, and its failures).
"""
import base64
import collections
import threading

from . import catalogue, cloudfs, tlv, transfer
from .control import CommandError, command

RECORD_TAGS = ((201, "path"), (200, "name"), (212, "attributes"), (225, "guid_device"), (218, "guid_version"),
               (226, "gvsn_device"), (219, "gvsn_version"), (220, "deleted"), (227, "modified"))
NUMBERS = ("guid_version", "gvsn_version", "modified")


def _text(data):
    return data.decode("utf-8", "replace")


def _knowledge_items(versions, exceptions):
    pairs = []
    for device, version in sorted(versions.items()):
        pairs += [{"tag": 226, "text": device}, {"tag": 219, "text": str(version)}]
    ranges = []
    for device, first, last in exceptions:
        ranges += [{"tag": 226, "text": device}, {"tag": 219, "text": str(first)}, {"tag": 219, "text": str(last)}]
    return [{"msg": {"type": 221, "items": pairs}}, {"msg": {"type": 232, "items": ranges}}]


def get_changes_json(msg_type, folders):
    items = []
    for folder_id, knowledge in sorted(folders.items(), key=lambda kv: int(kv[0])):
        items.append({"tag": 235, "text": str(folder_id)})
        items += _knowledge_items(knowledge.get("versions", {}), knowledge.get("exceptions", []))
    return {"type": msg_type, "items": [{"msg": {"type": 234, "items": items}}, {"short": 0}, {"short": 0}]}


# The tags of an UploadFile and a FileChangeLog, each with its field and
# the field's value when absent (None: required).
UPLOAD_FIELDS = ((235, "folder", None), (201, "path", ""), (200, "name", ""), (225, "guid_device", ""),
                 (218, "guid_version", 0), (226, "gvsn_device", ""), (219, "gvsn_version", 0))
CHANGE_LOG_FIELDS = ((235, "folder", None), (201, "path", ""), (200, "name", ""), (204, "word", "synced"),
                     (210, "size", 0))


def _tag_texts(fields, m):
    return [(tag, str(m[name] if default is None else m.get(name, default))) for tag, name, default in fields]


def _flat_json(msg_type, fields, m):
    return {"type": msg_type, "items": [{"tag": tag, "text": text} for tag, text in _tag_texts(fields, m)]}


def _flat_request(msg_type, fields, m):
    """The message of _flat_json encoded straight, and its log fields: the
    role sends a few per file, and the JSON form or a tlv.Message would cost
    a conversion each."""
    data = tlv.encode_tags(msg_type, _tag_texts(fields, m))
    return data, transfer.built_fields(msg_type, data)


def upload_json(m):
    return _flat_json(220, UPLOAD_FIELDS, m)


def change_log_json(m):
    return _flat_json(240, CHANGE_LOG_FIELDS, m)


def sync_files_json(m):
    paths = [{"tag": 201, "text": p} for p in m.get("paths", [])]
    return {"type": 230, "items": [{"tag": 235, "text": str(m["folder"])}, {"msg": {"type": 215, "items": paths}}]}


def set_status_json(m):
    items = [{"tag": 235, "text": str(m["folder"])}]
    if m.get("bits") is not None:
        items.append({"tag": 233, "text": str(m["bits"])})
    return {"type": 251, "items": items}


def _read_knowledge(reader, out):
    versions = reader.message()
    out["versions"] = {}
    while not versions.at_end:
        device = _text(versions.tag(226))
        out["versions"][device] = int(versions.tag(219) or b"0")
    ranges = reader.message()
    out["exceptions"] = []
    while not ranges.at_end:
        out["exceptions"].append([_text(ranges.tag(226)), int(ranges.tag(219) or b"0"), int(ranges.tag(219) or b"0")])


# A record's tags in the order read, then the rest of its data.
RECORD_LAYOUT = tuple(tag for tag, _ in RECORD_TAGS) + (None,)


def _record_entry(values):
    entry = {name: _text(value) for (_, name), value in zip(RECORD_TAGS, values)}
    for name in NUMBERS:
        entry[name] = int(entry[name] or "0")
    entry["deleted"] = entry["deleted"] == "true"
    return entry


def _flat_records(data):
    """The records of data (a list's data) when each is a message of one
    segment or none, read as _read_records reads them; else None."""
    records = []
    at, end = 0, len(data)
    while at < end:
        if end - at < 3:
            return None
        length = data[at + 1] << 8 | data[at + 2]
        stop = at + 5 + length if length else at + 3
        record = data[at:stop]
        size = tlv.flat_size(record) if stop <= end else None
        values = tlv.read_flat(record, RECORD_LAYOUT, size) if size is not None else None
        if values is None:
            return None
        records.append(_record_entry(values))
        at = stop
    return records


def _read_records(files):
    try:
        # A reply lists thousands of records, which a Reader would open one
        # by one; any the flat form does not cover are read by a Reader.
        records = _flat_records(files.again().read_all())
    except (tlv.TLVError, tlv.TLVFormatError):
        records = None
    if records is not None:
        files.skip_all()
        return records
    records = []
    while not files.at_end:
        record = files.message()
        values = [record.tag(tag) for tag, _ in RECORD_TAGS]
        record.read_all()
        records.append(_record_entry(values))
    return records


def decode(data):
    """The agent's reply as JSON: {"type"} and for 220 {"code"}, for 210 and
    215 {"folders": [{"folder", "versions", "exceptions", "records"}]}, for
    230 {"versions", "exceptions", "records"}."""
    reader = tlv.Reader(data)
    out = {"type": reader.type}
    if reader.type == 220:
        out["code"] = reader.ushort()
    elif reader.type in (210, 215):
        sections = reader.message()
        out["folders"] = []
        while not sections.at_end:
            section = sections.message()
            entry = {"folder": int(section.tag(235) or b"0")}
            _read_knowledge(section, entry)
            entry["records"] = _read_records(section.message(compressed=True)) if not section.at_end else []
            section.read_all()
            out["folders"].append(entry)
    elif reader.type == 230:
        _read_knowledge(reader, out)
        out["records"] = _read_records(reader.message())
    return out


class Awaited:
    """The uploads sent and not settled yet, oldest first, each with its
    outcome once looked up, and a count per file (path, name): a file already
    awaited is looked up per version listed."""

    def __init__(self):
        self._uploads = collections.deque()
        self._files = collections.Counter()
        # How many of the oldest uploads have their outcome.
        self.known = 0

    def __len__(self):
        return len(self._uploads)

    def __getitem__(self, index):
        """The index-th oldest upload, [folder id, record, outcome or None]."""
        return self._uploads[index]

    def append(self, folder_id, record):
        self._uploads.append([folder_id, record, None])
        self._files[(record["path"], record["name"])] += 1

    def pop(self):
        """The oldest upload, (folder id, record, outcome or None)."""
        folder_id, record, code = self._uploads.popleft()
        self.known = max(0, self.known - 1)
        file = (record["path"], record["name"])
        self._files[file] -= 1
        if not self._files[file]:
            del self._files[file]
        return folder_id, record, code

    def holds(self, record):
        return (record["path"], record["name"]) in self._files


class Role:
    # Versions sent ahead of the oldest unsettled one with multiple uploads,
    # as a portal keeps a device's upload queue full; a role whose checks
    # read what the versions before stored lowers it to 1.
    WINDOW = 64
    # Outcomes the role waits for at once when the oldest has none yet: it
    # wakes once per batch, and the device still has WINDOW - SETTLE_BATCH
    # uploads to serve meanwhile.
    SETTLE_BATCH = 16
    # Seconds between the looks of a role waiting for a version, for what
    # no request announces: a stop, a closed link, a control command's change.
    LOOK_AGAIN = 0.2

    def __init__(self, portal, conn, folders, multiple_uploads, word):
        self.portal = portal
        self.conn = conn
        self.knowledge = {int(f): {} for f in folders}
        self.multiple_uploads = multiple_uploads
        self.word = word
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def _request(self, request, wait=True):
        """Sends request (the bytes and log fields of transfer.encoded());
        its reply's bytes when waited for."""
        pending = self._send(request, wait)
        return self._reply(pending) if wait else None

    def _send(self, request, reply):
        """Sends request; the transfer's pending reply when one is asked for."""
        data, fields = request
        return self.conn.protocol(transfer.TransferPeer).open_request(data, reply=reply, fields=fields)

    def _reply(self, pending):
        """The bytes of pending's reply; None when the role stops or the link closes first."""
        while not self.stop.is_set() and self.conn.open:
            if pending.done.wait(0.2):
                return bytes(pending.reply)
        return None

    def _changes_reply(self, pending, awaited):
        """The reply of a GetChanges sent, settling the oldest awaited
        uploads meanwhile: a batch at a time, so the reply is taken within a
        batch of its arrival."""
        while awaited and not pending.done.is_set() and not self.stop.is_set() and self.conn.open:
            self._settle(awaited, len(awaited) - 1)
        return self._reply(pending)

    def idle(self):
        """After a GetChanges that listed nothing: asks again at once."""

    def accepts(self, section, record):
        """Whether the portal takes a listed record (section: the reply's
        folder with the device's knowledge)."""
        return True

    def settled(self, folder_id, record, code):
        """After an UploadFile: code 0, the device's error, or None."""

    def vectors(self):
        """The knowledge a GetChanges sends, per folder."""
        return {f: {"versions": dict(v)} for f, v in self.knowledge.items()}

    def run(self):
        self.conn.log.add("sync_role", conn=self.conn.id, event="start")
        try:
            # One window across replies; a role with a window of one has
            # settled each version before it asks again.
            awaited = Awaited()
            while not self.stop.is_set() and self.conn.open:
                asked = self._send(transfer.encoded(tlv.from_json(get_changes_json(210, self.vectors()))), True)
                reply = self._changes_reply(asked, awaited)
                # A reply that came as the role was told to stop (a link
                # held meanwhile) is left for the next role: nothing passes.
                if reply is None or self.stop.is_set():
                    break
                listed = 0
                for section in decode(reply).get("folders", []):
                    for record in section["records"]:
                        if self.accepts(section, record):
                            self._pull(section["folder"], record, awaited)
                            listed += 1
                if not listed:
                    self.idle()
            self._settle(awaited, 0)
        except Exception as error:  # the test must read of it in the log
            self.conn.log.add("sync_role", conn=self.conn.id, event="failed", error=str(error))
        self.conn.log.add("sync_role", conn=self.conn.id, event="end")

    def _stored(self, folder_id, record):
        shared = self.portal.cloudfs_state
        with shared.lock:
            return self._holds(shared, folder_id, record)

    @staticmethod
    def _holds(shared, folder_id, record):
        """Whether the store holds the record's version; the caller holds shared.lock."""
        folder = shared.folder(folder_id & 0xFFFFFFFF)
        # Stored where the folder lies now, when it moved meanwhile.
        versions = folder.files.get((cloudfs.current_path(folder, record["path"]), record["name"]), ())
        device, number = record["gvsn_device"], record["gvsn_version"]
        return any(v.get("gvsn_device") == device and int(v.get("gvsn_version") or 0) == number for v in versions)

    def _outcome(self, shared, folder_id, record):
        """0 when the store holds the record's version, else the error a 252
        of the device gave for it, else None; the caller holds shared.lock."""
        if self._holds(shared, folder_id, record):
            return 0
        return shared.upload_failures.get((record["gvsn_device"], record["gvsn_version"]))

    def _pull(self, folder_id, record, awaited=None):
        """Sends the record's upload; with multiple uploads and awaited
        leaves it there (settled later, in order), else settles it at once."""
        if awaited is None:
            awaited = Awaited()
            self._pull(folder_id, record, awaited)
            self._settle(awaited, 0)
            return
        if record["deleted"] or awaited.holds(record):
            self._settle(awaited, 0)
        self.conn.log.add("sync_change", conn=self.conn.id, folder=folder_id, **record)
        known = self.knowledge.setdefault(folder_id, {})
        known[record["gvsn_device"]] = max(known.get(record["gvsn_device"], 0), record["gvsn_version"])
        fields = dict(record, folder=folder_id)
        if record["deleted"]:
            catalogue.accept_deletion(self.portal, self.conn.device, folder_id, record)
            self.settled(folder_id, record, 0)
            self._request(_flat_request(240, CHANGE_LOG_FIELDS, dict(fields, word="deleted")), wait=False)
            return
        if not self.multiple_uploads:
            reply = self._request(_flat_request(220, UPLOAD_FIELDS, fields))
            self._uploaded(folder_id, record, None if reply is None else decode(reply).get("code"))
            return
        self._request(_flat_request(220, UPLOAD_FIELDS, fields), wait=False)
        awaited.append(folder_id, record)
        self._settle(awaited, self.WINDOW - 1)

    def _settle(self, awaited, keep):
        """Settles the oldest awaited uploads until keep are left: each once
        the store holds its version or a 252 names it (or the role stops)."""
        while len(awaited) > keep:
            if not awaited.known:
                self._await_outcomes(awaited, min(self.SETTLE_BATCH, len(awaited)))
            folder_id, record, code = awaited.pop()
            self._uploaded(folder_id, record, code)

    def _look_up(self, shared, awaited, count):
        """Fills in the outcomes of the oldest uploads, in order, up to count
        or the first without one; the caller holds shared.lock."""
        while awaited.known < min(count, len(awaited)):
            entry = awaited[awaited.known]
            entry[2] = self._outcome(shared, entry[0], entry[1])
            if entry[2] is None:
                return
            awaited.known += 1

    def _await_outcomes(self, awaited, count):
        """Returns once the oldest count uploads have their outcome, or at a
        look of the role's own that finds the oldest's (an upload the device
        never answers holds up none before it), or when the role stops or
        the link closes. A watcher of the store looks as each request that
        can store a version is served, so the role wakes once per batch of
        versions, not at every commit to take the store's lock; the uploads
        are settled, and their FileChangeLogs and the uploads that refill
        the window sent, in the order listed all the same."""
        shared = self.portal.cloudfs_state
        done = threading.Event()

        def look():
            if not done.is_set():
                self._look_up(shared, awaited, count)
                if awaited.known >= count:
                    # Gone with the answer, so that the role need not take the lock again.
                    shared.watchers.discard(look)
                    done.set()
        with shared.lock:
            look()
            if done.is_set():
                return
            shared.watchers.add(look)
        try:
            while not done.wait(self.LOOK_AGAIN) and not self.stop.is_set() and self.conn.open:
                with shared.lock:
                    look()
                    if awaited.known:
                        return
        finally:
            if not done.is_set():
                with shared.lock:
                    shared.watchers.discard(look)

    def _uploaded(self, folder_id, record, code):
        self.conn.log.add("sync_upload", conn=self.conn.id, folder=folder_id, path=record["path"],
                          name=record["name"], code=code)
        self.settled(folder_id, record, code)
        if code == 0:
            self._request(_flat_request(240, CHANGE_LOG_FIELDS, dict(record, folder=folder_id, word=self.word)),
                          wait=False)


@command("sync_upload")
def _sync_upload(portal, message):
    device = message.get("device")
    roles = portal.sync_upload_roles
    old = roles.pop(device, None)
    if old is not None:
        old.stop.set()
    if not message.get("on", True):
        return {}
    found = [c for c in list(portal.connections) if c.open and c.device == device and c.role == "sync"]
    if not found:
        raise CommandError("no open sync connection of %r" % device)
    conn = found[-1]
    multiple = message.get("multiple_uploads")
    role = Role(portal, conn, message.get("folders", []),
                conn.multiple_uploads if multiple is None else bool(multiple), message.get("word", "synced"))
    roles[device] = role
    role.thread.start()
    return {"conn": conn.id, "multiple_uploads": role.multiple_uploads}


@command("sync_decode")
def _sync_decode(portal, message):
    try:
        return {"reply": decode(base64.b64decode(message["bytes_b64"]))}
    except (tlv.TLVError, tlv.TLVFormatError) as error:
        raise CommandError("undecodable reply: %s" % error)


@command("sync_message")
def _sync_message(portal, message):
    kind = message.get("kind")
    if kind in ("get_changes", "get_exceptions"):
        return {"msg": get_changes_json(210 if kind == "get_changes" else 215, message.get("folders", {}))}
    builders = {"upload": upload_json, "change_log": change_log_json, "sync_files": sync_files_json,
                "set_status": set_status_json}
    if kind not in builders:
        raise CommandError("unknown sync message kind %r" % kind)
    return {"msg": builders[kind](message)}
