#pragma once
// One answer of a service (SRV) lookup: the service as asked (with its
// leading dot), the target host with port, priority and weight from the
// record, and the target's IPv4 address (port 0; family 0 while unresolved).
// A plain value.
#include <sys/socket.h>

#include <string>

struct DNSServiceInfo {
    std::string name;
    std::string target;
    unsigned short port = 0;
    int priority = 0;
    int weight = 0;
    sockaddr_storage address{};
};
