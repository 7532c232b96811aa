// Feeds arbitrary datagrams to the reply check, the record parser and the
// reading of service answers: the code that reads what any host on the
// network may send.
#include "common/Dlog.h"
#include "libagent/DNSPkt.h"
#include "libagent/NameService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char* const kService = "._zovra._tcp.example.com";

// No lookups leave the process: every other target resolves to 10.0.0.1.
int fakeResolve(const char* name, sockaddr_storage* addresses, int maximum) {
    if (maximum < 1 || strlen(name) % 2) return 0;
    memset(addresses, 0, sizeof *addresses);
    auto* in = reinterpret_cast<sockaddr_in*>(addresses);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000001);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDLevel = DLOG_ERROR;
    NameService::instance()->setHostResolver(fakeResolve);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DNS_HEADER_SIZE || size > DNS_HEADER_SIZE + DNS_MAX_DATA) return 0;
    auto pkt = std::make_unique<DNSPkt>();
    memcpy(pkt.get(), data, size);
    pkt->length = static_cast<int>(size);
    for (uint16_t* f : {&pkt->header.id, &pkt->header.flags, &pkt->header.qdCount,
                        &pkt->header.anCount, &pkt->header.nsCount, &pkt->header.arCount})
        *f = ntohs(*f);
    char* start = reinterpret_cast<char*>(pkt.get());
    char* end = start + size;
    // Bytes past the datagram must never be read.
    char* slack = reinterpret_cast<char*>(&pkt->length);
    ASAN_POISON_MEMORY_REGION(end, slack - end);

    std::string error;
    char* p = DNSIsResponseToQuery(pkt.get(), DNS_TYPE_SRV, kService, error);
    if (!p) p = pkt->data;
    for (int i = 0; i < 64 && p && p < end; ++i) {
        DNSResourceRecord record;
        p = DNSParseResourceRecord(p, start, end, record);
    }
    DNSServiceInfo services[NameService::kMaxAnswers];
    NameService::instance()->getServiceInfo(pkt.get(), kService, services,
                                            NameService::kMaxAnswers);
    ASAN_UNPOISON_MEMORY_REGION(end, slack - end);
    return 0;
}
