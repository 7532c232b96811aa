#pragma once
// Collects a request body up to a limit, runs a synchronous command on it
// when the request is complete and answers at once. Owns the command. A body
// over the limit is answered with status 500 "Request too long" without
// running the command. Main thread; WhoIsRunning may be read from a signal
// handler.
#include "libaapi/AAPISResponder.h"

#include <atomic>
#include <string>

class AAPISCommand;

class AAPISSyncResponder : public AAPISResponder {
public:
    explicit AAPISSyncResponder(AAPISCommand* command);
    ~AAPISSyncResponder() override;

    // Bytes; 0 refuses any body, a negative limit drops every piece.
    void setMaxRequestBodyLen(int limit) { mMaxBody = limit; }
    static const char* WhoIsRunning();

    // The command of the synchronous responder now between start and answer.
    static std::atomic<AAPISCommand*> gCurSyncCommand;

protected:
    void doStart() override;
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    void forgetRunning();

    AAPISCommand* mCommand;
    int mMaxBody = 2097152;
    std::string mReqBody;
    bool mTooLong = false;
};
