#pragma once
// The transfer benchmarks' in-process TLS peer: a portal on a thread of this
// process that answers, over loopback TLS, the transfer messages of a backup
// upload and of a restore from the benchmarks' cloud store in memory
// (CloudStore.h), so that the benchmarks can measure the agent's side
// without the Python test portal bounding the rate. It serves one
// connection. Create it before the agent's side is pinned to a core, so
// that its thread keeps every core.
#include "bench/CloudStore.h"
#include "bench/PortalFrames.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SocketHelpers.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <openssl/ssl.h>

#include <map>
#include <string>
#include <vector>

namespace transferbench {

class InProcessPortal {
public:
    InProcessPortal() : mServer(credentials().context.getCtx(), [this](SSL* ssl) { serve(ssl); }) {}
    InProcessPortal(const InProcessPortal&) = delete;
    InProcessPortal& operator=(const InProcessPortal&) = delete;

    int port() const { return mServer.port(); }
    std::string caFile() const { return credentials().certificates.crt("ca"); }

private:
    // A certificate for "portal.test" under a test authority, made once.
    struct Credentials {
        TempDir folder;
        TestCertificates certificates{folder.path()};
        SSLCtx context{eSSLv23ServerMethod};
        Credentials() {
            TestCertificates::Server server;
            server.name = "portal";
            server.subject = "/CN=portal.test";
            server.altNames = "DNS:portal.test";
            certificates.makeServer(server);
            context.loadServerPEMCertificate(certificates.pem("portal").c_str());
        }
    };
    static Credentials& credentials() {
        static Credentials made;
        return made;
    }

    void serve(SSL* ssl) {
        // Small replies go at once, as from a portal that answers each request.
        SetSocketNoDelayMode(SSL_get_fd(ssl), 1);
        SSLInputStream in(ssl);
        SSLOutputStream out(ssl);
        std::map<int, std::string> requests;
        std::vector<char> body(portalframes::kMaxFrame);
        try {
            portalframes::Frame frame;
            while (portalframes::readFrame(in, frame, body)) {
                if (frame.type != portalframes::kRequestData) continue;
                if (frame.length > 0) {
                    requests[frame.seq].append(body.data(), static_cast<size_t>(frame.length));
                    continue;
                }
                const std::string reply = mStore.answer(0, frame.seq, requests[frame.seq]);
                requests.erase(frame.seq);
                portalframes::putReply(out, frame.seq, reply);
            }
        } catch (const Exception&) {
            // The agent went away.
        }
    }

    portalfront::CloudStore mStore;
    // Last: its thread serves the connection with the members above.
    TLSTestServer mServer;
};

}  // namespace transferbench
