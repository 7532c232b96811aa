// Feeds arbitrary bytes, as a peer on the local socket or the portal link
// may send them, through the frame reader into a connection handler that
// serves requests (with a session table and routes) and waits for answers
// to two requests of its own.
#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"

#include <cstdint>
#include <cstring>

namespace {

// The fuzz input, handed out in pieces of varying size, then end of stream.
class MemIStream : public AsyncIStream {
public:
    // Borrows the bytes, which must stay valid as long as the stream is read.
    MemIStream(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    int read(void* buf, unsigned size, int& waitFor) override {
        waitFor = 0;
        // Must come before the piece size is taken, which reads mData[mPos]; an empty input ends
        // here on the first call.
        if (mPos == mSize) return 0;
        size_t n = std::min<size_t>(size, mSize - mPos);
        // A piece size taken from the data itself varies how frames are split.
        n = std::min<size_t>(n, 1 + mData[mPos] % 97);
        // The piece is 1 to 97 bytes, less if the buffer or the rest is shorter: a byte of 200
        // gives 1 + 6 = 7. The added 1 keeps a piece from being 0, which would read as the end.
        memcpy(buf, mData + mPos, n);
        mPos += n;
        return static_cast<int>(n);
    }
    int getFD() override { return -1; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// Takes every write whole and drops it, so sending never has to wait or continue a partial write.
class SinkOStream : public AsyncOStream {
public:
    int write(void*, unsigned size, int& waitFor) override {
        waitFor = 0;
        return static_cast<int>(size);
    }
    int getFD() override { return -1; }
};

class EchoCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& out) override {
        // URI and body both go back out, so what was parsed from the input also passes through the
        // sending side.
        response.mStatus = 200;
        response.mLines.push_back(request.mURI);
        out = body;
    }
};

class HoldCommand : public AAPISAsyncCommand {
public:
    void handleRequest(const AAPIRequest&, const std::string& body, unsigned int& timeout,
                       AAPISAsyncResponseIface* channel) override {
        timeout = 1;
        // An odd body length answers from within handleRequest; an even one, the empty body
        // included, gets no answer here and is left to the timeout.
        if (body.size() % 2) channel->sendResponse(AAPIResponse(), body);
    }
    void abortRequest() override {}
};

class Factory : public AAPISResponderFactory {
public:
    Factory(bool async, bool needSession) : mAsync(async), mNeedSession(needSession) {}
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        if (mAsync) return new AAPISAsyncBResponder(new HoldCommand);
        auto* r = new AAPISSyncResponder(new EchoCommand);
        // The body limit is set for the synchronous responders only; the asynchronous ones keep
        // their default.
        r->setMaxRequestBodyLen(4096);
        return r;
    }
    bool needSession() override { return mNeedSession; }

private:
    bool mAsync;
    bool mNeedSession;
};

class OneSession : public AAPISSessionManager {
public:
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID& id) override {
        // The pointer only says that a session was found. No NASSession lies behind it, so nothing
        // reached from here may dereference it. An id starting with any other byte has no session.
        return id.bytes()[0] == 0x5e ? reinterpret_cast<NASSession*>(this) : nullptr;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}
};

class Sink : public AAPIBufferedResponseChannel {
public:
    void rcvResponse(const AAPIRequest*, const AAPIResponse&, const std::string&) override {}
    int maxBodySize() override { return 8192; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDLevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept for the life of the process, so later inputs share the
    // routes and their factories.
    static AAPISResponseMap* map = [] {
        auto* m = new AAPISResponseMap;
        for (int method = 0; method < 4; ++method) {
            m->addFactory(static_cast<eAAPIMethod>(method), "/", new Factory(false, false));
            m->addFactory(static_cast<eAAPIMethod>(method), "/hold", new Factory(true, false));
            // The only route whose factory asks for a session, which brings OneSession into play.
            m->addFactory(static_cast<eAAPIMethod>(method), "/s", new Factory(true, true));
        }
        return m;
    }();
    MemIStream in(data, size);
    SinkOStream out;
    AsyncStrmPDURcvr rcvr(&in);
    AsyncStrmPDUXmitter xmit(&out);
    OneSession sessions;
    Sink sink;
    {
        // The inner block destroys the connection before the handler clean-up below, and before
        // the streams, session manager and sink it was given pointers to.
        AAPIConnHandler conn(&rcvr, &xmit, map, "fuzz");
        conn.setSessionManager(&sessions);
        // Both requests are queued before start(), so they are already waiting when the first
        // input bytes are read as possible answers.
        conn.startRequest(AAPI_GET, "/a", "", &sink);
        conn.startRequest(AAPI_PUT, "/b", "body", &sink);
        conn.start();
    }
    // Nothing runs the loop here, so the handler queues are tidied by hand.
    ServiceDispatcher::instance()->cleanupHandlers();
    return 0;
}
