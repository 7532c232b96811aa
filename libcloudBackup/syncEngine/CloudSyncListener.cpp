// The configuration listener of two-way sync: canonize, verify, apply and
// migrate of "/config/cloudsync" and the paths the engine follows, and the
// settings it keeps in memory.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/Users.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Schema.h"
#include "libagent/ServerEvent.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/DefaultSyncRoot.h"
#include "libcloudBackup/syncEngine/IPathConvertor.h"
#include "libcloudBackup/syncTransfer/CloudSyncCountersTracer.h"
#include "libmodules/AuditLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

// Turns configuration changes into engine state, completing and checking settings and then
// starting, stopping or restarting sync to match. The apply step sorts a change by its path. The
// settings path does the most work: it refreshes cached values, compares the folder list with the
// snapshot in foldersList, and restarts a running sync when the two differ. Helpers create the
// sync root, track folders taken off the exclude lists and build the file name patterns. They
// share syncStatus, whose values 0, 8 and 9 decide whether a later change may start sync again.
const char* const CLOUD_SYNC_PATH = "/config/cloudsync";
const char* const SESSION_USER_PATH = "/config/agent/serverLogin/sessionUsername";
const char* const SLA_PATH = "/status/services/sla";
const char* const VOLUMES_PATH = "/status/storage/volumes";
const char* const TEMPLATE_REFUSED = "Error: Folder Configured From Template";
const char* const FOLDERS_RESTARTING = "Folders list changed, sync is restarting";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// An absent node gives the fallback, so callers can pass the result of memberOrNull straight in.
bool boolOf(const DataSet& value, bool fallback) { return isPresent(value) ? value.boolValue(fallback) : fallback; }

int intOf(const DataSet& value, int fallback) { return isPresent(value) ? value.intValue(fallback) : fallback; }

// One block of the upgrade flags: v before `before`, or in [from, to).
bool versionIn(unsigned long long v, const char* from, const char* to) {
    return !StringUtils::isVerBefore(v, from) && StringUtils::isVerBefore(v, to);
}

}  // namespace

// Fills in settings that other settings imply, and returns true when it wrote something. It acts
// just on the notifyAll pass, the one apply treats as the initial load, so later edits go through
// unchanged.
bool CloudSync::canonize(DB* database, DBTransaction* tx, const std::string& path, DataSet data,
                         std::vector<std::string>*) {
    if (!tx || !tx->notifyAll) return false;
    bool changed = false;
    // With a cache root configured, settings that carry no mode count as enabled. Without this,
    // getModeFromDbXML would read the missing mode as disabled.
    if (!cacheRoot.empty() && path == CLOUD_SYNC_PATH && isPresent(data) && !isPresent(DataSet::memberOrNull(data, "mode"))) {
        database->set("/config/cloudsync/mode", DataSet("enabled"), tx, true, false);
        changed = true;
    }
    if (path == CLOUD_SYNC_PATH && isPresent(data)) {
        // The flag is kept in memory as well, because this pass is where the member gets its value
        // from the stored settings.
        fix4GbFiles = boolOf(DataSet::memberOrNull(data, "fix4GbFilesOnUpgrade"), false);
        // The 4 GB fix needs a rescan at startup, so asking for the fix turns the rescan on too.
        // If the rescan is already set, nothing is written and the result stays with the mode step
        // above.
        if (fix4GbFiles && !boolOf(DataSet::memberOrNull(data, "rescanFilesOnStartup"), false)) {
            database->set("/config/cloudsync/rescanFilesOnStartup", DataSet(true), tx, true, false);
            return true;
        }
    }
    return changed;
}

// Refuses a folder list in which an entry that came from the template no longer matches it. The
// error text is put on the transaction before false is returned, so the caller can tell why.
bool CloudSync::verify(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    if (pathConvertor && pathConvertor->isActive()) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "CloudSync::verify: skip in this configuration\n");
        return true;
    }
    if (path != CLOUD_SYNC_PATH) return true;
    DataSet topic = DataSet::memberOrNull(data, "multiFoldersListTopic");
    DataSet list = DataSet::memberOrNull(topic, "foldersList");
    // An unchanged list passes without a look at its entries, so a change to some other setting is
    // not refused because of a folder already stored.
    if (equal(list, foldersList, true, false)) return true;
    if (!isPresent(list)) return true;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        // Three conditions must hold for a refusal: the entry has an id, is marked fromTemplate
        // and differs from the template. An entry without an id passes here.
        if (isPresent(DataSet::memberOrNull(entry, "id")) && boolOf(DataSet::memberOrNull(entry, "fromTemplate"), false) && !sameAsTemplate(entry)) {
            tx->setError(TEMPLATE_REFUSED);
            return false;
        }
    }
    return true;
}

