#pragma once
// Hands a completed reply to its callback and queues the callback on a
// request queue, so the reply is processed off the frame reader thread.
// Owns the callback until it is submitted or cancelled; the queue is not
// owned and must outlive the handler. submitReply runs on the frame reader,
// cancel and the destructor on any thread: the callback leaves exactly once.
#include "fileSync/SyncReplyCallback_IF.h"
#include "fileSync/SyncReplyHandler_IF.h"

#include <memory>
#include <mutex>

class RequestHandler;

class SyncReplyHandler : public SyncReplyHandler_IF {
public:
    SyncReplyHandler(SyncReplyCallback_IF* callback, RequestHandler* queue);
    void submitReply(KolpReceiver* receiver) override;
    // The callback, owned by the caller; null once taken.
    std::unique_ptr<SyncReplyCallback_IF> getCallback();
    void cancel() { getCallback(); }

private:
    std::unique_ptr<SyncReplyCallback_IF> mCallback;
    RequestHandler* mQueue;
    std::mutex mMutex;
};
