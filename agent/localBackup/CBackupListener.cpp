/*
 * Carries commands, watched settings and connection news to the file-level and bare-metal tasks,
 * and gives their state back as proc data. Changes of the settings reach apply(), which rebuilds
 * both settings records from scratch and hands them to the tasks' set(). A connection change goes
 * through connectionChanged() instead, which may also ask the server for saved status that comes
 * back in rcvResponse(). The tasks report starts and stops through the callback base, and
 * refreshTasksExtStatus() then tells each side whether the other is busy. The free functions at
 * the end reach the listener through gListener.
 */
#include "agent/localBackup/CBackupListener.h"

#include "agent/localBackup/BackupServerCommands.h"
#include "agent/localBackup/FileTypesFilters.h"
#include "agent/serverAttach/NASModule.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"
#include "db/Schema.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"
#include "libmodules/ScheduledTask.h"
#include "libmodules/TaskScheduler.h"

#include <cstring>

namespace {

const char* const kRemotePath = "/config/backup/remote";
const char* const kInternalStatusPath = "/status/agent/internalStatus";
const char* const kSuspendedPath = "/config/backup/suspended";
const char* const kLocalSettingsPath = "/config/backup/localSettings";
const char* const kSnapshotsPath = "/config/backupStorage/snapshots";
// apply() treats two of these apart: kInternalStatusPath leads to connectionChanged() and
// kSnapshotsPath to nothing, while a change at the other three rebuilds the settings records. A
// path added here without a branch in apply() also causes a rebuild.
const char* const kWatched[] = {kRemotePath, kInternalStatusPath, kSuspendedPath, kLocalSettingsPath, kSnapshotsPath};

struct CommandEntry {
    const char* className;
    const char* command;
    eCmdPermType perm;
};
// Every name here needs a branch in execute(). The destructor walks the same table to unregister,
// so an entry added here is taken back without further code.
const CommandEntry kCommands[] = {
    {"BMSettings", "startBM", CMD_PERM_CHANGE},         {"BMSettings", "stopBM", CMD_PERM_CHANGE},
    {"BackupSettings", "setRemote", CMD_PERM_CHANGE},   {"BackupSettings", "start", CMD_PERM_CHANGE},
    {"BackupSettings", "startRestore", CMD_PERM_CHANGE}, {"BackupSettings", "stop", CMD_PERM_CHANGE},
    {"BackupSettings", "stopCurrent", CMD_PERM_CHANGE}, {"BackupSettings", "getVolumeDetails", CMD_PERM_CHANGE},
    {"BackupSettings", "getSettings", CMD_PERM_READ},   {"BackupSettings", "setSettings", CMD_PERM_CHANGE},
};

// The six members of the settings document stored elsewhere.
struct SettingsMember {
    const char* member;
    const char* path;
};
// getSettingsForNAS() splits each member at its slash into a group and a leaf, so a member needs
// exactly one level. setSettings() picks the notification switches out by their "other/" prefix
// and writes the two selections by hand.
const SettingsMember kMembers[] = {
    {"files/fileSelection", "/config/backup/local/includeSets/Folders"},
    {"files/appSelection", "/config/backup/local/includeApps"},
    {"other/showIconOverlay", "/config/agent/showIconOverlay"},
    {"other/showNotifyOnStart", "/config/agent/showNotifyOnStart"},
    {"other/showNotifyOnEnd", "/config/agent/showNotifyOnEnd"},
    {"other/showNotifyOnFail", "/config/agent/showNotifyOnFail"},
};

// The one listener while it lives.
CBackupListener* gListener = nullptr;
// Assigned once the constructor has returned, whereas gListener is set at its start, so code
// reached during construction can already find the listener.
std::unique_ptr<CBackupListener> gOwned;

// The proc engine owns its handlers; these reach the listener while it lives.
class ProcForward : public ProcHandler {
public:
    DataSet supply(const std::string& path) override {
        return gListener ? gListener->supply(path) : DataSet::NullDataSet;
    }
};

bool isNull(DataSet data) { return data == DataSet::NullDataSet; }

// The default serves twice: for a missing member and, passed on to boolValue(), for a value that
// is there.
bool safeGetBool(DataSet data, const char* key, bool def) {
    DataSet value = DataSet::memberOrNull(data, key);
    return isNull(value) ? def : value.boolValue(def);
}
std::string safeGet(DataSet data, const char* key) {
    DataSet value = DataSet::memberOrNull(data, key);
    return isNull(value) ? "" : value.value("");
}

// Turns a failed read into null, so callers treat a path that cannot be read like one without a
// value. The read takes place outside any transaction.
DataSet readOrNull(DB* db, const std::string& path) {
    try {
        return db->get(path, nullptr, true, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

// A missing member and a name the enum does not know both give def, so a negative ordinal never
// reaches the settings record.
int ordinalOr(const char* enumName, DataSet data, const char* key, int def) {
    DataSet value = DataSet::memberOrNull(data, key);
    if (isNull(value)) return def;
    int ordinal = enumOrdinal(enumName, value.value(""));
    return ordinal < 0 ? def : ordinal;
}

}  // namespace

CBackupListener::CBackupListener(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                                 LogicalFSListener* logicalFsListener, SLAManager* slaManager)
    : mDB(db), mLocalSettings(db, slaManager) {
    // Set before the tasks are made, because they may reach back to the listener through the free
    // functions below.
    gListener = this;
    BackupMethodCallback* callback = this;
    // The raw pointer must be fetched before storage is moved into the rsync task a few lines
    // down; after the move there is no storage left to ask. The listers below only borrow it.
    NetworkSharesHandler* shares = storage ? storage->getNetworkSharesHandler() : nullptr;
    mBareMetalTask.reset(CreateBareMetalTask(db, callback));
    mBackupTask = std::make_unique<CBackupTask>(callback, std::move(storage), path, mLocalSettings);
    mFoldersOverride = std::make_unique<ListerOverride>(false);
    mBackupSetOverride = std::make_unique<ListerOverride>(false);
    mVolumesOverride = std::make_unique<ListerOverride>(true);
    mDataExtender = std::make_unique<BackupDataExtender>(logicalFsListener);
    mBackupFoldersLister = std::make_unique<FolderLister>(mFoldersOverride.get(), shares, "root", "All volumes", nullptr);
    mListFoldersLister = std::make_unique<FolderLister>(mFoldersOverride.get(), nullptr, nullptr, nullptr, nullptr);
    mBackupSetLister =
        std::make_unique<FolderLister>(mBackupSetOverride.get(), shares, "root", "All volumes", mDataExtender.get());
    mVolumesLister = std::make_unique<FolderLister>(mVolumesOverride.get(), nullptr, "root", "All volumes", nullptr);
    // If the engine named "proc" is missing or of another type, the cast gives null and the two
    // paths are simply not served. Each path gets a forwarder of its own, because the engine takes
    // ownership of the handler it is given.
    if (auto* proc = dynamic_cast<ProcDBEngine*>(mDB->getEngineByName("proc"))) {
        proc->registerHandler("/proc/activeTaskId", new ProcForward);
        proc->registerHandler("/proc/tasksStatus", new ProcForward);
    }
    // Registration comes last: execute() and apply() use both tasks without a null check, so
    // nothing may call in before these exist.
    for (const CommandEntry& entry : kCommands)
        mDB->registerCommandListener(entry.className, entry.command, this, entry.perm, "");
    // The table holds pointers to members, so the lister is picked from this object when the loop
    // runs. The lister itself is registered as the command's listener, and execute() never sees
    // these commands.
    for (const ListerCommand& entry : listerCommands())
        mDB->registerCommandListener(entry.className, entry.command, (this->*entry.lister).get(), CMD_PERM_CHANGE, "");
    for (const char* watched : kWatched) mDB->registerListener(watched, *this, false);
}

const std::vector<CBackupListener::ListerCommand>& CBackupListener::listerCommands() {
    static const std::vector<ListerCommand> commands = {
        {"BMSettings", "backupVolumes", &CBackupListener::mVolumesLister},
        {"BackupSettings", "backupFolders", &CBackupListener::mBackupFoldersLister},
        {"BackupSettings", "listBackupFolders", &CBackupListener::mBackupSetLister},
        {"BackupSettings", "listFolders", &CBackupListener::mListFoldersLister},
    };
    return commands;
}

CBackupListener::~CBackupListener() {
    // Cleared only if it still points here. Another listener made in the meantime has put itself
    // in gListener, and its entry must stay.
    if (gListener == this) gListener = nullptr;
    // The request holds this object as its answer channel, so it is cancelled before the object
    // goes.
    if (mGetStatusReq) NASMODULE_cancelRequest(mGetStatusReq);
    for (const char* watched : kWatched) mDB->unregisterListener(watched, *this, false);
    for (const CommandEntry& entry : kCommands) mDB->unregisterCommandListener(entry.className, entry.command, "");
    for (const ListerCommand& entry : listerCommands())
        mDB->unregisterCommandListener(entry.className, entry.command, "");
    // The set lister holds a raw pointer to mDataExtender, so the listers go before it. The
    // override objects they also point to are freed later, with the remaining members, as is
    // mLocalSettings, to which the rsync task holds a reference.
    mBackupFoldersLister.reset();
    mListFoldersLister.reset();
    mBackupSetLister.reset();
    mVolumesLister.reset();
    mDataExtender.reset();
    mBackupTask.reset();
    mBareMetalTask.reset();
}

// ---- commands ------------------------------------------------------------------

DataSet CBackupListener::execute(const std::string&, const std::string& command, const std::string&,
                                 DataSet* request, NASSession* session) {
    // Commands that start or stop something answer with an empty object; the outcome shows later
    // in the tasks' status. A refused start, for instance while another file-level run is
    // selected, leaves this method as an exception from the task.
    DataSet params = request ? *request : DataSet::NullDataSet;
    if (command == "setRemote") {
        setRemote(params);
        return DataSet(DataSet::OBJ);
    }
    if (command == "getVolumeDetails") return DataSet(DataSet::OBJ);
    if (command == "getSettings") return getSettingsForNAS();
    if (command == "setSettings") return setSettings(params, session);
    if (command == "startBM") {
        mBareMetalTask->start();
    } else if (command == "stopBM") {
        mBareMetalTask->stop();
    } else if (command == "start") {
        mBackupTask->startBackup();
    } else if (command == "startRestore") {
        mBackupTask->startRestore(RestoreParams::fromDataSet(params));
    } else if (command == "stopCurrent") {
        // Stops just what is running. Both checks are made, and each side is left alone when it is
        // idle.
        if (mBareMetalTask->isRunning()) mBareMetalTask->stop();
        if (mBackupTask->currentTask()) mBackupTask->stop();
    } else {
        // Reached by "stop", the one registered command without a test of its own. A new command
        // in kCommands without a branch above would end up here and stop the backup.
        mBackupTask->stop();
    }
    return DataSet(DataSet::OBJ);
}

// Turns a refused commit into an exception, using the transaction's own error text if it has one,
// so callers need no check of a return value.
void CBackupListener::commit(DBTransaction* tx) {
    if (!mDB->commit(tx)) throw Exception(tx->error.empty() ? "The settings were refused" : tx->error);
}

void CBackupListener::setRemote(DataSet request) {
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
    // Only the first path is watched. The second, which holds the password and the server status,
    // is read by rebuildSettings() when the change of the first is applied, so both go into one
    // transaction: written apart, a rebuild could pair new settings with an old password. A block
    // missing from the request is stored as null.
    mDB->set(kRemotePath, DataSet::memberOrNull(request, "persistent"), tx.get(), true, false);
    mDB->set("/status/backup/nonPersistentSettings", DataSet::memberOrNull(request, "nonPersistent"), tx.get(), true, false);
    commit(tx.get());
}

// Puts the full settings document together from the stored part and the values kept at other
// paths. Work is done on a clone, or on a new object when nothing is stored, so reading leaves the
// configuration as it was.
DataSet CBackupListener::getSettingsForNAS() {
    DataSet settings = readOrNull(mDB, kLocalSettingsPath);
    settings = isNull(settings) ? DataSet(DataSet::OBJ, "LocalBackupSettings") : settings.clone();
    for (const SettingsMember& m : kMembers) {
        const std::string memberPath = m.member;
        // For "files/fileSelection" the slash is at 5, so the group is "files" and the leaf
        // "fileSelection".
        const std::string group = memberPath.substr(0, memberPath.find('/'));
        const std::string leaf = memberPath.substr(memberPath.find('/') + 1);
        DataSet value = readOrNull(mDB, m.path);
        // A stored document may lack the group or hold null for it, and setting a leaf needs an
        // object. A value that cannot be read is still set, as null, so the answer has all the
        // members of the table.
        if (!settings.isExist(group.c_str()) || isNull(settings.getAttribute(group.c_str())))
            settings.setAttribute(group.c_str(), DataSet(DataSet::OBJ));
        settings.getAttribute(group.c_str()).setAttribute(leaf.c_str(), isNull(value) ? DataSet::NullDataSet : value.clone());
    }
    return settings;
}

DataSet CBackupListener::setSettings(DataSet request, NASSession* session) {
    // The transaction carries the session and its user, or an empty user name for a call without a
    // session.
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction(session ? session->getUser() : "");
    tx->session = session;
    DataSet files = DataSet::memberOrNull(request, "files");
    DataSet selection = DataSet::memberOrNull(files, "fileSelection");
    DataSet apps = DataSet::memberOrNull(files, "appSelection");
    // The stored document keeps its own members only.
    DataSet stored = request.clone();
    // The two selections have paths of their own in kMembers. Left in this document they would
    // exist twice and could drift apart; the same goes for the "other" group below.
    if (!isNull(files)) {
        DataSet storedFiles = stored.getAttribute("files");
        if (storedFiles.isExist("fileSelection")) storedFiles.remove("fileSelection");
        if (storedFiles.isExist("appSelection")) storedFiles.remove("appSelection");
    }
    if (stored.isExist("other")) stored.remove("other");
    mDB->set(kLocalSettingsPath, stored, tx.get(), true, false);
    // Written even when the request has no selection, in which case null replaces the stored tree.
    mDB->set("/config/backup/local/includeSets/Folders/directoryTree", DataSet::memberOrNull(selection, "directoryTree"), tx.get(),
             true, false);
    if (!isNull(apps)) {
        mDB->set("/config/backup/local/includeApps", apps, tx.get(), true, false);
    } else {
        // A request without an app selection removes the stored one. The whole parent node is
        // written back, and it also holds the folder tree set just above, so it is read with the
        // transaction passed in; a read outside could bring the old tree back.
        DataSet local = mDB->get("/config/backup/local", tx.get(), true, false).clone();
        if (local.isExist("includeApps")) local.remove("includeApps");
        mDB->set("/config/backup/local", local, tx.get(), true, false);
    }
    DataSet other = DataSet::memberOrNull(request, "other");
    for (const SettingsMember& m : kMembers) {
        const std::string memberPath = m.member;
        if (memberPath.compare(0, 6, "other/") != 0) continue;
        // "other/showIconOverlay" becomes "showIconOverlay", 6 being the length of the prefix. A
        // switch missing from the request keeps its stored value, unlike the selections above.
        DataSet value = DataSet::memberOrNull(other, memberPath.substr(6).c_str());
        if (!isNull(value)) mDB->set(m.path, value, tx.get(), true, false);
    }
    commit(tx.get());
    // Read back after the commit, so the caller gets what is now stored and not an echo of its
    // request.
    return getSettingsForNAS();
}

// ---- settings --------------------------------------------------------------------

CServerStatus CBackupListener::serverStatusOf(DataSet nonPersistent) {
    // Without a status block, or without "ready" in it, the server counts as ready, so a
    // configuration that says nothing does not block backups.
    DataSet status = DataSet::memberOrNull(nonPersistent, "status");
    if (isNull(status)) return CServerStatus{true, ""};
    return CServerStatus{safeGetBool(status, "ready", true), safeGet(status, "details")};
}

// Fills both records from plain data sets and touches no member, which is why it can be static.
// Missing values get defaults that the rsync task understands: port 0 leaves the port out of the
// link, and an in-place threshold of -1 leaves its options out of the command line.
void CBackupListener::dsToSettings(DataSet remote, DataSet nonPersistent, DataSet local, const std::string& hostName,
                                   bool suspended, CBackupSettings& s, BMTaskSettings& bm) {
    s.mHostName = hostName;
    bm.mName = hostName;
    DataSet port = DataSet::memberOrNull(remote, "port");
    s.mPort = isNull(port) ? 0 : port.intValue(0);
    const bool remoteOn = safeGetBool(remote, "enabled", false);
    s.mShare = safeGet(remote, "share");
    s.mShareSupportsXattrs = safeGetBool(remote, "shareSupportsXattrs", false);
    s.mSubdir = safeGet(remote, "subdir");
    s.mUser = safeGet(remote, "user");
    // The configuration keeps it obscured.
    s.mPassword = Password(safeGet(nonPersistent, "password")).getClear();
    s.mDeletedFileHandling = ordinalOr("ReplicationDelFileHandle", remote, "deletedFileHandling", 0);
    s.mSecureConnection = ordinalOr("SecureConnMode", remote, "secureConnection", 1);
    DataSet inplace = DataSet::memberOrNull(remote, "inplaceThresholdMB");
    s.mInplaceThresholdMB = isNull(inplace) ? -1 : inplace.int64Value();
    s.mLogFilesLevel = ordinalOr("FilesLogLevel", remote, "localBackupLogFilesLevel", 1);
    s.mSchedule = DataSet::NullDataSet;

    DataSet fileBlock = DataSet::memberOrNull(local, "files");
    // A missing block, or one without "useGlobal", follows the remote settings. The same choice
    // then decides the on switch, the attribute switch and the schedule, so they come from one
    // source and are never mixed.
    const bool fileGlobal = isNull(fileBlock) ? true : safeGetBool(fileBlock, "useGlobal", true);
    bool fileOn;
    if (fileGlobal) {
        fileOn = safeGetBool(remote, "filesEnabled", false);
        s.mBackupExtendedAttributes = safeGetBool(remote, "backupExtendedAttributes", false);
    } else {
        fileOn = safeGetBool(fileBlock, "enabled", false);
        s.mBackupExtendedAttributes = safeGetBool(fileBlock, "backupExtendedAttributes", false);
    }
    // Three conditions must hold together. With files enabled and the remote enabled but the
    // backup suspended, the result is false, and the schedule below stays null, which means that
    // it never runs.
    s.mEnabled = fileOn && remoteOn && !suspended;
    if (s.mEnabled) {
        DataSet schedule = DataSet::memberOrNull(fileGlobal ? remote : fileBlock, "schedule");
        if (!isNull(schedule)) s.mSchedule = schedule.clone();
    }

    // No disk-level method here (supportBM false): the bare-metal settings
    // stay disabled whatever their block says.
    bm.mEnabled = false;
    bm.mSchedule = DataSet::NullDataSet;
}

// Reads everything anew instead of applying the single change, so the order in which paths change
// does not matter. If an exception comes before dsToSettings() has set mEnabled, the record keeps
// its default of false, and the tasks are still handed it at the end: a failed rebuild turns the
// backup off rather than leaving old settings in force.
void CBackupListener::rebuildSettings(DBTransaction* tx) {
    CBackupSettings settings;
    BMTaskSettings bmSettings;
    try {
        // With notifyAll the task id is published as well. A failure here is logged and does not
        // hold up the settings.
        if (tx && tx->notifyAll &&
            !mDB->setWithTransaction("/status/backup/task", DataSet(mBackupTask->backupTask().id())))
            DlogFunc(DLOG_ERROR, "%s:%s", "apply", "cannot set /status/backup/task");
        DataSet remote = readOrNull(mDB, kRemotePath);
        DataSet nonPersistent = readOrNull(mDB, "/status/backup/nonPersistentSettings");
        DataSet local = readOrNull(mDB, kLocalSettingsPath);
        DataSet host = readOrNull(mDB, "/status/agent/hostname");
        DataSet suspendedValue = readOrNull(mDB, kSuspendedPath);
        const bool suspended = !isNull(suspendedValue) && suspendedValue.boolValue(false);
        dsToSettings(remote, nonPersistent, local, isNull(host) ? "" : host.value(""), suspended, settings,
                     bmSettings);
        mServerStatus = serverStatusOf(nonPersistent);
        DataSet matching = DataSet::NullDataSet, excluded = DataSet::NullDataSet;
        // The first round reads the matching filter, the second the exclude filter. A filter
        // counts only if it is enabled and has a list of extensions; otherwise its set stays null.
        for (int kind = 0; kind < 2; ++kind) {
            DataSet filter = DataSet::memberOrNull(remote, kind == 0 ? "matchingFilesFilter" : "excludeFilesFilter");
            DataSet extensions = DataSet::memberOrNull(DataSet::memberOrNull(filter, "filter"), "fileExtensions");
            if (safeGetBool(filter, "enabled", false) && !isNull(extensions)) (kind == 0 ? matching : excluded) = extensions;
        }
        SetFileTypesFilters(matching, excluded);
        // Mind the order: excluded comes first here but second in SetFileTypesFilters(). This
        // override is shared by the listers of "backupFolders" and "listFolders".
        mFoldersOverride->setParams(FileTypesSet(excluded), FileTypesSet(matching));
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "%s:%s", "apply", e.what());
    }
    mBackupTask->set(settings, mServerStatus);
    mBareMetalTask->set(bmSettings);
}

void CBackupListener::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    // A prefix test, so a change of a member below the path, such as
    // ".../internalStatus/connected", counts too. The whole node is then read again, because data
    // may belong to that member alone.
    if (path.compare(0, strlen(kInternalStatusPath), kInternalStatusPath) == 0) {
        if (!(tx && tx->notifyAll)) connectionChanged(readOrNull(mDB, kInternalStatusPath));
        return;
    }
    if (path.compare(0, strlen(kSnapshotsPath), kSnapshotsPath) == 0) {
        (void)data;
        return;
    }
    rebuildSettings(tx);
}

void CBackupListener::connectionChanged(DataSet status) {
    const bool connected = safeGetBool(status, "connected", false);
    DataSet route = DataSet::memberOrNull(status, "routeType");
    const int routeType = isNull(route) ? 0 : route.intValue(0);
    // Emptied without a connection, which makes the rsync task's serverAvailable() false.
    const std::string address = connected ? safeGet(status, "serverIP") : "";
    DataSet versionValue = readOrNull(mDB, "/proc/agent/connection/server/version");
    const std::string version = isNull(versionValue) ? "" : versionValue.value("");
    unsigned long long number = 0;
    if (version.empty() || !StringUtils::s2ver(version, number)) number = 0;
    mBareMetalTask->setConnStatus(connected);
    mBackupTask->setConnStatus(connected, routeType == 1, address, version);
    // At most one request is under way, and none is sent once an answer was taken in. The mark
    // survives reconnects and is cleared by resetBackup().
    if (connected && !mPersStatusReceived && !mGetStatusReq && !StringUtils::isVerBefore(number, "2.5.20.0")) {
        DlogFunc(DLOG_DEBUG, "Asking for persistent status");
        mGetStatusReq = BackupServerCommands::requestPersStatus(this);
    }
}

void CBackupListener::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) {
    ZV_ASSERT(request == mGetStatusReq);
    // Cleared before the status is checked. After an error answer mPersStatusReceived is still
    // false, so the next connection change asks again.
    mGetStatusReq = nullptr;
    if (response.mStatus != AAPI_RC_OK) {
        DlogFunc(DLOG_DEBUG, "Error retrieving persistent status");
        DlogFunc(DLOG_DEBUG, "Server returned error message:");
        DlogFunc(DLOG_DEBUG, "%s", body.c_str());
        return;
    }
    try {
        DataSet answer = DataSet::fromXML(body);
        DataSet tasks = DataSet::memberOrNull(answer, "tasksStatus");
        if (!isNull(tasks)) {
            // The difference between this clock and the server's, so that times in the answer can
            // be shifted. With a local time of 1000 and a server time of 940 the offset is 60.
            const long offset = static_cast<long>(rs_calendar_time()) -
                                static_cast<long>(tDateTime(std::string(safeGet(answer, "now"))).seconds());
            DataSet wyx = DataSet::memberOrNull(tasks, "wyx");
            if (!isNull(wyx)) mBackupTask->loadPersistentStatus(ScheduledTask::timeFormation(wyx, offset));
            DataSet bareMetal = DataSet::memberOrNull(tasks, "BareMetal");
            if (!isNull(bareMetal)) mBareMetalTask->loadPersistentStatus(ScheduledTask::timeFormation(bareMetal, offset));
        }
        // Also set when the answer holds no task status, since the server then has nothing to
        // give. A document that fails to parse skips this line and is asked for again.
        mPersStatusReceived = true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Error retrieving persistent status %s", e.what());
    }
}

