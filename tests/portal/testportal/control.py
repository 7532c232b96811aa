"""The control channel: one JSON object per line on a unix socket, answered
by one JSON line, {"ok": true, ...} or {"ok": false, "error": text}.

Modules add commands with @command("name"); a command gets the portal and
the message and returns the fields of its answer.
"""
import json
import socketserver
import traceback

from .eventlog import json_value

_commands = {}


def command(name):
    def add(function):
        _commands[name] = function
        return function
    return add


class CommandError(Exception):
    """A command that cannot be carried out; its text goes back to the test."""


def dispatch(portal, message):
    function = _commands.get(message.get("cmd"))
    if function is None:
        raise CommandError("unknown command %r" % message.get("cmd"))
    return function(portal, message) or {}


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            if not line.strip():
                continue
            try:
                answer = {"ok": True}
                answer.update(dispatch(self.server.portal, json.loads(line)))
            except CommandError as error:
                answer = {"ok": False, "error": str(error)}
            except Exception as error:  # the test must hear of any fault, not hang
                answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error),
                          "trace": traceback.format_exc()}
            self.wfile.write((json.dumps(answer, default=json_value) + "\n").encode())
            self.wfile.flush()
            if answer.get("stopping"):
                self.server.portal.stop()


class ControlServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, portal):
        self.portal = portal
        super().__init__(path, _Handler)
