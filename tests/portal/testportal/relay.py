"""A TLS relay: accepts TLS with a certificate of the test's choosing and
passes the bytes on, both ways, to a plain TCP port on 127.0.0.1 (an rsync
daemon, for links that the agent makes with "rsyncs"). Handshakes are
logged as "relay_handshake" with ok true or false.
"""
import select
import socket
import ssl

from .control import command
from .listeners import _serving


_CHUNK = 65536
# Bytes read from one side and not yet taken by the other before reading stops.
_BACKLOG = 16 * _CHUNK
_NOT_YET = (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError)


def _relay(tls, plain):
    """Carries bytes both ways until either side ends. One thread drives both
    directions: an SSL connection used by two threads at once (a read in one,
    a write or close alert in the other) corrupts OpenSSL's state."""
    for sock in (tls, plain):
        sock.setblocking(False)
    other = {tls: plain, plain: tls}
    outgoing = {tls: bytearray(), plain: bytearray()}
    reading = True
    try:
        while reading or outgoing[tls] or outgoing[plain]:
            readers = [s for s in (tls, plain) if reading and len(outgoing[other[s]]) < _BACKLOG]
            writers = [s for s in (tls, plain) if outgoing[s]]
            if not (tls in readers and tls.pending()):
                select.select(readers, writers, [])
            for sock in readers:
                try:
                    data = sock.recv(_CHUNK)
                except _NOT_YET:
                    continue
                if not data:
                    reading = False
                    break
                outgoing[other[sock]] += data
            for sock in writers:
                try:
                    sent = sock.send(outgoing[sock])
                except _NOT_YET:
                    continue
                del outgoing[sock][:sent]
    except OSError:
        pass
    # The TLS side ends with its close alert, as a TLS endpoint of a NAS
    # does: a client such as openssl s_client counts a bare close as an error.
    # The alert leaves on the first try; the peer's answer is not awaited.
    try:
        tls.unwrap()
    except (OSError, ValueError):
        pass
    for sock in (tls, plain):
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
        _relay(tls, plain)
        tls.close()
        plain.close()

    def close(self):
        self.sock.close()


@command("tls_relay")
def _tls_relay(portal, message):
    """{"name", "pem", "target": port}: the relay's port."""
    return portal.add_listener(TLSRelay(message["name"], message["pem"], int(message["target"]), portal))
