#pragma once
// Shared pieces of the AAPI tests: the fake clock stepped with the loop
// work of each second, a socketpair connection with its streams, routes with scripted
// responders, buffered channels that record what they got and trace
// capture. Frame builders are in AAPIFrames.h.
#include "common/Dlog.h"
#include "common/SkbList.h"
#include "common/Uptime.h"
#include "common/uskb.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/AAPIFrames.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FnFactory.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace aapitest {

// Installs a fake clock for the life of a test.
class ClockScope {
public:
    // One uptime second per step, with the idle handlers and deferred work
    // that the main loop would run at each.
    void tick(int seconds = 1) {
        ServiceDispatcher* sd = ServiceDispatcher::instance();
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1);
            sd->runIdles();
            sd->execDeferred();
        }
    }
    FakeClock clock;
};

inline void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(0, fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// Hands out the stream's bytes one at a time. Like a TLS stream it reads
// ahead and keeps what it read: the reader sees a frame split at every
// byte without a system call per byte, and is told to wait only once the
// stream itself would block.
class ByteAtATimeIStream : public AsyncIStream {
public:
    explicit ByteAtATimeIStream(AsyncIStream* inner) : mInner(inner) {}
    int read(void* buf, unsigned size, int& waitFor) override {
        if (size == 0) return 0;
        if (mNext == mEnd) {
            const int got = mInner->read(mAhead, sizeof(mAhead), waitFor);
            if (got < 1) return got;
            mNext = 0;
            mEnd = static_cast<unsigned>(got);
        }
        static_cast<unsigned char*>(buf)[0] = mAhead[mNext++];
        return 1;
    }
    int getFD() override { return mInner->getFD(); }

private:
    AsyncIStream* mInner;
    unsigned char mAhead[65536];
    unsigned mNext = 0;
    unsigned mEnd = 0;
};

struct CountingCallback : AAPIConnectionCallback {
    void terminated(AAPIConnHandler*) override { ++count; }
    std::atomic<int> count{0};
};

// One end of a connection over a descriptor: streams, receiver,
// transmitter and the handler.
struct Endpoint {
    Endpoint(int fd, AAPISResponseMap* map, bool byteAtATime = false)
        : fdIn(fd), fdOut(fd), slow(&fdIn), rcvr(byteAtATime ? static_cast<AsyncIStream*>(&slow) : &fdIn),
          xmit(&fdOut), conn(new AAPIConnHandler(&rcvr, &xmit, map, "test")) {
        conn->setCallback(&callback);
    }
    ~Endpoint() { delete conn; }
    AsyncFDIStream fdIn;
    AsyncFDOStream fdOut;
    ByteAtATimeIStream slow;
    AsyncStrmPDURcvr rcvr;
    AsyncStrmPDUXmitter xmit;
    CountingCallback callback;
    AAPIConnHandler* conn;
};

struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
        setNonBlocking(a);
        setNonBlocking(b);
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    int a = -1;
    int b = -1;
};

inline bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
    return runLoopUntil(done, std::chrono::milliseconds(ms));
}

inline void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
        }
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

inline std::string readAvailable(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Routes every method of "/" to a command that echoes the body with 200.
inline void addEchoRoutes(AAPISResponseMap& map, std::atomic<int>* runs = nullptr, int bodyLimit = 2097152) {
    for (int m = 0; m < 4; ++m) {
        map.addFactory(static_cast<eAAPIMethod>(m), "/", new FnFactory([runs, bodyLimit](AAPIRequest*) {
                           auto* r = new AAPISSyncResponder(new FnCommand(
                               [runs](const AAPIRequest& req, const std::string& body, AAPIResponse& resp,
                                      std::string& out) {
                                   if (runs) ++*runs;
                                   resp.mStatus = 200;
                                   out = req.mURI + "|" + body;
                               }));
                           r->setMaxRequestBodyLen(bodyLimit);
                           return r;
                       }));
    }
}

// Records the answers of buffered client requests.
struct Recorder : AAPIBufferedResponseChannel {
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override {
        statuses.push_back(response.mStatus);
        bodies.push_back(body);
        uris.push_back(request->mURI);
        if (onResponse) onResponse(request, body);
        ++responses;
    }
    void abortResponse(const AAPIRequest*) override { ++aborts; }
    int maxBodySize() override { return maxBody; }
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    std::vector<std::string> uris;
    std::function<void(const AAPIRequest*, const std::string&)> onResponse;
    std::atomic<int> responses{0};
    std::atomic<int> aborts{0};
    int maxBody = 2097152;
};

using ::TraceCapture;

}  // namespace aapitest