// Dispatches on the path after the mode has been compared with lastMode. Branches that finish
// their own work return at once; the settings and volumes branches may instead set start, which
// leads to the single startCloudSync call at the end.
void CloudSync::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    const bool initial = tx && tx->notifyAll;
    if (path == CLOUD_SYNC_PATH) {
        checkThrottling();
        initCloudSyncCounters(data);
    }
    const int mode = getModeFromDbXML();
    const bool enabled = mode == 1;
    // Must be worked out before lastMode is updated below, or the switch from off to on could
    // never be seen. The initial load does not count as switching on.
    const bool switchedOn = enabled && !initial && lastMode != 1;
    if (initial) syncWhileFullScan = boolOf(readConfig("/config/cloudsync/syncWhileFullScan"), false);
    // Comparing with lastMode keeps the event to real mode changes, since this code runs for every
    // path that reaches the method.
    if (mode != lastMode) {
        ServerEvent("cloudSyncModeChanged").raiseEvent(readConfig("/config/cloudsync/mode"));
        lastMode = mode;
    }
    bool start = false;
    if (path == templatePath) {
        // Template folders are merged in while sync is enabled. A template change that arrives
        // while it is off is picked up later, when the settings branch sees sync switched on.
        if (enabled) joinFoldersListAndTemplateList();
        return;
    }
    if (path == SESSION_USER_PATH) {
        if (!isPresent(data)) return;
        const std::string user = data.value("");
        // The same user name again must not restart sync. A removed name is ignored above, so the
        // last known user stays in place.
        if (user == sessionUserName) return;
        sessionUserName = user;
        // The name is stored before the restart, so the new run begins with the new user. A
        // stopped engine just remembers it.
        if (running) {
            termSync(FOLDERS_RESTARTING, false);
            startCloudSync();
        }
        return;
    }
    if (path == CLOUD_SYNC_PATH) {
        applyCloudSyncSettings(tx, data, enabled, switchedOn, start);
    } else if (path == SLA_PATH) {
        const bool syncService = managementModule && managementModule->isSyncServiceEnabled();
        if (sessionConnected && !syncService) {
            syncStatus = 0;
            sendSyncStatusEvent();
            termSync("Cloud folders service is disabled", false);
        }
        const bool sharing = managementModule && managementModule->isServiceEnabled("Cloud file sharing");
        // Tells listeners about the sharing service just when its state flips, not on every status
        // update.
        if (sharing != cloudFileSharing) {
            cloudFileSharing = sharing;
            onInvitationsAllowedModeChanged();
        }
        return;
    } else if (path == VOLUMES_PATH) {
        // A volume change works both ways: a running sync is stopped if its root is no longer
        // usable, and a stopped one may come back through start.
        if (running) {
            stopWhenSyncRootUnusable();
            return;
        }
        // Status 9 is what stopWhenSyncRootUnusable sets when the volume is unavailable, so a sync
        // stopped for another reason is not revived by a volume change.
        start = syncStatus == 9 && enabled && sessionConnected && managementModule &&
                managementModule->isSyncServiceEnabled();
    }
    if (start) startCloudSync();
}

