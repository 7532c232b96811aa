#pragma once
// The IP helper of a platform without a network monitor: every listener is
// told once, on a later pass of the main loop, that the network is up; there
// are no routes or masks; the MAC is the default interface's. Created and
// used on the main thread; the dispatcher is not owned.
#include "libagent/GenericCommand.h"
#include "libagent/IPHelper.h"

#include <memory>

class ServiceDispatcher;

class DummyIPHelper : public IPHelper {
public:
    explicit DummyIPHelper(ServiceDispatcher* dispatcher);

    void registerNetStatListener(NetStatusListener* listener) override;
    int getBestRoute(const sockaddr_storage& destination, RouteType& route) override;
    std::string getIfcMask(const std::string& interfaceName) override;
    std::string getLowestMac() override;

private:
    ServiceDispatcher* mDispatcher;
};

// Tells one listener that the network is up, unless it was destroyed while
// the notice waited, then deletes itself.
class DummyNotifier : public GenericCommand {
public:
    explicit DummyNotifier(NetStatusListener* listener) : mListener(listener), mAlive(listener->lifetime()) {}
    void operator()() override;

private:
    NetStatusListener* mListener;
    std::weak_ptr<const void> mAlive;
};
