#pragma once
// What modules that react to the network implement. Calls come on the main
// thread.
struct NetStatus {
    bool up = false;
};

class NetStatusListener {
public:
    virtual ~NetStatusListener() = default;
    virtual void networkStatusChange(const NetStatus& status) = 0;
    virtual void DHCPLeaseRenewed(int) {}
};
