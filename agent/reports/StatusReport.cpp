/*
 * Answers the interfaces' commands and keeps the states of three portal services for the report.
 * StatusReportInit creates the instance and registers it for two paths and the commands in
 * kCommands; execute then routes a command to its builder and turns exceptions into a null answer.
 * apply refreshes the service states, which the next report build reads from the members.
 */
#include "agent/reports/StatusReport.h"

#include "agent/PortalStatus.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"

const char* const CStatusReport::kReportPath = "/status/uiStatusReport";
const char* const CStatusReport::kSubscribedServicesPath = "/status/services/sla/subscribedServices";

CStatusReport* CStatusReport::mInstance = nullptr;

namespace {

const char* const kClass = "UIStatusReport";
// Both StatusReportInit and the destructor walk this list, so a command added here is registered
// and unregistered without further changes.
const char* const kCommands[] = {"statusReport", "getStartupInfo", "getServiceParams"};
const char* const kUndefined = "Undefined";

// The report as a session below full permission sees it: the stored
// appliance password and the clear portal secret left out.
DataSet withoutSecrets(const DataSet& report) {
    // Works on a clone because the build keeps its report for later calls, and those with full
    // permission still need the passwords.
    DataSet copy = report.clone();
    copy.set("NasPassword", DataSet(""));
    copy.set("CloudMountPassword", DataSet(""));
    return copy;
}

}  // namespace

CStatusReport::CStatusReport() : mDB(DB::instance()), mPortalStatus(PortalStatus::getInstance()) {}

CStatusReport::~CStatusReport() {
    for (const char* command : kCommands) {
        try {
            mDB->unregisterCommandListener(kClass, command, "");
        } catch (const std::exception& e) {
            // A failed StatusReportInit leaves later commands unregistered.
            DlogFunc(DLOG_DEBUG, "CStatusReport: %s was not registered: %s\n", command, e.what());
        }
    }
}

CStatusReport* CStatusReport::instance() {
    if (!mInstance) mInstance = new CStatusReport;
    return mInstance;
}

void CStatusReport::terminate() {
    delete mInstance;
    mInstance = nullptr;
}

void StatusReportInit(BackupFSHelper* fs) {
    CStatusReport* module = CStatusReport::instance();
    module->setFSHelper(fs);
    DB* db = DB::instance();
    db->registerListener(CStatusReport::kReportPath, *module, false);
    db->registerListener(CStatusReport::kSubscribedServicesPath, *module, false);
    for (const char* command : kCommands) db->registerCommandListener(kClass, command, module, CMD_PERM_PUBLIC, "");
}

DataSet CStatusReport::execute(const std::string&, const std::string& command, const std::string&,
                               DataSet*, NASSession* session) {
    try {
        if (command == "statusReport") {
            DataSet report = BuildStatusReport();
            // A call without a session counts as one below full permission and gets the blanked
            // copy.
            if (session && session->getPermission() == PERM_FULL) return report;
            return withoutSecrets(report);
        }
        if (command == "getStartupInfo") return getStartupInfo(session);
        if (command == "getServiceParams") return getServiceParams();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Report status Exception %s\n", e.getMessage().c_str());
    } catch (const std::exception&) {
        DlogFunc(DLOG_ERROR, "Report status - General Exception\n");
    }
    return DataSet::NullDataSet;
}

// The instance is registered for the report path too, so other paths are filtered out here, as are
// notify-all transactions. The passed data is not used: the list is read again from the database.
void CStatusReport::apply(DB* db, DBTransaction* tx, const std::string& path, DataSet) {
    if (path != kSubscribedServicesPath || (tx && tx->notifyAll)) return;
    // Resetting first makes a service that left the list read "Undefined" instead of its old
    // state. A list with just "Cloud Backup" in state "OK" gives "OK" for backup and "Undefined"
    // for the other two; a null list leaves all three "Undefined".
    mCloudFoldersState = kUndefined;
    mCloudBackupState = kUndefined;
    mCloudFileSharingState = kUndefined;
    const DataSet list = db->get(kSubscribedServicesPath, nullptr, true, false);
    if (list == DataSet::NullDataSet) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        const DataSet item = *it;
        const std::string name = GetDataSetValue(item, "serviceName");
        // Other service names are skipped; if a name occurs twice, the later item decides.
        std::string* state = name == "Cloud folders"        ? &mCloudFoldersState
                             : name == "Cloud Backup"       ? &mCloudBackupState
                             : name == "Cloud file sharing" ? &mCloudFileSharingState
                                                            : nullptr;
        if (state) *state = GetDataSetValue(item, "serviceState");
    }
}
