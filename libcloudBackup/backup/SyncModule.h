#pragma once
// The cloud backup module of the agent. The agent core creates exactly one
// after the management module; it lives until shutdown. It owns the task
// control (SyncManager), the backup folder's transfer parameters, the speed
// sampler and the backup, restore and seeding histories, and plugs itself
// into the configuration database (listeners, the "ServicesStatus" folder
// commands, "/proc/backup"), the main loop (an idle handler) and the
// management module (connection callbacks) while it is constructed; the
// destructor takes it out again in reverse.
//
// Collaborators given at construction are borrowed, except the storage
// interface, which the module owns. The module creates the sync engine
// (CloudSync, seen through ModuleSyncEngine) last and owns it; the engine
// asks the module for its services (SyncModuleServices) and is deleted
// before the storage interface.
//
// Threads: construction and destruction on the main thread while the main
// loop does not run; the connection callbacks, configuration calls and
// commands on the main loop. Accessors read without a lock; the locks named
// in each member's comment give a consistent view. The running-state lock
// is taken after the connection lock where both are needed.
#include "common/Threads.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "db/OngoingCommandIface.h"
#include "fileSync/CloudFS.h"
#include "fileSync/DispatcherCallback.h"
#include "fileSync/ManagementStatus.h"
#include "fileSync/SyncProgCallback.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libcloudBackup/backup/BackupSelection.h"
#include "libcloudBackup/backup/BackupShares.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/ProcLink.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/backupSets/BackupModuleServices.h"
#include "libcloudBackup/backupSets/BackupSetMatchResult.h"
#include "libcloudBackup/backupSets/BackupSpeedHandler.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/backupSets/OverwriteMode.h"
#include "libcloudBackup/backupSets/SelectionTrees.h"
#include "libcloudBackup/backupSets/SyncHandle.h"
#include "libcloudBackup/logicalFS/LogicalFSListener.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/KOLPConnectorCallBack.h"
#include "libmodules/LogEnums.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AutoSharesApi;
class BackupMountRecord;
class BackupQuotaTask;
class BackupFSHelper;
class CloudCacheWrapper;
class CloudFolder;
class CloudFS;
class CloudFileInputStream;
class CloudTransaction;
class EncryptHandlerFactory;
class FileSync;
class ICachingModule;
class IEvictorDevice;
class InteractiveStatus;
class IPathConvertor;
class KOLPConnector;
class ManagementModule;
class ModuleSyncEngine;
class NetworkSharesHandler;
class RequestGenerator;
class SeedingTask;
class SyncCallback;
class SyncManager;
class SysHelper;
class ThrottledOutputStream;
class ThrottledTask;

// What the module borrows; each outlives the module. Only db is required.
// Without a management module or a logical file system (fsHelper) the
// module simply is not told of them; autoShares, sysHelper and evictor are
// only handed on to the sync engine.
struct SyncModuleCollaborators {
    DB* db = nullptr;
    ManagementModule* management = nullptr;
    EncryptHandlerFactory* encryptFactory = nullptr;
    InteractiveStatus* interactiveStatus = nullptr;
    BackupFSHelper* fsHelper = nullptr;
    AutoSharesApi* autoShares = nullptr;
    SysHelper* sysHelper = nullptr;
    IEvictorDevice* evictor = nullptr;
};

// Where the module keeps its files and settings, and how it names itself.
struct SyncModuleSettings {
    // The file a backup carries as the "Device Configuration" pseudo-share.
    std::string configFile;
    // The folder below which each volume's sync cache lives.
    std::string configFolder;
    // Whether this is the agent (shares map to volumes) rather than a NAS.
    bool agent = false;
    std::string backupSettingsPath = "/config/cloudbackup";
    std::string templatePath = "/config/template";
    std::string statusClassName = "CloudBackupStatus";
    std::string clientName{};
};

