#pragma once
// A queued piece of work that processes one completed reply; it owns the
// receiver it is given.
#include "libagent/IRequestInQueue.h"

class KolpReceiver;

class SyncReplyCallback_IF : public IRequestInQueue {
public:
    virtual void setReciever(KolpReceiver* receiver) = 0;
};
