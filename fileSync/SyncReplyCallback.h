#pragma once
// The base of reply callbacks: execute() runs on a request queue's worker,
// skips the reply when the cancellable object's group was cancelled, calls
// handleReply() and closes the receiver. Without a receiver it throws
// "Sync reply execution canceled". Owns its receiver and cancellable object.
#include "fileSync/KolpReceiver.h"
#include "fileSync/SyncReplyCallback_IF.h"
#include "libagent/CancellableObj.h"

#include <memory>

class SyncReplyCallback : public SyncReplyCallback_IF {
public:
    // The cancellable object may be null; it is owned from now on.
    explicit SyncReplyCallback(CancellableObj* cancellable) : mCancellable(cancellable) {}
    int execute() override;
    void setReciever(KolpReceiver* receiver) override { mReceiver.reset(receiver); }
    virtual int handleReply() { return 0; }
    virtual void noReceiverError() {}

protected:
    std::unique_ptr<KolpReceiver> mReceiver;
    std::unique_ptr<CancellableObj> mCancellable;
};