void CBackupListener::abortResponse(const AAPIRequest* request) {
    ZV_ASSERT(request == mGetStatusReq);
    // Forgotten here so that the destructor does not cancel a request that is already over and a
    // later connection change may send a new one.
    mGetStatusReq = nullptr;
}

// Works out from scratch who blocks whom: a selected file-level task pauses the bare-metal task,
// and a running bare-metal task pauses file backup and restore. It runs at each start and stop. A
// file-level start leaves the file-level statuses unchanged, and setExtStatus() relies on that to
// leave the run alone.
void CBackupListener::refreshTasksExtStatus() {
    CBackupExternalStatus backup, restore, bareMetal;
    if (CBackupTask::STask* current = mBackupTask->currentTask())
        bareMetal = {false, current == &mBackupTask->restoreTask() ? "Paused while file-level restore is running"
                                                                   : "Paused while file-level backup is running"};
    if (mBareMetalTask->isRunning()) {
        backup = {false, "Paused while disk-level backup is running"};
        restore = {false, "Cannot restore files while disk-level backup is running"};
    }
    mBackupTask->setExtStatus(backup, restore);
    mBareMetalTask->setExtStatus(bareMetal);
}

// ---- computed status -----------------------------------------------------------

int CBackupListener::getActiveTaskId() {
    // What runs wins, the bare-metal task first. With nothing running, the task with the earlier
    // next run is chosen; on a tie, or with bare-metal disabled, it is the file backup, because
    // the comparison is strict.
    CBackupTask::STask* current = mBackupTask->currentTask();
    const int fileId = current ? current->id() : mBackupTask->backupTask().id();
    const int bareMetalId = mBareMetalTask->taskId();
    if (mBareMetalTask->isRunning()) return bareMetalId;
    if (current || !mBareMetalTask->isEnabled()) return fileId;
    TaskScheduler* scheduler = TaskScheduler::instance();
    return scheduler->getNextRunTime(bareMetalId) < scheduler->getNextRunTime(fileId) ? bareMetalId : fileId;
}

