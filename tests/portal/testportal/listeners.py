"""The ports the portal offers on 127.0.0.1, each at a port the system picks:
TLS listeners with a certificate of the test's choosing, a port that refuses
connections and silent ones.
"""
import socket
import ssl
import threading

from .connection import Connection

_handshake = threading.local()


class TLSListener:
    """Accepts TCP, makes the TLS handshake as server, then runs a Connection."""

    def __init__(self, name, pem, portal):
        self.name = name
        self.portal = portal
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(pem)
        self.context.sni_callback = _remember_server_name
        # Handshakes still to refuse: the TCP link is closed before the
        # TLS handshake (control command "refuse_handshakes").
        self.refuse_handshakes = 0
        self.sock = _serving(self._serve)
        self.port = self.sock.getsockname()[1]

    def _serve(self, raw, peer):
        log = self.portal.log
        log.add("accept", listener=self.name, peer="%s:%d" % peer)
        _handshake.server_name = None
        if self.refuse_handshakes > 0:
            self.refuse_handshakes -= 1
            log.add("handshake", listener=self.name, ok=False, error="refused by the test", server_name=None)
            raw.close()
            return
        # Each frame leaves at once, as from a real server: with Nagle's
        # algorithm a message's later frames would wait for the agent's
        # delayed ACK, up to 40 ms a message.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sock = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log.add("handshake", listener=self.name, ok=False, error=str(error),
                    server_name=_handshake.server_name)
            raw.close()
            return
        conn = Connection(sock, self, log, self.portal)
        self.portal.add_connection(conn)
        log.add("handshake", listener=self.name, ok=True, conn=conn.id,
                server_name=_handshake.server_name)
        conn.run()

    def close(self):
        self.sock.close()


class RefusingPort:
    """Bound but never listening: a connect is refused, and the port stays ours."""

    def __init__(self, name):
        self.name = name
        self.sock = _bound()
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class SilentPort:
    """A port that never speaks. "accept": TCP connects and the portal holds the
    socket without a byte; "backlog": the accept queue is kept full, so a TCP
    connect is never answered."""

    def __init__(self, name, mode):
        self.name = name
        self.held = []
        self.sock = _bound()
        self.port = self.sock.getsockname()[1]
        if mode == "accept":
            self.sock.listen(16)
            threading.Thread(target=self._hold, daemon=True).start()
        elif mode == "backlog":
            self.sock.listen(0)
            for _ in range(2):
                filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                filler.setblocking(False)
                filler.connect_ex(("127.0.0.1", self.port))
                self.held.append(filler)
        else:
            raise ValueError("unknown silent mode %r" % mode)

    def _hold(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(raw)

    def close(self):
        for sock in self.held:
            sock.close()
        self.sock.close()


def _bound():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def _serving(serve):
    """A listening socket that runs serve(raw, peer) on a thread of its own
    for each connection, until the socket is closed."""
    sock = _bound()
    sock.listen(16)

    def accept():
        while True:
            try:
                raw, peer = sock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(raw, peer), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock


def _remember_server_name(sslsock, server_name, context):
    _handshake.server_name = server_name
