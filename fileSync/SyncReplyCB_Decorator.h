#pragma once
// Wraps a reply callback to add work around it; answers 0 to the request
// queue whatever the inner answered. Owns the inner callback.
#include "fileSync/SyncReplyCallback_IF.h"

#include <memory>

class SyncReplyCB_Decorator : public SyncReplyCallback_IF {
public:
    explicit SyncReplyCB_Decorator(SyncReplyCallback_IF* inner) : mInner(inner) {}
    int execute() override;
    void setReciever(KolpReceiver* receiver) override { mInner->setReciever(receiver); }

private:
    std::unique_ptr<SyncReplyCallback_IF> mInner;
};
