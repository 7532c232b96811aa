#pragma once
// Whether the device's portal connection is up; the sync engine implements
// it for the management module. Any thread.
#include <condition_variable>
#include <functional>
#include <mutex>

class ManagementStatus {
public:
    ManagementStatus() = default;
    virtual ~ManagementStatus() = default;
    ManagementStatus(const ManagementStatus&) = delete;
    ManagementStatus& operator=(const ManagementStatus&) = delete;

    virtual bool isConnected() = 0;
    // True as soon as isConnected() holds, false once ms have passed on the
    // uptime clock without it or once givesUp() holds. Woken by linkChanged
    // and wakeWaiters, not by polling.
    bool waitConnected(unsigned ms, const std::function<bool()>& givesUp = {});
    // Makes every waitConnected look again, for a change of what its
    // givesUp reads.
    void wakeWaiters();

protected:
    // The implementer calls it after any change of what isConnected reads;
    // it may hold its own locks then, since waitConnected asks isConnected
    // outside the lock taken here.
    void linkChanged();

private:
    std::mutex mChangeMutex;
    std::condition_variable mChanged;
    unsigned mChanges = 0;
};
