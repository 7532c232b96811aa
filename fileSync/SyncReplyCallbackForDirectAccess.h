#pragma once
// A reply callback whose handleReply() runs also without a receiver (a
// reply fetched from storage directly); it never throws for a missing one.
#include "fileSync/SyncReplyCallback.h"

class SyncReplyCallbackForDirectAccess : public SyncReplyCallback {
public:
    using SyncReplyCallback::SyncReplyCallback;
    int execute() override;
};
