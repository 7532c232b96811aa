// A 50 MB file from the agent's web server, fetched through the remote-access
// tunnel and by a direct GET on loopback. The tunnel row runs the agent's
// side of a portal link: request frames handed to the tunnel's receive queue
// as the link's reader thread does, answer frames taken from a transmitter
// queue of the link's size that a thread empties as the link's writer does.
// Compare the bytes per second of the two rows of one run.
#include "bench/BenchSourceDir.h"
#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "common/uskb.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AsyncPDUXmitter.h"
#include "libagent/GenericCommand.h"
#include "libagent/MsgQueue.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/KOLPHttpHandler.h"
#include "libcloudBackup/portal/MgmtPDURcvr.h"
#include "libcloudBackup/portal/MgmtPDUXmitter.h"
#include "tests/libcloudBackup/PortalLinkSupport.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long kFileSize = 50LL * 1024 * 1024;
const char kRequest[] = "GET /admingui/common/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

class NoSessions : public AAPISSessionManager {
public:
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID&) override { return nullptr; }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}
};

// The portal link's writer: a queue of the link's size that a thread
// empties, keeping count of the answer bytes until a stream's end.
class DrainedXmitter : public AsyncPDUXmitter {
public:
    DrainedXmitter() : mQueue(MgmtPDUXmitter::kQueueLimit), mThread([this] { drain(); }) {}
    ~DrainedXmitter() override {
        mQueue.close();
        mThread.join();
    }
    int write(uskb* frame, int& wouldBlock) override {
        const int rc = mQueue.write(MsgQueue::NON_BLOCKING, frame);
        wouldBlock = rc == -1 ? 1 : 0;
        return rc;
    }
    int poll(int& wouldBlock) override {
        wouldBlock = 0;
        return 1;
    }
    int getFD() override { return mQueue.getWriteFD(); }
    // The answer bytes of the next stream to end.
    long long waitForEnd() {
        std::unique_lock<std::mutex> guard(mLock);
        mEnded.wait(guard, [this] { return mDone; });
        mDone = false;
        const long long bytes = mBytes;
        mBytes = 0;
        return bytes;
    }

private:
    void drain() {
        uskb* taken = nullptr;
        while (mQueue.read(MsgQueue::BLOCKING, taken) == 1) {
            std::unique_ptr<uskb> frame(taken);
            const portallinktest::TunnelFrame f = portallinktest::TunnelFrame::from(frame.get());
            if (f.type != KOLPHttpHandler::kAnswerData) continue;
            std::lock_guard<std::mutex> guard(mLock);
            mBytes += static_cast<long long>(f.payload.size());
            if (f.payload.empty()) {
                mDone = true;
                mEnded.notify_all();
            }
        }
    }

    MsgQueue mQueue;
    std::mutex mLock;
    std::condition_variable mEnded;
    long long mBytes = 0;
    bool mDone = false;
    std::thread mThread;
};

class StopLoop : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// The database allowing remote access, the web server over a folder with
// the file, and the tunnel to it, all on a main loop of their own.
class Setup {
public:
    Setup() {
        mkdir((dir / "etc").c_str(), 0755);
        mkdir((dir / "db").c_str(), 0755);
        mkdir((dir / "www").c_str(), 0755);
        mkdir((dir / "www/admingui").c_str(), 0755);
        mkdir((dir / "www/admingui/common").c_str(), 0755);
        std::ifstream schema(benchSourceDir() + "/res/schema.xml", std::ios::binary);
        std::ofstream(dir / "etc/schema.xml", std::ios::binary) << schema.rdbuf();
        Paths::setOverride(PathId::EtcDir, dir / "etc");
        Paths::setOverride(PathId::DbDir, dir / "db/");
        store = std::make_unique<DefaultCfgStoreHelper>(dir / "db/db.xml");
        DB::instance()->initPersistent(1, store.get());
        portallinktest::setRemoteAccess(DB::instance(), true, "OK");
        std::string block(1 << 20, 'b');
        std::ofstream file(dir / "www/admingui/common/big.bin", std::ios::binary);
        for (long long written = 0; written < kFileSize; written += static_cast<long long>(block.size()))
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        file.close();
        loop = std::thread([this] { run(); });
        while (port == 0) std::this_thread::yield();
    }
    ~Setup() {
        ServiceDispatcher::instance()->execLater(&stop);
        loop.join();
        delete DB::instance();
        Paths::clearOverrides();
    }

    void send(int type, int seq, const std::string& payload = "") {
        receiver.handleMsg(portallinktest::TunnelFrame{type, seq, payload}.toUskb());
    }

    TempDir dir;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    MgmtPDURcvr receiver;
    DrainedXmitter xmitter;
    std::atomic<int> port{0};

private:
    void run() {
        NoSessions sessions;
        AAPISResponseMap map;
        map.addFactory(AAPI_GET, "/", new HTTPStaticFileFactory(dir / "www", wyx_fh_rules, wyx_fh_rules_count));
        HTTPServer server;
        server.setSessionManager(&sessions);
        server.setResponseMap(&map);
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        server.setListenPorts(&endpoint, 1);
        KOLPHttpHandler tunnel(DB::instance(), &receiver, &xmitter, server.getLocalPort());
        ServiceDispatcher::instance()->mRun = true;
        port = server.getLocalPort();
        ServiceDispatcher::instance()->Run();
    }

    StopLoop stop;
    std::thread loop;
};

// Every byte of the answer to one GET on a new connection.
long long directGet(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long received = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1)) {
        std::vector<char> buffer(1 << 18);
        ssize_t n;
        while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += n;
    }
    ::close(fd);
    return received;
}

void BM_Tunnel(benchmark::State& state) {
    Setup setup;
    int seq = 0;
    for (auto _ : state) {
        seq = seq % 60000 + 1;
        setup.send(KOLPHttpHandler::kOpen, seq);
        setup.send(KOLPHttpHandler::kRequestData, seq, kRequest);
        setup.send(KOLPHttpHandler::kRequestData, seq);
        if (setup.xmitter.waitForEnd() < kFileSize) {
            state.SkipWithError("the answer came short");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectGet(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        if (directGet(setup.port) < kFileSize) {
            state.SkipWithError("the answer came short");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_DirectGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
