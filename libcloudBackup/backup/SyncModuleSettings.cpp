// The backup configuration listener of the cloud backup module: the device's
// own backup settings and the portal's template, cleaned and checked before
// a commit and followed after it.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Schema.h"
#include "fileSync/CloudFolder.h"
#include "libagent/TaskSchedule.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/ThrottledTask.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libmodules/LogEnums.h"

#include <mutex>

namespace {

// Keeps the backup module in step with its configuration. canonize tidies a written settings
// record, verify refuses bad schedules, backup sets and application selections, and apply acts on
// the result: it attaches or clears the folder, sets the task, and refreshes throttling, filter
// trees and quota. Effective topics come from updateTemplateSetting, which weighs the device's own
// topic against the template's. apply keeps clones of the values it last used and compares new
// ones with them, so a repeated notification does not start the same work again.
const char kSlaPath[] = "/status/services/sla";
const char kSessionUserPath[] = "/config/agent/serverLogin/sessionUsername";
const char kServicesPath[] = "/config/services/";
const char kApplicationsPath[] = "/config/cloudbackup/applicationsTopic/includeApps";
const char kAllFileTypes[] = "All File Types";

void traceBackup(const char* text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "%s\n", text);
}

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

DataSet member(const DataSet& object, const char* name) { return SyncModule::memberOf(object, name); }

bool sameData(const DataSet& a, const DataSet& b) {
    // Two nulls count as the same and a null differs from a value, so equal() only ever sees two
    // real values.
    if (isNull(a) || isNull(b)) return isNull(a) == isNull(b);
    return equal(a, b, true, true);
}

}  // namespace

// The device's own topic wins only when it sets overrideTemplate. Otherwise the template's topic
// is used, and the own one again when the template has none. An own schedule without the flag thus
// gives way to a template schedule, but stays in force when the template carries only throttling.
DataSet SyncModule::updateTemplateSetting(const char* topic) {
    DataSet own = member(mDB->get(mBackupSettingsPath, nullptr, false, false), topic);
    if (!isNull(own) && own.getBoolValueIfExist("overrideTemplate", false)) return own;
    DataSet fromTemplate = member(member(mDB->get(mTemplatePath, nullptr, false, false), "backup"), topic);
    return isNull(fromTemplate) ? own : fromTemplate;
}

// Returns true only after a cleaned policy was added to the transaction. A removed record and
// other paths are left alone.
bool SyncModule::canonize(DB*, DBTransaction* tx, const std::string& path, DataSet value,
                          std::vector<std::string>*) {
    if (isNull(value) || path != mBackupSettingsPath) return false;
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    try {
        DataSet policy = member(value, "backupPolicy");
        if (isNull(policy)) return false;
        bool changed = false;
        DataSet includeSets = member(policy, "includeSets");
        if (!isNull(includeSets)) {
            DataSet allTypes = includeSets.findByPrimaryKey(kAllFileTypes);
            // The "All File Types" include set may not stay disabled. A missing isEnabled counts
            // as true, so such a set is not rewritten.
            if (!isNull(allTypes) && !allTypes.getBoolValueIfExist("isEnabled", true)) {
                DataSet enabled = allTypes.clone();
                enabled.setAttribute("isEnabled", DataSet(true));
                DataSet list = includeSets.clone();
                list.setByPrimaryKey(kAllFileTypes, enabled);
                policy.setAttribute("includeSets", list);
                traceBackup("Enable all file types backup set");
                changed = true;
            }
        }
        DataSet cleaned = policy.clone();
        for (const char* listName : {"includeSets", "excludeSets"}) {
            DataSet sets = member(cleaned, listName);
            if (isNull(sets)) continue;
            const bool removed = removeDeletedElementsInBackupSets(sets, false);
            const bool deduplicated = removeDuplicateElementsInBackupSets(sets);
            // Both clean-ups have run by now. Joined in one || expression, a first true would skip
            // the removal of duplicates.
            changed = changed || removed || deduplicated;
        }
        if (!changed) return false;
        tx->addChange(mBackupSettingsPath + "/backupPolicy", cleaned);
        return true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to update directory tree: %s\n", e.getMessage().c_str());
        return false;
    }
}

