#pragma once
// The network facts modules ask for: status changes, routes, interface masks
// and the machine's hardware address. Listeners are registered and told on
// the main thread.
#include "libagent/NetStatusListener.h"

#include <sys/socket.h>

#include <string>

struct RouteType;

class IPHelper {
public:
    virtual ~IPHelper() = default;
    virtual void registerNetStatListener(NetStatusListener* listener) = 0;
    // 0 when there is no route; route is then left alone.
    virtual int getBestRoute(const sockaddr_storage& destination, RouteType& route) = 0;
    virtual std::string getIfcMask(const std::string& interfaceName) = 0;
    virtual std::string getLowestMac() = 0;
};