// Brings the engine in line with the settings node. The default root is made first, since the root
// checks further down read it back from the configuration. On return, start tells apply whether
// sync should be started.
void CloudSync::applyCloudSyncSettings(DBTransaction* tx, DataSet data, bool enabled, bool switchedOn, bool& start) {
    const bool initial = tx && tx->notifyAll;
    createDefaultPath();
    if (!isPresent(data)) {
        // An engine already at status 0 is left there; otherwise status 8 is set after termSync,
        // so that the stop cannot overwrite it. Status 8 also lets a later change start sync
        // again.
        if (syncStatus != 0) {
            DlogFunc(DLOG_DEBUG, "Set cloud sync settings to NULL\n");
            termSync("Cloud settings not configured", false);
            syncStatus = 8;
            sendSyncStatusEvent();
        }
        enabledUptime = 0;
        // Dropping the snapshot makes the next settings that arrive compare against nothing, so a
        // folder list in them counts as new.
        foldersList = DataSet::NullDataSet;
        return;
    }
    mShouldPortalAlwaysWin = boolOf(readConfig("/config/cloudsync/shouldPortalAlwaysWin"), false);
    skipDownloadOnXAttrUpdate = boolOf(readConfig("/config/cloudsync/skipDownloadOnUpdateXAttr"), false);
    // Hours become seconds in 64-bit arithmetic: 24 gives 86400. A missing setting gives 0.
    selfVerifyInterval = 3600LL * intOf(readConfig("/config/cloudsync/selfScanVerificationIntervalInHours"), 0);
    setFileSyncConfiguration();
    const bool syncService = managementModule && managementModule->isSyncServiceEnabled();
    if (!enabled) {
        // Disabling does not return early: the folder list and exclude patterns below are still
        // refreshed, so they are current when sync is switched on again.
        suspendSyncImpl("Cumulo sync was disabled by user");
        start = false;
    } else {
        enabledUptime = rs_init_uptime();
        if (!sessionConnected && !initial) setSyncError("Not connected to portal", 11);
        // A run stopped for want of a root starts again once there is one.
        start = (syncStatus == 0 || syncStatus == 8) && sessionConnected && syncService;
        // The stop inside this check sets status 8 or 9, but start was computed from the earlier
        // status, so it is cleared here to keep apply from restarting at once.
        if (running && stopWhenSyncRootUnusable()) start = false;
        // Without a root there is nothing to open or sync, so the method ends here and foldersList
        // keeps its former snapshot for the next comparison.
        if (configuredSyncRoot().empty()) return;
        openCloudSyncDataBase();
        // Catches up with template changes that apply skipped while sync was off, before the
        // folder list is read below.
        if (switchedOn) joinFoldersListAndTemplateList();
    }
    // The old list is cloned before foldersList is replaced, because it is needed for the
    // comparison, the folder map and the change log.
    DataSet old = isPresent(foldersList) ? foldersList.clone() : DataSet::NullDataSet;
    DataSet current = getCloudSyncFoldersList();
    foldersList = isPresent(current) ? current.clone() : DataSet::NullDataSet;
    // Called whether or not the lists differ, since it also refreshes the remembered excludes that
    // the next call compares against.
    const bool excludesChanged = checkExcludeFoldersChanges();
    if (excludesChanged || !equal(old, foldersList, true, false)) {
        // Both cache update marks are reset before any restart, so the new run does not rely on
        // updates recorded for the former folder list.
        updatedFoldersRequest->resetLastCacheUpdate();
        updatedFoldersRequest->resetOngoingCacheUpdate();
        if (running) {
            termSync(FOLDERS_RESTARTING, false);
            startCloudSync();
        } else {
            // A sync that was not running is still terminated, so what it holds for the old list
            // goes before the folder map is rebuilt.
            termSync("Cumulo Sync folder list has changed", false);
            if (enabled) {
                openCloudSyncDataBase();
                createEnableFoldersMap(old);
                createEnableFoldersMap(foldersList);
                if (sessionConnected && syncService)
                    startCloudSync();
                else
                    termSync("Not connected to portal, updating local folders list", false);
            }
        }
        // With no old list, as on the first load, there is nothing to compare and no audit entry
        // is written.
        if (isPresent(old))
            LogChanges(tx, old, foldersList, "CloudSync folders", "localFolder", portalUser, true, false);
    }
    setExcludeFiles();
}

