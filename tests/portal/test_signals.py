"""How the portal program ends on a signal, run by CTest:
python3 -m unittest discover -s tests/portal
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def _start(folder, blocked):
    """The portal as a child whose signal mask blocks `blocked`, as a parent
    that takes its stop signals by sigwait leaves it."""
    def mask():
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen([sys.executable, "-m", "testportal", "--control", os.path.join(folder, "control"),
                             "--dir", folder], stdout=subprocess.PIPE, env=env, preexec_fn=mask)


class SignalTest(unittest.TestCase):
    def test_sigterm_ends_it_while_it_serves(self):
        cases = [("nothing blocked", set()),
                 ("stop signals blocked by the parent", {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})]
        for name, blocked in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                child = _start(folder, blocked)
                try:
                    ready = json.loads(child.stdout.readline())
                    self.assertTrue(ready["ready"])
                    # A control client still connected: the portal is serving it.
                    with socket.socket(socket.AF_UNIX) as control:
                        control.connect(ready["control"])
                        control.sendall(b'{"cmd": "ping"}\n')
                        self.assertEqual(json.loads(control.makefile().readline()), {"ok": True})
                        child.send_signal(signal.SIGTERM)
                        self.assertEqual(child.wait(timeout=120), 0)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                    child.stdout.close()


if __name__ == "__main__":
    unittest.main()
