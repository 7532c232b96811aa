"""python3 -m testportal --control SOCKET --dir FOLDER

Prints one line {"ready": true, ...} on standard output once the control
socket accepts commands, then serves until "shutdown" or a signal.
"""
import argparse
import json
import os
import signal
import sys
import threading

from . import collector
from . import relay  # noqa: F401  (registers the TLS relay to an rsync daemon)
from . import tunnel  # noqa: F401  (registers the remote-access tunnel's frames and commands)
from .control import ControlServer
from .portal import Portal  # with every service whose state it holds


def main():
    parser = argparse.ArgumentParser(prog="testportal")
    parser.add_argument("--control", required=True, help="path of the control unix socket")
    parser.add_argument("--dir", required=True, help="scratch folder of this portal")
    args = parser.parse_args()

    portal = Portal(args.dir)
    server = ControlServer(args.control, portal)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: portal.stop())
    # A parent that takes its own stop signals by sigwait (tests/portal/try_portal.cpp) hands
    # them on blocked, and a blocked SIGTERM would wait for ever, until SIGKILL.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    collector.settle()
    print(json.dumps({"ready": True, "pid": os.getpid(), "control": args.control}), flush=True)
    while not portal.stopped.wait(1.0):
        pass
    server.shutdown()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