// Sets one-time flags and converted values according to the version being upgraded from. Version 0
// is skipped along with other paths. The blocks are independent, so an old version can match
// several of them.
void CloudSync::migrate(DB*, DBTransaction*, const std::string& path, DataSet data, unsigned long long v,
                        unsigned long long) {
    if (path != CLOUD_SYNC_PATH || v == 0) return;
    // A failed store is logged and does not stop the migration; the remaining settings are still
    // tried.
    auto store = [this](const std::string& node, DataSet value, const char* logText) {
        if (!db->setWithTransaction(node, value))
            DlogFunc(DLOG_ERROR, "Failed to store %s while migrating\n", node.c_str());
        if (logText) DlogFunc(DLOG_INFO, "%s\n", logText);
    };
    const bool before57 = StringUtils::isVerBefore(v, "5.7.0.0");
    if (StringUtils::isVerBefore(v, "5.0.7.0")) {
        const std::string settings = getCurrentPortalSettings();
        if (!settings.empty()) store("/config/cloudsync/portalSettings", DataSet(settings.c_str()), nullptr);
    }
    if (before57 || versionIn(v, "6.0.0.0", "6.0.127.0"))
        store("/config/cloudsync/checkDuplicateFiles", DataSet(true), "Set flag to check for duplicate rows in DB");
    if (before57 || versionIn(v, "6.0.0.0", "6.0.233.0"))
        store("/config/cloudsync/upgradeFsId", DataSet(false),
              "Set flag to upgrade fs_id field in files table and check for duplicate rows in DB");
    if (before57 || versionIn(v, "6.0.0.0", "6.0.139.0"))
        store("/config/cloudsync/dropIndexOnUpgrade", DataSet(true), "Set flag to drop unneeded indexes");
    if (before57 || versionIn(v, "6.0.0.0", "6.0.238.0") || versionIn(v, "6.5.0.0", "6.5.34.0"))
        store("/config/cloudsync/shouldFillUploadCounters", DataSet(true),
              "Set flag to set upload counters from files table");
    if (!StringUtils::isVerBefore(v, "6.5.34.0"))
        store("/config/cloudsync/disableDownloadMetaDataInTransactions", DataSet(true),
              "Set disableDownloadMetaDataInTransactions to true");
    // The two old cache percentages are read from the data passed in, so this step needs the
    // settings node to be present.
    if ((before57 || versionIn(v, "6.0.0.0", "6.0.503.0")) && isPresent(data)) {
        DataSet available = DataSet::memberOrNull(data, "cachingThresholdAvailableStoragePercent");
        DataSet diff = DataSet::memberOrNull(data, "cachingThresholdsDiffPercent");
        if (isPresent(available) && isPresent(diff)) {
            const int a = available.intValue(0);
            const int d = diff.intValue(0);
            // The pair 30 and 5 is not converted, so no explicit values are stored for it.
            if (!(a == 30 && d == 5)) {
                // With 20 percent to keep available and a difference of 10, the trigger becomes
                // 100 - 20 + 10 = 90 and the share to evict becomes 2 * 10 = 20.
                store("/config/cloudsync/cloudExtender/storageThresholdPercentTrigger", DataSet(100 - a + d),
                      nullptr);
                store("/config/cloudsync/cloudExtender/thresholdToEvictPercent", DataSet(2 * d), nullptr);
            }
        }
    }
    if (StringUtils::isVerBefore(v, "5.7.609.0") || versionIn(v, "6.0.0.0", "6.0.609.0"))
        store("/config/cloudsync/setMacCloudName", DataSet(true),
              "Set flag to set MAC cloud names in FS (replacing the normalize diacritic)");
    if (StringUtils::isVerBefore(v, "5.7.624.0") || versionIn(v, "6.0.0.0", "6.0.624.0"))
        store("/config/cloudsync/shouldFillDownloadCounters", DataSet(true),
              "Set flag to set download counters from downloadQueue table");
}

// Passes bandwidth limits on when they really changed. The wanted settings are compared with the
// last applied copy, so an unrelated settings change leaves the throttling alone.
void CloudSync::checkThrottling() {
    DataSet settings = updateTemplateSetting("syncThrottlingTopic");
    DataSet wanted = DataSet::memberOrNull(settings, "throttling");
    if (equal(wanted, throttlingSettings, true, false)) return;
    // Kilobits become kilobytes by whole division: 1000 gives 125, and anything below 8 gives 0,
    // the same as a missing limit.
    const int in = intOf(DataSet::memberOrNull(wanted, "inKbitsPerSecond"), 0) / 8;
    const int out = intOf(DataSet::memberOrNull(wanted, "outKbitsPerSecond"), 0) / 8;
    DataSet schedule = DataSet::memberOrNull(wanted, "schedule");
    // A clone is kept so that later edits to the settings tree cannot change the copy the next
    // comparison uses.
    throttlingSettings = isPresent(wanted) ? wanted.clone() : DataSet::NullDataSet;
    syncModule->modifySyncThrottling(in, out, schedule);
}

