"""The portal's accounts: users who attach a device with their password, and
devices that log in with their shared secret; and the portal's public
information. Scripted routes still win over these answers.

A cloud folder asked of the portal ("addCumuloReturnID" or
"addAttachmentsFolderReturnId" at the empty path) by a device whose login
does not subscribe it to the "Cloud folders" service is refused as a portal
refuses a service the account lacks: 200, rc 2 (PermissionDenied) and
errorMsg NO_SYNC_SERVICE.

Control commands:
  account {user, password, device, secret, uid, login, refusal, lastLogin,
           devices}
      user's attach ("attachDevice" at /users/<user>) with password is
      answered sharedSecret secret, deviceName device, deviceUID uid and,
      when given, lastLogin (another password: 401, msg "Invalid user name
      or password"). devices lists the user's computers already on the
      portal ({deviceName, deviceUID, hostname}): an attach asking
      getReplacementCandidates is answered userDevices = that list, or, when
      the list is empty, attaches at once; an attach with deviceToReplace =
      one of their deviceUIDs takes that computer's deviceName and deviceUID
      (it leaves the list and logs in with secret from then on); an unknown
      deviceToReplace: 404, msg "Device to replace not found".
      The device's login ("loginDevice" at /devices/<device>) with secret is
      answered with the default login members (the "Remote Access" service
      in state "OK", quota, portalVersion "10.2.0" (three parts, later than
      every version the agent tells apart, as a current portal answers),
      userDisplayName, backupSessionID
      "session-<device>", cloudSyncDelayInterval "0", kolpKeepAliveInterval
      "60": the links' keep-alive period, which a real portal announces so
      that the agent's idle limit never drops a quiet link) updated by login's (a null member drops a default); refusal {status, rc, msg} answers every
      login so instead. Another secret: 403, rc 1; an unknown device: 403,
      rc 2.
  activate {device, secret, uid, conn}
      the portal's own "activateDevice" to the agent on the newest open
      connection (or conn): the device's secret becomes secret first, so the
      agent's next login with it is accepted; {status, body}.
  quota {user, accountQuota, currentOthersUsage}
      the user's account quota and what the account uses apart from the
      device's backup, both bytes: the devices' "getFolderData" at
      /devices/<device> is answered a FolderData with totalFiles and
      totalSize "0" and, while the user has a quota, portalQuotaData
      {accountQuota, currentOthersUsage}; a null accountQuota drops it.
  public_info {info}
      members of the portal's public information ("getPublicInfo" at the
      empty path, answered 200 with the whole object), updated by info's (a
      null member drops one). At first it holds hasWebSSO "false".
"""
import threading

from . import aapi, dataset
from .control import CommandError, command

INVALID_USER = "Invalid user name or password"
NO_SYNC_SERVICE = "The account is not subscribed to the Cloud folders service"
SYNC_SERVICE = "Cloud folders"


class Accounts:
    def __init__(self):
        self.users = {}
        self.devices = {}
        self.public_info = {"hasWebSSO": "false"}
        self.lock = threading.Lock()


def login_members(user, login, device=""):
    members = {
        "backupSessionID": "session-%s" % device,
        "services": [{"_class": "SubscribedService", "serviceName": "Remote Access",
                      "serviceState": "OK"}],
        "quota": "10 GB",
        "portalVersion": "10.2.0",
        "userDisplayName": user,
        "cloudSyncDelayInterval": "0",
        "kolpKeepAliveInterval": "60",
    }
    members.update(login or {})
    return {k: v for k, v in members.items() if v is not None}


def uid_text(uid):
    return str(int(uid)) if isinstance(uid, (int, float)) else str(uid)


def refusal(status, rc, msg):
    return status, {"rc": str(rc), "msg": msg}


def _attach(accounts, user_name, param):
    user = accounts.users.get(user_name)
    if user is None or param.get("password") != user["password"]:
        return 401, {"msg": INVALID_USER}
    wanted = param.get("deviceToReplace")
    if param.get("getReplacementCandidates") == "true" and user["devices"]:
        return 200, {"userDevices": user["devices"]}
    name, uid = user["device"], user["uid"]
    if wanted:
        replaced = next((d for d in user["devices"] if uid_text(d.get("deviceUID")) == wanted), None)
        if replaced is None:
            return 404, {"msg": "Device to replace not found"}
        user["devices"].remove(replaced)
        name, uid = replaced["deviceName"], uid_text(replaced["deviceUID"])
        accounts.devices[name] = dict(accounts.devices[user["device"]])
    answer = {"sharedSecret": user["secret"], "deviceName": name, "deviceUID": uid}
    if user["lastLogin"] is not None:
        answer["lastLogin"] = user["lastLogin"]
    return 200, answer


