#pragma once
// The open or closed state of the cloud backup module, which the listings
// and runs hold while they read the module. Any thread.
class SyncHandle {
public:
    virtual ~SyncHandle() = default;
    virtual bool isClosed() = 0;
    virtual void lockClosed() = 0;
    virtual void unLockClosed() = 0;
};
