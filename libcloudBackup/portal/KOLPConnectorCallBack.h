#pragma once
// The owner of a KOLPConnector, told of every change of its state on the
// main thread. currentAddress is all zero before a server was chosen, error
// is null unless the change is a failure, nextRetry is the uptime second of
// the next automatic attempt (0: none) and servers is every server of the
// last lookup. Nothing passed is kept beyond the call.
#include "libagent/DNSServiceInfo.h"
#include "libcloudBackup/portal/KolpConnectStatus.h"

#include <sys/socket.h>

#include <vector>

class KOLPConnectorCallBack {
public:
    virtual ~KOLPConnectorCallBack() = default;
    virtual void updateState(sockaddr_storage currentAddress, eKolpConnectStatus state, const char* error,
                             int failedRetries, long nextRetry, std::vector<DNSServiceInfo>& servers) = 0;
};