def _folder_data(accounts, device_name):
    device = accounts.devices.get(device_name)
    if device is None:
        return 404, {"msg": "Device not found"}
    answer = {"_class": "FolderData", "totalFiles": "0", "totalSize": "0"}
    quota = accounts.users.get(device["user"], {}).get("quota")
    if quota is not None:
        answer["portalQuotaData"] = dict(quota, _class="PortalQuotaData")
    return 200, answer


def subscribed(accounts, device_name, service):
    """Whether the device's login subscribes it to the service."""
    device = accounts.devices.get(device_name)
    services = login_members(device["user"], device["login"]).get("services") if device else None
    return any(s.get("serviceName") == service and s.get("serviceState") == "OK" for s in services or [])


def _login(accounts, device_name, param):
    device = accounts.devices.get(device_name)
    if device is None:
        return refusal(403, 2, "Device not found")
    if device["refusal"]:
        r = device["refusal"]
        return refusal(int(r.get("status", 403)), r.get("rc", 1), r.get("msg", "Login refused"))
    if param.get("sharedSecret") != device["secret"]:
        return refusal(403, 1, "Invalid shared secret")
    return 200, login_members(device["user"], device["login"], device_name)


@aapi.answerer
def _sign_in(portal, request):
    if request.method != "POST":
        return None
    name, param = request.command()
    accounts = portal.accounts
    if name == "getPublicInfo" and request.path.strip("/") == "":
        with accounts.lock:
            return 200, dict(accounts.public_info)
    if name in ("addCumuloReturnID", "addAttachmentsFolderReturnId") and request.path.strip("/") == "":
        with accounts.lock:
            if request.device is not None and not subscribed(accounts, request.device, SYNC_SERVICE):
                return 200, {"rc": "2", "errorMsg": NO_SYNC_SERVICE}
        return None
    parts = request.path.strip("/").split("/")
    if len(parts) != 2:
        return None
    with accounts.lock:
        if name == "attachDevice" and parts[0] == "users":
            return _attach(accounts, parts[1], param)
        if name == "loginDevice" and parts[0] == "devices":
            return _login(accounts, parts[1], param)
        if name == "getFolderData" and parts[0] == "devices":
            return _folder_data(accounts, parts[1])
    return None


@command("account")
def _account(portal, message):
    accounts = portal.accounts
    user, device = message["user"], message["device"]
    with accounts.lock:
        accounts.users[user] = {"password": message.get("password", ""), "device": device,
                                "secret": message["secret"], "uid": uid_text(message.get("uid", 1)),
                                "lastLogin": message.get("lastLogin"),
                                "devices": [dict(d, deviceUID=uid_text(d["deviceUID"]))
                                            for d in message.get("devices") or []]}
        accounts.devices[device] = {"user": user, "secret": message["secret"],
                                    "login": message.get("login"), "refusal": message.get("refusal")}


@command("quota")
def _quota(portal, message):
    accounts = portal.accounts
    with accounts.lock:
        user = accounts.users.get(message["user"])
        if user is None:
            raise CommandError("no user %r" % message["user"])
        if message.get("accountQuota") is None:
            user.pop("quota", None)
        else:
            user["quota"] = {"accountQuota": str(message["accountQuota"]),
                             "currentOthersUsage": str(message.get("currentOthersUsage", 0))}


@command("activate")
def _activate(portal, message):
    accounts = portal.accounts
    device = message["device"]
    with accounts.lock:
        if device not in accounts.devices:
            raise CommandError("no device %r" % device)
        accounts.devices[device]["secret"] = message["secret"]
    body = dataset.command("activateDevice", {"sharedSecret": message["secret"], "deviceName": device,
                                              "deviceUid": uid_text(message.get("uid", 1))})
    conn = portal.connection(message.get("conn"))
    pending = conn.protocol(aapi.AAPIPeer).request("POST", "/status/services", body.encode(),
                                                   timeout=float(message.get("timeout", 30.0)))
    if not pending.done.is_set():
        raise CommandError("no answer to activateDevice within the time-out")
    return {"status": pending.status, "body": bytes(pending.body).decode("utf-8", "replace")}


@command("public_info")
def _public_info(portal, message):
    accounts = portal.accounts
    with accounts.lock:
        accounts.public_info.update(message.get("info") or {})
        accounts.public_info = {k: v for k, v in accounts.public_info.items() if v is not None}
