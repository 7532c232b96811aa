/*
 * Gives AAPI tests control of the two things they can't otherwise pin down: time and the bytes on
 * the wire. A ClockScope steps uptime by hand, while a SocketPair supplies two descriptors, either
 * of which can be wrapped in an Endpoint for the real handler or driven raw with the frame
 * builders, writeAll and parseFrames. On the answering side a route's factory makes a responder,
 * which runs an FnCommand. Recorder keeps what buffered client requests got back. Counters are
 * atomic, so a test may poll them from a thread other than the one that counts.
 */
#pragma once
// Shared pieces of the AAPI tests: an injectable uptime clock stepped by
// hand, a socketpair connection with its streams, routes with scripted
// responders, buffered channels that record what they got, raw frame
// builders and trace capture.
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
#include "tests/libagent/ServiceDispatcherTestUtil.h"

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

// Uptime that moves only when the test says so.
class ManualClock : public ClockSource {
public:
    void monotonic(timespec& out) override {
        out.tv_sec = seconds.load();
        out.tv_nsec = 0;
    }
    void calendar(timespec& out) override {
        // Both clocks come from the same counter, so one step moves calendar time and uptime by
        // the same second.
        out.tv_sec = 1700000000 + seconds.load();
        out.tv_nsec = 0;
    }
    std::atomic<long> seconds{100000};
};

// Installs the manual clock for the life of a test.
class ClockScope {
public:
    // The source is installed before rs_init_uptime runs, so that the uptime starts from the
    // manual clock.
    ClockScope() {
        rs_set_clock_source(&clock);
        rs_init_uptime();
    }
    // The destructor body runs before the clock member is destroyed, so the source is unset while
    // the object it points to still exists.
    ~ClockScope() {
        rs_set_clock_source(nullptr);
        rs_init_uptime();
    }
    // One uptime second per step, with the idle handlers and deferred work
    // that the main loop would run at each.
    void tick(int seconds = 1) {
        ServiceDispatcher* sd = ServiceDispatcher::instance();
        for (int i = 0; i < seconds; ++i) {
            // Time moves in single seconds and never in one jump: tick(3) gives three rounds of
            // idle handlers and deferred work, each seeing an uptime one second later than the
            // last.
            ++clock.seconds;
            rs_init_uptime();
            sd->runIdles();
            sd->execDeferred();
        }
    }
    ManualClock clock;
};