// Replaces the counters when the trace mode differs from what the current object supports, or when
// there is none yet. Otherwise the running counts are kept.
void CloudSync::initCloudSyncCounters(DataSet config) {
    const bool trace = boolOf(DataSet::memberOrNull(config, "countersTraceMode"), false);
    if (counters && counters->supportTrace() == trace) return;
    std::unique_ptr<CloudSyncCounters> fresh;
    if (trace)
        fresh = std::make_unique<CloudSyncCountersTracer>();
    else
        fresh = std::make_unique<CloudSyncCounters>();
    // Workers read the counters without a lock: the old object stays until
    // the engine goes.
    if (counters) retiredCounters.push_back(std::move(counters));
    counters = std::move(fresh);
    // The new object starts without the old counts, so the global status figures and metadata
    // totals are reset along with it. This must follow the swap, as the setters act on the current
    // counters.
    resetGlobalStatusData();
    counters->setMetadataCounter(0);
    counters->setMetadataSize(0);
}

// Stores a default sync root if none is configured, then on an agent creates the directory.
// Failures are logged and not passed on, so the rest of the settings are still applied.
void CloudSync::createDefaultPath() {
    try {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("");
        DataSet syncRoot = db->get("/config/cloudsync/path", tx.get(), true, false);
        if (!isPresent(syncRoot)) {
            // The desktop has no step that asks for the root: without one a
            // started folder would land at "/" + its name. Clients take a
            // root for sync in use, so it comes once sync is switched on.
            if (cacheRoot.empty() && getModeFromDbXML() != 1) return;
            DataSet user = db->get(SESSION_USER_PATH, tx.get(), true, false);
            // The default root depends on the session user, so without one nothing is stored and a
            // later call tries again.
            if (!isPresent(user)) return;
            const std::string root = DefaultSyncRoot::forSessionUser(cacheRoot, user.value(""));
            if (root.empty()) return;
            DataSet config = db->get(CLOUD_SYNC_PATH, tx.get(), true, false);
            if (!isPresent(config)) return;
            config.setAttribute("path", DataSet(root.c_str()));
            db->set(CLOUD_SYNC_PATH, config, tx.get(), true, false);
        }
        // When a root was already configured there are no changes, and the commit is skipped. A
        // refused commit goes to the handler below, before any directory is made.
        if (tx->hasChanges() && !db->commit(tx.get())) throw Exception(tx->error);
        if (!syncModule->isAgent()) return;
        DataSet made = readConfig("/config/cloudsync/path");
        if (!isPresent(made)) return;
        const std::string root = made.value("");
        struct stat st;
        // With lstat a symbolic link counts as existing even when its target is gone, so whatever
        // already stands at the path is left untouched.
        if (root.empty() || ::lstat(root.c_str(), &st) == 0) return;
        // The root is the user's alone; parents made on the way stay readable.
        const size_t slash = root.find_last_of('/');
        // For "/a/b" the parent is "/a"; for "/a" the slash is at position 0 and the parent is
        // "/", not an empty string.
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : root.substr(0, slash);
        if ((::lstat(parent.c_str(), &st) != 0 && !FSUtils::mkDir(parent.c_str(), 0755, true)) ||
            ::mkdir(root.c_str(), 0700) != 0) {
            DlogFunc(DLOG_ERROR, "Failed to create the sync root %s\n", root.c_str());
            return;
        }
        unsigned uid = 0;
        // The uid is set back to 0 after a failed lookup, so the directory then belongs to root
        // and not to whatever the call left behind.
        if (sessionUserName.empty() || ZVUserNameToUID(sessionUserName.c_str(), &uid) != 0) uid = 0;
        // The mode given to mkdir is narrowed by the process umask, so chmod sets exactly 0700.
        if (::chmod(root.c_str(), 0700) != 0 || ::lchown(root.c_str(), uid, 0) != 0)
            DlogFunc(DLOG_ERROR, "Failed to give the sync root %s its owner\n", root.c_str());
    } catch (const DBException&) {
        DlogFunc(DLOG_DEBUG, "Failed to set cloud sync path (db error)\n");
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Failed to set cloud sync path. Error is \"%s\"\n", e.getFullText().c_str());
    }
}

