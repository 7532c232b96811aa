#pragma once
// A response channel that keeps what a responder answers: status, content
// type, header lines, body and how it ended. It can hold back every other
// body piece (would-block, room announced on the next loop pass) or fail
// sends after a number of pieces, as a slow or vanished client does.
// Main thread.
#include "common/AAPITypes.h"
#include "common/uskb.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"

#include <string>
#include <vector>

class RecordingChannel : public AAPIResponseChannel {
public:
    void startResponse(const AAPIRequest*, const AAPIResponse* response) override {
        status = response->mStatus;
        contentType = response->mContentType;
        lines = response->mLines;
    }
    int sendResponseBody(const AAPIRequest*, uskb* piece, AsyncMsgCallback* sender) override {
        if (failAfter >= 0 && pieces >= failAfter) {
            delete piece;
            refused = true;
            return kAsyncIOError;
        }
        if (holdBack && !(heldLast = !heldLast)) {
            mRoom.sender = sender;
            ServiceDispatcher::instance()->execLater(&mRoom);
            return kAsyncWouldBlock;
        }
        ++pieces;
        body.append(piece->data(), static_cast<size_t>(piece->length()));
        delete piece;
        return kAsyncOK;
    }
    void endResponse(const AAPIRequest*) override { ended = true; }
    void abortResponse(const AAPIRequest*) override { aborted = true; }
    ~RecordingChannel() override { ServiceDispatcher::instance()->cancelDeferred(&mRoom); }

    int status = 0;
    int contentType = -1;
    std::vector<std::string> lines;
    std::string body;
    bool ended = false;
    bool aborted = false;
    bool refused = false;  // a send failed, as to a client that went away
    bool holdBack = false;
    int failAfter = -1;
    int pieces = 0;

private:
    struct Room : GenericCommand {
        void operator()() override { sender->sendNow(); }
        AsyncMsgCallback* sender = nullptr;
    };
    bool heldLast = true;
    Room mRoom;
};
