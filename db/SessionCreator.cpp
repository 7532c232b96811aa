/*
 * Ties the command to its listener for the life of the object and answers with a session id. A
 * live session named by the caller is reused; otherwise a new one is built from the caller's own
 * data and handed to the table.
 */
#include "db/SessionCreator.h"

#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"

#include <memory>

SessionCreator::SessionCreator(DB* db, SessionTable* table) : mDB(db), mTable(table) {
    mDB->registerCommandListener("DeviceStatus", "genGUISession", this, CMD_PERM_READ, "");
}

SessionCreator::~SessionCreator() {
    mDB->unregisterCommandListener("DeviceStatus", "genGUISession", "");
}

DataSet SessionCreator::execute(const std::string&, const std::string&, const std::string&,
                                DataSet* params, NASSession* caller) {
    if (!caller) throw Exception("genGUISession needs the calling session");
    std::string existing;
    bool autoLogout = true;
    // Without parameters the defaults stand: no existing id and autoLogout true.
    if (params && *params != DataSet::NullDataSet) {
        params->getOptionalStringVal("existingSession", existing);
        params->getOptionalBoolVal("autoLogout", autoLogout);
    }
    // An id that is no longer live is no error; a new session is made instead.
    if (!existing.empty() && mTable->isLive(existing)) return DataSet(existing.c_str());
    std::unique_ptr<NASSession> created(NASSession::generateSession(
        mDB, caller->getPeer(), caller->getUser(), caller->getPermission(),
        enumString("SessionSource", kGUISessionSource), caller->getSecondText(), 2,
        SessionFlags{true, caller->isAdmin(), false, false}));
    if (!autoLogout) caller->setCreatedWebSession(created.get());
    // The table takes ownership, so the pointer must give it up first.
    NASSession* session = created.release();
    return DataSet(mTable->addSession(session, autoLogout).c_str());
}