int CBackupListener::getRunningTaskId() const {
    if (mBareMetalTask->isRunning()) return mBareMetalTask->taskId();
    // A run waiting for its retry still has its task selected, so it counts as running here.
    if (CBackupTask::STask* current = mBackupTask->currentTask()) return current->id();
    return -1;
}

// The schema keeps the entries as members named after the tasks, each the
// scheduler entry's status fields.
DataSet CBackupListener::getAllTasksStatus() {
    DataSet all(DataSet::OBJ, "TasksStatus");
    // Copies the listed fields as text and skips those that are null. A task the scheduler has no
    // entry for is left out altogether.
    auto add = [&](int id, const char* name) {
        DataSet entry = readOrNull(mDB, "/proc/schedtasks/" + std::to_string(id));
        if (isNull(entry)) return;
        DataSet item(DataSet::OBJ, "LocalTaskStatus");
        for (const char* key : {"status", "description", "running", "nextStartTime", "endTime", "percentage",
                                "elapsedTime"}) {
            DataSet value = DataSet::memberOrNull(entry, key);
            if (!isNull(value)) item.setAttribute(key, DataSet(value.value("")));
        }
        DataSet result = DataSet::memberOrNull(entry, "result");
        if (!isNull(result)) {
            DataSet copy(DataSet::OBJ, "LocalTaskResult");
            for (const char* key : {"transferredFiles", "transferredSize", "totalFiles", "totalSize", "syncedFiles",
                                    "syncedBytes", "displayMsg", "internalStatus"}) {
                DataSet value = DataSet::memberOrNull(result, key);
                if (!isNull(value)) copy.setAttribute(key, DataSet(value.value("")));
            }
            item.setAttribute("result", copy);
        }
        // The active task appears twice, once under its own name and once as "activeTask". The
        // string from safeGet() lives until the end of this statement, so its c_str() holds for
        // the call.
        all.setAttribute(name ? name : safeGet(entry, "name").c_str(), item);
    };
    if (mBareMetalTask->taskId() > 0) add(mBareMetalTask->taskId(), nullptr);
    add(mBackupTask->backupTask().id(), nullptr);
    add(getActiveTaskId(), "activeTask");
    add(mBackupTask->restoreTask().id(), nullptr);
    return all;
}

