/*
 * Keeps one flag in step with the portal version in the database. Creating the instance registers
 * a listener, each change of the version path makes apply work the flag out anew, and terminate
 * deletes the instance, which unregisters it.
 */
#include "agent/PortalStatus.h"

#include "common/StringUtils.h"
#include "db/DB.h"

namespace {
const char* const DB_PATH_PORTAL_VERSION = "/status/services/portalVersion";
}

PortalStatus* PortalStatus::mInstance = nullptr;

PortalStatus* PortalStatus::getInstance() {
    if (!mInstance) mInstance = new PortalStatus(DB::instance());
    return mInstance;
}

void PortalStatus::terminate() {
    delete mInstance;
    mInstance = nullptr;
}

PortalStatus::PortalStatus(DB* db) : mDB(db) {
    mDB->registerListener(DB_PATH_PORTAL_VERSION, *this, false);
}

PortalStatus::~PortalStatus() { mDB->unregisterListener(DB_PATH_PORTAL_VERSION, *this, false); }

void PortalStatus::apply(DB* db, DBTransaction*, const std::string& path, DataSet) {
    if (path != DB_PATH_PORTAL_VERSION) return;
    // Cleared first, so that each early return below (no services, no version, unreadable version)
    // leaves it false.
    mPortalVersionAtLeast5_0_25 = false;
    DataSet services = db->get("/status/services", nullptr, true, false);
    if (services == DataSet::NullDataSet) return;
    DataSet version = services.getAttributeNoThrow("portalVersion");
    if (version == DataSet::NullDataSet) return;
    unsigned long long packed = 0;
    if (!StringUtils::s2ver(std::string(version.value()) + ".0", packed)) return;
    mPortalVersionAtLeast5_0_25 = !StringUtils::isVerBefore(packed, "5.0.25.0");
}
