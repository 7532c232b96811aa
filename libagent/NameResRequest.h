#pragma once
// Base of every object that wants a host name or service record resolved
// without blocking the main loop. resolve() queues the lookup on the name
// service's thread; the answer arrives later through do_answer on the main
// thread, and DNS becoming usable or unusable through dns_state_changed.
// Every operation and callback belongs to the main thread. A requestor has
// at most one lookup in service; destroying it cancels that lookup.
#include "libagent/DNSServiceInfo.h"

#include <sys/socket.h>

#include <string>

class NameResRequest {
public:
    enum RequestType { DNS_A_REQ = 0, DNS_SRV_REQ = 1 };

    NameResRequest();
    virtual ~NameResRequest();
    NameResRequest(const NameResRequest&) = delete;
    NameResRequest& operator=(const NameResRequest&) = delete;

    virtual void do_answer(const std::string& name, int count, sockaddr_storage* addresses);
    virtual void do_answer(const std::string& name, int count, DNSServiceInfo* services);
    virtual void dns_state_changed(bool enabled) = 0;

    // Cancels a lookup still in service first.
    void resolve(const std::string& name, RequestType type);
    void cancel();
    void answer();

    bool isInService() const { return mInService; }
    RequestType getType() const { return mType; }
    const std::string& getName() const { return mName; }

    static bool IsValidIP(const std::string& text);

private:
    bool mInService;
    RequestType mType;
    std::string mName;
};