class SyncModule : public ProcHandler,
                   public DBListener,
                   public SyncHandle,
                   public LogicalFSListener,
                   public ConnectionCallBack,
                   public AAPIBufferedResponseChannel,
                   public ManagementStatus,
                   public IdleServiceHandler,
                   private KOLPConnectorCallBack,
                   public BackupStorageIface::Callback,
                   public CommandListener,
                   public SyncModuleServices,
                   public BackupModuleServices {
public:
    static const char* const kServicesClass;  // "ServicesStatus"
    static const char* const kProcPath;       // "/proc/backup"

    SyncModule(const SyncModuleCollaborators& with, std::unique_ptr<BackupStorageIface> storage,
               SyncModuleSettings settings);
    ~SyncModule() override;
    SyncModule(const SyncModule&) = delete;
    SyncModule& operator=(const SyncModule&) = delete;

    // ProcHandler: the module's state, progress and quota under
    // "/proc/backup", assembled on each read (main loop).
    DataSet supply(const std::string& path) override;

    // LogicalFSListener.
    void updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList,
                                 bool flag) override;
    void updateBackupMaps(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList) override;
    std::vector<std::string> getConfiguredShares() override;

    // ConnectionCallBack: the management link.
    void connected(SSLCtx* ctx, NASSession* session, std::string serverName, DNSServiceInfo* server,
                   SyncDispatcher* dispatcher) override;
    void disconnected(bool terminate) override;
    void attached(DataSet answer, bool encrypted, const char* folderKey) override;
    // While the folder is being made a start waits for it, not refused for
    // the lack of one; after a refusal the folder is attached again.
    void creatingFolder() override;
    void folderNotCreated() override;
    // Refused while a backup runs, and while the attached folder holds a
    // backup by the backup history (the portal's, then each run's).
    std::string whyNoNewBackupFolder() override;

    virtual void termBackup(const std::string& reason, bool stopNow);
    virtual long long getFolderId();
    virtual NetworkSharesHandler* getNetworkSharesHandler();
    bool isSeedingRunning() override;

    // CommandListener: the "ServicesStatus" folder commands.
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;

    // BackupModuleServices runs: the end is reported through
    // callback->terminated.
    void backup(SyncCallback* callback, SyncProgCallback* progress, bool takeSnapshot, bool keepDeletedShares,
                const std::string& sharePath, const std::string& shareName) override;
    void restore(SyncCallback* callback, SyncProgCallback* progress, RestoreRequest request) override;
    // Asks the current run's transfer to stop.
    void stopBackupThreads() override;

    virtual bool isRunning() { return mRunning; }
    virtual bool isBackupRunning() { return mBackupRunning; }

    const char* name() override { return "Sync module"; }

    virtual void setTerminateNow() { mStopNow = true; }
    virtual SyncManager* getSyncManager() { return mSyncManager.get(); }
    virtual void stop(const std::string& reason);
    virtual void start();

    // SyncHandle.
    void lockClosed() override { mClosedLock.lock(); }
    void unLockClosed() override { mClosedLock.unlock(); }
    bool isClosed() override { return mClosed; }

    // SyncModuleServices. The share paths come from the logical backup file
    // system; without one a share is the path itself on volume "/".
    bool isAgent() override { return mAgent; }
    DB* getDB() override { return mDB; }
    void getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) override;
    bool getShareFullPathAndVol(const std::string& path, std::string& fullPath, std::string& volume) override;
    void modifySyncThrottling(int inKBps, int outKBps, DataSet schedule) override;

    virtual SyncProgCallback* getSyncCallback() { return mProgCallback; }
    virtual SyncProgCallback* getSyncProgCallback() { return mProgCallback; }
    virtual std::string getSyncId() { return mSyncId; }
    virtual void setShouldCreateFolder(bool create) { mCreateIfMissing = create; }
    // Callers lock getBackupHistoryMutex for the backup history.
    virtual DataSet& getBackupHistory() { return mBackupHistory; }
    virtual DataSet& getRestoreHistory() { return mRestoreHistory; }
    virtual DataSet& getSeedingHistory() { return mSeedingHistory; }
    virtual DataSet getApplicationSelection() { return mApplicationSelection.clone(); }
    virtual DataSet getExternalDBBackup() { return mExternalDBBackup; }

    // ManagementStatus: the portal link, the attached backup folder and a
    // connected backup connection.
    bool isConnected() override;
    // The link, the attached folder and a backup connection in any state.
    bool canBackupRun() override;
    // Why a run cannot start where waiting for the portal would not mend it
    // (no folder, refused, locked by a passphrase this device lacks, backup
    // off, an attach or creation answered without a folder); empty while the
    // link, the services of a signed-in device or the attach may still
    // come. Main loop.
    std::string backupStartRefusal() override;

    // The main loop's tick: finishes configuring, closes an idle backup
    // link and raises the backup failed alert.
    void IdleHandler() override;

    std::string getBackupSettingPath() override { return mBackupSettingsPath; }
    BackupSpeedHandler& getSpeedHandler() override { return mSpeedHandler; }
    virtual std::mutex& getBackupHistoryMutex() { return mBackupHistoryMutex; }
    virtual ManagementModule* getManagementModule() { return mManagementModule; }
    virtual DataSet getScheduleSet() { return mScheduleSet.clone(); }
    virtual DataSet getThrottlingSet() { return mThrottlingSet.clone(); }
    KOLPConnector* getBackupKOLPConnector() override { return mBackupConnector.get(); }
    EncryptHandlerFactory* getEncryptHandlerFactory() override { return mEncryptFactory; }
    virtual void setShouldTriggerTask(bool trigger) { mShouldTriggerTask = trigger; }
    virtual bool shouldUseShareAsWorkDir() { return mUseShareAsWorkDir; }
    virtual std::string getClientName() { return mClientName; }
    virtual std::string getUserDisplayName();
    void resetRestoreHistory() override;

    // Histories: the initial content, a history from the portal, and one
    // date-time member moved from GMT to local time.
    void setDefaultHistory();
    void setBackupHistory(DataSet& history);
    // A copy of the backup history as users are to read it; the caller
    // holds mBackupHistoryMutex.
    DataSet publishedBackupHistory(bool linkUp) const;
    static void changeGMTtoLocalTime(DataSet& record, const std::string& field, long long offset);

    // AAPIBufferedResponseChannel: answers of the module's portal requests.
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;

    // BackupStorageIface::Callback.
    void storageReady(const std::string& root, const std::vector<BackupStorageIface::Volume>& volumes,
                      bool flag) override;
    void storageAborted(const std::string& text, bool preBackupFailed, bool rebootFlag) override;
    void storageClear(bool failed, const std::string& text) override;
    virtual void updateLogViewerParams(long long, long long, long long) {}

    // Throttling of the backup's uploads: the limiter every CloudFS of the
    // module writes through, and the task that switches it on and off.
    virtual ThrottledOutputStream* getThrottledOutputStream() { return mThrottledOut.get(); }
    virtual ThrottledTask* getThrottledTask() { return mThrottledTask.get(); }

    // Shares and volumes of the logical file system. The maps change on the
    // main loop under the share-map lock; a run works on the backup copies
    // (copyBackupMaps when it starts). Any thread may look up.
    virtual std::string logicalFileSystemGetVolPath(const std::string& volumeName);
    // {sharePath, volName}, or null for an unknown share.
    virtual DataSet logicalFileSystemGetShareInfo(const std::string& shareName);
    // The backup thread, after its transaction: failed items for the shares
    // it could not reach and the text and status of the run's end.
    virtual void handleFailedShares(std::string& text, ShareMap* failedShares, eRSSyncStatus& status);
    virtual void handleFailedFSs(std::string& text, std::map<std::string, std::string>* failedFileSystems,
                                 eRSSyncStatus& status);
    // A "DirEntry" tree rooted at "root" whose path (or paths) end in
    // entries marked included.
    virtual DataSet pathToDirectoryTree(const std::string& path, const std::string& delimiters, bool included);
    virtual DataSet pathToDirectoryTree(const std::vector<std::string>& paths, const std::string& delimiters,
                                        bool included);
    void createSharesMapWithoutNestedShares(const ShareMap& shares, ShareMap& out);
    void copyBackupMaps();
    virtual ShareMap getBackupSharesMap();
    virtual VolumeMap getBackupVolumesMap();
    std::recursive_mutex& getShareMapLock() { return mShareMapLock; }
    int getMaxChunksInMemoryKB() override;
    // Forgets the accepted server certificate (main loop).
    void clearCertFingetprint();
    void getCurrentSnapshotName(std::string& name);
    // Handed on to the sync engine.
    virtual void setPathConvertor(IPathConvertor* convertor);
    virtual void setCachingModule(ICachingModule* module);

    // Merges two "children" lists of selection trees; target is changed in
    // place and returned.
    static DataSet mergeBackupSets(DataSet target, DataSet source);

    // The storage exchange around a run. The storage answers on the main
    // loop (the callbacks above); the run's thread polls once a second.
    enum StorageIfaceState {
        State_PrepareStorage = 0,
        State_StorageIfaceAborted = 1,
        State_StorageIfaceReady = 2,
        State_StorageIfaceClearing = 3,
        State_StorageIfaceCleared = 4,
    };
    // A run's thread: waits out an earlier release and has the storage
    // prepare the volumes the include tree touches. 0, 3 (aborted), or the
    // status that stopped the wait.
    virtual int createSnapshot(DataSet& includeTree, DataSet& excludeTree, DataSet& applicationSelection,
                               DataSet& externalDBBackup, SyncProgCallback* progress, FilterRulesVec& rules);
    // Asks the release of a prepared storage without waiting for it; 3 when
    // the storage aborted meanwhile.
    virtual int deleteSnapshot(bool keep);
    // The sets ("FilterBackupSet") of storage-file entries {path, files,
    // include, recursive}, added to the two lists.
    static void storageFileSets(DataSet storageFiles, DataSet& includeSets, DataSet& excludeSets);
    // Folds the storage-file entries into the main trees: the trees become
    // those of the whole configuration (or, fromEmptySets, of the entries
    // alone merged into includeTree) with the entries' sets added as
    // template sets; their rules go to rules. Always 0.
    virtual int mergeBackupSetsWithStorageFiles(DataSet& includeTree, DataSet& excludeTree, DataSet& storageFiles,
                                                FilterRulesVec& rules, bool fromEmptySets);
    int getStorageIfaceState() const { return mStorageIfaceState; }
    std::string getStorageAbortMessage();
    virtual std::string getOpUUID() { return getSyncId(); }
    // Set by the folder attach on the main loop, read by the runs.
    virtual bool isXAttrBackedUp() { return mXAttrsBackedUp; }

    // Backup configuration listener (main thread): canonize cleans the
    // backup sets of a pending change, verify refuses bad schedules and
    // sets, apply keeps the effective settings, trees and rules.
    bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet value,
                  std::vector<std::string>* problems) override;
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override;
    // The effective topic: the device's own while it overrides the template.
    DataSet updateTemplateSetting(const char* topic);
    // Registers the scheduled backup anew, from the last run's start.
    virtual void setSyncManagerTask();
    // A quota calculation once the selection changed; the quota run picks
    // the request up.
    virtual void runCalcQuota();
    virtual bool isQuotaRequested() { return mQuotaRequested; }
    // Drops the backup folder's attachment and link for reattaching.
    virtual void clear(const std::string& reason);
    // Hands the upload limit (kilobytes per second, 0 none) and its time
    // window to the throttling task.
    virtual void modifyThrottling(int downloadRate, int uploadRate, DataSet window);
    // Copies of the main include and exclude trees (their "DirEntry" roots).
    virtual DataSet getIncludeTree() { return mIncludeTree.clone(); }
    virtual DataSet getExcludeTree() { return mExcludeTree.clone(); }
    int getBackupConfStatus() const { return mBackupConfStatus; }
    void setBackupConfStatus(int status) { mBackupConfStatus = status; }

    // Backup sets: the main set of a list of sets, the clean-up of sets
    // against the file system and the schema checks. The data sets handed
    // in belong to the caller.
    virtual void createMainBackupSet(DataSet& out, DataSet sets);
    void addElementToBackupSet(DataSet& source, DataSet& setRules, std::string booleanFunction, DataSet& parent,
                               bool isRoot, bool inheritedIncluded, DataSet inheritedRules);
    void setBackupSetNode(DataSet& source, DataSet& setRules, std::string booleanFunction, DataSet& node, bool deep);
    virtual bool removeUnneededElements(DataSet& entry);
    // Under the share-map lock.
    virtual bool removeDeletedElementsInBackupSets(DataSet& sets, bool strict);
    bool removeDeletedElementsInShare(DataSet& entry, std::string sharePath, std::string shareName, bool strict,
                                      const BackupMountRecord& mounts);
    bool removeDuplicateElementsInBackupSets(DataSet& sets);
    bool verifyBackupSets(DataSet sets, DBTransaction* tx);

    // Filter rules and template sets: rules compiled into a vector that
    // owns them, the elements marked with "filterObj" (never stored).
    virtual void createFilterRules(DataSet& sets, FilterRulesVec& rules);
    // The effective backup policy, or null without backup settings.
    DataSet createAllFilterRules(FilterRulesVec& rules);
    // The directory trees of the effective policy's main include and
    // exclude sets; rules own the filters the trees point to.
    SelectionTrees selectionTrees(FilterRulesVec& rules);
    DataSet addBackupPolicyTemplateFilterRules(DataSet& templatePolicy, FilterRulesVec* rules, DataSet& ownPolicy);
    void joinBackupSets(DataSet& target, DataSet& templateSets, bool markTemplate);
    // The member of an object, or null when either is absent.
    static DataSet memberOf(const DataSet& object, const char* name);

    // Folder attach, creation and encryption (main loop). The portal's
    // answers come back through rcvResponse/abortResponse; only the answer
    // to the latest request counts. The status text and the configuration
    // status are written under the connection lock.
    virtual int attachFolder(bool createIfMissing);
    // 0 and nothing sent while cloud backup is disabled (status 7); else
    // the request's number, -1 when it could not be sent.
    virtual int attachFolder();
    // sharedSecret: the base64 passphrase key, or null to derive it from the
    // configured passphrase (mode 2) or the empty one (mode 1).
    virtual void attachEncryptedFolder(const std::string& wrappedFolderKey, const std::string& salt,
                                       DataSet sharedSecret, int encryptionMode);
    virtual void createFolder();
    // keyRecord: a folder key record (folder key, passphrase key, salt) or
    // just the 32-byte folder key it starts with; only read, and only when
    // encrypted.
    virtual void createCloudFolder(DataSet answer, bool encrypted, const char* keyRecord);
    virtual void createCloudFolder(DataSet answer);
    void setAttachFolderErrorMsg(int rc);
    void setCreateFolderErrorMsg(int rc);
    // Stores the passphrase key and salt unless the settings hold a key.
    void setEncryptionConf();
    void abortResponse(const AAPIRequest* request) override;
    std::string getStatusText();
    // What the status document says of a "BackupConfStatusID" ordinal.
    static const char* confStatusDescription(int status);
    // Ordinal of "BackupPassphraseProtectionPolicy" that goes with status 4.
    int getPassphraseProtectionPolicy();
    // Deletes every volume's backup cache unless a backup or restore runs.
    virtual void clearCache();
    virtual void runSeeding(const std::string& targetPath, bool encrypt);
    virtual void stopSeeding();
    // The logical backup file system's answers (defaults without one).
    // Seeding targets: a list of {name, path}.
    virtual DataSet getSeedingTargetVolumes();
    // ---- Seeding (task commands and the seeding thread)
    // The root folder of a volume named by the seeding command: a volume of
    // the logical file system, else one of the seeding targets; empty when
    // unknown.
    virtual std::string seedingVolumePath(const std::string& volumeName);
    // The seeding thread: builds the run's transaction over the module's
    // shares and has the seeding task write the archive.
    static void* threadSeeding(void* module);
    SeedingTask* getSeedingTask() { return mSeedingTask.get(); }
    // The portal certificate's public key (DER) that wraps a seeding key;
    // empty without a management connection. Any thread.
    virtual std::string getPortalPublicKeyDer();
    // The module's shares, copied under the share-map lock. Any thread.
    virtual ShareMap getSeedingShares();
    // Hands the module's share and volume maps to a seeding run's transaction.
    virtual void setSeedingShareMaps(CloudTransaction& transaction);

