/*
 * Converts the two observed name servers to plain IPv4 numbers and passes them to the name
 * service.
 */
#include "agent/NameServiceDNSFeed.h"

#include "libagent/NameService.h"

#include <netinet/in.h>

namespace {

// The result is in network byte order, as s_addr holds it; 0 stands for no usable server.
rs_in_addr ipv4Of(IPAddress address) {
    if (!address.isValid()) return 0;
    const sockaddr_storage* storage = address.SockAddr();
    if (storage->ss_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(storage)->sin_addr.s_addr;
}

}  // namespace

void NameServiceDNSFeed::updateDnsStatus(const IPAddress& first, const IPAddress& second) {
    // Local address 0: queries leave from whatever address routing picks.
    NAMESVC_update_dns_status(ipv4Of(first), ipv4Of(second), 0);
}
