/*
 * Builds and takes down the cloud backup module and answers what others ask about its state. The
 * constructor plugs the module into the database, the file system helper, the portal management
 * and the idle dispatcher, then creates the task control and the engine that uses it; the
 * destructor ends all work before it unplugs and frees them. The closed flag is guarded by
 * mClosedLock, the portal link and folder state by mConnectionLock. Many queries merely forward to
 * a part and give a neutral answer when that part is absent.
 */
#include "libcloudBackup/backup/SyncModule.h"

#include "libcloudBackup/backup/SeedingTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/ThrottledOutputStream.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/BackupQuotaTask.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/ThrottledTask.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"


const char* const SyncModule::kServicesClass = "ServicesStatus";
const char* const SyncModule::kProcPath = "/proc/backup";

namespace {

// Any session may ask for the folder figures; a file's backup status makes
// the daemon look the path up, so read-only sessions and up only.
const struct {
    const char* name;
    eCmdPermType permission;
} kFolderCommands[] = {{"getFolderData", CMD_PERM_PUBLIC}, {"getFolderOrFileBackupStatus", CMD_PERM_READ}};

void traceBackup(const char* text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "%s\n", text);
}

}  // namespace

SyncModule::SyncModule(const SyncModuleCollaborators& with, std::unique_ptr<BackupStorageIface> storage,
                       SyncModuleSettings settings)
    : mDB(with.db),
      mManagementModule(with.management),
      mInteractiveStatus(with.interactiveStatus),
      mFSHelper(with.fsHelper),
      mStorage(std::move(storage)),
      mEncryptFactory(with.encryptFactory),
      mClientName(std::move(settings.clientName)),
      mConfigFile(std::move(settings.configFile)),
      mConfigFolder(std::move(settings.configFolder)),
      mBackupSettingsPath(std::move(settings.backupSettingsPath)),
      mTemplatePath(std::move(settings.templatePath)),
      mStatusClassName(std::move(settings.statusClassName)),
      mAgent(settings.agent) {
    setInterval(1);
    for (const std::string& path : listenPaths()) mDB->registerListener(path, *this, false);
    mProc.publish(mDB, kProcPath, this);
    for (const auto& command : kFolderCommands)
        mDB->registerCommandListener(kServicesClass, command.name, this, command.permission, "");
    if (mFSHelper) mFSHelper->setListener(this);
    if (mManagementModule) mManagementModule->setConnectionCallBack(this);
    mSeedingTask = std::make_unique<SeedingTask>(this);
    // The quota task borrows the storage, so it has to be stopped before the storage is freed.
    mQuotaTask = std::make_unique<BackupQuotaTask>(this, mStorage.get());
    mThrottledOut = std::make_unique<ThrottledOutputStream>();
    // The task keeps a plain pointer to the stream, so the stream must outlive it; the destructor
    // resets the task explicitly for this.
    mThrottledTask = std::make_unique<ThrottledTask>(nullptr, mThrottledOut.get());
    setDefaultHistory();
    mBackupFolder = std::make_unique<CloudFolder>();
    mDispatcherCallback = std::make_unique<SyncDispatcherCallback>(this);
    mSessionCback = std::make_unique<BackupSessionAAPICback>(this);
    // Must exist before the engine, which receives its pointer below.
    mSyncManager = std::make_unique<SyncManager>(mDB, this);
    ServiceDispatcher::instance()->registerIdleHandler(this);
    try {
        // The engine keeps to the volume's cache folder: an empty cache root.
        mCloudSync = makeCloudSync(mSyncManager.get(), this, mManagementModule, "", with.autoShares, mTemplatePath,
                                   mFSHelper, with.sysHelper, with.evictor);
        mSyncThrottledTask = std::make_unique<ThrottledTask>(nullptr, mCloudSync->getThrottledOut());
    } catch (...) {
        // No destructor runs for a constructor that throws: nothing may keep
        // pointing at this module.
        unplug();
        throw;
    }
}

// The order matters: first the background work is ended and waited for, then the module is
// unplugged so that no callback reaches a half-freed object, and only then do the parts go, users
// before what they use.
SyncModule::~SyncModule() {
    mSeedingTask->termSeeding();
    mQuotaTask->termCalcQuota();
    // The wait is needed because the quota task works on mStorage, which is freed further down.
    mQuotaTask->waitStopped();
    stop("Device was restarted");
    // The stop ends the run; its thread never outlives the module.
    joinRunThread();
    unplug();
    // The transfer clients write through the throttled stream and are
    // bound to the backup link's dispatcher: both must outlive them.
    mBackupFileSync.reset();
    mBackupCloudFS.reset();
    mFileSync.reset();
    mCloudFS.reset();
    mThrottledTask.reset();
    // Refers to the throttled stream of mCloudSync and therefore goes before it.
    mSyncThrottledTask.reset();
    mBackupFolder.reset();
    mSyncManager.reset();
    mBackupConnector.reset();
    mSessionCback.reset();
    mDispatcherCallback.reset();
    mCloudSync.reset();
    mStorage.reset();
}

// Takes back the constructor's registrations. It also runs when the constructor fails, so it must
// rely only on members set before the engine is made.
void SyncModule::unplug() {
    for (const std::string& path : listenPaths()) mDB->unregisterListener(path, *this, false);
    for (const auto& command : kFolderCommands) mDB->unregisterCommandListener(kServicesClass, command.name, "");
    if (mManagementModule) mManagementModule->setConnectionCallBack(nullptr);
    if (mFSHelper) mFSHelper->setListener(nullptr);
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
}

