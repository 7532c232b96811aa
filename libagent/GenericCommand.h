#pragma once
// A piece of work that any thread posts to the main loop with
// ServiceDispatcher::execLater. A command is queued at most once at a time
// and stays its owner's; once operator() returns the dispatcher does not
// touch it again, so a command may delete itself there. mNext and mQueued
// belong to the dispatcher and are guarded by its lock.
class GenericCommand {
public:
    GenericCommand() = default;
    virtual ~GenericCommand() = default;
    GenericCommand(const GenericCommand&) = delete;
    GenericCommand& operator=(const GenericCommand&) = delete;

    virtual void operator()() = 0;

private:
    friend class ServiceDispatcher;
    GenericCommand* mNext = nullptr;
    bool mQueued = false;
};
