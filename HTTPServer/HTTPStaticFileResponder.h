#pragma once
// Answers one request of an HTTPStaticFileFactory when the request is
// complete: a redirect, a fixed text, or a file streamed in buffers of
// 262,144 bytes with flow control (at most one buffer held back while the
// channel is busy). Lives for one request; the factory outlives it. Main
// thread.
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AsyncMsgCallback.h"

#include <cstdio>
#include <string>

class HTTPStaticFileResponder : public AAPISResponder, public AsyncMsgCallback {
public:
    static constexpr int kBufferSize = 262144;

    HTTPStaticFileResponder(HTTPStaticFileFactory* factory, const std::string& root, const std::string& routePath);
    ~HTTPStaticFileResponder() override;

    void sendNow() override;

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    std::string genRedirTarget(const HTTPStaticFileFactory::HandlingRule& rule) const;
    void keepSending();
    // True when the buffer was taken (or dropped with the connection).
    bool trySend(uskb* buffer);
    void closeFile();

    HTTPStaticFileFactory* mFactory;
    std::string mRoot;
    std::string mRoutePath;
    FILE* mFile = nullptr;
    uskb* mCurSkb = nullptr;
};
