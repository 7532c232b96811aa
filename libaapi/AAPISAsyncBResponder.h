#pragma once
// Collects a request body up to a limit and hands it to an asynchronous
// command, which answers through this responder now or later. Owns the
// command. An abort that comes while the command has the request reaches
// the command; later ones do not. Main thread.
#include "libaapi/AAPISAsyncCommand.h"
#include "libaapi/AAPISResponder.h"

#include <string>

class AAPISAsyncBResponder : public AAPISResponder, public AAPISAsyncResponseIface {
public:
    explicit AAPISAsyncBResponder(AAPISAsyncCommand* command) : mCommand(command) {}
    ~AAPISAsyncBResponder() override;

    void setMaxRequestBodyLen(unsigned int limit) { mMaxBody = limit; }

    int doGetTimeout() override { return static_cast<int>(mTimeout); }
    void sendResponse(const AAPIResponse& response, const std::string& body) override;
    void abortResponse() override;

protected:
    void doStart() override;
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    void resetState();

    AAPISAsyncCommand* mCommand;
    unsigned int mMaxBody = 2097152;
    unsigned int mTimeout = 60;
    std::string mReqBody;
    bool mTooLong = false;
    bool mRunning = false;
};
