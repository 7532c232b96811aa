/*
 * Ties a listener's registrations to its lifetime and gives the hooks neutral defaults: canonize
 * reports no change, verify accepts, apply and migrate do nothing. A subclass overrides just the
 * hooks it needs.
 */
#include "db/DBListener.h"

#include "db/DB.h"

DBListener::~DBListener() {
    // Without a database instance there are no registrations to remove.
    if (DB::mInstance) DB::mInstance->unregisterListenerAll(*this);
}

bool DBListener::canonize(DB*, DBTransaction*, const std::string&, DataSet,
                          std::vector<std::string>*) {
    return false;
}

bool DBListener::verify(DB*, DBTransaction*, const std::string&, DataSet) { return true; }

void DBListener::apply(DB*, DBTransaction*, const std::string&, DataSet) {}

void DBListener::migrate(DB*, DBTransaction*, const std::string&, DataSet, unsigned long long,
                         unsigned long long) {}
