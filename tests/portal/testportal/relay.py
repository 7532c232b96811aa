"""A TLS relay: accepts TLS with a certificate of the test's choosing and
passes the bytes on, both ways, to a plain TCP port on 127.0.0.1 (an rsync
daemon, for links that the agent makes with "rsyncs"). Handshakes are
logged as "relay_handshake" with ok true or false.
"""
import socket
import ssl
import threading

from .control import command
from .listeners import _serving


def _pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    # The TLS side ends with its close alert, as a TLS endpoint of a NAS
    # does: a client such as openssl s_client counts a bare close as an error.
    if isinstance(target, ssl.SSLSocket):
        try:
            target.unwrap()
        except (OSError, ValueError):
            pass
    for sock in (source, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class TLSRelay:
    def __init__(self, name, pem, target_port, portal):
        self.name = name
        self.portal = portal
        self.target_port = target_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(pem)
        self.sock = _serving(self._serve)
        self.port = self.sock.getsockname()[1]

    def _serve(self, raw, _peer):
        try:
            tls = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.portal.log.add("relay_handshake", listener=self.name, ok=False, error=str(error))
            raw.close()
            return
        self.portal.log.add("relay_handshake", listener=self.name, ok=True)
        try:
            plain = socket.create_connection(("127.0.0.1", self.target_port))
        except OSError:
            tls.close()
            return
        back = threading.Thread(target=_pump, args=(plain, tls), daemon=True)
        back.start()
        _pump(tls, plain)
        back.join()
        tls.close()
        plain.close()

    def close(self):
        self.sock.close()


@command("tls_relay")
def _tls_relay(portal, message):
    """{"name", "pem", "target": port}: the relay's port."""
    return portal.add_listener(TLSRelay(message["name"], message["pem"], int(message["target"]), portal))
