"""The device's cloud folders as the portal keeps them, answering the
agent's folder commands at "/devices/<name>": creating the backup folder
(its encryption mode, check code, wrapped key and salt kept), attaching to
it plainly or with the check code of an encrypted folder, several folders at
once, new transfer sessions and single-sign-on tokens. Scripted routes still
win over these answers.

Answers: "createBackupFolder" rc 0 with folderID; "attachFolder" rc 0 with
folderID, or rc 4 with the kept key fields when the folder is encrypted;
"attachEncryptedFolder" rc 0 when the check code matches, else 5;
"getSessionToken" a ticket text.

Control command:
  folder {device, folder}
      sets the device's folder to folder (folderID, encryptionMode,
      checkCode, encryptedFolderKey, passPhraseSalt) when given; answers
      {folder: the kept one}.
"""
import itertools
import threading

from . import aapi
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


def _folders(portal):
    if not hasattr(portal, "folders"):
        portal.folders = {}
    return portal.folders


def _folder(portal, device):
    folders = _folders(portal)
    if device not in folders:
        folders[device] = {"folderID": next(_ids), "encryptionMode": 0}
    return folders[device]


def _encrypted(folder):
    return bool(folder.get("checkCode"))


@_handler("createBackupFolder")
def _create(portal, device, param):
    folder = {"folderID": next(_ids),
              "encryptionMode": MODES.get(param.get("encryptionMode"), param.get("encryptionMode")),
              "checkCode": param.get("checkCode", ""),
              "encryptedFolderKey": param.get("encryptedFolderKey", ""),
              "passPhraseSalt": param.get("passPhraseSalt", "")}
    _folders(portal)[device] = folder
    return 200, {"rc": "0", "folderID": str(folder["folderID"])}


@_handler("attachFolder")
def _attach(portal, device, param):
    folder = _folder(portal, device)
    if _encrypted(folder):
        return 200, {"rc": "4", "encryptedFolderKey": folder["encryptedFolderKey"],
                     "encryptionMode": str(folder["encryptionMode"]),
                     "passPhraseSalt": folder["passPhraseSalt"]}
    return 200, {"rc": "0", "folderID": str(folder["folderID"])}


@_handler("attachEncryptedFolder")
def _attach_encrypted(portal, device, param):
    folder = _folder(portal, device)
    if _encrypted(folder) and param.get("checkCode") == folder["checkCode"]:
        return 200, {"rc": "0", "folderID": str(folder["folderID"])}
    return 200, {"rc": "5"}


@_handler("attachMultiFolders")
def _attach_multi(portal, device, param):
    return 200, {"rc": "0"}


@_handler("addNewSession")
def _add_session(portal, device, param):
    return 200, {"rc": "0"}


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


@command("folder")
def _folder_command(portal, message):
    device = message.get("device")
    if not device:
        raise CommandError("folder needs a device")
    with _lock:
        if "folder" in message:
            _folders(portal)[device] = dict(message["folder"])
        return {"folder": dict(_folders(portal).get(device, {}))}
