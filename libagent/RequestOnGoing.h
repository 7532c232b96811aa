#pragma once
// The queue item that runs a RequestAsync on a RequestHandler's worker and
// hands it back to the main loop. Whether the worker ran it, it failed or it
// was discarded unexecuted, its destructor posts the request, which then
// answers its client exactly once on the main loop. The request is not
// owned: it deletes itself there.
#include "libagent/IRequestInQueue.h"
#include "libagent/RequestAsync.h"

class RequestOnGoing : public IRequestInQueue {
public:
    explicit RequestOnGoing(RequestAsync* request) : mRequest(request) {}
    ~RequestOnGoing() override;

    // 0; what the work throws becomes the request's failure (and anything
    // but an Exception still reaches the worker's log).
    int execute() override;

private:
    RequestAsync* mRequest;
    bool mExecuted = false;
};
