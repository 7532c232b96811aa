// The remote-access tunnel on its two frame queues, with the agent's own
// HTTP server as the target: streams opened, fed and answered, refusals,
// local failures and the frames that end the portal connection.
#include "libcloudBackup/portal/KOLPHttpHandler.h"

#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "common/AAPITypes.h"
#include "common/uskb.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/MsgQueue.h"
#include "libcloudBackup/portal/MgmtPDURcvr.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/libcloudBackup/PortalLinkSupport.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/HTTPTestHarness.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace aapitest;
using namespace portallinktest;

namespace {

// Takes every frame without limit, unless told to refuse, so the test reads
// back what the tunnel sent.
class RecordingXmitter : public AsyncPDUXmitter {
public:
    RecordingXmitter() : mQueue(-1) {}
    int write(uskb* frame, int& wouldBlock) override {
        wouldBlock = 0;
        if (full) {
            wouldBlock = 1;
            return -1;
        }
        return mQueue.write(MsgQueue::NON_BLOCKING, frame);
    }
    int poll(int& wouldBlock) override {
        wouldBlock = 0;
        return 1;
    }
    int getFD() override { return mQueue.getWriteFD(); }
    // Frames sent so far, in order.
    std::vector<TunnelFrame> drain() {
        uskb* frame = nullptr;
        while (mQueue.read(MsgQueue::NON_BLOCKING, frame) == 1) {
            std::unique_ptr<uskb> held(frame);
            sent.push_back(TunnelFrame::from(held.get()));
        }
        return sent;
    }
    bool full = false;
    std::vector<TunnelFrame> sent;

private:
    MsgQueue mQueue;
};

class CountingOwner : public AAPIConnectionCallback {
public:
    void terminated(AAPIConnHandler*) override { ++calls; }
    int calls = 0;
};

// A TCP listener that never answers and counts what reached it.
class QuietListener {
public:
    QuietListener() {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(mFd, 8);
        socklen_t length = sizeof address;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    ~QuietListener() { ::close(mFd); }
    int port() const { return mPort; }
    // A connection that came in, or -1.
    int accept() { return ::accept(mFd, nullptr, nullptr); }

private:
    int mFd;
    int mPort;
};

}  // namespace

class KOLPHttpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        allowRemoteAccess(true, "OK");
        std::filesystem::create_directories(files / "www/admingui/common");
        files.writeFile("www/admingui/common/page.txt", std::string(200000, 'p') + "end of page");
        webMap.addFactory(AAPI_GET, "/", new HTTPStaticFileFactory(files / "www", wyx_fh_rules, wyx_fh_rules_count));
        server = std::make_unique<HTTPServer>();
        server->setSessionManager(&sessions);
        server->setResponseMap(&webMap);
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        server->setListenPorts(&endpoint, 1);
    }
    void TearDown() override {
        handler.reset();
        server.reset();
    }
    void allowRemoteAccess(bool allowed, const char* state) {
        setRemoteAccess(database.db, allowed, state);
    }
    KOLPHttpHandler& start(int port) {
        handler = std::make_unique<KOLPHttpHandler>(database.db, &receiver, &xmitter, port);
        handler->setCallback(&owner, nullptr);
        return *handler;
    }
    void portalSends(int type, int seq, const std::string& payload = "") {
        receiver.handleMsg(TunnelFrame{type, seq, payload}.toUskb());
    }
    // Frames of seq up to and including its empty type-11 frame.
    std::vector<TunnelFrame> answerOf(int seq) {
        std::vector<TunnelFrame> mine;
        EXPECT_TRUE(pumpUntil([&] {
            mine.clear();
            for (const TunnelFrame& f : xmitter.drain())
                if (f.seq == seq) mine.push_back(f);
            return !mine.empty() && mine.back().type == 11 && mine.back().payload.empty();
        }, 60000)) << "no end of the answer of " << seq;
        return mine;
    }
    // The whole HTTP answer of a direct connection to the server.
    std::string directGet(const std::string& request) {
        std::future<std::string> answer = std::async(std::launch::async, [&] {
            return rawExchange(server->getLocalPort(), request);
        });
        EXPECT_TRUE(pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
        return answer.get();
    }

    TempDir files;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    AAPISResponseMap webMap;
    httptest::TestSessionManager sessions;
    std::unique_ptr<HTTPServer> server;
    MgmtPDURcvr receiver;
    RecordingXmitter xmitter;
    CountingOwner owner;
    std::unique_ptr<KOLPHttpHandler> handler;
};

const std::string kPageRequest = "GET /admingui/common/page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST_F(KOLPHttpHandlerTest, AStreamCarriesTheSameAnswerAsADirectRequest) {
    start(server->getLocalPort());
    portalSends(8, 5);
    portalSends(10, 5, kPageRequest);
    portalSends(10, 5);
    std::vector<TunnelFrame> frames = answerOf(5);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(9, frames[0].type);
    EXPECT_EQ(std::string("\x00\xC8\x00\x00", 4), frames[0].payload);
    std::string tunnelled;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(11, frames[i].type);
        EXPECT_LE(frames[i].payload.size(), 65534u);
        tunnelled += frames[i].payload;
    }
    EXPECT_EQ(withoutDate(directGet(kPageRequest)), withoutDate(tunnelled));
    EXPECT_NE(std::string::npos, tunnelled.find("end of page"));
    EXPECT_EQ(0, owner.calls);
}

