"""scripts/zovra try from a clean state, as the README shows it: the command
starts the agent and the test portal and prints how to back up and restore,
with the agent's trace in the try folder rather than on the terminal;
running what it printed brings a folder back byte for byte by the time the
restore command ends, and Ctrl-C ends every process it started.

    python3 try_journey.py BUILD_DIR
"""
import os
import re
import select
import shutil
import signal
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
        os.makedirs(os.path.join(docs, "sub"))
        contents = {"a.txt": b"alpha\n", "sub/b.bin": bytes(range(256)) * 1000, "sub/empty": b""}
        for name, data in contents.items():
            with open(os.path.join(docs, name), "wb") as f:
                f.write(data)
        self.start({"ZOVRA_BUILD_DIR": BUILD, "ZOVRA_TRY_DIR": self.try_dir, "TMPDIR": self.dir})
        text = self.read_until(r"^The restore puts the backed-up files below ")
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
        commands = [line.strip() for line in text.splitlines() if line.startswith("    ")]
        self.assertEqual(len(commands), 4, text)
        socket = re.match(r"export ZOVRA_API_SOCKET=(\S+)$", commands[0])
        self.assertIsNotNone(socket, text)
        env = dict(os.environ, ZOVRA_API_SOCKET=socket.group(1))
        restored = re.search(r"files below (\S+?)\.(\s|$)", text, re.M).group(1)
        for command in commands[1:]:
            done = subprocess.run(command.replace("FOLDER", docs).split(), cwd=TOP, env=env,
                                  capture_output=True, text=True, timeout=BOUND)
            self.assertEqual(done.returncode, 0, "%s:\n%s%s" % (command, done.stdout, done.stderr))
        copy = os.path.join(restored, os.path.relpath(docs, "/"))
        # The status tells the backup that ran, and no sync state the user never set.
        zovractl = commands[1].split()[0]
        status = subprocess.run([zovractl, "status"], env=env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("Username           : try\n", status.stdout)
        self.assertIn("Last backup status : Completed successfully\n", status.stdout)
        self.assertNotIn("sync", status.stdout)

        def same(name):
            try:
                with open(os.path.join(copy, name), "rb") as f:
                    return f.read() == contents[name]
            except OSError:
                return False
        # The restore command waited for the restore it started.
        self.assertTrue(all(same(name) for name in contents),
                        subprocess.run(["find", restored], capture_output=True, text=True).stdout)


        pids = processes_naming(self.try_dir) + processes_naming(self.dir)
        self.assertTrue(pids)
        self.stop()
        self.assertEqual(self.child.returncode, 0, self.output)
        self.assertEqual(still_running(pids), [])
        # The portal's scratch folder (below TMPDIR) went with it.
        self.assertEqual(sorted(os.listdir(self.dir)), ["docs", "try"])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
