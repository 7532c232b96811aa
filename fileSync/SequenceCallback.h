#pragma once
#include <vector>

// The agent-opened sequences whose replies a caller of
// SyncDispatcher::waitForMultiReply waits for; asked again at every wake-up.
class SequenceCallback {
public:
    virtual ~SequenceCallback() = default;
    virtual void getSequences(std::vector<int>& out) = 0;
};
