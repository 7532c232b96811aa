#pragma once
// An item that a worker thread executes. Whoever pops it owns it and deletes
// it after executing it, or without executing it.
class IRequestInQueue {
public:
    virtual ~IRequestInQueue() = default;
    // 0 for success.
    virtual int execute() = 0;
};
