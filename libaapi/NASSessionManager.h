#pragma once
// The daemon's table of API sessions named by a random 16-byte id: the
// local login and the session-creating commands add sessions, connection
// handlers and the HTTP server look them up by id, logout and a ten-second
// expiry check take them out. The table owns its sessions and deletes each
// one together with its entry.
//
// Threads: callers run on the main thread. addSession, logout and
// getSessionUser hold the lock for their whole change or look-up, the
// expiry check around each removal; getSession, the cursor operations and
// the expiry walk take no lock (getSessionUser calls getSession under it).
// Ids are credentials: traces carry their digest, never the id.
#include "common/ThreadSyncPoint.h"
#include "db/NASSession.h"
#include "libaapi/AAPISessionID.h"
#include "libaapi/AAPISSessionManager.h"
#include "libagent/IdleServiceHandler.h"

#include <cstdint>
#include <map>
#include <string>

class NASSessionManager : public AAPISSessionManager, public IdleServiceHandler {
public:
    struct sval {
        NASSession* session;
        int32_t lastAccess;  // rs_uptime seconds
        bool expirable;
    };

    // Idle without use for this long, an expirable session ends.
    static constexpr int kExpirySeconds = 2500;
    static constexpr int kCheckInterval = 10;

    NASSessionManager();
    ~NASSessionManager() override;
    NASSessionManager(const NASSessionManager&) = delete;
    NASSessionManager& operator=(const NASSessionManager&) = delete;

    // Takes the session; id receives its new id. Throws when no id can be
    // drawn, the session then deleted.
    void addSession(NASSession* session, bool expirable, AAPISessionID& id);
    // Leaves the out-parameters alone when the id is unknown.
    bool getSessionUser(const AAPISessionID& id, std::string& user, E_SessionSource& source, bool& flag);
    void destroySession(NASSession* session);

    void logout(NASSession* session) override;
    // Refreshes the entry's last access.
    NASSession* getSession(const AAPISessionID& id) override;
    NASSession* getFirstSession(void** cursor) override;
    NASSession* getNextSession(void** cursor) override;
    void deleteSessionCursor(void* cursor) override;

    // The expiry check.
    void IdleHandler() override;

private:
    typedef std::map<AAPISessionID, sval> Table;

    bool expires(const sval& entry, int32_t now) const;

    Table mTable;
    ThreadSyncPoint mLock;
};
