/*
 * Delivers the answer at most once: completion, abort and destruction each clear mResponse, so
 * whichever comes first settles what the client hears.
 */
#include "libagent/RequestAsync.h"

#include "libagent/ServiceDispatcher.h"

RequestAsync::RequestAsync(CmdResponseIface* response, const std::string& name)
    : mResponse(response), mName(name) {}

RequestAsync::~RequestAsync() {
    // A request deleted while still posted would leave the dispatcher's list pointing at freed
    // memory, so it is withdrawn first.
    ServiceDispatcher::instance()->cancelDeferred(this);
    if (CmdResponseIface* response = mResponse) {
        mResponse = nullptr;
        response->cmdAborted();
    }
}

void RequestAsync::abortCommand() { mResponse = nullptr; }

int RequestAsync::getTimeout() { return 180; }

void RequestAsync::operator()() { completeRequest(); }

void RequestAsync::completeRequest() {
    if (CmdResponseIface* response = mResponse) {
        mResponse = nullptr;
        if (mFailureCode != 0)
            response->cmdError(mFailureCode, mFailureText);
        else
            response->cmdComplete(mResult);
    }
    delete this;
}

void RequestAsync::setFailure(const std::string& text) {
    mFailureCode = 1;
    mFailureText = text;
}