protected:
    // Lives as long as the module; its thread is stopped and waited for
    // before the module goes.
    std::unique_ptr<SeedingTask> mSeedingTask;

public:
    // ---- end of the seeding block
    virtual bool shouldSupportExtendedAttributes(const std::string& share);
    virtual bool getShareAndVolume(const std::string& path, std::string& share, std::string& volume);
    virtual bool isShareDefinedOnPath(const std::string& path, CloudTransaction* transaction);

    // Status reads ("/proc/backup") and the portal version (main loop).
    virtual DataSet getServiceStatus();
    // Leaves both unchanged when no task identifier is stored at taskIdPath.
    virtual void getSyncTaskProgress(DataSet& progress, DataSet& nextStartTime, const std::string& taskIdPath,
                                     bool scheduled);
    DataSet getSyncProgress(DataSet taskRecord) override;
    virtual DataSet getQuotaData(bool startIfNeeded);
    virtual DataSet getPortalQuotaData();
    // "%d.%d.%d" packed into one comparable number; false (and 0) otherwise.
    bool setPortalVersion(const std::string& version, unsigned& packed) override;
    // An unknown portal version (0) counts as older than any.
    bool isPortalVersionBefore(const std::string& version, unsigned portalPacked) override;
    virtual void resetCloudSync();
    // The two-way sync engine's request generator, for the agent core's
    // commands dispatcher (54L); null when the module runs without one.
    RequestGenerator* getRequestGenerator();

    // The backup connection and its portal session. The module opens a
    // portal connection of its own beside the management link, to the same
    // server, and asks for a session ("addNewSession") on it; a backup or
    // restore that waits for the connection starts once the portal accepts.
    // Main loop, but for the readiness checks (any run or listing thread)
    // and SyncDispatcherCallback (the backup link's frame reader).
    class SyncDispatcherCallback : public DispatcherCallback, public GenericCommand {
    public:
        explicit SyncDispatcherCallback(SyncModule* module) : mModule(module) {}
        ~SyncDispatcherCallback() override;
        SyncDispatcherCallback(const SyncDispatcherCallback&) = delete;
        SyncDispatcherCallback& operator=(const SyncDispatcherCallback&) = delete;
        // The backup link's frame reader ended with an error: the
        // management link is recycled at its next tick, and a run waiting
        // for its session hears of the loss on the main loop at once.
        void terminated() override;
        void operator()() override;

    private:
        SyncModule* mModule;
    };
    class BackupSessionAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit BackupSessionAAPICback(SyncModule* module) : mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        SyncModule* mModule;
    };
    // Creates the backup connection on first use and points it at the
    // management link's server; connects at once only while a run holds
    // the module.
    virtual void createBackupConnection(SSLCtx* ctx, NASSession* session, std::string serverName,
                                        DNSServiceInfo* server);
    virtual bool isBackupConnected();
    bool isSessionOpen() const { return mSessionOpen; }
    unsigned getPortalVersion() const { return mPortalVersion; }
    // Readiness checks: return when the module can serve, else throw
    // Exception with the reason. linkOnly: a cloud sync folder needs only
    // the link, not the attached backup folder.
    virtual void checkModuleUp(bool linkOnly);
    virtual void checkModuleUp(long long folderId);
    virtual void checkBackupModuleUp();
    // The transfer clients over the management link and over the backup
    // link (null until made); the module owns them, clear() deletes them.
    CloudFS* getCloudFS() { return mCloudFS.get(); }
    FileSync* getFileSync() { return mFileSync.get(); }
    CloudFS* getBackupCloudFS() { return mBackupCloudFS.get(); }
    FileSync* getBackupFileSync() { return mBackupFileSync.get(); }

    // Running state: one backup or restore holds the module at a time.
    // Any thread; trySetIsRunning throws when a run holds it already.
    virtual void trySetIsRunning(bool backup);
    virtual void setIsRunning(bool running);
    // Reports a run's end to the task that started it.
    virtual void threadTerminated(E_GenericRC rc, const std::string& text);
    // The end text of a run from its status; rc gets its result code.
    virtual std::string getFinalRC(eRSSyncStatus status, const std::string& text, E_GenericRC& rc);
    // The callbacks of the run that is about to start (under the running-state lock).
    void setRunCallbacks(SyncCallback* callback, SyncProgCallback* progress);

    // ---- Requests of the user interfaces and the cloud listings ----
    // "getFolderData" answers later: a Request asks the portal over the
    // management connection and answers the command's channel once, on the
    // main loop, then deletes itself. The session that ran the command may
    // abort it first; the Request then answers nobody but still waits for
    // the portal's answer (the connection holds it as answer channel).
    class Request : public OngoingCommandIface, public GenericCommand, public AAPIBufferedResponseChannel {
    public:
        // Throws Exception "Not connected to portal" when it cannot be sent.
        Request(DB* db, SyncModule* module, CmdResponseIface* channel, bool isCloudFolder);
        ~Request() override;
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        void abortCommand() override { mChannel = nullptr; }
        int getTimeout() override { return 180; }
        void operator()() override;
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        void send();

        bool mCloudFolder;
        SyncModule* mModule;
        CmdResponseIface* mChannel;
        DataSet mResult;
        int mErrorCode = 0;
        std::string mErrorText;
    };
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* channel,
                                        NASSession* session) override;
    // The answer of "getFolderOrFileBackupStatus". A session whose user
    // cannot look the path up is answered 0 (session null: the agent's own
    // call).
    virtual DataSet getFolderOrFileStatus(DataSet* params, NASSession* session = nullptr);
    virtual void defaultFolderData(bool cloud, CmdResponseIface* channel);
    static void createDataSetFile(const std::string& path, DataSet& file, bool isDirectory);
    static DataSet getChildIfExists(DataSet& tree, const std::string& name);
    static void prepareOutputForOverlayIcons(DataSet& node, const std::string& name, bool isDirectory,
                                             BackupSetMatchResult& match, bool& addedByTemplate);
    // Listings for the task commands, on their threads; folder -1 is the
    // backup folder. The iterators are the caller's; null on failure.
    virtual void listCloudFoldersIds(std::vector<long long>* ids);
    virtual CloudFS::FilesIterator* listFiles(const std::string& snapshotId, const std::string& path);
    virtual CloudFS::FilesIterator* listFiles(long long folderId, const std::string& snapshotId,
                                              const std::string& path);
    virtual void listSnapshots(std::vector<std::string>& ids);
    virtual void listSnapshots(long long folderId, std::vector<std::string>& ids);
    virtual void listSnapshots(std::map<long long, std::string>& byNumber);
    virtual std::string getCurrentSnapshot();

    // ---- Backup quota ----
    // The quota thread (started by the idle tick once runCalcQuota set the
    // mark): counts what the backup selection amounts to into the quota task.
    static void* threadCalcBackupQuota(void* module);
    // What the quota and the seeding thread trace of the failure that ended
    // them, under the thread's name; only inside the catch block.
    static void traceThreadFailure(const char* thread);
    BackupQuotaTask* getQuotaTask() { return mQuotaTask.get(); }

    // The backup run. backup(...) (above) starts the backup thread, whose
    // body is backup(): it builds the run's trees and maps and calls
    // startBackup, which runs the scan, upload and transfer threads of one
    // transaction inside a snapshot transaction on the portal and reports
    // the end through threadTerminated. Only the backup thread calls
    // backup() and startBackup; the thread manager of the run stays the
    // module's current one until the thread deletes it.
    static void* threadBackup(void* module);
    void backup();
    void startBackup(BackupSelection& selection, BackupShares& shares, SyncCallback* callback,
                     SyncProgCallback* progress, bool takeSnapshot, bool keepDeletedShares);
    // A "BackupSet" of the one share name, or of nothing.
    static DataSet getEmptyBackupSet(bool included, const std::string& name);
    bool validateBackupBeforeTerminate(DataSet endResult, std::string& error);
    // Closes the portal's snapshot transaction; null when nothing was sent or it failed.
    // failure, when given, gets why the portal did not confirm the end
    // (it refused it, or the link went), else stays empty.
    DataSet EndSnapshotTransaction(E_GenericRC rc, const std::string& text, bool compare,
                                   std::string* failure = nullptr);
    void setSupportComparingFilesAtEndOfBackup(bool support) { mSupportComparingFilesAtEndOfBackup = support; }
    // The copy of the configuration database that a run backs up: every
    // password-typed value left out, owner-only, rewritten only on change.
    // Empty when it could not be written.
    virtual std::string writeConfigurationCopy();

    // ---- Restore
    // restore(...) (above) stores the request and starts the restore thread,
    // whose body is restore(): the storage prepared, the portal's listing of
    // the selection read into restore caches, the files downloaded below the
    // target, the end reported through threadTerminated.
    static void* threadRestore(void* module);
    void restore();
    // Entries without "isIncluded": folders with children false (and their
    // children likewise), anything else true.
    static void normalizeRestoreTree(DataSet* children);
    // The folder and file lists of the portal listing of a selection; true
    // when the level held a wildcard name.
    static bool fillDirectoriesAndFiles(std::vector<std::string>& folders, std::vector<std::string>& files,
                                        const std::string& parentPath, DataSet children);
    // False, with the name, when a share at the top of the tree is missing.
    virtual bool checkSharesExistInTree(DataSet& tree, std::string& missing);
    // A cloud file of a snapshot, opened for reading; the caller owns it.
    // Null for an unknown folder. Throws Exception "open file failed".
    virtual CloudFileInputStream* openFile(long long folderId, const std::string& path, const std::string& snapshot);
    virtual CloudFileInputStream* openFile(const std::string& path, const std::string& snapshot);
    // The whole content of a cloud file of a backup snapshot; throws
    // Exception when it cannot be opened.
    virtual std::string readFile(const std::string& path, const std::string& snapshot);

