#pragma once
// Watches the resolver configuration file and hands its first two name
// servers (IPv4 or IPv6) to the name service, which switches name resolution
// on or off by them. Reads the file every second until it opens, every 10
// seconds while it names no usable server, every 5 minutes once it names
// one. Main thread only; the receiver outlives the observer.
#include "common/IPAddress.h"
#include "common/Paths.h"
#include "libagent/IdleServiceHandler.h"

#include <string>

class DNSObserver : public IdleServiceHandler {
public:
    // Where the name servers go: the name service in the daemon.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // An invalid address stands for no server.
        virtual void updateDnsStatus(const IPAddress& first, const IPAddress& second) = 0;
    };

    static const unsigned RETRY_OPEN_INTERVAL = 1;
    static const unsigned NO_SERVER_INTERVAL = 10;
    static const unsigned SERVER_INTERVAL = 300;

    // Reads path once at once, then registers with the main loop.
    explicit DNSObserver(Receiver* receiver, std::string path = Paths::get(PathId::ResolvConf));

    void IdleHandler() override;

private:
    Receiver* mReceiver;
    std::string mPath;
};
