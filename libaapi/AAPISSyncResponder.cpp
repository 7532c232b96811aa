/*
 * Collects the body, runs the command inside doEnd and sends the answer before returning. From
 * start to answer or abort the command is also published in one process-wide pointer, from which
 * WhoIsRunning tells what is busy. A later start replaces that pointer, so each responder
 * withdraws only its own command.
 */
#include "libaapi/AAPISSyncResponder.h"

#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISUtil.h"
#include "libagent/TimeLogger.h"
#include "libagent/TypeName.h"

#include <typeinfo>

std::atomic<AAPISCommand*> AAPISSyncResponder::gCurSyncCommand{nullptr};

AAPISSyncResponder::AAPISSyncResponder(AAPISCommand* command) : mCommand(command) {}

AAPISSyncResponder::~AAPISSyncResponder() {
    // Must come before the delete, or WhoIsRunning could follow a pointer to a freed command.
    forgetRunning();
    delete mCommand;
}

void AAPISSyncResponder::forgetRunning() {
    // A failed exchange writes the current value into its first argument, so a local copy is
    // passed to keep mCommand intact.
    AAPISCommand* mine = mCommand;
    gCurSyncCommand.compare_exchange_strong(mine, nullptr);
}

const char* AAPISSyncResponder::WhoIsRunning() {
    static char text[200];
    // Loaded once, so that the null test and the type lookup see the same pointer. The text lies
    // in a static buffer that the next call overwrites.
    AAPISCommand* command = gCurSyncCommand.load();
    if (!command) return "no AAPISSyncResponder is running\n";
    char name[128];
    typeName(typeid(*command), name, sizeof name);
    snprintf(text, sizeof text, "%s is running\n", name);
    return text;
}

void AAPISSyncResponder::doStart() {
    ZV_ASSERT(mReqBody.length() == 0);
    gCurSyncCommand = mCommand;
}

void AAPISSyncResponder::doRcvBody(uskb* piece) {
    if (mMaxBody < 0) {
        delete piece;
        return;
    }
    AAPISUtil::collectBody(mReqBody, mTooLong, piece, mMaxBody);
}

void AAPISSyncResponder::doEnd() {
    AAPIResponse response;
    std::string body;
    if (mTooLong) {
        body = AAPISUtil::createRcResponse(1, "Request too long");
    } else {
        char name[128];
        typeName(typeid(*mCommand), name, sizeof name);
        TimeLogger timer("AAPISSyncResponder::doEnd", name, 10000);
        try {
            (*mCommand)(*mCurRequest, mReqBody, response, body);
        } catch (const std::exception& e) {
            // The command may have half filled the response before it threw; a fresh one brings
            // back the preset status 500.
            response = AAPIResponse();
            body = AAPISUtil::createRcResponse(1, e.what());
        }
    }
    AAPISUtil::sendWholeResponse(mChannel, mCurRequest, response, body, "doEnd",
                                 [this] { mReqBody.clear(); });
    forgetRunning();
}

void AAPISSyncResponder::doAbort() {
    mReqBody.clear();
    forgetRunning();
}
