"""The portal's state (listeners, connections, routes, log) and the control
commands that work on it."""
import base64
import threading
import time

# Each service registers its frames, handlers, answers and commands; the portal holds their state.
from . import (aapi, accounts, catalogue, cloudfs, folders, storage, syncdownload,  # noqa: F401
               syncexceptions, syncrelay, syncupload, transfer, webapp, wire)
from .control import CommandError, command
from .eventlog import EventLog
from .listeners import RefusingPort, SilentPort, TLSListener
from .routes import RouteTable, body_of


class Portal:
    def __init__(self, folder):
        self.folder = folder
        self.log = EventLog()
        self.routes = RouteTable()
        self.listeners = {}
        self.connections = []
        self.stopped = threading.Event()
        self._lock = threading.Lock()
        self._connected = threading.Condition(self._lock)
        # Every service's state, made here: handlers on many threads read it,
        # none creates it on first use.
        self.accounts = accounts.Accounts()
        self.folders = {}
        self.sync_folders = {}
        self.sync_attach_rc = {}
        self.sessions_required = False
        self.transfer_state = transfer.TransferState()
        self.storage_state = storage.StorageState()
        self.cloudfs_state = cloudfs.CloudState(self)
        self.sync_deletions = {}
        self.sync_feed = syncdownload.Feed()
        self.sync_exceptions = syncexceptions.Script()
        self.sync_upload_roles = {}
        self.sync_relay = syncrelay.Relay(self)
        self.webapp = webapp.WebApp(self)

    def add_listener(self, listener):
        with self._lock:
            if listener.name in self.listeners:
                listener.close()
                raise CommandError("listener %r exists" % listener.name)
            self.listeners[listener.name] = listener
        self.log.add("listen", listener=listener.name, port=listener.port)
        return {"port": listener.port}

    def add_connection(self, conn):
        with self._lock:
            self.connections.append(conn)
            self._connected.notify_all()

    def connection(self, conn_id=None, timeout=0.0):
        """The connection with that id, else the newest open one. Waits up to
        timeout seconds for it: a client counts itself connected once its
        side of the handshake is done, before this side has registered it."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                if conn_id is not None:
                    found = [c for c in self.connections if c.id == conn_id]
                else:
                    found = [c for c in self.connections if c.open][-1:]
                remaining = deadline - time.monotonic()
                if found or remaining <= 0:
                    break
                self._connected.wait(remaining)
        if not found:
            raise CommandError("no such connection %r" % conn_id)
        return found[0]

    def stop(self):
        self.stopped.set()


@command("ping")
def _ping(portal, message):
    return {}


@command("listen")
def _listen(portal, message):
    return portal.add_listener(TLSListener(message["name"], message["pem"], portal))


@command("refusing")
def _refusing(portal, message):
    return portal.add_listener(RefusingPort(message["name"]))


@command("silent")
def _silent(portal, message):
    return portal.add_listener(SilentPort(message["name"], message.get("mode", "accept")))


@command("close_listener")
def _close_listener(portal, message):
    listener = portal.listeners.pop(message["name"], None)
    if listener is None:
        raise CommandError("no listener %r" % message["name"])
    listener.close()


@command("refuse_handshakes")
def _refuse_handshakes(portal, message):
    listener = portal.listeners.get(message["name"])
    if not isinstance(listener, TLSListener):
        raise CommandError("no TLS listener %r" % message["name"])
    listener.refuse_handshakes = int(message.get("count", 1))


@command("route")
def _route(portal, message):
    return {"route": portal.routes.add(message).describe()}


@command("clear_routes")
def _clear_routes(portal, message):
    portal.routes.clear()


@command("log")
def _log(portal, message):
    return {"entries": portal.log.entries(message.get("since", 0), message.get("match"))}


@command("mark")
def _mark(portal, message):
    """The index the next log entry gets, without reading the log: a large
    run's log would take minutes to send."""
    return {"index": portal.log.size()}


@command("wait")
def _wait(portal, message):
    found = portal.log.wait(message.get("match"), message.get("since", 0),
                            message.get("count", 1), message.get("timeout", 30.0))
    if found is None:
        raise CommandError("timed out waiting for %r" % message.get("match"))
    return {"entries": found}


@command("connections")
def _connections(portal, message):
    return {"connections": [c.describe() for c in portal.connections]}


@command("close")
def _close(portal, message):
    portal.connection(message.get("conn"), float(message.get("timeout", 30.0))).close("closed by the test")


@command("request")
def _request(portal, message):
    conn = portal.connection(message.get("conn"))
    session = bytes.fromhex(message.get("session", "00" * 16))
    ftype = int(message.get("type", wire.REQ_HDR))
    pending = conn.protocol(aapi.AAPIPeer).request(
        message.get("method", "GET"), message["path"], body_of(message), session, ftype,
        float(message.get("timeout", 30.0)))
    if not pending.done.is_set():
        raise CommandError("no answer to %s within the time-out" % message["path"])
    answer = {"status": pending.status, "body_len": len(pending.body),
              "body_b64": base64.b64encode(bytes(pending.body)).decode()}
    try:
        answer["body"] = bytes(pending.body).decode()
    except UnicodeDecodeError:
        pass
    return answer


@command("send_frame")
def _send_frame(portal, message):
    payload = base64.b64decode(message.get("payload_b64", ""))
    data = wire.HEADER.pack(int(message["type"]), int(message.get("seq", 0)),
                            int(message.get("len", len(payload)))) + payload
    portal.connection(message.get("conn")).send_raw(data, "frame sent by the test")


@command("shutdown")
def _shutdown(portal, message):
    return {"stopping": True}
