"""Several devices of one user syncing the same cloud folders through the
portal, as the reliability tests run them: the portal pulls each device's
changes into its catalogue (cloudfs.py) and answers the other devices'
waiting "Wait for changes" (syncdownload.py) from it; and each device's
link can be cut.

The relay (control command "sync_relay"): a watcher that, for each listed
device, runs the upload role (syncupload.py) on the device's newest open
sync connection, a new role for each new connection (an agent restarted or
reconnected), waiting for UploadFile replies unless that connection's
session answered "supportMultipleUploads" true. It pulls the listed
folders; started without folders, it pulls on each connection the folders
its accepted session named (addNewSessionMultiFolders), as a real portal
pulls every folder of each sync session it accepts. Unlike a role started by
"sync_upload", its knowledge of a folder is the catalogue's (the highest
version of each device stored) joined with what it was listed, so that a
device is never asked for
versions that came from another device or that it uploaded before a
restart; after a GetChanges that listed nothing it asks again 0.2 s later.
A listed version made before the device's knowledge reached the file's
newest version at the portal, under the listed name or as the file's
identity (GUID) names it under another name (another device's edit or
deletion it had not received, of a file it renamed too), or a version
other than a deletion listed under a folder the portal does not hold (the
folder's rename was left out), is a concurrent change: the portal leaves it out of its catalogue
("sync_relay_conflict"), so the device's "Wait for changes" brings it the
portal's version and the device settles the conflict. The version stays
an exception range of the portal's knowledge until it is stored: of the
knowledge every "Wait for changes" answer carries (cloudfs.py's lacking
versions), so that the device, once a later version of its own is stored,
still finds its version unseen and settles the conflict rather than taking
the portal's version over its edit; and of the knowledge the device's
GetChanges carry, so that it lists its version again until then. Once its
knowledge reaches that version (also as an exception: the device kept its
own), its version is taken; but while another device's edit is only an
exception of a device whose session answer said that the portal always
wins, that device is still fetching the edit, which will replace its
version (its bytes go to a conflict copy, a new file): its version stays
out.
A version whose upload failed (the device's error) or got no answer before
its connection closed (a device killed or cut off mid-upload: the portal
never stored it, though the catalogue's knowledge may pass its number
through the device's later versions) stays an exception of the portal's
knowledge for that device, across its restarts, until an upload of it
succeeds: each GetChanges names it, so the device lists it
again (once a second while it fails). Until then it is also an exception
range of the knowledge the other devices' "Wait for changes" answers carry
(cloudfs.py's lacking versions), so that a device whose knowledge passes
its number keeps asking for it, and gets it once it is stored.

Link states per device (control command "sync_link"):
  hold     connections stay up and are answered, but nothing passes: the
           relay pulls nothing from the device and its "Wait for changes"
           is answered only once the link is restored (as a device offline
           would see it);
  drop     every connection of the device is closed, and each new one as
           soon as it names the device, until restored;
  restore  as before.

Control commands:
  sync_relay {devices, folders, on}   starts (on true, the default) or stops
                                      the relay; folders absent or empty:
                                      each session's own.
  sync_link {device, state}           sets a device's link state.

Log entries: "sync_relay" (a role started for a connection: conn, device),
"sync_relay_idle" (a GetChanges of the device listed nothing: it has no
change the portal lacks), "sync_relay_missing" (an upload failed: conn,
device, folder, gvsn_device, gvsn_version, code, null for no answer), "sync_relay_conflict" (a concurrent version left
out, once: conn, device, path, name, gvsn_device, gvsn_version), "sync_link" (device, state, closed: the
connections closed).
"""
import threading

from . import cloudfs, syncdownload, syncupload, transfer
from .control import CommandError, command

LINK_STATES = ("hold", "drop", "restore")


def seen_by(section, device, version):
    """Whether the device's knowledge (a GetChanges reply's section) reaches
    the version: applied, or settled against its own (an exception then)."""
    return bool(device) and int(section["versions"].get(device, 0)) >= version


