#pragma once
// Hands the name servers that the DNS observer reads to the name service.
// The name service queries over IPv4 only, so an IPv6 server counts as none.
// Main thread (the observer's idle handler).
#include "libagent/DNSObserver.h"

class NameServiceDNSFeed : public DNSObserver::Receiver {
public:
    void updateDnsStatus(const IPAddress& first, const IPAddress& second) override;
};
