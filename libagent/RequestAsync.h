#pragma once
// An ongoing command whose work runs off the main loop: the subclass does
// the work in performRequest() on a worker (queued inside a RequestOnGoing)
// and stores its answer in mResult or calls setFailure(). The answer is
// delivered on the main loop, where the request then deletes itself; the
// module must not keep a pointer to it beyond that. A client that aborted
// gets no call at all. Deleted without completing, the request answers
// cmdAborted(). abortCommand, getTimeout and the answer run on the main
// thread; performRequest owns mResult and the failure until it is posted.
#include "db/CmdResponseIface.h"
#include "db/DataSet.h"
#include "db/OngoingCommandIface.h"
#include "libagent/GenericCommand.h"

#include <string>

class RequestAsync : public OngoingCommandIface, public GenericCommand {
public:
    RequestAsync(CmdResponseIface* response, const std::string& name);
    ~RequestAsync() override;

    void abortCommand() override;
    int getTimeout() override;
    void operator()() override;
    virtual void performRequest() = 0;

    // Answers the client (if it has not aborted) and deletes this request.
    void completeRequest();
    void setFailure(const std::string& text);
    const std::string& getName() const { return mName; }

protected:
    CmdResponseIface* mResponse;
    DataSet mResult;
    int mFailureCode = 0;
    std::string mFailureText;
    std::string mName;
};
