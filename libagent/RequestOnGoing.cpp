/*
 * Records how the work ended in the request, then posts it from the destructor.
 */
#include "libagent/RequestOnGoing.h"

#include "common/Exception.h"
#include "libagent/ServiceDispatcher.h"

RequestOnGoing::~RequestOnGoing() {
    if (!mExecuted) mRequest->setFailure("Request was not executed");
    ServiceDispatcher::instance()->execLater(mRequest);
}

int RequestOnGoing::execute() {
    // Set before the work, so a request that throws keeps its own failure text.
    mExecuted = true;
    try {
        mRequest->performRequest();
    } catch (const Exception& e) {
        mRequest->setFailure(e.getFullText());
    } catch (...) {
        mRequest->setFailure("General exception");
        throw;
    }
    return 0;
}
