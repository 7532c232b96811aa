/*
 * Holds one client's session and connection objects and frees them together. addConnectionObject
 * takes ownership of an object, and removeConnectionObject deletes it.
 */
#include "libmodules/DBCLICtx.h"

#include "common/Dlog.h"
#include "db/NASSession.h"
#include "libagent/CLIEngine.h"
#include "libmodules/CLIConnectionObject.h"

DBCLICtx::DBCLICtx(NASSession* session, cli_def* cli) : mSession(session), mCLIDef(cli) {}

DBCLICtx::~DBCLICtx() {
    // Set before the deletes, so that code run by an object's destructor can already see the
    // teardown through isDestroying.
    mDestroying = true;
    for (CLIConnectionObject* object : mObjects) delete object;
    mObjects.clear();
    delete mSession;
}

DBCLICtx* DBCLICtx::fromCLI(cli_def* cli) {
    return cli && cli->client ? static_cast<DBCLICtx*>(cli->client->context) : nullptr;
}

void DBCLICtx::addConnectionObject(CLIConnectionObject* object) {
    // An object made for another client must not be stored here.
    ZV_ASSERT(object->getCLIDef() == mCLIDef);
    mObjects.push_back(object);
}

void DBCLICtx::removeConnectionObject(CLIConnectionObject* object) {
    mObjects.remove(object);
    delete object;
}

bool DBCLICtx::hasObjectOfType(const std::string& type) {
    for (CLIConnectionObject* object : mObjects)
        if (object->getType() == type) return true;
    return false;
}
