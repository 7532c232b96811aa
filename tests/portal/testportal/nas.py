"""The NAS role of a listener: what a NAS appliance answers on it.

A listener given a role answers "/config/serverType" (GET) with its type
text, or closes the connection; "/config/cbck" (POST, the "attach" command)
with the new account (nasName, agentId, sharedSecret, newAttachment), a
refusal carrying msg, or silence; "/login" (POST) by accepting with or
without a body, refusing, or silence; and, once "clientscmd" is given, the
local backup's commands on "/config/cbck/clientscmd": "markStart" and
"markEnd" are logged decoded ("clientscmd" entries with name and param) and
answered 200, "getPersStatus" gets the scripted status and body. Requests of other paths, and every
request on listeners without a role, go to the route table. Requests are logged as any
other (their bodies show what the agent sent).
"""
import threading

from . import dataset
from .control import CommandError, command
from .routes import Route

_roles = {}
_lock = threading.Lock()


def _server_type_route(spec):
    if spec == "close":
        return Route({"method": "GET", "path": "/config/serverType", "action": "close"})
    return Route({"method": "GET", "path": "/config/serverType", "body": spec})


def _attach_route(spec):
    path = {"method": "POST", "path": "/config/cbck"}
    if spec == "silence":
        return Route(dict(path, action="no_answer"))
    if "msg" in spec:
        return Route(dict(path, status=int(spec.get("status", 400)), body=dataset.to_xml({"msg": spec["msg"]})))
    answer = {k: spec[k] for k in ("nasName", "agentId", "sharedSecret", "newAttachment") if k in spec}
    return Route(dict(path, status=int(spec.get("status", 200)), body=dataset.to_xml(answer)))


def _login_route(spec):
    path = {"method": "POST", "path": "/login"}
    if isinstance(spec, dict):
        # The accepting answer's body as given (e.g. the server's version).
        return Route(dict(path, body=dataset.to_xml(spec)))
    if spec == "accept":
        return Route(path)
    if spec == "accept_body":
        return Route(dict(path, body=dataset.to_xml({"server": {"name": "nas.test"}})))
    if spec == "silence":
        return Route(dict(path, action="no_answer"))
    if spec == "refuse":
        return Route(dict(path, status=401, body=dataset.to_xml({"msg": "Invalid credentials"})))
    raise CommandError("unknown login answer %r" % spec)


_CLIENTSCMD = ("POST", "/config/cbck/clientscmd")


def _answer_clientscmd(conn, request, spec):
    try:
        command = dataset.parse(request.body) or {}
    except Exception:  # noqa: BLE001  (a body that is no data set is logged as such)
        command = {}
    name = command.get("name") if isinstance(command, dict) else None
    conn.portal.log.add("clientscmd", conn=conn.id, name=name, type=command.get("type") if name else None,
                        param=command.get("param") if name else None)
    path = {"method": "POST", "path": _CLIENTSCMD[1]}
    if name == "getPersStatus":
        body = dataset.to_xml(spec["persStatus"]) if "persStatus" in spec else ""
        return Route(dict(path, status=int(spec.get("status", 200)), body=body))
    return Route(path)


def find(conn, request):
    """The role's answer to a request on conn's listener, or None."""
    with _lock:
        role = _roles.get(conn.listener.name)
    if role is None:
        return None
    key = (request.method, request.uri.split("?", 1)[0])
    if key == _CLIENTSCMD and "clientscmd" in role:
        return _answer_clientscmd(conn, request, role["clientscmd"])
    return role.get(key)


@command("nas_role")
def _nas_role(portal, message):
    """{"listener": name, "serverType": text or "close", "attach": {...} or
    {"msg": ..., "status": n} or "silence", "login": "accept", "accept_body",
    "refuse", "silence" or an answer body {...}, "clientscmd": {"status", "persStatus"}}; members
    left out keep what the role had."""
    name = message["listener"]
    if name not in portal.listeners:
        raise CommandError("no listener %r" % name)
    builders = {"serverType": _server_type_route, "attach": _attach_route, "login": _login_route}
    with _lock:
        role = _roles.setdefault(name, {})
        for key, build in builders.items():
            if key in message:
                route = build(message[key])
                role[(route.method, route.path)] = route
        if "clientscmd" in message:
            role["clientscmd"] = dict(message["clientscmd"])
    return {}
