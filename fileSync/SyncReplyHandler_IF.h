#pragma once
class KolpReceiver;

// Takes a completed reply. The multiplexer owns the handler it was given;
// submitReply takes ownership of the receiver. Called on the reader thread.
class SyncReplyHandler_IF {
public:
    virtual ~SyncReplyHandler_IF() = default;
    virtual void submitReply(KolpReceiver* receiver) = 0;
};
