/*
 * Keeps the API sessions in a map from random id to session, last use and expirable mark.
 * addSession fills it, getSession looks a session up and restarts its idle time, and logout or the
 * idle handler removes and deletes it. The constructor registers the manager with the service
 * dispatcher, which from then on drives the expiry check until the destructor unregisters it.
 */
#include "libaapi/NASSessionManager.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "libagent/ServiceDispatcher.h"

#include <memory>

namespace {

int32_t now() { return static_cast<int32_t>(rs_uptime()); }

}  // namespace

NASSessionManager::NASSessionManager() {
    setInterval(kCheckInterval);
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

// Unregistered first, so that no expiry check can run on a table whose sessions are being deleted.
NASSessionManager::~NASSessionManager() {
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    for (auto& item : mTable) delete item.second.session;
}

void NASSessionManager::addSession(NASSession* session, bool expirable, AAPISessionID& id) {
    // Holds the session until the table has it, so an exception from generate() deletes it.
    std::unique_ptr<NASSession> owned(session);
    for (;;) {
        // Drawn before the lock: a generator that fails leaves the table as it was.
        const AAPISessionID fresh = AAPISessionID::generate();
        mLock.lock();
        // Assigning to an id already in use would overwrite the other session's entry, so a new id
        // is drawn instead.
        if (mTable.count(fresh)) {
            mLock.unlock();
            DlogFunc(DLOG_ERROR, "Session Manager: the session ID %s already exists\n", fresh.traceDigest().c_str());
            continue;
        }
        mTable[fresh] = sval{session, now(), expirable};
        owned.release();
        id = fresh;
        session->setId(fresh.toStr());
        if (gDLevel & DBG_AAPI)
            DlogFunc(DLOG_DEBUG, "Added session %p with ID %s to session table\n", static_cast<void*>(session),
                     fresh.traceDigest().c_str());
        mLock.unlock();
        return;
    }
}

NASSession* NASSessionManager::getSession(const AAPISessionID& id) {
    auto it = mTable.find(id);
    if (it == mTable.end()) return nullptr;
    it->second.lastAccess = now();
    return it->second.session;
}

// Goes through getSession, so this look-up also counts as use and postpones expiry.
bool NASSessionManager::getSessionUser(const AAPISessionID& id, std::string& user, E_SessionSource& source,
                                       bool& flag) {
    mLock.lock();
    NASSession* session = getSession(id);
    if (session) {
        user = session->getUser();
        source = session->getSource();
        flag = session->getFlagB();
    }
    mLock.unlock();
    return session != nullptr;
}

void NASSessionManager::logout(NASSession* session) {
    mLock.lock();
    auto it = mTable.begin();
    while (it != mTable.end() && it->second.session != session) ++it;
    // An unknown pointer has only been compared, not dereferenced, so a second logout of a deleted
    // session ends here.
    if (it == mTable.end()) {
        mLock.unlock();
        DlogFunc(DLOG_ERROR, "You are already logged out\n");
        return;
    }
    if (gDLevel & DBG_AAPI)
        DlogFunc(DLOG_DEBUG, "Destroying session %p (ID %s)\n", static_cast<void*>(session),
                 it->first.traceDigest().c_str());
    mTable.erase(it);
    mLock.unlock();
    delete session;
}

// Leaves the table alone, so the session must not be listed there.
void NASSessionManager::destroySession(NASSession* session) { delete session; }

NASSession* NASSessionManager::getFirstSession(void** cursor) {
    if (mTable.empty()) {
        *cursor = nullptr;
        return nullptr;
    }
    // The cursor is an iterator on the heap: getNextSession frees it at the end of the walk,
    // deleteSessionCursor when the caller stops earlier.
    auto* it = new Table::iterator(mTable.begin());
    *cursor = it;
    return (*it)->second.session;
}

NASSession* NASSessionManager::getNextSession(void** cursor) {
    auto* it = static_cast<Table::iterator*>(*cursor);
    if (!it) return nullptr;
    // Advances from the current entry, which must therefore still be in the table.
    if (++*it == mTable.end()) {
        delete it;
        *cursor = nullptr;
        return nullptr;
    }
    return (*it)->second.session;
}

void NASSessionManager::deleteSessionCursor(void* cursor) { delete static_cast<Table::iterator*>(cursor); }

// An expirable session last used at 1000 ends at the first check from 3500 on; a superseded one
// ends at the next check even if not expirable.
bool NASSessionManager::expires(const sval& entry, int32_t at) const {
    return (entry.expirable && at - entry.lastAccess >= kExpirySeconds) || entry.session->isSuperseded();
}

void NASSessionManager::IdleHandler() {
    int32_t at = now();
    for (;;) {
        // Each removal restarts the search from the beginning, so no iterator is kept across an
        // erase or a session's destructor.
        auto it = mTable.begin();
        while (it != mTable.end() && !expires(it->second, at)) ++it;
        if (it == mTable.end()) return;
        AAPISessionID id = it->first;
        NASSession* session = it->second.session;
        if (gDLevel & DBG_AAPI)
            DlogFunc(DLOG_DEBUG, "Expiring session %p (ID %s)\n", static_cast<void*>(session),
                     id.traceDigest().c_str());
        // Out of the table before it is deleted, so no look-up finds it half gone.
        mLock.lock();
        mTable.erase(id);
        mLock.unlock();
        delete session;
    }
}