inline void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    // The flag is added to those already set. A failed ASSERT returns from this helper only, and
    // the caller runs on with the failure recorded.
    ASSERT_EQ(0, fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// Hands out the stream's bytes one at a time.
class ByteAtATimeIStream : public AsyncIStream {
public:
    explicit ByteAtATimeIStream(AsyncIStream* inner) : mInner(inner) {}
    int read(void* buf, unsigned size, int& waitFor) override {
        // A request for 4096 bytes becomes one for a single byte, while a request for none stays
        // at none. The result and waitFor are the inner stream's own, so the receiver has to
        // assemble headers and payloads over many reads.
        return mInner->read(buf, size > 0 ? 1 : 0, waitFor);
    }
    int getFD() override { return mInner->getFD(); }

private:
    AsyncIStream* mInner;
};

struct CountingCallback : AAPIConnectionCallback {
    void terminated(AAPIConnHandler*) override { ++count; }
    std::atomic<int> count{0};
};

// One end of a connection over a descriptor: streams, receiver,
// transmitter and the handler.
struct Endpoint {
    // Both streams use the same descriptor. Members are initialised in the order they are
    // declared, so fdIn must stay ahead of slow, and the streams, receiver and transmitter ahead
    // of conn, which gets their addresses.
    Endpoint(int fd, AAPISResponseMap* map, bool byteAtATime = false)
        : fdIn(fd), fdOut(fd), slow(&fdIn), rcvr(byteAtATime ? static_cast<AsyncIStream*>(&slow) : &fdIn),
          xmit(&fdOut), conn(new AAPIConnHandler(&rcvr, &xmit, map, "test")) {
        conn->setCallback(&callback);
    }
    // The handler goes first, while the streams, receiver, transmitter and callback it points to
    // are still alive.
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
        // A constructor can't use the ASSERT macros, so a failure here is thrown.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
        setNonBlocking(a);
        setNonBlocking(b);
    }
    ~SocketPair() {
        // An end set to -1 is skipped, which lets a test close a descriptor itself and then mark
        // it as gone.
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    int a = -1;
    int b = -1;
};

inline bool pumpUntil(const std::function<bool()>& done, int ms = 20000) {
    return runLoopUntil(done, std::chrono::milliseconds(ms));
}
inline void pumpFor(int ms) { runLoopFor(std::chrono::milliseconds(ms)); }

// Frame builders for raw peers.
inline std::string frame(unsigned type, unsigned seq, const std::string& payload) {
    unsigned char hdr[6];
    // The header is three 16-bit fields, type, sequence and payload length, so a payload must stay
    // within 65535 bytes. A payload of 2 bytes gives a frame of 8.
    AAPIConnWire::writeHdr(hdr, type, seq, static_cast<unsigned>(payload.size()));
    return std::string(reinterpret_cast<char*>(hdr), 6) + payload;
}

// Builds 20 fixed bytes and then the URI: the method in byte 0, the session id in bytes 2 to 17,
// or zeros without one, and the URI length in bytes 18 and 19.
inline std::string reqHdrPayload(int method, const std::string& uri, const unsigned char* sid = nullptr,
                                 int uriLenField = -1) {
    std::string p(20, '\0');
    p[0] = static_cast<char>(method);
    if (sid) memcpy(&p[2], sid, 16);
    // A uriLenField of zero or more replaces the true length, so a test can announce a length that
    // doesn't match the URI. The high byte goes first: 300 is written as 1 and 44.
    unsigned n = uriLenField >= 0 ? static_cast<unsigned>(uriLenField) : static_cast<unsigned>(uri.size());
    p[18] = static_cast<char>(n >> 8);
    p[19] = static_cast<char>(n);
    return p + uri;
}

// The type 0 frame carries the request header and type 2 frames the body. The last frame is empty
// in both cases, so a request without a body takes two frames and one with a body three.
inline std::string wholeRequest(unsigned seq, int method, const std::string& uri, const std::string& body = "") {
    std::string out = frame(0, seq, reqHdrPayload(method, uri));
    if (!body.empty()) out += frame(2, seq, body);
    return out + frame(2, seq, "");
}

inline void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // The send buffer of a non-blocking socket is full. This loop doesn't run the dispatcher,
        // so for large data something else must be reading the other end.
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
        // No data yet, end of stream and an error all end the loop alike. The descriptor must be
        // non-blocking, or the read after the last byte would wait.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Cuts raw bytes into frames: {type, seq, payload}.
struct RawFrame {
    unsigned type;
    unsigned seq;
    std::string payload;
};
inline std::vector<RawFrame> parseFrames(const std::string& bytes) {
    std::vector<RawFrame> out;
    size_t at = 0;
    while (at + 6 <= bytes.size()) {
        auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        unsigned len = AAPIConnWire::getU16(p + 4);
        // An incomplete frame at the end is dropped without notice. With 11 bytes that start with
        // an 8-byte frame, one frame is returned and the last 3 bytes are ignored.
        if (at + 6 + len > bytes.size()) break;
        out.push_back({AAPIConnWire::getU16(p), AAPIConnWire::getU16(p + 2), bytes.substr(at + 6, len)});
        at += 6 + len;
    }
    return out;
}

// A synchronous command answering with a function of the request.
class FnCommand : public AAPISCommand {
public:
    using Fn = std::function<void(const AAPIRequest&, const std::string&, AAPIResponse&, std::string&)>;
    explicit FnCommand(Fn fn) : mFn(std::move(fn)) {}
    void operator()(const AAPIRequest& r, const std::string& b, AAPIResponse& resp, std::string& out) override {
        mFn(r, b, resp, out);
    }

private:
    Fn mFn;
};

// A route factory built from a function.
class FnFactory : public AAPISResponderFactory {
public:
    using Fn = std::function<AAPISResponder*(AAPIRequest*)>;
    FnFactory(Fn fn, bool needSession = false, bool exact = false)
        : mFn(std::move(fn)), mNeedSession(needSession), mExact(exact) {}
    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override {
        // Overwritten at each call, so it holds the path of the latest request only.
        lastRoutePath = routePath;
        return mFn(request);
    }
    bool needSession() override { return mNeedSession; }
    bool exactMatch() override { return mExact; }
    std::string lastRoutePath;

private:
    Fn mFn;
    bool mNeedSession;
    bool mExact;
};

// Routes every method of "/" to a command that echoes the body with 200.
inline void addEchoRoutes(AAPISResponseMap& map, std::atomic<int>* runs = nullptr, int bodyLimit = 2097152) {
    // The lambdas copy the runs pointer and not the counter, so the counter must outlive the
    // routes. Null turns counting off.
    for (int m = 0; m < 4; ++m) {
        map.addFactory(static_cast<eAAPIMethod>(m), "/", new FnFactory([runs, bodyLimit](AAPIRequest*) {
                           auto* r = new AAPISSyncResponder(new FnCommand(
                               [runs](const AAPIRequest& req, const std::string& body, AAPIResponse& resp,
                                      std::string& out) {
                                   if (runs) ++*runs;
                                   resp.mStatus = 200;
                                   // A body of "ab" sent to "/x" comes back as "/x|ab", which
                                   // shows both the URI and the body that arrived.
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
        // Counted last, so a test that waits for responses finds the vectors filled and onResponse
        // finished.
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

// Captures every leveled trace line while alive.
class TraceCapture {
public:
    // The hook is a plain function without an object, so the text and its mutex are static and
    // shared. Captures must therefore not overlap: a second one would clear the text of the first,
    // and its end would unregister the hook for both.
    explicit TraceCapture(uint32_t level = 0xFFFFFFFFu) : mSaved(gDLevel.load()) {
        std::lock_guard<std::mutex> lock(mutex());
        text().clear();
        gDLevel = level;
        registerLoggerFunc(&hook);
    }
    ~TraceCapture() {
        registerLoggerFunc(nullptr);
        gDLevel = mSaved;
    }
    std::string captured() {
        std::lock_guard<std::mutex> lock(mutex());
        return text();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& text() {
        static std::string t;
        return t;
    }
    static void hook(int, const char* line) {
        // Lines may be traced on other threads while the test reads the text, so both sides take
        // the lock.
        std::lock_guard<std::mutex> lock(mutex());
        text() += line;
        text() += '\n';
    }
    uint32_t mSaved;
};

}  // namespace aapitest
