"""scripts/zovra try from a clean state, as the README shows it: the command
starts the agent and the test portal and prints how to back up and restore
and how to sync a folder, with the agent's trace in the try folder rather
than on the terminal; running what it printed brings a folder back byte for
byte by the time the restore command ends, or puts a synced folder's files
on the portal byte for byte (read through the portal's control socket the
try folder links to), and Ctrl-C ends every process it started.

    python3 try_journey.py BUILD_DIR
"""
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None
BOUND = 300


def processes_naming(text):
    """Pids of the processes whose command line holds text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def still_running(pids):
    """Those of pids still alive once they all ended or BOUND passed: a child
    the command stopped may take a moment to go after the command itself."""
    deadline = time.monotonic() + BOUND
    while True:
        alive = [pid for pid in pids if os.path.exists("/proc/%d" % pid)]
        if not alive or time.monotonic() >= deadline:
            return alive
        time.sleep(0.05)


def eventually(condition):
    """Whether condition() came true within BOUND."""
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.2)
    return True


def write_tree(top, contents):
    for name, data in contents.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)


def portal_command(try_dir, message):
    """A command on the try portal's control socket, and its answer."""
    with socket.socket(socket.AF_UNIX) as control:
        control.settimeout(BOUND)
        control.connect(os.path.join(try_dir, "portal.sock"))
        control.sendall(json.dumps(message).encode() + b"\n")
        answer = json.loads(control.makefile().readline())
    if not answer.get("ok"):
        raise AssertionError("the portal refused %s: %s" % (message, answer))
    return answer


class TryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zovra-try-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.try_dir = os.path.join(self.dir, "try")
        self.child = None
        self.addCleanup(self.stop)

    def start(self, env):
        env = dict(os.environ, **env)
        env.pop("ZOVRA_STORAGEDIR", None)
        self.child = subprocess.Popen([os.path.join(TOP, "scripts/zovra"), "try"], cwd=TOP,
                                      env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT)
        self.output = ""

    def read_until(self, pattern):
        """The output so far once it matches pattern, waited for up to BOUND."""
        deadline = time.monotonic() + BOUND
        while not re.search(pattern, self.output, re.M):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no %r in:\n%s" % (pattern, self.output))
            ready, _, _ = select.select([self.child.stdout], [], [], left)
            piece = os.read(self.child.stdout.fileno(), 65536) if ready else b""
            self.assertTrue(piece or self.child.poll() is None, "try ended:\n" + self.output)
            self.output += piece.decode("utf-8", "replace")
        return self.output

    def started(self):
        """The blocks of commands the started command printed (its indented
        lines, a block each run of them), and the environment they need."""
        self.start({"ZOVRA_BUILD_DIR": BUILD, "ZOVRA_TRY_DIR": self.try_dir, "TMPDIR": self.dir})
        text = self.read_until(r"^The portal keeps nothing once it stops")
        blocks = [[line.strip() for line in block.splitlines()]
                  for block in re.findall(r"(?:^    \S.*\n)+", text, re.M)]
        self.assertEqual([len(block) for block in blocks], [4, 3], text)
        socket_path = re.match(r"export ZOVRA_API_SOCKET=(\S+)$", blocks[0][0])
        self.assertIsNotNone(socket_path, text)
        return text, blocks, dict(os.environ, ZOVRA_API_SOCKET=socket_path.group(1))

    def run_command(self, command, env, folder):
        return subprocess.run(command.replace("FOLDER", folder).split(), cwd=TOP, env=env,
                              capture_output=True, text=True, timeout=BOUND)

    def stopped_with_all_it_started(self, kept):
        """Ctrl-C ends the command, every process it started and the
        portal's scratch folder (below TMPDIR): kept is what the test made."""
        pids = processes_naming(self.try_dir) + processes_naming(self.dir)
        self.assertTrue(pids)
        self.stop()
        self.assertEqual(self.child.returncode, 0, self.output)
        self.assertEqual(still_running(pids), [])
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(kept + ["try"]))

    def stop(self):
        """Ctrl-C's SIGINT to the command; it must end with all it started."""
        if self.child is None:
            return
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGINT)
        try:
            self.child.wait(120)
        finally:
            if self.child.poll() is None:
                self.child.kill()
            self.child.stdout.close()

    def test_a_folder_backed_up_and_restored_as_the_command_tells(self):
        # Any folder may be chosen: the storage folder is /.
        docs = os.path.join(self.dir, "docs")
        contents = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 1000, "sub/empty": b""}
        write_tree(docs, contents)
        text, blocks, env = self.started()
        # The terminal is the user's; the agent's trace is in the try folder.
        started = "Starting up Zovra Agent"
        logs = ""
        for name in ("agent.log", "agent.out"):
            try:
                with open(os.path.join(self.try_dir, "log", name), errors="replace") as f:
                    logs += f.read()
            except OSError:
                pass
        self.assertNotIn(started, text)
        self.assertIn(started, logs)
        restored = re.search(r"files below (\S+?)\.(\s|$)", text, re.M).group(1)
        for command in blocks[0][1:]:
            done = self.run_command(command, env, docs)
            self.assertEqual(done.returncode, 0, "%s:\n%s%s" % (command, done.stdout, done.stderr))
        copy = os.path.join(restored, os.path.relpath(docs, "/"))
        # The status tells the backup that ran, and that sync is not on until the user switches it on.
        zovractl = blocks[0][1].split()[0]
        status = subprocess.run([zovractl, "status"], env=env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("Username           : try\n", status.stdout)
        self.assertIn("Last backup status : Completed successfully\n", status.stdout)
        self.assertIn("[ sync suspended ]", status.stdout)

        def same(name):
            try:
                with open(os.path.join(copy, name), "rb") as f:
                    return f.read() == contents[name]
            except OSError:
                return False
        # The restore command waited for the restore it started.
        self.assertTrue(all(same(name) for name in contents),
                        subprocess.run(["find", restored], capture_output=True, text=True).stdout)
        self.stopped_with_all_it_started(["docs"])

    def test_a_folder_synced_as_the_command_tells(self):
        docs = os.path.join(self.dir, "docs")
        contents = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(300000), "empty": b""}
        write_tree(docs, contents)
        text, blocks, env = self.started()
        unsuspend, add, status = blocks[1]
        done = self.run_command(unsuspend, env, docs)
        self.assertEqual(done.returncode, 0, "%s:\n%s%s" % (unsuspend, done.stdout, done.stderr))
        # Switching sync on signs the device in again, as the status tells.
        zovractl = unsuspend.split()[0]
        self.assertTrue(eventually(lambda: "Status             : Connected to portal.test" in subprocess.run(
            [zovractl, "status"], env=env, capture_output=True, text=True, timeout=BOUND).stdout))
        done = self.run_command(add, env, docs)
        self.assertEqual((done.returncode, done.stdout), (0, "Finished Successfully\n"), done.stderr)
        # The portal holds each file as it is here, read from outside the agent.
        sessions = []

        def session_opened():
            sessions[:] = portal_command(self.try_dir, {"cmd": "log", "match": {
                "kind": "session", "link": "sync", "accepted": True}})["entries"]
            return bool(sessions)
        self.assertTrue(eventually(session_opened), "no sync session")
        folder_id = int(sessions[-1]["param"]["folders"][0])
        wanted = {tuple(name.rpartition("/")[::2]): hashlib.sha256(data).hexdigest()
                  for name, data in contents.items()}
        held = {}

        def all_up():
            files = portal_command(self.try_dir, {"cmd": "sync_catalogue", "folder": folder_id})["files"]
            held.clear()
            held.update({(f["path"], f["name"]): f["versions"][-1]["sha256"] for f in files
                         if not f["versions"][-1]["deleted"]})
            return all(held.get(file) == digest for file, digest in wanted.items())
        self.assertTrue(eventually(all_up), "the portal holds %s" % held)
        # What the person reads once the files are up.
        self.assertTrue(eventually(lambda: "<val>Synced</val>" in self.run_command(status, env, docs).stdout))
        missing = self.run_command(add, env, os.path.join(self.dir, "missing"))
        self.assertNotEqual(missing.returncode, 0, missing.stdout)
        self.assertIn("Wrong path in -f option", missing.stdout + missing.stderr)
        # The sync root the agent made lies in the try folder, not in the user's home.
        self.assertTrue(os.path.isdir(os.path.join(self.try_dir, "Cumulo")))
        self.stopped_with_all_it_started(["docs"])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
