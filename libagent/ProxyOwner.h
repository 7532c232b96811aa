#pragma once
// The user of a Proxy that waits for the proxy's address (main thread).
class ProxyOwner {
public:
    virtual void ProxyDnsResolveDone(bool resolved) = 0;
    ProxyOwner() = default;
    virtual ~ProxyOwner() = default;
    ProxyOwner(const ProxyOwner&) = delete;
    ProxyOwner& operator=(const ProxyOwner&) = delete;
};
