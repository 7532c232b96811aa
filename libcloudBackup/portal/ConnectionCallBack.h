#pragma once
// The backup module's hook on the management connection: told on the main
// thread when the device is signed in (its transfer connection then goes to
// the same server through the same TLS context and session) and when the
// connection is lost (deleting false) or about to be deleted (true).
// Nothing passed is owned by the receiver.
#include "db/DataSet.h"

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
    // The portal attached or created the backup folder: its answer, whether
    // the folder is encrypted and then its 32-byte key (else null).
    virtual void attached(DataSet answer, bool encrypted, const char* folderKey) = 0;
    // A new backup folder is being asked for: attached() follows once the
    // portal made it, folderNotCreated() when it did not.
    virtual void creatingFolder() = 0;
    virtual void folderNotCreated() = 0;
    // Why no new backup folder may be created for the device now, or "":
    // a new one would leave the backups of the folder it has where the
    // device can no longer restore them.
    virtual std::string whyNoNewBackupFolder() = 0;

protected:
    ~ConnectionCallBack() = default;
};