def newest_of_identity(folder, record):
    """The portal's newest version of the record's file as its identity (GUID)
    names it, wherever it was stored: a device's rename is listed under the
    new name, while another device's edit of the file sits under the old."""
    found = folder.by_guid.get((record.get("guid_device") or "", int(record.get("guid_version") or 0)))
    if found is None:
        return None
    path, name, _ = found
    same = [v for v in folder.files.get((path, name), [])
            if v.get("guid_device") == record["guid_device"] and int(v.get("guid_version") or 0) == record["guid_version"]]
    return dict(same[-1]) if same else None


def excepted(section, device, version):
    """Whether the version lies in an exception range of the device's knowledge."""
    return any(d.lower() == device.lower() and first <= version <= last for d, first, last in section["exceptions"])


class RelayRole(syncupload.Role):
    # Each listed version is judged against the catalogue as the versions
    # before it left it (a folder made, a file renamed): one at a time.
    WINDOW = 1

    def __init__(self, portal, conn, folders, multiple_uploads, word):
        super().__init__(portal, conn, folders, multiple_uploads, word)
        # The session's folders are read at each GetChanges: the relay may
        # find the connection before the portal's answer accepted them.
        self.follows_session = not folders

    def accepts(self, section, record):
        shared = self.portal.cloudfs_state
        with shared.lock:
            folder = shared.folder(section["folder"] & 0xFFFFFFFF)
            path = cloudfs.current_path(folder, record["path"])
            # A portal keeps no file outside its folders: a version listed
            # under a folder name it does not hold (a rename of the folder
            # it left out) waits until the device has it where the folder is.
            homeless = bool(path) and not record.get("deleted") and not cloudfs.live_folder_at(folder, path)
            versions = folder.files.get((path, record["name"]))
            newest = [dict(versions[-1])] if versions else []
            identity = newest_of_identity(folder, record)
            if identity is not None:
                newest.append(identity)
        if not homeless and all(self._seen(section, record, version) for version in newest):
            return True
        key = (record["gvsn_device"], record["gvsn_version"])
        if key in self.portal.sync_relay.missing(self.conn.device, section["folder"]):
            return False  # logged when first left out; listed again until then
        self._hole(section["folder"], key, True)
        self.portal.log.add("sync_relay_conflict", conn=self.conn.id, device=self.conn.device,
                            path=record["path"], name=record["name"], gvsn_device=record["gvsn_device"],
                            gvsn_version=record["gvsn_version"])
        return False

    def _seen(self, section, record, newest):
        device = newest.get("gvsn_device") or ""
        if device == record["gvsn_device"]:
            return True
        version = int(newest.get("gvsn_version") or 0)
        if not seen_by(section, device, version):
            return False
        return bool(newest.get("deleted")) or not self.conn.portal_always_wins or \
            not excepted(section, device, version)

    def _hole(self, folder_id, key, lacks):
        """Makes the version an exception of the portal's knowledge (lacks)
        or takes it out, in what the feeds answer and in the device's
        GetChanges."""
        shared = self.portal.cloudfs_state
        with shared.lock:
            lacking = shared.folder(folder_id & 0xFFFFFFFF).lacking
            (lacking.add if lacks else lacking.discard)(key)
        missing = self.portal.sync_relay.missing(self.conn.device, folder_id)
        (missing.add if lacks else missing.discard)(key)

    def settled(self, folder_id, record, code):
        key = (record["gvsn_device"], record["gvsn_version"])
        if code is None and self._stored(folder_id, record):
            code = 0
        self._hole(folder_id, key, code != 0)
        if code != 0:
            self.portal.log.add("sync_relay_missing", conn=self.conn.id, device=self.conn.device, folder=folder_id,
                                gvsn_device=key[0], gvsn_version=key[1], code=code)
            if code is not None:
                self.stop.wait(1)

    def idle(self):
        self.conn.log.add("sync_relay_idle", conn=self.conn.id, device=self.conn.device)
        self.stop.wait(0.2)

    def vectors(self):
        if self.follows_session:
            for folder_id in self.conn.sync_folders:
                self.knowledge.setdefault(folder_id, {})
        shared = self.portal.cloudfs_state
        folders = {}
        with shared.lock:
            for folder_id, seen in self.knowledge.items():
                versions = cloudfs.seen_versions(shared.folder(folder_id & 0xFFFFFFFF))
                for device, number in seen.items():
                    versions[device] = max(versions.get(device, 0), number)
                folders[folder_id] = {"versions": versions}
        for folder_id, knowledge in folders.items():
            missing = sorted(self.portal.sync_relay.missing(self.conn.device, folder_id))
            knowledge["exceptions"] = [[device, version, version] for device, version in missing]
            for device, version in missing:
                knowledge["versions"][device] = max(knowledge["versions"].get(device, 0), version)
        return folders