protected:
    // The restore request, stored by restore(...) for the restore thread.
    RestoreRequest mRestoreRequest;
    // Set by the restore thread once it holds the running state.
    bool mRestoreClaimed = false;
    // Lives as long as the module; its thread is stopped and waited for
    // before the module goes.
    std::unique_ptr<BackupQuotaTask> mQuotaTask;
    // Status and tick state. The idle-disconnect mark is set when a run
    // ends and cleared by the tick, under the running-state lock.
    bool mIdleDisconnect = false;
    long long mLastAlertTime = 0;  // in memory only: a restart may alert again
    // The "/proc/backup/backupStatus" document; one answer of supply.
    DataSet getStatusDocument();
    DataSet supplyNode(const std::string& path);
    // A configuration read that answers null for a missing node.
    DataSet readOrNull(const std::string& path);
    // The device has portal credentials (the services settings exist).
    bool signedInToPortal();
    // The backup failed alert's checks and entry (idle tick, step by step).
    void checkBackupFailedAlert(DataSet settings);

    // Run state and the links behind isConnected and canBackupRun; set by
    // the connection and attach handling under the connection lock.
    bool mPortalLinkUp = false;
    std::unique_ptr<CloudFolder> mBackupFolder;
    std::unique_ptr<KOLPConnector> mBackupConnector;
    // The two-way sync engine; lives from the end of construction until
    // destruction, after the task control.
    std::unique_ptr<ModuleSyncEngine> mCloudSync;

    // Backup connection and session state, under the connection lock.
    // The transfer clients: FileSync borrows its CloudFS, so each CloudFS
    // is declared before (and outlives) its FileSync.
    std::unique_ptr<CloudFS> mCloudFS;
    std::unique_ptr<FileSync> mFileSync;
    std::unique_ptr<CloudFS> mBackupCloudFS;
    std::unique_ptr<FileSync> mBackupFileSync;
    // A run waits for the backup connection and its session; a backup
    // goes before a restore when both are set.
    bool mBackupWaiting = false;
    bool mRestoreWaiting = false;
    std::atomic<bool> mSessionOpen{false};
    bool mSupportComparingFilesAtEndOfBackup = false;
    unsigned mPortalVersion = 0;
    std::unique_ptr<SyncDispatcherCallback> mDispatcherCallback;
    std::unique_ptr<BackupSessionAAPICback> mSessionCback;
    // Under the running-state lock: the thread of the current run (0: none).
    ThreadId mRunThread{};
    // Starts the backup or restore thread once the session is open; false
    // when no thread could be created.
    virtual bool startRunThread(bool backup);
    // Under mConnectionLock: whether a new run can start on the open backup
    // link at once. A cancelled run leaves the link's dispatcher stopped, and
    // only a new link resets it.
    bool backupLinkTakesRuns();

    // The backup run's parameters, stored by backup(...) for its thread,
    // and its thread manager (under mRunManagerLock: stopBackupThreads may
    // come from any thread while the run waits for its threads).
    bool mTakeSnapshot = false;
    bool mKeepDeletedShares = false;
    std::string mTargetSharePath;
    std::string mTargetShareName;
    std::mutex mRunManagerLock;
    std::unique_ptr<BackupThreadManager> mThreadManager;
    void dropThreadManager();
    // Waits for the last run's thread, if any; not under mRunningLock.
    void joinRunThread();
    // Work a run posts to the main loop finds the module through it while it lives.
    std::shared_ptr<SyncModule*> mRunTarget = std::make_shared<SyncModule*>(this);
    // The summary of a run whose threads ended well (step by step).
    void summarize(BackupThreadManager& manager, CloudTransaction& transaction, SyncProgCallback* progress,
                   std::string& text, int& status);

    // Shares and volumes, as last reported, and the copies a run works on;
    // all under the share-map lock.
    std::recursive_mutex mShareMapLock;
    ShareMap mShareMap;
    VolumeMap mVolumeMap;
    std::vector<std::string> mShareList;
    std::map<std::string, std::string> mShareIds;  // share UUID -> name
    ShareMap mBackupShareMap;
    VolumeMap mBackupVolumeMap;
    std::vector<std::string> mBackupShareList;
    // Until a map was filled no share entry counts as missing.
    bool mBackupMapsUpdated = false;

