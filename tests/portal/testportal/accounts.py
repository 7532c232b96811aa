"""The portal's accounts: users who attach a device with their password, and
devices that log in with their shared secret. Scripted routes still win over
these answers.

Control commands:
  account {user, password, device, secret, uid, login, refusal}
      user's attach ("attachDevice" at /users/<user>) with password is
      answered sharedSecret secret, deviceName device, deviceUID uid (another
      password: 401, msg "Invalid user name or password"). The device's login
      ("loginDevice" at /devices/<device>) with secret is answered with the
      default login members (the "Remote Access" service active, quota,
      portalVersion, userDisplayName) updated by login's (a null member
      drops a default); refusal {status, rc, msg} answers every login so
      instead. Another secret: 403, rc 1; an unknown device: 403, rc 2.
  activate {device, secret, uid, conn}
      the portal's own "activateDevice" to the agent on the newest open
      connection (or conn): the device's secret becomes secret first, so the
      agent's next login with it is accepted; {status, body}.
"""
import threading

from . import aapi, dataset
from .control import CommandError, command

INVALID_USER = "Invalid user name or password"


class Accounts:
    def __init__(self):
        self.users = {}
        self.devices = {}
        self.lock = threading.Lock()


_state_lock = threading.Lock()


def state(portal):
    with _state_lock:
        if not hasattr(portal, "accounts"):
            portal.accounts = Accounts()
        return portal.accounts


def login_members(user, login):
    members = {
        "services": [{"_class": "SubscribedService", "serviceName": "Remote Access",
                      "serviceState": "active"}],
        "quota": "10 GB",
        "portalVersion": "10.2",
        "userDisplayName": user,
    }
    members.update(login or {})
    return {k: v for k, v in members.items() if v is not None}


def uid_text(uid):
    return str(int(uid)) if isinstance(uid, (int, float)) else str(uid)


def refusal(status, rc, msg):
    return status, {"rc": str(rc), "msg": msg}


@aapi.answerer
def _sign_in(portal, request):
    if request.method != "POST":
        return None
    name, param = request.command()
    parts = request.path.strip("/").split("/")
    if len(parts) != 2:
        return None
    accounts = state(portal)
    with accounts.lock:
        if name == "attachDevice" and parts[0] == "users":
            user = accounts.users.get(parts[1])
            if user is None or param.get("password") != user["password"]:
                return 401, {"msg": INVALID_USER}
            return 200, {"sharedSecret": user["secret"], "deviceName": user["device"],
                         "deviceUID": user["uid"]}
        if name == "loginDevice" and parts[0] == "devices":
            device = accounts.devices.get(parts[1])
            if device is None:
                return refusal(403, 2, "Device not found")
            if device["refusal"]:
                r = device["refusal"]
                return refusal(int(r.get("status", 403)), r.get("rc", 1), r.get("msg", "Login refused"))
            if param.get("sharedSecret") != device["secret"]:
                return refusal(403, 1, "Invalid shared secret")
            return 200, login_members(device["user"], device["login"])
    return None


@command("account")
def _account(portal, message):
    accounts = state(portal)
    user, device = message["user"], message["device"]
    with accounts.lock:
        accounts.users[user] = {"password": message.get("password", ""), "device": device,
                                "secret": message["secret"], "uid": uid_text(message.get("uid", 1))}
        accounts.devices[device] = {"user": user, "secret": message["secret"],
                                    "login": message.get("login"), "refusal": message.get("refusal")}


@command("activate")
def _activate(portal, message):
    accounts = state(portal)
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