// Used both to register and to unregister, so the answer must be the same each time: the two path
// members and mAgent may not change while the module lives.
std::vector<std::string> SyncModule::listenPaths() const {
    std::vector<std::string> paths = {mBackupSettingsPath, mTemplatePath, "/status/services/sla", "/config/services/"};
    if (mAgent) {
        paths.push_back("/config/cloudbackup/applicationsTopic/includeApps");
        paths.push_back("/config/agent/serverLogin/sessionUsername");
    }
    return paths;
}

RequestGenerator* SyncModule::getRequestGenerator() {
    // The engine is the last large part to be made, so a caller during construction can find none
    // and gets null.
    return mCloudSync ? mCloudSync->getRequestGenerator() : nullptr;
}

long long SyncModule::getFolderId() { return mBackupFolder ? mBackupFolder->getFolderId() : 0; }

NetworkSharesHandler* SyncModule::getNetworkSharesHandler() {
    // The handler still belongs to the storage; the caller must not keep it beyond the module's
    // life.
    return mStorage ? mStorage->getNetworkSharesHandler() : nullptr;
}

bool SyncModule::isSeedingRunning() { return mSeedingTask && mSeedingTask->isRunning(); }

void SyncModule::stop(const std::string& reason) {
    traceBackup("close sync module");
    {
        // The flag is set before the run is ended, and the lock is released before termBackup, so
        // a thread that needs this lock while the run winds down is not held up.
        std::lock_guard<std::recursive_mutex> lock(mClosedLock);
        mClosed = true;
    }
    traceBackup("disconnect");
    termBackup(reason, false);
}

// Only lifts the closed state left by stop; it starts no backup itself.
void SyncModule::start() {
    traceBackup("start sync module");
    std::lock_guard<std::recursive_mutex> lock(mClosedLock);
    mClosed = false;
}

void SyncModule::getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) {
    // Set first, so that without a helper the share path itself is the answer.
    physicalPath = sharePath;
    if (mFSHelper) mFSHelper->getPhysicalPathToShare(sharePath, physicalPath);
}

bool SyncModule::getShareFullPathAndVol(const std::string& path, std::string& fullPath, std::string& volume) {
    if (mFSHelper) return mFSHelper->getShareFullPathAndVol(path, fullPath, volume);
    // Without a helper the path counts as a full path on volume "/", and the call succeeds.
    fullPath = path;
    volume = "/";
    return true;
}

// Rates are expected to be zero or more: the cast would turn a negative one into a huge unsigned
// value.
void SyncModule::modifySyncThrottling(int inKBps, int outKBps, DataSet schedule) {
    if (mSyncThrottledTask)
        mSyncThrottledTask->modify(static_cast<unsigned>(inKBps), static_cast<unsigned>(outKBps), schedule);
}

bool SyncModule::isConnected() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mPortalLinkUp && mBackupFolder->isInitialized() && mBackupConnector &&
           mBackupConnector->getState() == eKolpConnected;
}

// Weaker than isConnected: the connector has to exist but need not be connected at this moment, so
// this can be true while isConnected is false.
bool SyncModule::canBackupRun() {
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    return mPortalLinkUp && mBackupFolder->isInitialized() && mBackupConnector;
}

// Gives the reason why a start would be pointless, or an empty string when it may go ahead or
// wait. In the disabled state, for example, a signed-in device whose link is still down gets the
// empty string, while one with the link up gets the reason.
std::string SyncModule::backupStartRefusal() {
    // Read before the lock, which the configuration's listeners take.
    const bool signedIn = signedInToPortal();
    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
    // The folder answer's own words while they are of the present status.
    const std::string reason = mStatusTextStatus == mBackupConfStatus && !mStatusText.empty()
                                   ? mStatusText
                                   : std::string(confStatusDescription(mBackupConfStatus));
    switch (mBackupConfStatus) {
        case kConfDisabled:
            // Signed in and not yet connected: the portal's login answer,
            // which comes before the link is up, names the services.
            if (signedIn && !mPortalLinkUp) return std::string();
            [[fallthrough]];
        case kConfNoFolder:
        case kConfPermissionDenied:
        case kConfInternalError:
            return "Backup cannot start: " + reason;
        case kConfAttaching:
            // The portal answered (a creation it refused, an answer without
            // a folder) and no further request awaits one: nothing will
            // configure the folder until the set-up changes. Before the
            // first request is sent the attach is still to come.
            if (!mPortalLinkUp || !mFolderRequestEnded) return std::string();
            return "Backup cannot start: " + reason;
        // The remaining states do not stand in the way of a start.
        default:
            return std::string();
    }
}

std::string SyncModule::getUserDisplayName() {
    return mManagementModule ? mManagementModule->getUserDisplayName() : std::string();
}


// To be called from a catch handler, since it looks at the exception being handled. It tries the
// module's own Exception first for its full text, then std::exception, and still writes a line for
// any other type.
void SyncModule::traceThreadFailure(const char* thread) {
    const CaughtFailure failure = CaughtFailure::current();
    if (failure.isException())
        DlogFunc(DLOG_ERROR, "%s failed: %s\n", thread, failure.fullText().c_str());
    else if (failure.is<std::exception>())
        DlogFunc(DLOG_ERROR, "%s: Uncaught exception %s\n", thread, failure.what().c_str());
    else
        DlogFunc(DLOG_ERROR, "%s: Uncaught exception of unknown type\n", thread);
}