void CloudSync::setFileSyncConfiguration() {
    fileSyncConfiguration.fixedBlockSize = boolOf(readConfig("/config/cloudsync/fixedBlockSize"), false);
    fileSyncConfiguration.enableMockFiles = boolOf(readConfig("/config/cloudsync/enableMockFiles"), false);
    fileSyncConfiguration.sparseMockFiles = boolOf(readConfig("/config/cloudsync/sparseMockFiles"), false);
}

MockFilesMode CloudSync::getMockFilesMode() const {
    // Sparse wins over the plain flag: with sparseMockFiles on and enableMockFiles off the result
    // is still MockFilesSparse.
    if (fileSyncConfiguration.sparseMockFiles) return MockFilesSparse;
    return fileSyncConfiguration.enableMockFiles ? MockFilesOn : MockFilesOff;
}

void CloudSync::setExcludeFiles() {
    // The lock is held across both assignments, so a reader that takes it cannot see new defaults
    // beside old user patterns.
    std::lock_guard<std::mutex> lock(*excludeListMutex);
    // Both default lists make one rule set: the temporary names add to the
    // defaults rather than replace them.
    DataSet defaults(DataSet::LIST, nullptr, nullptr, true);
    // Separates absent default lists from lists that exist but are empty: the former pass a null
    // set to fromList, the latter an empty list.
    bool anyDefault = false;
    auto addAll = [&](DataSet list) {
        if (!isPresent(list)) return;
        anyDefault = true;
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) defaults.add((*it).clone(), -1, true);
    };
    addAll(DataSet::memberOrNull(readConfig("/defaults/DefaultZovraExcludeFiles"), "filesList"));
    const bool syncTemp = boolOf(readConfig("/config/cloudsync/shouldSyncTempFiles"), true);
    // Temporary names are left out of the patterns just when both syncTempFiles and the setting
    // allow such files; either one being false excludes them.
    if (!syncTempFiles || !syncTemp) addAll(DataSet::memberOrNull(readConfig("/defaults/TempExcludeFiles"), "filesList"));
    defaultExcludeFiles = ExcludeNamePatterns::fromList(anyDefault ? defaults : DataSet::NullDataSet);
    userExcludeFiles = ExcludeNamePatterns::fromList(readConfig("/config/cloudsync/excludeFiles"));
}