class Relay:
    def __init__(self, portal):
        self.portal = portal
        self.lock = threading.Lock()
        self.links = {}
        self.devices = []
        self.folders = []
        self.roles = {}
        self.roles_lock = threading.Lock()
        self.stop = None
        self.failed = {}

    def missing(self, device, folder_id):
        """The (gvsn device, version) pairs of the device's failed or
        left-out uploads to the folder, kept across its connections."""
        with self.lock:
            return self.failed.setdefault((device, int(folder_id)), set())

    def link(self, device):
        with self.lock:
            return self.links.get(device)

    def _watch(self, stop):
        while not stop.wait(0.1):
            self.tick()

    def tick(self):
        """One look at the connections: cuts dropped devices' links, stops
        the roles of held ones, starts roles on new sync connections."""
        with self.roles_lock:
            self._tick()

    def _tick(self):
        with self.lock:
            links = dict(self.links)
            devices = list(self.devices)
            folders = list(self.folders)
        for conn in list(self.portal.connections):
            if conn.open and links.get(conn.device) == "drop":
                conn.close("link dropped by the test")
        for device in devices:
            role = self.roles.get(device)
            if links.get(device) in ("hold", "drop"):
                if role is not None:
                    role.stop.set()
                    self.roles.pop(device)
                continue
            found = [c for c in list(self.portal.connections) if c.open and c.device == device and c.role == "sync"]
            if not found or (role is not None and role.conn is found[-1] and role.thread.is_alive()):
                continue
            if role is not None:
                role.stop.set()
            role = RelayRole(self.portal, found[-1], folders, found[-1].multiple_uploads, "synced")
            self.roles[device] = role
            self.portal.log.add("sync_relay", conn=found[-1].id, device=device)
            role.thread.start()

    def start(self, devices, folders):
        self.halt()
        with self.lock:
            self.devices = list(devices)
            self.folders = [int(f) for f in folders]
            self.stop = threading.Event()
            threading.Thread(target=self._watch, args=(self.stop,), daemon=True).start()

    def halt(self):
        with self.lock:
            if self.stop is not None:
                self.stop.set()
            self.stop = None
        with self.roles_lock:
            for role in self.roles.values():
                role.stop.set()
            self.roles = {}


def wait_while_held(conn):
    state = conn.portal.sync_relay
    while conn.open and state.link(conn.device) == "hold" and not conn.portal.stopped.is_set():
        conn.portal.stopped.wait(0.1)


def handle_feed(request):
    """The "Wait for changes" of a held device waits for the link, before
    and after the catalogue has something for it."""
    wait_while_held(request.conn)
    answer = syncdownload.handle(request)
    wait_while_held(request.conn)
    return answer


transfer.register_handler(cloudfs.WAIT_FOR_CHANGES, handle_feed, threaded=True)


@command("sync_relay")
def _sync_relay(portal, message):
    state = portal.sync_relay
    if not message.get("on", True):
        state.halt()
        return {}
    state.start(message.get("devices", []), message.get("folders", []))
    return {}


@command("sync_link")
def _sync_link(portal, message):
    device, wanted = message.get("device"), message.get("state")
    if wanted not in LINK_STATES:
        raise CommandError("link states are %s" % ", ".join(LINK_STATES))
    state = portal.sync_relay
    with state.lock:
        if wanted == "restore":
            state.links.pop(device, None)
        else:
            state.links[device] = wanted
    # A held device's role stops before the command returns, so that no
    # change the device makes from now on passes.
    if wanted == "hold":
        state.tick()
    closed = []
    if wanted == "drop":
        for conn in list(portal.connections):
            if conn.open and conn.device == device:
                conn.close("link dropped by the test")
                closed.append(conn.id)
    portal.log.add("sync_link", device=device, state=wanted, closed=closed)
    return {"closed": closed}
