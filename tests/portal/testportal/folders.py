"""The device's cloud folders as the portal keeps them, answering the
agent's folder commands at "/devices/<name>": creating the backup folder
(its encryption mode, check code, wrapped key and salt kept), attaching to
it plainly or with the check code of an encrypted folder, several folders at
once, new transfer sessions and single-sign-on tokens. Scripted routes still
win over these answers.

Answers: "createBackupFolder" rc 0 with folderID; "attachFolder" rc 0 with
folderID, rc 4 with the kept key fields when the folder is encrypted, or
rc 1 (with the folder's "policy" as backupPassphraseProtectionPolicy) while
the device has no folder; "attachEncryptedFolder" rc 0 when the check code
matches, else 5; each rc 0 answer of these three carries the folder's
"backupHistory" (the entries its store holds, and lastSuccessfulSync once a
snapshot ended "success" or "warning") and the folder's "answer" members too (any field of
"AttachFolderPortalResult"; a null member drops one); "getSessionToken" a ticket text. Scripted routes naming
a command (routes.py) answer in their place.

The device's sync folders answer the sync engine's commands, each with rc 0
and a folders list of one result per folder asked for:
"attachMultiFolders" (with portalDeviceTimeDelta, the portal's clock minus
gmtTime): rc 0 (with shouldEncrypt "false" and the folder's "answer"
members), or rc 4 with the kept key fields for an encrypted folder (only
those it has), rc 2 for a folder the device does not have, or the folder's
own "rc" when it has one; with the device's "attach_rc" set the whole
request is refused with that rc and the portal's clock as portalGmtTime;
"attachEncryptedMultiFolders": rc 0 (with the "answer" members) when the
folder's check code matches, else 5; and
"addNewSessionMultiFolders": the session's flags as the device offered them
(supportGetByGUID "true"), or 404 with msg "Folder <id> is not attached"
when a folder is not among the device's attached ones.
"getFoldersList": refused with 403 and msg NO_SYNC_SERVICE (accounts.py) when
the device's login lacks the "Cloud folders" service, else rc 0 and the
device's sync folders as a foldersList, each
with its id, name ("Folder <id>" unless given), scope ("private" unless
given), isEnabled once attached, and scopeName, owner and cumuloUrl when given.
"addCumuloReturnID" and "addAttachmentsFolderReturnId", on the device's own
link at the empty path (after the service check of accounts.py): a new sync
folder of the device named as asked, rc 0 with its folderEntry (id, name,
scope "private"); a name one of the device's sync folders has already: rc 3
with that folder's folderEntry and suggestedNewName, the name followed by
" (2)" (or the first free number).
"getUpdatedFoldersList", on the device's own link at the empty path: rc 0
for each folder asked for that the device has, its folderEntry holding the
name, scope and owner it was given.

Connections: a sign-in ("loginDevice") makes its connection the device's
"management" one; "addNewSession" makes it a "backup" connection of the
device and "addNewSessionMultiFolders" its "sync" connection, with the
session open when the portal answers it 200 (scripted routes with the
command script refusals with their msg, bodies and closes). Each session
request is logged as a "session" entry: conn, device, link ("backup" or
"sync"), its param as decoded, status, action and accepted. With sessions required
(control command "sessions"), transfer requests on a connection that is
neither a management one nor has an open session are answered with an
error record (transfer.py).

Control commands:
  sessions {required}
      whether transfers need an open session (false at first).
  folder {device, folder}
      sets the device's folder to folder (folderID, encryptionMode,
      checkCode, encryptedFolderKey, passPhraseSalt, answer) when given;
      {"missing": true, "policy": name} stands for no folder yet. Given
      "folderKey" (base64) and "passphrase" instead of a checkCode, the
      portal works the check code out itself: HMAC-SHA1 of the folder key
      under PBKDF2-HMAC-SHA1(passphrase, salt, 2 iterations, 32 bytes), in
      lower-case hex. Answers {folder: the kept one}.
  drop {device, role}
      closes the device's newest open connection of that role ("management",
      "backup", "sync") at once, as a broken link; answers {conn}.
  sync_folders {device, folders, attach_rc}
      sets the device's sync folders (each as a folder above, with an
      optional "rc" it is always answered); a folder is attached once an
      attach answered it rc 0; attach_rc refuses the whole attach.
"""
import base64
import hashlib
import hmac
import itertools
import threading
import time

from . import aapi, accounts, cloudfs, dataset
from .control import CommandError, command

