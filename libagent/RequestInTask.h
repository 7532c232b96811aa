#pragma once
// An asynchronous request whose work runs on a thread of its own. The
// thread posts the request to the main loop when performRequest() is done;
// the request answers there and deletes itself, joining its thread. An
// Exception thrown by the work answers cmdError(1, its full text), anything
// else cmdError(1, "General exception"). startRequest() belongs to the main
// thread.
#include "common/Threads.h"
#include "libagent/RequestAsync.h"

class RequestInTask : public RequestAsync {
public:
    RequestInTask(CmdResponseIface* response, const std::string& name);
    ~RequestInTask() override;

    // This request, or null when the thread could not be started: the client
    // has then been answered with an error and the request is deleted.
    RequestInTask* startRequest();
    bool beginThread();
    static void* threadfunc(void* request);

private:
    ThreadId mThread{};
    bool mHasThread = false;
};