// Returns false with an error text set on the transaction. A null value passes, as a removal has
// nothing to check, and so do paths not handled here.
bool SyncModule::verify(DB*, DBTransaction* tx, const std::string& path, DataSet value) {
    if (isNull(value)) return true;
    if (path == kApplicationsPath) {
        std::string error;
        if (mStorage && !mStorage->verifyAppBackupSet(value, mXAttrsBackedUp, error)) {
            tx->setError(error.c_str());
            return false;
        }
        return true;
    }
    DataSet topic;
    if (path == mBackupSettingsPath) {
        topic = member(value, "scheduleTopic");
    } else if (path == mTemplatePath) {
        topic = member(member(value, "backup"), "scheduleTopic");
        // A template may come without a schedule topic. The device's own settings get no such
        // exception: their schedule is parsed even when absent, and the resulting mode is judged
        // below.
        if (isNull(topic)) return true;
    } else {
        return true;
    }
    TaskSchedule schedule;
    std::string parseError;
    schedule.toStruct(member(topic, "schedule"), parseError);
    switch (schedule.mMode) {
        case TaskSchedule::NEVER:
            break;
        case TaskSchedule::INTERVAL:
            // The sum mixes units and serves only as a test for zero: 0 hours and 30 minutes give
            // 30 and pass, 0 and 0 are refused.
            if (schedule.mIntervalHours + schedule.mIntervalMinutes == 0) {
                tx->setError("Invalid backup scheduling settings : interval must be positive");
                return false;
            }
            break;
        case TaskSchedule::WINDOW:
            // Only equal ends are refused. A window from 22 to 6 passes, since its start may lie
            // after its end.
            if (schedule.mWindowStart == schedule.mWindowEnd) {
                tx->setError("Invalid time range: the start time and end time cannot be the same");
                return false;
            }
            break;
        default:
            tx->setError("Invalid backup scheduling mode : only interval, window or manual supported");
            return false;
    }
    if (path != mBackupSettingsPath) return true;
    DataSet policy = member(value, "backupPolicy");
    // The exclude sets are checked only when the include sets passed, so the error set belongs to
    // the first bad list.
    return verifyBackupSets(member(policy, "includeSets"), tx) && verifyBackupSets(member(policy, "excludeSets"), tx);
}

// Feeds the connector's present server, session and dispatcher into connected(), as for a new
// link, so the folder is attached again without dropping the portal connection. Does nothing while
// there is no connector.
void SyncModule::reconnectToPortal() {
    if (!mManagementModule || !mManagementModule->getConnector()) return;
    KOLPConnector* connector = mManagementModule->getConnector();
    DNSServiceInfo server = connector->getCurrentServer();
    connected(mManagementModule->getSSLCtx(), mManagementModule->getSession(), connector->getServerName(), &server,
              connector->getSyncDispatcher());
}

bool SyncModule::signedInToPortal() { return !isNull(readOrNull(kServicesPath)); }

bool SyncModule::portalLinkUp() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mPortalLinkUp;
}

