#pragma once
// TLS over loopback with the agent's streams: a server under a test CA that
// reads each session to its end, and a client that pushes bytes at it
// through SSLOutputStream. Made once per process on first use.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tlsloopback {

struct Server {
    TempDir dir;
    TestCertificates certs{dir.path()};
    SSLCtx ctx{eSSLv23ServerMethod};
    Server() {
        gDLevel = DLOG_WARNING;
        TestCertificates::Server server;
        server.name = "bench";
        certs.makeServer(server);
        ctx.loadServerPEMCertificate(certs.pem("bench").c_str());
        // Unread session tickets would make the client's close reset the
        // connection before the sink has read everything.
        SSL_CTX_set_num_tickets(ctx.getCtx(), 0);
    }
};

inline Server& server() {
    static Server s;
    return s;
}

// Reads the session to its end and counts the bytes.
inline TLSTestServer::Session sink(std::atomic<long long>& received) {
    return [&received](SSL* ssl) {
        SSLInputStream in(ssl);
        std::vector<char> buffer(65536);
        int n;
        try {
            while ((n = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0) received += n;
        } catch (const std::exception&) {
        }
    };
}

// `bytes` sent in writes of `writeSize` over one session; throws when the
// server did not read them all.
inline void send(long long bytes, int writeSize) {
    Server& s = server();
    SSLCtx client(eSSLv23ClientMethod);
    client.loadTrustedCAs(s.certs.crt("ca").c_str());
    std::vector<char> chunk(static_cast<size_t>(writeSize), 'a');
    std::atomic<long long> received{0};
    TLSTestServer peer(s.ctx.getCtx(), sink(received));
    std::thread worker([&] {
        SSLSocket socket(&client, -1);
        socket.setHostName("localhost");
        socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(peer.port()));
        SSLOutputStream out(socket.getSSL());
        for (long long sent = 0; sent < bytes; sent += writeSize) out.write(chunk.data(), writeSize);
        out.flush();
    });
    worker.join();
    peer.wait();
    if (received != bytes) throw Exception("short transfer");
}

}  // namespace tlsloopback
