/*
 * Answers for a disk-level backup that has no method behind it. The constructor subscribes to the
 * validation command and the settings path, then disables the task, and the destructor undoes both
 * subscriptions. In between, execute returns an empty object, verify accepts, and start and stop
 * throw.
 */
#include "agent/localBackup/BareMetalTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"

namespace {

const char* const kBareMetalPath = "/config/backup/localSettings/bareMetal/";

}  // namespace

BareMetalTask::BareMetalTask(DB* db, BackupMethodCallback*) : mDB(db) {
    // db must be non-null and outlive this object, as the destructor unregisters through it.
    mDB->registerCommandListener("BackupSettings", "validateBMSettings", this, CMD_PERM_CHANGE, "");
    mDB->registerListener(kBareMetalPath, *this, false);
    DisableTask(nullptr);
}

BareMetalTask::~BareMetalTask() {
    mDB->unregisterCommandListener("BackupSettings", "validateBMSettings", "");
    mDB->unregisterListener(kBareMetalPath, *this, false);
}

DataSet BareMetalTask::execute(const std::string&, const std::string&, const std::string&, DataSet*, NASSession*) {
    return DataSet(DataSet::OBJ);
}

bool BareMetalTask::verify(DB*, DBTransaction*, const std::string&, DataSet) { return true; }

void BareMetalTask::queryBgTask(int, int&, E_TaskRunningStatus&, std::string&, DataSet&) {
    // A negated string literal is false, so the asserted condition fails on every call.
    ZV_ASSERT(!"mMethod");
}

void BareMetalTask::start() {
    // A non-empty mDisableReason replaces the general text.
    const std::string reason = mDisableReason.empty() ? "Disk-level backup is disabled" : mDisableReason;
    throw Exception(reason, reason);
}

void BareMetalTask::stop() {
    throw Exception("Disk-level backup is not supported on this machine",
                    "Disk-level backup is not supported on this machine");
}

BareMetalTask* CreateBareMetalTask(DB* db, BackupMethodCallback* callback) { return new BareMetalTask(db, callback); }
