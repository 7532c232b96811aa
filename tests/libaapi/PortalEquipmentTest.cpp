// The test portal seen from this side: its certificates fail verification
// the way each kind should, and our frame encoders talk to it.
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISessionID.h"
#include "common/SkbList.h"
#include "common/uskb.h"
#include "tests/support/TestPortal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace {

// One deleter with two overloads, so the same type serves the smart pointers for both the
// connection and its context.
struct SSLDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A blocking TLS client that checks the chain against the test CA and the
// host name "portal.test"; keeps the verification result.
class Client {
public:
    // Connects to the loopback port and completes the handshake before returning, so a constructed
    // client is ready for frames. A refused connect or failed handshake throws.
    Client(TestPortal& portal, int port) : mCtx(SSL_CTX_new(TLS_client_method())) {
        // With SSL_VERIFY_NONE a client still runs the verification and records its result, but
        // does not abort on a bad certificate. Under SSL_VERIFY_PEER the handshake would fail and
        // verifyResult() could not be asked.
        SSL_CTX_set_verify(mCtx.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_load_verify_locations(mCtx.get(), portal.caFile().c_str(), nullptr);
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        mSSL.reset(SSL_new(mCtx.get()));
        SSL_set_fd(mSSL.get(), mFd);
        // This is the name sent to the server (SNI), which the portal logs as server_name. It has
        // no part in checking the certificate.
        SSL_set_tlsext_host_name(mSSL.get(), "portal.test");
        // Makes the host name part of the verification; without it a certificate for another name
        // would pass as X509_V_OK.
        SSL_set1_host(mSSL.get(), "portal.test");
        if (SSL_connect(mSSL.get()) != 1) throw std::runtime_error("handshake failed");
    }
    ~Client() {
        // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed separately, after
        // the connection that uses it is gone.
        mSSL.reset();
        close(mFd);
    }

    long verifyResult() const { return SSL_get_verify_result(mSSL.get()); }

    void write(const std::string& bytes) {
        ASSERT_EQ(int(bytes.size()), SSL_write(mSSL.get(), bytes.data(), int(bytes.size())));
    }
    // Takes ownership of the frame and frees it once its bytes are copied out and sent.
    void write(uskb* frame) {
        std::unique_ptr<uskb> owned(frame);
        write(std::string(frame->data(), size_t(frame->length())));
    }

    // Returns exactly n bytes or throws. SSL_read may deliver less than asked, since a TLS record
    // holds at most 16384 bytes, hence the loop. For n = 0 it returns at once without touching the
    // connection, which suits empty frames.
    std::string read(size_t n) {
        std::string out(n, '\0');
        size_t done = 0;
        while (done < n) {
            int got = SSL_read(mSSL.get(), out.data() + done, int(n - done));
            if (got <= 0) throw std::runtime_error("read failed");
            done += size_t(got);
        }
        return out;
    }

    // type, seq, payload
    std::tuple<unsigned, unsigned, std::string> readFrame() {
        // The header holds three 16-bit fields: type at offset 0, sequence number at 2, payload
        // length at 4. The payload has to be read in full, or the next call would take its rest
        // for a header.
        std::string hdr = read(kKolpHdrLen);
        auto u = reinterpret_cast<const unsigned char*>(hdr.data());
        unsigned len = AAPIConnWire::getU16(u + 4);
        return {AAPIConnWire::getU16(u), AAPIConnWire::getU16(u + 2), read(len)};
    }

private:
    std::unique_ptr<SSL_CTX, SSLDeleter> mCtx;
    std::unique_ptr<SSL, SSLDeleter> mSSL;
    int mFd;
};

TEST(PortalEquipmentTest, EachCertificateKindFailsVerificationAsItShould) {
    TestPortal portal;
    struct Case {
        TestPortal::Cert cert;
        long verifyResult;
    } cases[] = {
        {TestPortal::Cert::Good, X509_V_OK},
        {TestPortal::Cert::SelfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {TestPortal::Cert::Expired, X509_V_ERR_CERT_HAS_EXPIRED},
        {TestPortal::Cert::WrongName, X509_V_ERR_HOSTNAME_MISMATCH},
        {TestPortal::Cert::OtherCA, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {TestPortal::Cert::OtherCAChain, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cert));
        Client client(portal, portal.listen(c.cert));
        EXPECT_EQ(c.verifyResult, client.verifyResult());
    }
    // The six cases each leave one successful handshake in the log: the client carries on despite
    // a bad certificate, so ok is true for those too.
    EXPECT_NO_THROW(portal.waitFor({{"kind", "handshake"}, {"ok", true}, {"server_name", "portal.test"}}, 6));
}

TEST(PortalEquipmentTest, ScriptedRouteAnswersOurRequestFrames) {
    TestPortal portal;
    portal.route({"GET", "/big", 200, "", 200000});
    portal.route({"POST", "/teapot", 418, "short and stout"});
    Client client(portal, portal.listen(TestPortal::Cert::Good));

    // The body sizes pin the framing: 200000 bytes make three frames of 65534 (196602) and one of
    // 3398, and an empty frame ends the body. A response without a body is just that empty frame.
    struct Case {
        eAAPIMethod method;
        std::string uri;
        unsigned status;
        std::vector<size_t> bodyFrames;
        std::string body;
    } cases[] = {
        {AAPI_GET, "/big?x=1", 200, {65534, 65534, 65534, 3398, 0}, TestPortal::pattern(200000)},
        {AAPI_POST, "/teapot", 418, {15, 0}, "short and stout"},
        {AAPI_GET, "/nowhere", 404, {0}, ""},
    };
    // The requests carry 41, 42 and 43, so a portal that counted by itself from zero or one would
    // not match.
    int seq = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ++seq;
        client.write(AAPIConnWire::encodeReqHdr(AAPIRequest(nullptr, seq, c.method, AAPISessionID(), nullptr, c.uri)));
        SkbList end;
        // An empty segment gives the body frame that ends the request. The headroom leaves space
        // in front of the data for the headers.
        ASSERT_TRUE(AAPIConnWire::encodeSegmentToPDUs(uskb::alloc_uskb(0, kAAPIHeadroom), AAPI_REQ_BODY, seq, end));
        client.write(end.pop_front());

        auto [type, rseq, header] = client.readFrame();
        EXPECT_EQ(unsigned(AAPI_RESP_HDR), type);
        EXPECT_EQ(unsigned(seq), rseq);
        // The status is the first 16-bit field of the response header's payload.
        EXPECT_EQ(c.status, AAPIConnWire::getU16(reinterpret_cast<const unsigned char*>(header.data())));
        std::string body;
        for (size_t expected : c.bodyFrames) {
            auto [btype, bseq, piece] = client.readFrame();
            EXPECT_EQ(unsigned(AAPI_RESP_BODY), btype);
            EXPECT_EQ(expected, piece.size());
            body += piece;
        }
        EXPECT_EQ(c.body, body);
        // The sequence number picks this request out of the portal's log. The logged URI keeps its
        // query, although the route was registered as plain "/big".
        auto logged = portal.waitFor({{"kind", "request"}, {"seq", seq}});
        EXPECT_EQ(c.uri, logged[0]["uri"].asString());
    }
}

}  // namespace
