#pragma once
// What modules that react to the network implement. Calls come on the main
// thread.
#include <memory>

struct NetStatus {
    bool up = false;
};

class NetStatusListener {
public:
    NetStatusListener() = default;
    // A copy is another listener with a lifetime of its own.
    NetStatusListener(const NetStatusListener&) : NetStatusListener() {}
    NetStatusListener& operator=(const NetStatusListener&) { return *this; }
    virtual ~NetStatusListener() = default;
    virtual void networkStatusChange(const NetStatus& status) = 0;
    virtual void DHCPLeaseRenewed(int) {}

    // Expires when this listener is destroyed, so that a notice posted for a
    // later pass of the main loop can tell whether it still has a receiver.
    std::weak_ptr<const void> lifetime() const { return mLifetime; }

private:
    std::shared_ptr<const void> mLifetime = std::make_shared<char>(0);
};