private:
    void updateState(sockaddr_storage address, eKolpConnectStatus state, const char* error, int failedRetries,
                     long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    std::vector<std::string> listenPaths() const;
    // Takes the module out of the database, the management module, the
    // logical file system and the main loop (destructor, failed constructor).
    void unplug();
    // Points the caches' sorts and temporary tables to the volume the file
    // system names as having the most free space (none named: left as is).
    void placeCacheTempFiles(CloudCacheWrapper& caches, const VolumeMap& volumes);

    // Steps of updateLogicalFileSystem: the first two read the maps under
    // the share-map lock, the rest work on the list given, with it free.
    bool detectFailedVolumes(const VolumeMap& volumes);
    std::map<std::string, std::string> getChangeNameShares(DataSet shareList);
    bool updateBackupConfigurationShares(DataSet sets, DataSet shareList,
                                         const std::map<std::string, std::string>& renames);
    bool checkShareByName(DataSet entry, DataSet shareList, const std::map<std::string, std::string>& renames,
                          bool& remove);
    bool checkNestedShare(DataSet entry, DataSet shareList, DataSet newEntries, bool& remove);
    static DataSet getShareDataSet(DataSet shareList, const std::string& name);

    // Steps of the storage exchange.
    // Returns once the state is no longer state (or on a stop): each storage
    // answer wakes it; the poll only paces the progress reports.
    int waitForStorage(int state, SyncProgCallback* progress);
    void wakeStorageWaiter();
    int reportStorageStatus(SyncProgCallback* progress);
    // The storage's additional files followed by its exclude files.
    DataSet storageFiles();
    std::vector<BackupStorageIface::Volume> snapshotVolumes(DataSet includeTree);
    bool isClosedLocked();
    bool updateNestedShareEntry(DataSet shareList, DataSet nestedEntry, DataSet nestedShare,
                                const std::string& parentName, DataSet newEntries);

    // Steps of the session answer and of the connection's failures.
    void sessionAnswer(int status, const std::string& body);
    void sessionAborted(const std::string& request);
    // The backup link ended before the portal answered the session: its
    // request can no longer be answered (main loop).
    void backupLinkEnded();
    // Ends the run that waits for the backup connection (connection lock held).
    void failWaitingRun(E_GenericRC rc, const std::string& backupText, const std::string& restoreText);
    // The transfer-request window of a new CloudFS: "maxBufferedCloudReq" of
    // the backup settings, 100 without it.
    int requestWindow();
    // Hands the portal version and the extended-attributes flag to a CloudFS.
    void passPortalVersion(CloudFS& cloudFS);

    void reconnectToPortal();
    bool portalLinkUp();
    void applyThrottling(DataSet throttling);
    // The main include and exclude trees and their rules, anew.
    void rebuildMainTrees();

    DB* mDB;
    ManagementModule* mManagementModule;
    InteractiveStatus* mInteractiveStatus;
    BackupFSHelper* mFSHelper;
    std::unique_ptr<BackupStorageIface> mStorage;
    EncryptHandlerFactory* mEncryptFactory;
    std::string mClientName;
    std::string mConfigFile;
    std::string mConfigFolder;
    std::string mBackupSettingsPath;
    std::string mTemplatePath;
    std::string mStatusClassName;
    bool mAgent;

    // Lock order of the backup side (outer first; the sync engine's is in
    // CloudSync.h, the run's workers' in BackupThreadManager.h):
    //   - mClosedLock, then mConnectionLock (the readiness checks) and the
    //     engine's folder map (the folder look-up): a listing holds it
    //     across its portal round trip, so that closing waits for it. The
    //     run's cache iteration takes it per row, with only cache reads
    //     under it.
    //   - mConnectionLock, then mRunningLock: a backup or restore request,
    //     a session answer and a failed link start or end the run
    //     (startRunThread, threadTerminated) under it. Also under it: the
    //     connectors, the management module's requests, the making of the
    //     transfer clients and the engine's connected(). Recursive:
    //     connected() re-enters it through attachFolder and
    //     createBackupConnection.
    //   - mRunningLock, then mRunManagerLock (termBackup stops the run
    //     through its progress record, which calls stopBackupThreads), the
    //     progress record's and the dispatcher's locks, mBackupHistoryMutex
    //     (createCloudFolder), mShareMapLock (clearCache) and the backup
    //     folder. Recursive: trySetIsRunning re-enters it.
    //   - mRunManagerLock, then the transfer's locks (stopAllThreads);
    //     the manager goes, and its threads are joined, with it free.
    //   - mShareMapLock, then only the file system helper, database reads
    //     and the making of a CloudTransaction. Recursive: the settings'
    //     canonize re-enters it. The engine's update and the settings'
    //     store go with it free: a settings listener may end a run, whose
    //     thread takes it.
    //   - mBackupHistoryMutex, then the event log's writer (the manager's
    //     backupTaskEnded).
    //   - leaves, under which nothing is taken: mSessionUserLock,
    //     mStorageAbortLock, mStorageAnswerLock, and the tasks' own locks
    //     (SeedingTask, BackupQuotaTask), whose threads take mShareMapLock
    //     with theirs free.
    // Waits: termBackup waits on mRunEnded with mRunningLock taken once (the
    // wait frees it), its caller holding none of the locks above, which the
    // ending run takes. So the module commits to the database under none
    // of them either: the settings' listeners may end a run. The storage
    // poll waits on mStorageAnswered under mStorageAnswerLock alone. A run's
    // thread is joined (joinRunThread) with no lock held.
    //
    // Guarded by the running-state lock, whose condition tells a run's end.
    std::recursive_mutex mRunningLock;
    std::condition_variable_any mRunEnded;
    bool mRunning = false;
    bool mBackupRunning = false;
    SyncCallback* mSyncCallback = nullptr;
    SyncProgCallback* mProgCallback = nullptr;
    std::recursive_mutex mConnectionLock;
    std::recursive_mutex mClosedLock;
    bool mClosed = false;
    std::mutex mBackupHistoryMutex;

    std::atomic<bool> mStopNow{false};
    bool mCreateIfMissing = false;
    bool mShouldTriggerTask = false;
    bool mUseShareAsWorkDir = false;
    std::string mSyncId;

    DataSet mThrottlingSet;
    DataSet mScheduleSet;
    DataSet mBackupHistory;
    DataSet mRestoreHistory;
    DataSet mSeedingHistory;
    DataSet mApplicationSelection;
    DataSet mExternalDBBackup;

    // Backup configuration as last applied (main thread).
    DataSet mIncludeTree;
    DataSet mExcludeTree;
    FilterRulesVec mFilterRules;
    DataSet mAppliedBackupSettings;
    bool mInitialized = false;
    int mBackupConfStatus = 0;  // ordinal of "BackupConfStatusID"
    // Written by the main loop, read by the runs' threads.
    std::mutex mSessionUserLock;
    std::string mSessionUserName;  // under mSessionUserLock
    unsigned long long mConfigAppliedUptime = 0;
    bool mQuotaRequested = false;
    // Written by the folder attach from the portal's folder answer.
    std::atomic<bool> mXAttrsBackedUp{false};

    BackupSpeedHandler mSpeedHandler;
    ProcLink mProc;
    std::unique_ptr<SyncManager> mSyncManager;

    // Throttling: the stream outlives the task, which is destroyed first.
    std::unique_ptr<ThrottledOutputStream> mThrottledOut;
    std::unique_ptr<ThrottledTask> mThrottledTask;

    // The storage exchange: written by the storage's answers on the main
    // loop, read by the polling run, which each answer wakes.
    std::atomic<int> mStorageIfaceState{State_StorageIfaceCleared};
    std::mutex mStorageAnswerLock;
    std::condition_variable mStorageAnswered;
    std::mutex mStorageAbortLock;
    bool mStorageAbortFatal = false;   // under mStorageAbortLock
    std::string mStorageAbortMessage;  // under mStorageAbortLock
    std::atomic<bool> mSnapshotError{false};
    std::atomic<bool> mRestoreStoragePrepared{false};
    // The sync engine's bandwidth window over the engine's streams.
    std::unique_ptr<ThrottledTask> mSyncThrottledTask;

    // Folder attach state (main loop; the status text under the connection
    // lock). The key record is wiped when it goes.
    struct FolderKeyRecord {
        static constexpr int kSize = 68;
        char bytes[kSize] = {};
        ~FolderKeyRecord();
    };
    class FolderAnswerRelay;
    // The portal's answer to a request of this module, handed on while the
    // module lives: a request may outlive it on the management connection.
    std::unique_ptr<AAPIBufferedResponseChannel> folderAnswerChannel();
    // The request's number, -1 when nothing was sent.
    int sendFolderRequest(const std::function<int(AAPIBufferedResponseChannel*)>& send);
    void setFolderStatus(const std::string& text, int status);
    void setFolderStatusText(const std::string& text);
    void setLastFailure(const std::string& text);
    void receiveFolderAnswer(const AAPIRequest* request, const AAPIResponse& response, const std::string& body);
    void receivePlainAttach(DataSet answer, int rc);
    void storeAttachedKeys();
    // A folder of the device's own making is on its way or there: an answer
    // still to come to an earlier request was made without it.
    void dropPendingFolderAnswer();
    // Initialised, the portal link up and backup settings present.
    bool folderAttachable();
    std::string mStatusText;
    int mStatusTextStatus = -1;  // the status mStatusText tells more of
    int mFolderOpKind = 0;  // 0 plain attach, 1 encrypted attach, 2 create
    int mPendingSeq = -1;
    // The last folder request was answered or aborted; read by a start on
    // the command thread while the dispatcher attaches.
    std::atomic<bool> mFolderRequestEnded{false};
    bool mStoreKeys = false;
    FolderKeyRecord mFolderKeyRecord;
    std::string mEncryptionModeName;
    int mPassphrasePolicy = 0;
    std::shared_ptr<SyncModule*> mFolderAnswerTarget;
};