// The service, session user and services paths are handled first and return, as does a removed
// settings record. What is left refreshes schedule and throttling; only the settings and template
// paths go on to the task, the application selection and the filter trees.
void SyncModule::apply(DB*, DBTransaction* tx, const std::string& path, DataSet value) {
    // Set when the transaction notifies about everything. Such a pass fills the cached values but
    // starts no re-attachment, task update or quota calculation for an already initialized module.
    const bool initial = tx && tx->notifyAll;
    if (path == kSlaPath) {
        if (!mManagementModule) return;
        if (!mManagementModule->isBackupServiceEnabled()) {
            // A status of kConfNotInitialized is kept as it is; from the other states the module
            // goes to kConfDisabled and its task is deleted.
            if (mBackupConfStatus != kConfNotInitialized) {
                mBackupConfStatus = kConfDisabled;
                mSyncManager->delTask();
            }
        } else if (mBackupConfStatus == kConfDisabled) {
            // Granted after it was off (a fresh agent is off until its
            // first sign-in): the folder is attached as a link coming up
            // attaches it, or else when the link comes up.
            setBackupConfStatus(kConfNotInitialized);
            if (folderAttachable()) attachFolder();
        }
        return;
    }
    if (path == kSessionUserPath) {
        std::lock_guard<std::mutex> lock(mSessionUserLock);
        mSessionUserName = isNull(value) ? std::string() : std::string(value.value(""));
        return;
    }
    if (path == kServicesPath) {
        if (isNull(value)) {
            mBackupConfStatus = kConfDisabled;
            mSyncManager->delTask();
            resetRestoreHistory();
        }
        return;
    }
    if (path == mBackupSettingsPath && isNull(value)) {
        mAppliedBackupSettings = DataSet::NullDataSet;
        // Dropping mInitialized makes the next settings record take the first-time branch below,
        // which connects again if the link is up.
        if (mInitialized) {
            clear("Initialize backup module");
            mInitialized = false;
            mBackupConfStatus = kConfNotInitialized;
        }
        mSyncManager->delTask();
        mConfigAppliedUptime = 0;
        return;
    }

    // Worked out again whichever path changed, because either the settings or the template can
    // supply the topic.
    DataSet schedule = member(updateTemplateSetting("scheduleTopic"), "schedule");
    if (!sameData(schedule, mScheduleSet)) mScheduleSet = schedule.clone();
    applyThrottling(member(updateTemplateSetting("throttlingTopic"), "throttling"));

    if (path == mBackupSettingsPath) {
        if (mInitialized) {
            if (!initial) {
                // A missing shared secret means the folder has to be attached anew, which needs
                // the link. With the secret in place, only the task is set again, and only when
                // the configuration is OK.
                if (isNull(mDB->get(mBackupSettingsPath + "/sharedSecret", nullptr, false, false))) {
                    if (portalLinkUp()) {
                        traceBackup("Re-Attach to folder");
                        clear("configuration changed");
                        reconnectToPortal();
                    }
                } else if (mBackupConfStatus == kConfOK) {
                    setSyncManagerTask();
                }
            }
        } else {
            // Marked before the link is looked at, so settings that arrive while it is down still
            // count as initialized.
            mInitialized = true;
            if (portalLinkUp()) reconnectToPortal();
        }
    } else if (path == mTemplatePath) {
        // A template alone sets no task: the device must have settings of its own and a working
        // configuration.
        if (mInitialized && !initial && !isNull(mDB->get(mBackupSettingsPath, nullptr, false, false)) &&
            mBackupConfStatus == kConfOK)
            setSyncManagerTask();
    }
    if (path != mBackupSettingsPath && path != mTemplatePath) return;

    mConfigAppliedUptime = rs_uptime();
    bool applicationsChanged = false;
    DataSet applications = updateTemplateSetting("applicationsTopic");
    DataSet selection = member(applications, "includeApps");
    if (!sameData(selection, mApplicationSelection)) {
        mApplicationSelection = selection.clone();
        applicationsChanged = true;
    }
    DataSet externalDB = member(applications, "externalDBBackup");
    // A topic without this member leaves the last known value in place.
    if (!isNull(externalDB)) mExternalDBBackup = externalDB.clone();

    DataSet policy;
    if (!isNull(value)) {
        DataSet ownPolicy;
        DataSet templatePolicy;
        // The value passed in is the new state of the changed record; its counterpart is read from
        // the database. Which of the two is the template depends on the path.
        if (path == mTemplatePath) {
            ownPolicy = member(mDB->get(mBackupSettingsPath, nullptr, false, false), "backupPolicy");
            templatePolicy = member(member(value, "backup"), "backupPolicy");
        } else {
            templatePolicy = member(member(mDB->get(mTemplatePath, nullptr, false, false), "backup"), "backupPolicy");
            ownPolicy = member(value, "backupPolicy");
        }
        // With one policy missing the other is used as it stands, and with both missing the result
        // is null. Only two real policies are merged.
        if (isNull(templatePolicy))
            policy = ownPolicy;
        else if (isNull(ownPolicy))
            policy = templatePolicy;
        else
            policy = addBackupPolicyTemplateFilterRules(templatePolicy, nullptr, ownPolicy);
        rebuildMainTrees();
    }
    // The quota is calculated again only for a real difference in applications or policy, and not
    // during the initial pass.
    if (!initial && (applicationsChanged || !sameData(policy, mAppliedBackupSettings))) runCalcQuota();
    mAppliedBackupSettings = isNull(policy) ? DataSet::NullDataSet : policy.clone();
}