TEST_F(KOLPHttpHandlerTest, TwoStreamsAtOnceUseTwoConnections) {
    start(server->getLocalPort());
    portalSends(8, 1);
    portalSends(8, 2);
    portalSends(10, 1, kPageRequest);
    portalSends(10, 2, "GET /admingui/common/missing.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    portalSends(10, 2);
    portalSends(10, 1);
    std::string first;
    for (const TunnelFrame& f : answerOf(1)) first += f.type == 11 ? f.payload : "";
    std::string second;
    for (const TunnelFrame& f : answerOf(2)) second += f.type == 11 ? f.payload : "";
    EXPECT_NE(std::string::npos, first.find("end of page"));
    EXPECT_EQ(0u, second.find("HTTP/1.1 404"));
}

TEST_F(KOLPHttpHandlerTest, RefusedUnlessRemoteAccessIsAllowedAndActive) {
    QuietListener quiet;
    const struct {
        bool allowed;
        const char* state;
    } cases[] = {{false, "OK"}, {true, "inactive"}};
    int seq = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        allowRemoteAccess(c.allowed, c.state);
        start(quiet.port());
        portalSends(8, seq);
        portalSends(10, seq, kPageRequest);
        std::vector<TunnelFrame> frames = answerOf(seq);
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ((TunnelFrame{9, seq, std::string("\x00\xC8\x00\x00", 4)}), frames[0]);
        EXPECT_EQ((TunnelFrame{11, seq, "HTTP/1.1 600 Method Not Allowed\r\n\r\n"}), frames[1]);
        EXPECT_EQ((TunnelFrame{11, seq, ""}), frames[2]);
        EXPECT_LT(quiet.accept(), 0) << "the local server was contacted";
        // The stream is gone: more data for it is dropped. Anything that data
        // brought would come before the answer to a stream opened after it.
        portalSends(10, seq, "more");
        portalSends(8, seq + 100);
        portalSends(10, seq + 100, kPageRequest);
        EXPECT_EQ(3u, answerOf(seq + 100).size());
        EXPECT_EQ(3u, answerOf(seq).size());
        ++seq;
    }
}

TEST_F(KOLPHttpHandlerTest, DataForAnUnopenedSequenceIsDropped) {
    start(server->getLocalPort());
    portalSends(10, 44, kPageRequest);
    portalSends(8, 45);
    portalSends(10, 45, kPageRequest);
    portalSends(10, 45);
    answerOf(45);
    for (const TunnelFrame& f : xmitter.drain()) EXPECT_NE(44, f.seq);
    EXPECT_EQ(0, owner.calls);
}

TEST_F(KOLPHttpHandlerTest, AServerClosingSilentlyGivesOnlyTheEmptyAnswerFrame) {
    QuietListener quiet;
    start(quiet.port());
    portalSends(8, 3);
    portalSends(10, 3, kPageRequest);
    int accepted = -1;
    ASSERT_TRUE(pumpUntil([&] { return (accepted = quiet.accept()) >= 0; }));
    std::string request;
    ASSERT_TRUE(pumpUntil([&] {
        char buffer[4096];
        const ssize_t n = ::recv(accepted, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) request.append(buffer, static_cast<size_t>(n));
        return request == kPageRequest;
    }));
    ::close(accepted);
    EXPECT_EQ((std::vector<TunnelFrame>{{11, 3, ""}}), answerOf(3));
}

TEST_F(KOLPHttpHandlerTest, AnUnreachableServerEndsTheStream) {
    int port;
    {
        QuietListener gone;
        port = gone.port();
    }
    start(port);
    portalSends(8, 6);
    portalSends(10, 6, kPageRequest);
    EXPECT_EQ((std::vector<TunnelFrame>{{11, 6, ""}}), answerOf(6));
    EXPECT_EQ(0, owner.calls);
}

TEST_F(KOLPHttpHandlerTest, ThePortalsCloseEndsTheLocalConnection) {
    QuietListener quiet;
    start(quiet.port());
    portalSends(8, 7);
    portalSends(10, 7, kPageRequest);
    int accepted = -1;
    ASSERT_TRUE(pumpUntil([&] { return (accepted = quiet.accept()) >= 0; }));
    portalSends(12, 7);
    std::string request;
    ASSERT_TRUE(pumpUntil([&] {
        char buffer[4096];
        const ssize_t n = ::recv(accepted, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) request.append(buffer, static_cast<size_t>(n));
        return n == 0;
    })) << "the local connection stayed open";
    EXPECT_EQ(kPageRequest, request);
    ::close(accepted);
    EXPECT_TRUE(xmitter.drain().empty());
}

TEST_F(KOLPHttpHandlerTest, AnUnknownFrameTypeEndsThePortalConnection) {
    start(server->getLocalPort());
    portalSends(4, 1, "transfer");
    ASSERT_TRUE(pumpUntil([&] { return owner.calls > 0; }));
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(1, owner.calls);
}

TEST(KOLPHttpHandlerStaticTest, WebdavUnlessTheAdministrationPaths) {
    const struct {
        const char* request;
        bool webdav;
    } cases[] = {
        {"GET /admingui/main.html HTTP/1.1\r\n\r\n", false},
        {"POST /filemanager/x HTTP/1.1\r\n\r\n", false},
        {"GET /actions HTTP/1.1\r\n\r\n", false},
        {"PROPFIND /files/a HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.webdav, KOLPHttpHandler::isWebdav(c.request)) << c.request;
}