DataSet CBackupListener::supply(const std::string& path) {
    if (path == "/proc/activeTaskId") return DataSet(getActiveTaskId());
    if (path == "/proc/tasksStatus") return getAllTasksStatus();
    const std::string prefix = "/proc/tasksStatus/";
    // For "/proc/tasksStatus/activeTask" the wanted member is "activeTask". The whole set is built
    // for each such read, so the answer is current, and an unknown name gives null.
    if (path.compare(0, prefix.size(), prefix) == 0) {
        DataSet all = getAllTasksStatus();
        const std::string wanted = path.substr(prefix.size());
        return all.isExist(wanted.c_str()) ? all.getAttribute(wanted.c_str()) : DataSet::NullDataSet;
    }
    return DataSet::NullDataSet;
}

// ---- reset and module entry points -------------------------------------------

void CBackupListener::resetBackup() {
    // Lets the next connection change ask the server again. The task's reset() registers the
    // backup task anew, so its id is published after that call and not before.
    mPersStatusReceived = false;
    mBackupTask->reset();
    if (!mDB->setWithTransaction("/status/backup/task", DataSet(mBackupTask->backupTask().id())))
        DlogFunc(DLOG_ERROR, "resetBackup: cannot set /status/backup/task");
}

void CBackupListener::getServerStatus(bool& ready, std::string& details) const {
    ready = mServerStatus.mReady;
    details = mServerStatus.mDetails;
}

void BCKLIS_init(DB* db, std::unique_ptr<BackupStorageIface> storage, const std::string& path,
                 LogicalFSListener* logicalFsListener, SLAManager* slaManager) {
    gOwned = std::make_unique<CBackupListener>(db, std::move(storage), path, logicalFsListener, slaManager);
}

void BCKLIS_term() { gOwned.reset(); }

void resetBackup() {
    // The free functions may be called before BCKLIS_init() or after BCKLIS_term(). Then a reset
    // does nothing, the server counts as not ready, and the running id is -1.
    if (gListener) gListener->resetBackup();
}

void getServerStatus(bool& ready, std::string& details) {
    if (gListener) {
        gListener->getServerStatus(ready, details);
        return;
    }
    ready = false;
    details.clear();
}

int getRunningTaskId() { return gListener ? gListener->getRunningTaskId() : -1; }
