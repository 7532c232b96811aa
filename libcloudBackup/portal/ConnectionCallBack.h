#pragma once
// The backup module's hook on the management connection: told on the main
// thread when the device is signed in (its transfer connection then goes to
// the same server through the same TLS context and session) and when the
// connection is lost (deleting false) or about to be deleted (true).
// Nothing passed is owned by the receiver.
#include <string>

struct DNSServiceInfo;
class NASSession;
class SSLCtx;
class SyncDispatcher;

class ConnectionCallBack {
public:
    virtual void connected(SSLCtx* ctx, NASSession* session, std::string serverName, DNSServiceInfo* server,
                           SyncDispatcher* dispatcher) = 0;
    virtual void disconnected(bool deleting) = 0;

protected:
    ~ConnectionCallBack() = default;
};
