/*
 * Keeps the latest server type and both exclude settings, and passes the one in force to the
 * handler after every apply. Because each value is stored separately, the notices may arrive in
 * any order, and a change of server type takes effect without the settings being sent again.
 */
#include "libagent/NetworkShareDBListener.h"

#include "common/Dlog.h"
#include "common/INetworkSharesHandler.h"
#include "db/DBInterface.h"
#include "db/Schema.h"

const char* const NetworkShareDBListener::kCloudPath = "/config/cloudbackup/excludeNetworkShares";
const char* const NetworkShareDBListener::kLocalPath =
    "/config/backup/localSettings/excludeNetworkShares";
const char* const NetworkShareDBListener::kServerTypePath = "/config/agent/serverType";

namespace {

// The server type under which the cloud-backup setting applies.
const int kCloudServerTypeOrdinal = 1;

}  // namespace

NetworkShareDBListener::NetworkShareDBListener(DBInterface& db, INetworkSharesHandler& handler)
    : mHandler(handler), mDB(db) {}

NetworkShareDBListener::~NetworkShareDBListener() {
    // Without init() nothing was registered, so there is nothing to undo.
    if (!mRegistered) return;
    mDB.unregisterListener(kLocalPath, *this, false);
    mDB.unregisterListener(kCloudPath, *this, false);
    mDB.unregisterListener(kServerTypePath, *this, false);
}

void NetworkShareDBListener::init() {
    mDB.registerListener(kServerTypePath, *this, false);
    mDB.registerListener(kCloudPath, *this, false);
    mDB.registerListener(kLocalPath, *this, false);
    mRegistered = true;
}

void NetworkShareDBListener::apply(DB*, DBTransaction*, const std::string& path, DataSet data) {
    if (path == kServerTypePath) {
        // A null data set leaves the flag as it was; until a type arrives it is false and the
        // cloud setting counts.
        if (data != DataSet::NullDataSet)
            mLocal = std::string(data.get("serverType").value("")) !=
                     enumString("ServerType", kCloudServerTypeOrdinal);
    } else if (path == kCloudPath || path == kLocalPath) {
        // Stored even when this setting is not in force, ready for a later change of server type.
        const bool exclude = data.boolValue();
        (path == kCloudPath ? mCloudExclude : mLocalExclude) = exclude;
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "%s: Init %s to %d", "NetworkShareDBListener::apply", path.c_str(),
                     exclude ? 1 : 0);
    }
    mHandler.setExcludeNetworkShares(excludeNetworkShares());
}

bool NetworkShareDBListener::excludeNetworkShares() const {
    return mLocal ? mLocalExclude : mCloudExclude;
}
