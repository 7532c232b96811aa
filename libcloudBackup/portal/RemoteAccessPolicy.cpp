/*
 * Answers yes only if the service is subscribed, its state is accepted and the administrator's
 * setting is true. A missing entry or an Exception while reading gives no.
 */
#include "libcloudBackup/portal/RemoteAccessPolicy.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"
#include "db/SchemaEnum.h"

#include <cstring>

namespace {

const char* const kSubscribedServices = "/status/services/sla/subscribedServices";
const char* const kAdminRemoteAccess = "/config/services/remoteAccess/adminRemoteAccess";
const char* const kRemoteAccessService = "Remote Access";

}  // namespace

bool RemoteAccessPolicy::isAllowed(DBInterface& db) {
    try {
        DataSet services = db.get(kSubscribedServices, nullptr, false, true);
        if (services == DataSet::NullDataSet) return false;
        DataSet remote = DataSet::NullDataSet;
        for (DataSet::Iterator it = services.begin(); !it.atEnd(); ++it) {
            DataSet name = (*it).getAttributeNoThrow("serviceName");
            // The loop runs to the end, so the last entry with this name counts if there are
            // several.
            if (name != DataSet::NullDataSet && std::strcmp(name.value(""), kRemoteAccessService) == 0) remote = *it;
        }
        if (remote == DataSet::NullDataSet) return false;
        DataSet state = remote.getAttributeNoThrow("serviceState");
        if (state == DataSet::NullDataSet) return false;
        // Only the state whose ServiceState number is 0 passes; the stored text is converted
        // through the schema first.
        if (db.getSchema()->getEnum("ServiceState")->intVal(state.value("")) != 0) return false;
        DataSet allowed = db.get(kAdminRemoteAccess, nullptr, false, true);
        // The administrator's setting is read last, and its absence means no.
        return allowed != DataSet::NullDataSet && allowed.boolValue(false);
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Remote access check: %s\n", e.what());
        return false;
    }
}