MODES = {"NoEncryption": 0, "RecoverableKeyEncryption": 1, "SecretKeyEncryption": 2}

_ids = itertools.count(1001)
_lock = threading.Lock()
_handlers = {}


def _handler(name):
    def register(function):
        _handlers[name] = function
        return function
    return register


def _folder(portal, device):
    folders = portal.folders
    if device not in folders:
        folders[device] = {"folderID": next(_ids), "encryptionMode": 0}
    return folders[device]


def _encrypted(folder):
    return bool(folder.get("checkCode"))


def check_code(folder_key, passphrase, salt):
    """The check code of a folder key (bytes) under a passphrase (text) and salt (bytes)."""
    key = hashlib.pbkdf2_hmac("sha1", passphrase.encode(), salt, 2, 32)
    return hmac.new(key, folder_key, hashlib.sha1).hexdigest()


def _kept(folder):
    kept = dict(folder)
    if "folderKey" in kept and "passphrase" in kept:
        kept["checkCode"] = check_code(base64.b64decode(kept.pop("folderKey")), kept.pop("passphrase"),
                                       base64.b64decode(kept.get("passPhraseSalt", "")))
    return kept


def _gmt(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))


def _history(portal, folder_id):
    """The folder's backup history as its store tells it: the entries the
    newest state holds, the last run that ended (its result and times, as
    the device reported them at its end) and the last one that ended well
    (times in GMT)."""
    history = {"_class": "BackupHistory", "totalFiles": 0, "totalSize": 0}
    state = portal.cloudfs_state
    with state.lock:
        store = state.folders.get(int(folder_id) & 0xFFFFFFFF)
        if store is None:
            return history
        history["totalFiles"] = sum(1 for _ in cloudfs.live_files(store))
        ended = {int(s): end for s, end in store.snapshots.items() if end["rc"]}
    if ended:
        started = max(ended)
        last = ended[started]
        # A snapshot is numbered by the millisecond it was opened.
        history["syncLastStatus"] = {"lastSyncResult": last["msg"], "lastSyncRC": last["rc"],
                                     "lastStartedSync": _gmt(started // 1000), "lastEndedSync": _gmt(last["ended"])}
    good = [s for s, end in ended.items() if end["rc"] in ("success", "warning")]
    if good:
        history["lastSuccessfulSync"] = _gmt(max(good) // 1000)
    return history


def _done(portal, folder):
    """An rc 0 answer for the folder, with its scripted answer members."""
    answer = {"rc": "0", "folderID": str(folder["folderID"]),
              "backupHistory": _history(portal, folder["folderID"])}
    for name, value in (folder.get("answer") or {}).items():
        if value is None:
            answer.pop(name, None)
        else:
            answer[name] = value
    return answer


@_handler("createBackupFolder")
def _create(portal, device, param):
    scripted = portal.folders.get(device, {}).get("answer")
    folder = {"folderID": next(_ids),
              "encryptionMode": MODES.get(param.get("encryptionMode"), param.get("encryptionMode")),
              "checkCode": param.get("checkCode", ""),
              "encryptedFolderKey": param.get("encryptedFolderKey", ""),
              "passPhraseSalt": param.get("passPhraseSalt", "")}
    if scripted:
        folder["answer"] = scripted
    portal.folders[device] = folder
    return 200, _done(portal, folder)


@_handler("attachFolder")
def _attach(portal, device, param):
    folder = _folder(portal, device)
    if folder.get("missing"):
        answer = {"rc": "1"}
        if folder.get("policy"):
            answer["backupPassphraseProtectionPolicy"] = folder["policy"]
        return 200, answer
    if _encrypted(folder):
        return 200, {"rc": "4", "encryptedFolderKey": folder["encryptedFolderKey"],
                     "encryptionMode": str(folder["encryptionMode"]),
                     "passPhraseSalt": folder["passPhraseSalt"]}
    return 200, _done(portal, folder)


@_handler("attachEncryptedFolder")
def _attach_encrypted(portal, device, param):
    folder = _folder(portal, device)
    if _encrypted(folder) and param.get("checkCode") == folder["checkCode"]:
        return 200, _done(portal, folder)
    return 200, {"rc": "5"}


def _sync_folders(portal, device):
    return portal.sync_folders.setdefault(device, {})


def _key_fields(folder):
    fields = {"encryptionMode": str(folder["encryptionMode"])}
    for name in ("encryptedFolderKey", "passPhraseSalt"):
        if name in folder:
            fields[name] = folder[name]
    return fields


def _encrypted_sync(folder):
    return bool(folder.get("checkCode") or folder.get("encryptedFolderKey") or folder.get("passPhraseSalt"))


def _id_list(value):
    return [str(v) for v in (value or []) if v is not None]


@_handler("attachMultiFolders")
def _attach_multi(portal, device, param):
    folders = _sync_folders(portal, device)
    answer = {"_class": "AttachMultiFoldersPortalResult", "rc": "0"}
    if "gmtTime" in param:
        answer["portalDeviceTimeDelta"] = str(int(time.time()) - int(param["gmtTime"]))
    refused = portal.sync_attach_rc.get(device)
    if refused is not None:
        answer.update(rc=str(refused), portalGmtTime=str(int(time.time())))
        return 200, answer
    results = []
    for folder_id in _id_list(param.get("foldersList")):
        folder = folders.get(folder_id)
        if folder is None:
            results.append({"rc": "2", "folderID": folder_id})
        elif "rc" in folder:
            results.append({"rc": str(folder["rc"]), "folderID": folder_id})
        elif _encrypted_sync(folder):
            results.append(dict(_key_fields(folder), rc="4", folderID=folder_id))
        else:
            folder["attached"] = True
            results.append(dict(_done(portal, dict(folder, folderID=folder_id)), shouldEncrypt="false"))
    answer["folders"] = results
    return 200, answer


@_handler("attachEncryptedMultiFolders")
def _attach_encrypted_multi(portal, device, param):
    folders = _sync_folders(portal, device)
    results = []
    for asked in param.get("folders") or []:
        folder_id = str(asked.get("folderID"))
        folder = folders.get(folder_id)
        if folder is not None and _encrypted(folder) and asked.get("checkCode") == folder["checkCode"]:
            folder["attached"] = True
            results.append(_done(portal, dict(folder, folderID=folder_id)))
        else:
            results.append({"rc": "5", "folderID": folder_id})
    return 200, {"_class": "AttachMultiFoldersPortalResult", "rc": "0", "folders": results}


@_handler("addNewSessionMultiFolders")
def _add_session_multi(portal, device, param):
    folders = _sync_folders(portal, device)
    for folder_id in _id_list(param.get("folders")):
        if not folders.get(folder_id, {}).get("attached"):
            return 404, {"msg": "Folder %s is not attached" % folder_id}
    flags = ("shouldPortalWinInConflict", "shouldPortalAlwaysWin", "shouldPortalWinInFolderConflict",
             "supportMultipleUploads")
    answer = {flag: param.get(flag, "false") for flag in flags}
    answer["supportGetByGUID"] = "true"
    return 200, answer


@_handler("getFoldersList")
def _folders_list(portal, device, param):
    with portal.accounts.lock:
        if not accounts.subscribed(portal.accounts, device, accounts.SYNC_SERVICE):
            return 403, {"msg": accounts.NO_SYNC_SERVICE}
    entries = []
    for folder_id, folder in _sync_folders(portal, device).items():
        entry = dict(_folder_entry(folder_id, folder), isEnabled=bool(folder.get("attached")))
        entry.update({k: folder[k] for k in ("scopeName", "owner", "cumuloUrl") if k in folder})
        entries.append(entry)
    return 200, {"rc": "0", "foldersList": entries}


@_handler("addNewSession")
def _add_session(portal, device, param):
    return 200, {"rc": "0"}


@aapi.observer
def _connection_roles(conn, request, route):
    if request.method != "POST":
        return
    parts = request.path.strip("/").split("/")
    if len(parts) != 2 or parts[0] != "devices":
        return
    name, param = request.command()
    if name == "loginDevice":
        conn.device, conn.role = parts[1], "management"
    elif name in ("addNewSession", "addNewSessionMultiFolders"):
        accepted = route.action == "answer" and route.status == 200
        role = "backup" if name == "addNewSession" else "sync"
        conn.device, conn.role, conn.session_open = parts[1], role, accepted
        conn.multiple_uploads = accepted and name == "addNewSessionMultiFolders" and _answered_flag(
            route.body, "supportMultipleUploads")
        conn.portal_always_wins = accepted and name == "addNewSessionMultiFolders" and _answered_flag(
            route.body, "shouldPortalAlwaysWin")
        conn.sync_folders = [int(f) for f in _id_list(param.get("folders"))] \
            if accepted and name == "addNewSessionMultiFolders" and isinstance(param, dict) else []
        conn.log.add("session", conn=conn.id, device=parts[1], link=role,
                     param=param if isinstance(param, dict) else {}, status=route.status,
                     action=route.action, accepted=accepted)


def _answered_flag(body, flag):
    """Whether the session answer's body sets flag true."""
    try:
        value = dataset.parse(body)
    except (ValueError, SyntaxError):
        return False
    return isinstance(value, dict) and str(value.get(flag, "")).lower() == "true"


def needs_session(conn):
    """Whether a transfer request on conn must be refused for want of a session."""
    return conn.portal.sessions_required and conn.role != "management" \
        and not conn.session_open


@command("sessions")
def _sessions_command(portal, message):
    portal.sessions_required = bool(message.get("required", False))


@_handler("getSessionToken")
def _session_token(portal, device, param):
    return 200, "<val>token-for-%s</val>" % device


@aapi.answerer
def _folder_commands(portal, request):
    if request.method != "POST":
        return None
    parts = request.path.strip("/").split("/")
    if len(parts) != 2 or parts[0] != "devices":
        return None
    name, param = request.command()
    function = _handlers.get(name)
    if function is None:
        return None
    with _lock:
        return function(portal, parts[1], param if isinstance(param, dict) else {})


def _folder_entry(folder_id, folder):
    return {"_class": "CloudSyncFolderEntry", "id": folder_id, "name": folder.get("name", "Folder " + folder_id),
            "scope": folder.get("scope", "private")}


@aapi.answerer
def _create_sync_folder(portal, request):
    if request.method != "POST" or request.path.strip("/") or request.device is None:
        return None
    name, param = request.command()
    if name not in ("addCumuloReturnID", "addAttachmentsFolderReturnId") or not isinstance(param, dict):
        return None
    wanted = param.get("name") or ""
    with _lock:
        folders = _sync_folders(portal, request.device)
        names = {folder.get("name", "Folder " + folder_id): folder_id for folder_id, folder in folders.items()}
        if wanted in names:
            free = next(n for n in itertools.count(2) if "%s (%d)" % (wanted, n) not in names)
            return 200, {"rc": "3", "suggestedNewName": "%s (%d)" % (wanted, free),
                         "folderEntry": _folder_entry(names[wanted], folders[names[wanted]])}
        folder_id = str(next(_ids))
        folders[folder_id] = {"name": wanted, "encryptionMode": 0}
        return 200, {"rc": "0", "folderEntry": _folder_entry(folder_id, folders[folder_id])}


@aapi.answerer
def _updated_folders(portal, request):
    if request.method != "POST" or request.path.strip("/") or request.device is None:
        return None
    name, param = request.command()
    if name != "getUpdatedFoldersList":
        return None
    with _lock:
        folders = _sync_folders(portal, request.device)
        asked = [(folder_id, folders[folder_id]) for folder_id in _id_list(param if isinstance(param, list) else [])
                 if folder_id in folders]
        items = [{"rc": "0", "id": folder_id,
                  "folderEntry": {k: folder[k] for k in ("name", "scope", "owner") if k in folder}}
                 for folder_id, folder in asked]
    return 200, {"updatedFolders": items}


@command("folder")
def _folder_command(portal, message):
    device = message.get("device")
    if not device:
        raise CommandError("folder needs a device")
    with _lock:
        if "folder" in message:
            portal.folders[device] = _kept(message["folder"])
        return {"folder": dict(portal.folders.get(device, {}))}


@command("drop")
def _drop_command(portal, message):
    device, role = message.get("device"), message.get("role")
    found = [c for c in list(portal.connections) if c.open and c.device == device and c.role == role]
    if not found:
        raise CommandError("no open %s connection of %r" % (role, device))
    found[-1].close("dropped by the test")
    return {"conn": found[-1].id}


@command("sync_folders")
def _sync_folders_command(portal, message):
    device = message.get("device")
    if not device:
        raise CommandError("sync_folders needs a device")
    with _lock:
        folders = _sync_folders(portal, device)
        folders.clear()
        for folder in message.get("folders") or []:
            kept = dict(folder)
            kept.setdefault("encryptionMode", 0)
            folders[str(int(folder["folderID"]))] = kept
        if message.get("attach_rc") is None:
            portal.sync_attach_rc.pop(device, None)
        else:
            portal.sync_attach_rc[device] = int(message["attach_rc"])