// Finds folders that were excluded at the last call and no longer are, and appends them to the
// stored list of deleted excludes. If {A, B} was remembered and the entry now excludes {B}, then A
// is appended and the result is true.
bool CloudSync::checkExcludeFoldersChanges() {
    DataSet deleted = readConfig(FolderData::DELETED_EXCLUDE_FOLDERS_PATH);
    DataSet list = getCloudSyncFoldersList();
    bool changed = false;
    if (!isPresent(list)) return false;
    // The new list is keyed by "id", which the findByPrimaryKey lookups below depend on.
    if (!isPresent(deleted)) deleted = DataSet(DataSet::LIST, "id");
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        std::set<std::string> now;
        FolderData::createExcludeFoldersList(now, DataSet::memberOrNull(entry, "excludeFolders"));
        DataSet idValue = DataSet::memberOrNull(entry, "id");
        if (!isPresent(idValue)) continue;
        const long long id = idValue.intValue(0LL);
        DataSet item = deleted.findByPrimaryKey(std::to_string(id).c_str());
        if (!isPresent(item)) {
            DataSet fresh(DataSet::OBJ, "DeletedExcludeFolders");
            fresh.setAttribute("id", DataSet(id));
            fresh.setAttribute("folders", DataSet(DataSet::LIST, nullptr, nullptr, true));
            deleted.add(fresh);
            // The entry is looked up again so that the edits below go to the one the list holds.
            item = deleted.findByPrimaryKey(std::to_string(id).c_str());
        }
        if (!isPresent(item)) continue;
        auto remembered = excludedFoldersById.find(id);
        // A folder seen for the first time has nothing remembered, so its excludes are recorded
        // below without reporting a change.
        if (remembered != excludedFoldersById.end()) {
            DataSet folders = DataSet::memberOrNull(item, "folders");
            if (!isPresent(folders)) {
                item.setAttribute("folders", DataSet(DataSet::LIST, nullptr, nullptr, true));
                folders = item.getAttribute("folders");
            }
            for (const std::string& path : remembered->second) {
                if (now.count(path)) continue;
                folders.add(DataSet(path.c_str()), -1, true);
                changed = true;
            }
            excludedFoldersById.erase(remembered);
        }
        // The old set was erased above, so a folder with no excludes left has no entry in the map.
        if (!now.empty()) excludedFoldersById[id] = now;
    }
    // Writes just when something was re-included; empty entries added on the way are not stored by
    // themselves. A refused write is logged, and the change is still reported so that the caller
    // restarts sync.
    if (changed && !db->setWithTransaction(FolderData::DELETED_EXCLUDE_FOLDERS_PATH, deleted))
        DlogFunc(DLOG_ERROR, "checkExcludeFoldersChanges: the re-included folders were refused\n");
    return changed;
}

// Collects the ids of enabled folders in list order. Entries without an id are skipped, and a
// missing isEnabled counts as disabled.
std::vector<long long> CloudSync::getFoldersToResetEvictor(DataSet list) const {
    std::vector<long long> ids;
    if (!isPresent(list)) return ids;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet id = DataSet::memberOrNull(*it, "id");
        if (boolOf(DataSet::memberOrNull(*it, "isEnabled"), false) && isPresent(id)) ids.push_back(id.intValue(0LL));
    }
    return ids;
}

std::string CloudSync::configuredSyncRoot() {
    const DataSet syncRoot = readConfig("/config/cloudsync/path");
    return isPresent(syncRoot) ? syncRoot.value("") : "";
}

// Stops sync and returns true if the root is missing or its volume cannot be resolved; otherwise
// it changes nothing. The two cases leave different statuses, 8 and 9, and apply uses them to
// choose which later change may start sync again.
bool CloudSync::stopWhenSyncRootUnusable() {
    const std::string syncRoot = configuredSyncRoot();
    // Each status is set after the stop, whose own rule would say an
    // internal failure.
    if (syncRoot.empty()) {
        termSync("Path is not configured", false);
        setSyncStatus(8);
        return true;
    }
    std::string full, volume;
    if (!syncModule->getShareFullPathAndVol(syncRoot, full, volume)) {
        termSync("Volume unavailable", false);
        setSyncStatus(9);
        // The database is closed in this case but not when the path is merely unconfigured.
        closeCloudSyncDataBase();
        return true;
    }
    return false;
}

void CloudSync::setSyncStatus(int status) {
    syncStatus = status;
    sendSyncStatusEvent();
}

// Turns sync off and leaves status 0. An engine already at 0 skips the stop, but the event is sent
// in both cases.
void CloudSync::suspendSyncImpl(const std::string& reason) {
    if (syncStatus != 0) {
        DlogFunc(DLOG_DEBUG, "Change cloud sync mode to disable: %s\n", reason.c_str());
        termSync(reason, false);
        closeCloudSyncDataBase();
    }
    enabledUptime = 0;
    // Set after termSync, so that the status the stop leaves behind does not remain.
    syncStatus = 0;
    sendSyncStatusEvent();
}

// Every status but 3 and 4 counts as disconnected, including 0 for a sync that is switched off.
bool CloudSync::isDisconnectedState() const { return syncStatus != 3 && syncStatus != 4; }

// A missing mode reads as disabled. The result is the ordinal in the EnableDisable enumeration,
// and apply treats 1 as enabled.
int CloudSync::getModeFromDbXML() {
    DataSet mode = readConfig("/config/cloudsync/mode");
    return enumOrdinal("EnableDisable", isPresent(mode) ? mode.value("disabled") : "disabled");
}