// Collects the filter rules, folds the include and the exclude sets into one main tree each, and
// then merges in the storage files. The order matters: the last step needs both trees and the
// rules gathered by the first, and the rules are cleared so that old ones do not pile up.
void SyncModule::rebuildMainTrees() {
    mFilterRules.clear();
    DataSet effective = createAllFilterRules(mFilterRules);
    DataSet includeSet;
    DataSet excludeSet;
    createMainBackupSet(includeSet, member(effective, "includeSets"));
    createMainBackupSet(excludeSet, member(effective, "excludeSets"));
    mIncludeTree = includeSet.get("directoryTree");
    mExcludeTree = excludeSet.get("directoryTree");
    DataSet files = storageFiles();
    mergeBackupSetsWithStorageFiles(mIncludeTree, mExcludeTree, files, mFilterRules, false);
}

void SyncModule::applyThrottling(DataSet throttling) {
    if (sameData(throttling, mThrottlingSet)) return;
    DataSet kbits = member(throttling, "kbitsPerSecond");
    // From kilobits to kilobytes per second, dropping the remainder: 1000 gives 125, and so does
    // 1004. A missing setting gives 0. Only the upload side gets a rate.
    const int rate = isNull(kbits) ? 0 : kbits.intValue() / 8;
    mThrottlingSet = isNull(throttling) ? DataSet::NullDataSet : throttling.clone();
    modifyThrottling(0, rate, member(throttling, "schedule"));
}

void SyncModule::modifyThrottling(int downloadRate, int uploadRate, DataSet window) {
    mThrottledTask->modify(static_cast<unsigned>(downloadRate), static_cast<unsigned>(uploadRate), window);
}

// Sets the task from the start time of the last recorded run, or 0 when none is recorded. A last
// run that ended with RC_RETRYABLE is treated as if it had not happened: the start time falls back
// to 0, and on an interval schedule that is not disabled the backup is also triggered at once. On
// a window schedule such a run only resets the time.
void SyncModule::setSyncManagerTask() {
    bool trigger = mShouldTriggerTask;
    long long lastStarted = 0;
    DataSet last;
    {
        // The record is cloned under the history lock, so the parsing below can do without it.
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        last = member(mBackupHistory, "syncLastStatus").clone();
    }
    DataSet started = member(last, "lastStartedSync");
    if (!isNull(started) && started.value()) lastStarted = tDateTime(std::string(started.value())).seconds();
    DataSet rc = member(last, "lastSyncRC");
    if (!isNull(rc) && rc.value() && enumOrdinal("GenericRC", rc.value()) == RC_RETRYABLE) {
        traceBackup("Backup finished with transient error. Ignore last run time");
        TaskSchedule schedule;
        std::string error;
        schedule.toStruct(getScheduleSet(), error);
        if (schedule.mMode == TaskSchedule::INTERVAL &&
            !mDB->get(mBackupSettingsPath, nullptr, false, false).getBoolValueIfExist("isDisabled", false))
            trigger = true;
        lastStarted = 0;
    }
    mSyncManager->setTask(lastStarted);
    // mShouldTriggerTask alone also leads here, whatever the last return code was. The task is set
    // before it is triggered.
    if (trigger) {
        traceBackup("Last backup finished with transient error. Start backup now");
        mSyncManager->triggerTask();
    }
}
