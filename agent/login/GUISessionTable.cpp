/*
 * Translates between the textual session ids of the command side and the parsed ids of the session
 * manager; malformed or null ids count as not live.
 */
#include "agent/login/GUISessionTable.h"

#include "libaapi/NASSessionManager.h"

bool GUISessionTable::isLive(const std::string& id) {
    AAPISessionID parsed;
    return parsed.fromStr(id) && !parsed.isNull() && mSessions->getSession(parsed) != nullptr;
}

std::string GUISessionTable::addSession(NASSession* session, bool expirable) {
    AAPISessionID id;
    mSessions->addSession(session, expirable, id);
    return id.toStr();
}
