#pragma once
// The agent's one two-way sync engine: the synced-folder list of
// "/config/cloudsync" joined with the portal's folder template, one
// FolderData per synced folder, the sync cache connections, the commands of
// "CloudSyncSettings" and the status under "/proc/cloudsync".
//
// Ownership: made once by the cloud backup module, which outlives it; every
// pointer handed to the constructor is borrowed. The engine owns its cache
// connections, folders, locks and its event sender.
// Threads: construction, destruction, the configuration calls, the folder
// list and the template join run on the main thread, before the main loop
// starts or after it ended for the first two. The SyncEngineServices and
// CloudSyncHandler members, pathIsSynced and the accessors may be called from
// the engine's, the folders' and the cache's threads.
#include "common/BoostThread.h"
#include "common/FSUtils.h"
#include "common/RemoveLock.h"
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DataSet.h"
#include "db/OngoingCommandIface.h"
#include "db/ProcHandler.h"
#include "fileSync/DispatcherCallback.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libagent/BgTasker.h"
#include "libagent/GenericCommand.h"
#include "libagent/ConcurrentQueue.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/ProcLink.h"
#include "libagent/RequestInTask.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"
#include "libcloudBackup/portal/KOLPConnectorCallBack.h"
#include "libcloudBackup/runProgress/FolderIdentifier.h"
#include "libcloudBackup/runProgress/SyncTaskData.h"
#include "libcloudBackup/syncCache/CloudSyncHandler.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncEngine/FolderPathMap.h"
#include "libcloudBackup/syncEngine/MissingRootsWatch.h"
#include "libcloudBackup/syncEngine/SyncEngineServices.h"
#include "libcloudBackup/syncEngine/SyncSpeedHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncEngine/ExcludeNamePatterns.h"
#include "libcloudBackup/syncTransfer/ExcludeHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeMapHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeOverflowHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeThreadFailureHandler.h"
#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitorServices.h"
#include "libcloudBackup/syncTransfer/RequestGenerator.h"
#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AAPIBufferedResponseChannel;
class AAPIRequest;
class AAPIResponse;
class AutoSharesApi;
class BoostThread;
class CloudFile;
class CloudFS;
class CloudSyncDownloadTask;
class CloudSyncRequestHandler;
class ConcurrentCloudFileInputStream;
class CloudSyncUploadTask;
class KolpReceiver;
class SyncDispatcher;
class TLVInputStream;
class FileSync;
class KOLPConnector;
class SyncTaskProgCallback;
class SyncProgCallback;
class BackupFSHelper;
struct DNSServiceInfo;
class FileChangeEventSenderIface;
class FileSystemMonitor;
class ICachingModule;
class IEvictorDevice;
class IPathConvertor;
class ManagementModule;
class NASSession;
class SSLCtx;
class SyncCacheAsync;
class SyncCacheFileSystemScanner;
class SyncCacheDownloadFiles;
class SyncCacheInfo;
class SyncCacheReader;
class SyncCacheWriter;
class SyncManager;
class SyncModuleServices;
class SysHelper;
class ThrottledOutputStream;

class CloudSync : public DBListener,
                  public ProcHandler,
                  public IdleServiceHandler,
                  public CloudSyncHandler,
                  public CommandListener,
                  public SyncEngineServices,
                  public FileSystemMonitorServices,
                  public SyncTransferServices,
                  public FileChangeMapHandler,
                  public FileChangeOverflowHandler,
                  public FileChangeThreadFailureHandler,
                  public ExcludeHandler,
                  public RequestGenerator,
                  public KOLPConnectorCallBack,
                  public BgTasker,
                  public FolderIdentifier,
                  public ModuleSyncEngine {
public:
    // One "getFileSyncedList" command: lists a synced folder's entries (or
    // the synced folders under a path) with their states on a thread of
    // its own. Its path counts as in progress from its construction until
    // its work ended; the cache is not closed meanwhile
    // (closeCloudSyncDataBase waits). The requests share one cache reader,
    // which the close deletes. Made and started on the main thread; deletes
    // itself there after answering.
    class RequestGetFileSyncedList : public RequestInTask {
    public:
        // A request marked in progress without work of its own.
        RequestGetFileSyncedList(CloudSync& engine, std::string path, CmdResponseIface* response = nullptr);
        ~RequestGetFileSyncedList() override;
        RequestGetFileSyncedList(const RequestGetFileSyncedList&) = delete;
        RequestGetFileSyncedList& operator=(const RequestGetFileSyncedList&) = delete;

        // Null when the request may not run (no path, ten running, the path
        // running already, no synced folder there, the engine stopping or
        // its cache closing); the caller then answers an empty list.
        static RequestGetFileSyncedList* BuildRequest(CmdResponseIface* response, CloudSync* engine,
                                                      const std::string& requestPath, const std::string& path,
                                                      const std::map<std::string, std::string>& entries);
        void performRequest() override;
        void clearRequest();

        // Guarded by the engine's fileSyncedListMutex.
        static std::multiset<std::string> sActiveRequestsPaths;
        static SyncCacheReader* sSyncCacheReader;

    private:
        struct Registered {};
        RequestGetFileSyncedList(Registered, CloudSync& engine, std::string path, CmdResponseIface* response);

        CloudSync& engine;
        std::string path;
        bool cleared = false;

    public:
        long long folderId = 0;
        std::string sharePath;
        std::string folderRoot;
        std::map<std::string, std::string> entries;
    };

    // syncModule: the owner (asked for the database, the agent flag and the
    // share paths). cacheRoot: a fixed folder for the sync cache, empty for
    // the volume's. templatePath: where the portal's folder template lives.
    // Throws the database's DBException when a command is registered twice.
    CloudSync(SyncManager* syncManager, SyncModuleServices* syncModule, ManagementModule* managementModule,
              const std::string& cacheRoot, AutoSharesApi* autoSharesApi, const std::string& templatePath,
              BackupFSHelper* backupFSHelper, SysHelper* sysHelper, IEvictorDevice* evictorDevice);
    ~CloudSync() override;
    CloudSync(const CloudSync&) = delete;
    CloudSync& operator=(const CloudSync&) = delete;

    // DBListener: the configuration listener of "/config/cloudsync", the
    // template, the signed-in user's name, the portal's services and the
    // volumes. Main thread, inside a commit.
    bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                  std::vector<std::string>* problems) override;
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void migrate(DB* db, DBTransaction* tx, const std::string& path, DataSet data, unsigned long long fromVersion,
                 unsigned long long toVersion) override;
    const char* name() override { return "Cloud Sync module"; }

    // What the listener keeps in memory, refreshed at each apply of
    // "/config/cloudsync". Main thread.
    void checkThrottling();
    void initCloudSyncCounters(DataSet config);
    // Fills a missing sync path with the default root (DefaultSyncRoot),
    // without a per-user data root only while sync is switched on, and
    // makes the root's folder. Commits a transaction of its own, so the
    // listeners of "/config/cloudsync" run again, nested.
    void createDefaultPath();
    void setFileSyncConfiguration();
    void setExcludeFiles();
    // Records sub-folders taken out of a folder's exclusions since the
    // last check; true when any was.
    bool checkExcludeFoldersChanges();
    std::vector<long long> getFoldersToResetEvictor(DataSet list) const;
    void setSyncStatus(int status);
    void suspendSyncImpl(const std::string& reason);
    bool isDisconnectedState() const;
    // The ordinal of "/config/cloudsync/mode" in EnableDisable; 1 is on.
    int getModeFromDbXML() override;
    int getGlobalStatus() const { return syncStatus; }
    int getLastMode() const { return lastMode; }
    bool isSyncWhileFullScan() const { return syncWhileFullScan; }
    long long getSelfVerifyInterval() const { return selfVerifyInterval; }
    // The default names (temporary ones unless they sync) and the user's.
    bool isInDefaultExcludeList(const std::string& fullName, const std::string& path, const std::string& name);

    // Settings the portal's template may prescribe.
    std::string getCurrentPortalSettings();
    // The template's value of a setting unless the device's own one
    // overrides it.
    DataSet updateTemplateSetting(const char* name);
    bool sameAsTemplate(DataSet entry);
    bool templateFolderEntryChanged(DataSet entry, DataSet templateEntry);

    // ProcHandler: "/proc/cloudsync" and "/proc/cloudsync/throughput".
    DataSet supply(const std::string& path) override;

    // CommandListener.
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;

    // CloudSyncHandler.
    void handleResetCloudSync() override { resetRequested = true; }
    void addFileToUpdateList(long long folderId, const std::string& path) override;

    // SyncEngineServices; the members both interfaces name serve
    // SyncTransferServices too.
    bool shouldTerm() override { return shouldTerminate; }
    bool isCloudSyncRunning() override { return running; }
    void setRestartSync() override { restartSyncRequested = true; }
    // Also FileChangeOverflowHandler's.
    void restartCloudSyncAndPerformFullScan(long long folderId, const std::string& reason) override;
    void setSyncError(const std::string& text, int globalStatus) override;
    long long getMaxVersionNumber() override;
    std::string getDeviceUuid() override;
    void notifyFilesChanges() override;
    bool isInExcludeList(const std::string& fullName, const std::string& path, const std::string& name) override;
    bool isStubsEnabled() override { return stubsEnabled; }
    bool isPinnedByCachingModule(long long folderId, const std::string& path) override;
    bool skipDownloadOnRename() override { return mShouldPortalAlwaysWin; }
    bool skipDownloadOnUpdateXAttr() override { return skipDownloadOnXAttrUpdate; }
    void updateFileInfoWithAdditionalAttr(const std::string& fullPath, FSUtils::FileInfo& info) override;
    bool isFileLocked(long long folderId, const std::string& relativeName) override;
    void pushChangedFolderForScan(const ChangedFolderForScan& item) override;
    void pushChangedFolderForScanToFront(const ChangedFolderForScan& item) override;
    bool shouldTermFullScan() override { return shouldTermFullScanFlag; }
    bool shouldTermConflictFilesRemoval() override { return shouldTermConflictFilesRemovalFlag; }
    long long getFullScanId() override { return fullScanId; }
    StubScanSynchronizer* getStubScanSynchronizer() override { return &stubScanSynchronizer; }
    // The download task's population of a folder path (the caller's
    // thread); false without a task, for a folder not synced, or while
    // sync stops.
    bool populateFiles(long long folderId, const std::string& path, bool force) override;
    // Queues the file on the download task's queue (the caller's thread);
    // nothing without a task or while sync stops.
    void insertFileToDownloadQueue(long long folderId, SyncCacheWriter* writer, SyncCacheReader* reader,
                                   CloudFile* file) override;
    void increaseScanningCounter() override { counters->increaseScanningCounter(); }
    void setCheckedForDeleteTotalToScanned() override { counters->setCheckedForDeleteTotalToScanned(); }
    void increaseFilesCheckedForDeleteCounter() override { counters->increaseFilesCheckedForDeleteCounter(); }
    void increaseRemoveDeletedFilesCounter() override { counters->increaseRemoveDeletedFilesCounter(); }
    // Nothing to mark on this platform.
    void markFolderToScan(SyncCacheWriter*, long long, bool) override {}
    SyncCacheWriter* getSyncCacheWriter() override { return cacheWriter.get(); }
    DB* getDB() override { return db; }

    // SyncTransferServices (below: the knowledge, accessors and status
    // members it names).
    std::string syncToString(FSUtils::FileInfo& info, const std::string& fullPath, bool withExtended) override;
    bool shouldPortalAlwaysWin() override { return mShouldPortalAlwaysWin; }

    // The module's shares and volumes; the sync cache opens only once
    // they came.
    void updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet& shareList) override;

    // Sets the restart request; the idle tick acts on it once delaySeconds
    // have passed (0: at once).
    void handleCallTermSync(const std::string& reason, int delaySeconds) override;
    void incrementFullScanId();

    // The sync cache in "<volume>/.zovra/cloudSync" (or the fixed cache
    // root): opened by the listener and the run cycle, closed here and by
    // the destructor. Close is safe when nothing is open. Main thread.
    void openCloudSyncDataBase();
    void closeCloudSyncDataBase();
    void resetGlobalStatusData();
    virtual void rescanFilesIfNeeded();
    // Drops the indexes an upgrade left, on a thread of its own; the cache
    // stays closed meanwhile.
    void dropIndexOnUpgrade();
    void initUpgradeThread();
    void threadDropIndexOnUpgrade();
    // Waits for the index drop's thread, if one ran.
    void joinIndexUpgradeThread();
    bool isIndexUpgradeRunning() const { return indexUpgradeRunning; }
    bool isIndexDropDone() const { return indexDropDone; }
    bool isCheckPopulateFolders() const { return checkPopulateFolders; }
    bool isCacheOpen() const { return cacheReader != nullptr; }
    const std::string& getWorkPath() const { return workPath; }
    // The packed copy of the cache; empty before the cache was opened.
    virtual std::string getRecoveryDBPath() const;
    // Packs a consistent copy of the cache (taken through SQLite's backup
    // while writers go on) as the recovery copy. Blocks the caller.
    virtual void createRecoveryDB();
    std::string getCachePath(const std::string& path);
    void deleteSyncCacheFile(const std::string& path);
    void resetCloudSyncDB() override;
    void resetCloudSyncDB(const std::string& path, const std::string& secondPath);

    // Each folder's knowledge and history, by folder id; an unknown id is
    // logged. Any thread.
    void updateCloudSyncKnowledgeSuccess(long long folderId, const FileVersion& version, SyncKnowledge& other) override;
    void updateCloudSyncKnowledgeFailure(long long folderId, ExceptionsTypes::ExceptionType type,
                                         const FileVersion& version) override;
    virtual void updateCloudSyncKnowledgeFailureRange(long long folderId, ExceptionsTypes::ExceptionType type,
                                                      const std::string& device, long long first, long long last);
    void saveCloudSyncKnowledge(long long folderId, SyncCacheWriter* writer) override;
    void updateAndSaveCloudSyncKnowledge(long long folderId, const FileVersion& version, SyncKnowledge& other,
                                         SyncCacheWriter* writer) override;
    void setBackupHistory(long long folderId, const DataSet& history) override;
    // Every folder's versions and exceptions, in id order.
    virtual DataSet getSyncKnowledgeFromDB(SyncCacheReader* reader);

    // The stored folders list. Main thread.
    long long getFolderID(DataSet* params) const override;
    DataSet stopSyncingFolderHandler(long long id) override;
    DataSet stopSyncingFolder(DataSet& list, long long id);
    DataSet startSyncingFolder(DataSet& list, DataSet entry, bool merge, bool overrideExisting);
    bool addFolderToList(DataSet& list, DataSet entry, bool merge, bool overrideExisting, DataSet& answer,
                         DataSet& target);
    // 0 stored, 6 refused by the template check, 2 any other failure.
    int saveFoldersList(DataSet& list);
    void setPortalFoldersList(DataSet* portalList, bool fromTemplate);
    bool setPortalFolderById(DataSet& portalEntry, DataSet& configured);
    void setPortalFolderByName(DataSet& portalEntry, DataSet& configured);
    // Renames a folder under the sync root after its rename at the portal:
    // single names only, never over an existing item.
    void changeFolderName(const std::string& oldName, const std::string& newName);

    // Run control.
    void startCloudSync();
    // plainStop: the stop's error text gets status 0, else the mode's rule.
    void termSync(const std::string& reason, bool plainStop);
    // Status by the mode and the portal's sync service.
    void setSyncError(const std::string& text);
    void resetSyncError();
    void sendSyncStatusEvent();

    // The synced-folder list and the portal's template.
    DataSet getCloudSyncFoldersList() const;
    DataSet getCloudSyncFoldersList(DataSet configuration, const std::string& topic) const;
    void joinFoldersListAndTemplateList();
    void addTemplateFolderToFoldersList(DataSet entry, DataSet list, std::map<long long, DataSet>& byId);
    std::string getLocalFolder(DataSet entry);
    std::string buildLocalFolder(DataSet entry);
    static std::string buildLocalFolder(DataSet entry, const std::string& root, const std::string& userName);
    std::string changePathToSharePath(const std::string& path);
    std::string getFolderRealPath(const std::string& path);
    bool isSameSharePath(const std::string& a, const std::string& b);
    bool pathIsSynced(const std::string& path);
    // A template's local folder may only lie in the signed-in user's home
    // or the locally set sync root; logs the refusal.
    bool isAllowedTemplateFolder(const std::string& realPath) override;
    virtual void onInvitationsAllowedModeChanged();
    static std::string createLocalPathWithSep(const std::string& path);

    // Folders: one per enabled entry of the list. The engine owns them; a
    // lookup shares the object, so a worker's reference outlives a rebuild
    // that drops the folder.
    void addFolderData(std::unique_ptr<FolderData> folder);
    std::shared_ptr<FolderData> getFolderData(long long folderId);
    // The same folder as the transfer side sees it.
    std::shared_ptr<TransferFolder> getTransferFolder(long long folderId) override;
    // The folder holding path (a path inside it too).
    std::shared_ptr<FolderData> getFolderData(const std::string& path);
    bool getFolderID(const std::string& path, long long& id);
    std::string getFolderName(long long folderId) override;
    std::string getFolderOwner(long long folderId) override;
    std::string getFolderLogicalPath(long long folderId);
    std::map<long long, std::shared_ptr<FolderData>> getFolderDataMap();
    std::map<long long, std::shared_ptr<TransferFolder>> getTransferFolders() override;
    bool findSyncedFolder(long long folderId, CloudFolder*& cloudFolder) override;
    std::vector<long long> getSyncedFolderIds() override;
    std::map<long long, std::shared_ptr<FolderData>> getNewFolders();
    // A folder object for a list entry, entered in both maps. Null (with
    // an error line) when its path would leave the sync root.
    std::shared_ptr<FolderData> createFolderData(DataSet entry);
    // The same object, in neither map; without folderMapMutex, as it reads
    // the cache.
    std::shared_ptr<FolderData> makeFolderData(DataSet entry);
    // Into the folder map (an id there stays) and, with a real path, the
    // names map; the caller holds folderMapMutex.
    void enterFolderLocked(const std::shared_ptr<FolderData>& folder);
    // Rebuilds the folder objects from the list: unchanged ones stay, new
    // ones also go to newFolders.
    void createEnableFoldersMap(DataSet list, std::map<long long, std::shared_ptr<FolderData>>& newFolders);
    void createEnableFoldersMap(DataSet list);
    // Out of the names map and newFolders, and into the cache's
    // folders-to-delete table.
    void deleteFromMaps(const std::shared_ptr<FolderData>& folder);
    // Out of the names map and newFolders; the caller holds folderMapMutex.
    void forgetFolderLocked(const std::shared_ptr<FolderData>& folder);
    // Into the cache's folders-to-delete table; without folderMapMutex,
    // which comes after the cache's writer lock.
    void recordFoldersDeleted(const std::vector<std::shared_ptr<FolderData>>& folders);
    void createFoldersNameMap();
    // The names of the enabled entries of list; the caller holds
    // folderMapMutex and read the list before taking it.
    void fillFoldersNameMapLocked(DataSet list);
    // The scan-on-change worker's body; runs until the engine or its scans
    // stop (then interrupted).
    void threadScanOnChange(SyncCacheWriter* writer);
    void insertToChangedFoldersForScan(long long folderId, const std::string& path, bool pinning, bool userRequest);
    void stopScanOnChange();

    // Accessors.
    bool isSyncRestarting() const override { return termAndRestartRequested && shouldTerminate; }
    bool isShouldTermAndStartSyncFlagSet() const override { return termAndRestartRequested; }
    int isCloudStorageDirectModeEnabled() const { return cloudStorageDirectMode; }
    DataSet getBackupHistory() const { return backupHistory; }
    std::mutex& getBackupHistoryMutex() { return *backupHistoryMutex; }
    std::string getSyncError() override;
    const std::string& getSyncPath() const { return syncPath; }
    const std::string& getSessionUserName() const { return sessionUserName; }
    std::string getCurrentUploadFile();
    std::string getCurrentDownloadFile();
    void setCurrentUploadFile(const std::string& path) override;
    bool getForceGetUploadCounterFromDB() const { return forceGetUploadCounterFromDB; }
    bool getForceGetDownloadCounterFromDB() const { return forceGetDownloadCounterFromDB; }
    void setForceGetUploadCounterFromDB() override { forceGetUploadCounterFromDB = true; }
    void setForceGetDownloadCounterFromDB() { forceGetDownloadCounterFromDB = true; }
    FileChangeEventSenderIface* getFileChangeEventSender() override { return fileChangeEventSender.get(); }
    ManagementModule* getManagementModule() override { return managementModule; }
    SyncManager* getSyncManager() { return syncManager; }
    AutoSharesApi* getAutoSharesApi() { return autoSharesApi; }
    SysHelper* getSysHelper() { return sysHelper; }
    IEvictorDevice* getEvictorDevice() { return evictorDevice; }
    ThrottledOutputStream* getThrottledOut() override { return throttledOut.get(); }
    bool isThirdPartyShutDownSync() const { return thirdPartyShutDownSync; }
    bool shouldSyncTempFiles() const { return syncTempFiles; }
    bool isDbFixFinished() const { return dbFixFinished; }
    SyncModuleServices* getSyncModule() { return syncModule; }
    SyncCacheInfo* getSyncCacheInfo() override { return syncCacheInfo.get(); }
    SyncCacheDownloadFiles* getSyncCacheDownloadFiles() override { return syncCacheDownloadFiles.get(); }
    CloudSyncCounters* getCloudSyncCounters() override { return counters.get(); }
    std::string getTermReason() const;
    time_t getRestartTime() const { return restartTime; }
    bool isResetRequested() const { return resetRequested; }
    void setPathConvertor(IPathConvertor* convertor) override { pathConvertor = convertor; }
    IPathConvertor* getPathConvertor() { return pathConvertor; }
    void setCachingModule(ICachingModule* module) override { cachingModule = module; }
    ICachingModule* getCachingModule() { return cachingModule; }
    void enableDisableStubs(bool enable) { stubsEnabled = enable; }
    void setShouldSyncTempFiles(bool sync) { syncTempFiles = sync; }
    void setThirdPartyShutDownSync(bool shutDown) { thirdPartyShutDownSync = shutDown; }
    void setInvitationSettings(bool allowed, bool publicLinkAllowed);
    const FileSyncConfiguration& getFileSyncConfiguration() const { return fileSyncConfiguration; }
    MockFilesMode getMockFilesMode() const override;
    RequestGenerator* getRequestGenerator() override { return this; }

    // --- Folder attach, preparation pass, scans (53B) ---
    // The folder attach at the portal over the management connection: the
    // plain stage for every folder in a valid state, then the encrypted
    // stage for the folders whose key came back. A success connects the
    // sync connection. Main thread; the answers come on the main loop.
    virtual void attachMultiFolders();
    virtual void attachEncryptedMultiFolders();
    // The answer of either stage; a stale sequence is ignored.
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body);
    bool createCloudSyncFolder(DataSet folderResult);
    bool createCloudSyncFolder(DataSet folderResult, long long& folderId);
    void setFolderEncryptedData(long long folderId, const std::string& encryptedFolderKey, const std::string& salt);
    void setUnhandledFoldersErrorMsg(int rc);
    void setAttachFolderErrorMsg(int rc);
    bool setAttachFolderErrorMsg(DataSet& folderResult, int rcFolder);
    bool isClockDriftKnown() const { return clockDriftKnown; }
    long long getClockDrift() const { return clockDrift; }

    // The preparation pass over the sync cache before a run, on a thread
    // of its own, which then starts the folder handling and the workers.
    void startFixDbBeforeSyncThread();
    void threadFixDbBeforeSync(SyncCacheWriter* writer);
    void fixDbBeforeSyncFinish();
    // Each stops one of the engine's threads and waits for it; main thread.
    void waitForFixDbBeforeSync();
    void waitForLocalFullScanThread();
    void waitForScanOnChangeThread();
    void waitForClearConflictScanThread();
    // All four, in that order.
    void waitForThreads();
    bool checkIfExtendedAttributesSupported();
    bool isXattrEnabled(long long folderId);
    void updateFoldersWithExAttrSet(long long folderId, bool enable);
    void locateACLChangesInFoldersTable(DataSet reply);
    int getNumCloudFolders();
    // The one-shot repairs ran: the idle tick writes their keys back.
    bool isRepairFlagsDone() const { return repairFlagsDone; }
    bool isFix4GbDone() const { return fix4GbDone; }
    bool isCheckPopulateDone() const { return checkPopulateDone; }

    // Scans: a full scan of the folders (kind 1) or a self-verification
    // (kind 2) on the scan thread; the end of the first scan starts the
    // download side. The conflict-copy removal on a thread of its own.
    bool startFileSystemScanIfNeeded();
    // Stops a previous scan thread and starts one of kind over folders.
    void startFullScanThread(std::map<long long, std::shared_ptr<FolderData>> folders, int kind);
    void threadLocalFileSystemFullScan(std::map<long long, std::shared_ptr<FolderData>>& folders,
                                       SyncCacheWriter* writer);
    void unmarkFolderToScan(SyncCacheWriter* writer, long long folderId);
    void fillFoldersToSelfScanVerification();
    // The folders a self-verification has still to scan.
    std::set<long long> getFoldersToVerify() {
        std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
        return foldersToScan;
    }
    void startConflictFilesRemoval();
    void threadDeleteConflictFilesFromLocalFileSystem(std::map<long long, std::shared_ptr<FolderData>>& folders);
    virtual void scanFileSystemFinish();
    virtual void scanFileSystemFinish_internal();
    int getScanKind() const { return scanKind; }
    bool isDownloadSideStarted() const { return downloadSideStarted; }
    // The change listener's entries (any listener thread).
    int insertFile(long long folderId, const FileChangeEvent& event, SyncCacheReader* reader,
                   FSUtils::FileInfo* info) override;
    int handleFileChangesMap(long long folderId, long long unused, SyncCacheReader* reader) override;
    bool isInExcludeFolders(long long folderId, const std::string& dir, const std::string& name);
    // The listener lost events: sync restarts with a full scan.
    void handleOverflow(long long folderId) override;
    void handleThreadError() override;
    void stopHandlingFileSystemEvents() {}
    bool isCloudSyncFolder(long long folderId) override;
    std::string getCumuloUrlPrefix();
    DataSet getDeletedListPerFolder(long long folderId, DataSet& list);
    // The item being downloaded: folderPath/subPath/name without a trailing
    // separator.
    void setCurrentDownloadFile(const std::string& name, const std::string& subPath, const std::string& folderPath);
    void resetCurrentDownloadFileData() override;
    std::string getCurrentDownloadPath();
    // Whether path is the item being downloaded (a file) or holds it (a
    // folder), compared by whole path components.
    bool fileObjectContainsCurrentDownlodedFile(bool isFolder, const std::string& path);
    // --- end (53B) ---
    // --- Local side (54L): the disk-space and locked-file monitor, exclusion
    // of listened items. The run cycle starts the monitor with each sync run,
    // once the cache is open, and stops it at termination; main thread.
    void startFileSystemMonitor();
    void stopFileSystemMonitor();
    // Null while no sync run has one.
    FileSystemMonitor* getFileSystemMonitor() override { return fileSystemMonitor.get(); }
    void registerLockedFile(long long folderId, const std::string& relativePath) override;
    // FileSystemMonitorServices: getTransferFolder above; the download
    // side's retry.
    void onDownloadRetry(TransferFolder* folder, ExceptionsTypes::ExceptionType type) override;
    // ExcludeHandler: a directory by the folder's excluded folders, a file
    // by the exclude lists.
    bool shouldBeExcluded(long long folderId, bool isDir, const std::string& dirPath,
                          const std::string& name) override;
    // --- end (54L) ---

    // Set from "/config/cloudsync/shouldPortalAlwaysWin" and the session
    // answer; a rename of a stub then goes without downloading it.
    static std::atomic<bool> mShouldPortalAlwaysWin;

    // --- Download side (55A): the task of the current sync session, made
    // from the configuration and ended by termSync. Null between sessions.
    // Main thread for create and stop; the pointer is read by workers.
    CloudSyncDownloadTask* createDownloadTask();
    CloudSyncDownloadTask* getCloudSyncDownloadTask() { return downloadTask.get(); }
    // Ends the download side with reason; the task stays until termSync.
    void StopDownloadTask(const std::string& reason);
    // The file at path (relative to the folder root) downloaded now unless
    // it is local already; blocks the caller. False without a task or while
    // sync stops (termSync waits for the callers of both entries).
    bool downloadFile(long long folderId, const std::string& path, SyncProgCallback* progress);
    // A reader of the file at path (queued for download meanwhile), owned
    // by the caller; null without a task, while sync stops, or when the
    // file cannot be streamed.
    ConcurrentCloudFileInputStream* openStreamingFile(long long folderId, const std::string& path);
    // --- end download side ---

    // --- Sync session, run, idle tick, stop and status ---
    // The answer of "addNewSessionMultiFolders" on the sync connection.
    class SyncSessionAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit SyncSessionAAPICback(CloudSync* engine) : engine(engine) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        CloudSync* engine;
    };
    // Told by the sync connection's frame reader when the link broke.
    class SyncDispatcherCallback : public DispatcherCallback {
    public:
        explicit SyncDispatcherCallback(CloudSync* engine) : engine(engine) {}
        void terminated() override;

    private:
        CloudSync* engine;
    };

    // The management link is up (signed in) or down. Main thread.
    void connected(SSLCtx* ctx, NASSession* session, const std::string& serverName,
                   DNSServiceInfo* service) override;
    void disconnected() override;
    // Makes the engine's own connector on first use and points it at the
    // portal; it connects only once a folder attach succeeded.
    void createSyncConnection(SSLCtx* ctx, NASSession* session, const std::string& serverName,
                              DNSServiceInfo* service);
    void connectSyncConnection();
    // The portal's clock minus the device's, as the plain attach answered
    // it: the idle tick's clock checks count drift from here. Not known:
    // jumps only restart a refused attach.
    void setPortalTimeDelta(bool known, long long delta);
    // KOLPConnectorCallBack of the sync connection: 4 asks for the session,
    // 5 fails the start and has the management link reconnect.
    void updateState(sockaddr_storage address, eKolpConnectStatus state, const char* error, int failedRetries,
                     long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    void sessionAnswer(int status, const std::string& body);
    void sessionAborted(const std::string& request);
    static bool getConfigFlagFromPortal(DataSet& reply, const char* name);
    static std::string getConfigStringFromPortal(DataSet& reply, const char* name);
    // Applies an accepted session and arms the delayed start.
    void startRunCloudSync();
    // Starts a run: the background task and the preparation pass.
    void runCloudSync();
    int calculateMaxBlocksRequest(DataSet configured);
    void startHandleCloudFolders(const std::map<long long, std::shared_ptr<FolderData>>& folders);
    bool isConnected();
    bool isSyncConnected();
    long long getCurrentFolderID();
    bool isPortalVersionBefore(const std::string& version) override;
    unsigned getPortalVersion() const { return portalVersion; }
    KOLPConnector* getSyncConnector() { return syncConnector.get(); }
    CloudFS* getCloudFS() override { return cloudFS.get(); }
    FileSync* getFileSync() override { return fileSync.get(); }
    bool isStartPending() const { return startPending; }
    void setShouldTerm(bool stop) { shouldTerminate = stop; }
    bool shouldPortalWinInConflict() const override { return portalWinsConflict; }
    bool shouldPortalWinInFolderConflict() const override { return portalWinsFolderConflict; }
    bool isPortalSupportMultipleUploads() const override { return portalSupportMultipleUploads; }
    bool isPortalSupportGetByGuid() const { return portalSupportGetByGuid; }
    std::string getSharingFolderName();
    SyncTaskProgCallback* getProgressCallback() { return progressCallback.get(); }

    // The once-a-second tick: write-backs, the delayed start, restarts,
    // clock checks, heals and the "sync failed" alert. Main thread.
    void IdleHandler() override;
    // False when sync is off already (status 0) or a run is active.
    bool suspendSync(const std::string& reason);
    bool unsuspendSync();
    void startSelfScanVerification();
    void sendHealFoldersStatusesRequest();
    void finishCloudSyncTask(E_TaskRunningStatus status);
    void interruptCloudSyncDB();
    void resetCloudSyncSettings();

    // Computed status (any thread).
    DataSet getServiceStatus();
    int getSyncGlobalStatus(const std::set<int>& fromFolders);
    int getFolderSyncStatus(FolderData* folder, SyncCacheReader* reader);
    void setStatusInSync();
    void setStatusInUpload(bool uploading) override;
    void downloadQueueDrained() override;
    bool isDownloading();
    // BgTasker of the run's "Cloud Sync" task.
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void setResult(DataSet& result);
    void stopTask();
    void restartTask();
    int getTaskID() const { return taskData.mTaskId; }
    const SyncTaskData& getTaskData() const { return taskData; }
    SyncSpeedHandler& getSpeedHandler() { return speedHandler; }
    // --- end sync session ---
    // --- Portal requests and the upload side (54U) ---
    // The ten portal-request workers of a run: each takes the oldest
    // request the portal opened on the sync connection and serves it by
    // its type byte. Started when the run's preparation ended, stopped by
    // termSync. A failing request is logged and closed; its worker goes on.
    static constexpr int SEND_TO_PORTAL_THREADS = 10;
    void startCloudSyncSendToPortalThreads();
    void stopCloudSyncSendToPortalThreads();
    virtual void threadCloudSyncSendToPortal(SyncCacheWriter* writer, SyncCacheReader* reader);
    // One request of a worker, taken from the multiplexer and released.
    void serveSyncRequest(SyncDispatcher* dispatcher, int seq, SyncCacheWriter* writer, SyncCacheReader* reader);
    void handleSetStatusRequest(TLVInputStream* stream, KolpReceiver* receiver);
    // Creates the upload task when a run has none (main or preparation
    // thread).
    void createTasksIfNeeded();
    CloudSyncUploadTask* getCloudSyncUploadTask() { return uploadTask.get(); }
    // Any thread: the workers start on the preparation thread.
    int getSendToPortalThreadCount() const { return sendToPortalThreadCount.load(); }
    // Every folder of folders without a change listener gets the
    // platform's one over the second cache reader; then those not yet
    // watching start.
    void createFileChangeListeners(const std::map<long long, std::shared_ptr<FolderData>>& folders);
    void startFileChangeListener(const std::map<long long, std::shared_ptr<FolderData>>& folders);
    // The run's own work queue (folder status healing); made when the
    // workers start unless sync stops, deleted by termSync.
    void startRequestHandler();
    void stopRequestHandler();
    CloudSyncRequestHandler* getRequestHandler();
    // On the request handler's worker: every folder, in id order while sync
    // does not stop, re-derives its status bits from the cache.
    void healFoldersStatuses(SyncCacheReader* reader) override;
    time_t getLastHeal() const { return lastHeal; }
    // --- end (54U) ---

    // --- Commands of "CloudSyncSettings" (60C): the handlers behind the
    // dispatcher. A command answers for the user at the other end of its
    // session: reads and writes on disk are checked as that user, never
    // with the daemon's own rights. Main thread unless said.
    // Whether the session's user may read (or change) path; no session or
    // a full-permission module of the agent's own may, other sessions of
    // modules may not.
    bool sessionMayAccess(NASSession* session, const std::string& path, bool modify);
    // Answers the refusal of adding path, logged with its reason.
    static void failCumuloCreation(CmdResponseIface* response, int code, const std::string& path);
    // Per-path sync status (any thread for the list helpers).
    DataSet GetFileSynced(DataSet* request, SyncCacheReader* reader);
    int GetFileSyncedHelper(bool isDirectory, const std::string& sharePath, DataSet& answer, SyncCacheReader* reader,
                            const std::string& path);
    static std::string normalizeExcluded(const std::string& path);
    bool GetFileSyncedListParams(const std::string& path, long long& folderId, std::string& sharePath,
                                 std::string& folderRoot);
    void getCloudRootSyncList(const std::string& requestPath, const std::string& sharePath, DataSet& list,
                              SyncCacheReader* reader);
    void addSyncedDirectoryFromPath(const std::string& path, const std::string& name, DataSet& list,
                                    SyncCacheReader* reader);
    void GetFileSyncedList(const std::string& sharePath, const std::string& folderRoot, long long folderId,
                           DataSet& list, SyncCacheReader* reader);
    void addSyncedDirectory(long long folderId, const std::string& relativePath, const std::string& name,
                            DataSet& list, SyncCacheReader* reader);
    void addSyncedFile(int status, const std::string& name, DataSet& list, const std::string& localPath);
    // Folder commands.
    void setFoldersList(DataSet* params);
    void isInCloudSync(DataSet& list, unsigned& level, std::vector<std::string> pathParts, DataSet& answer);
    bool pathIsSynced(const std::string& path, bool skip);
    DataSet startSyncingFolderHandler(DataSet* params);
    // Answers itself: error (1, "Permission Denied") when the session's
    // user may not create it.
    void makeNewLocalFolder(CmdResponseIface* response, const std::string& path, NASSession* session);
    DataSet getCumuloUrl(const std::string& path, bool invite, bool collaboration);
    DataSet excludeFolder(DataSet list, const std::string& path);
    // Null after it answered an error itself.
    DataSet includeFolder(CmdResponseIface* response, DataSet list, const std::string& path);
    // Where a path lies for exclusion: the synced folder entry holding it
    // below its root, and the path relative to that root.
    struct ExclusionTarget {
        DataSet entry;
        std::string relative;
    };
    // None when the path is a synced root itself, in no synced folder, or in a
    // folder made from a template.
    std::optional<ExclusionTarget> findExclusionTarget(DataSet list, const std::string& physical);
    std::string physicalPath(const std::string& path);
    DataSet getCopyLinkDefaults(const std::string& path, bool isDirectory);
    void fixNotSyncedFiles();
    DataSet restartSyncingFolderHandler(CmdResponseIface* response, DataSet* params);
    void setInvitationDefaults(int lifetime, int maxValidityDuration) {
        inviteLifetime = lifetime;
        invitationMaxValidityDuration = maxValidityDuration;
    }
    bool isFixNotSyncedFiles() const { return fixNotSyncedFilesFlag; }
    // Status and maintenance commands.
    OngoingCommandIface* handleRequestGetFilesFromDB(DataSet* params, CmdResponseIface* response);
    void handleRequestGetCloudSyncStatus(CmdResponseIface* response);
    void handleRequestGetCloudSyncFolderStatus(DataSet* params, CmdResponseIface* response);
    // Only folders whose root the session's user may read.
    DataSet getSyncFailedFiles(NASSession* session);
    void deleteConflictFilesFromFileSystem(DataSet* params);
    void deleteAllConflictFilesFromFileSystem();
    virtual void verifyCountersFromTrace(DataSet* params, DataSet& answer);
    bool isGetFilesFromDBRunning() const { return getFilesFromDBRunning; }
    // The folders a session's user may read, by id.
    std::map<long long, std::shared_ptr<FolderData>> getReadableFolders(NASSession* session);
    DataSet getSyncKnowledgeFromDB(SyncCacheReader* reader,
                                   const std::map<long long, std::shared_ptr<FolderData>>& folders);
    // A folder the portal created (or merged) for localPath, appended to
    // the stored list; result gets its entry.
    DataSet addCumuloDS(DataSet entry, DataSet result, const std::string& localPath);
    void setPinnedFolder(DataSet entry, bool pinned);
    // A synced folder has exactly this name.
    bool isFolderSynced(const std::string& name);
    // --- end commands (60C) ---

    // --- Portal folder lists, home folder, requests for the portal and
    // synced-folder answers (60R). Main thread unless said.
    // The portal's current details of the synced folders: sent at most once
    // per 120 s after an answer, never while one is pending; an abort or a
    // refused send lets the next call go at once.
    class GetUpdatedFoldersListRequest : public AAPIBufferedResponseChannel {
    public:
        GetUpdatedFoldersListRequest(DB*, CloudSync* engine) : engine(engine) {}
        // Throws "Not connected to portal" without a connected management
        // link (unless throttled or pending).
        void getUpdatedFoldersList();
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;
        void resetLastCacheUpdate() { lastAnswer = kNoAnswer; }
        void resetOngoingCacheUpdate() { pending = false; }
        bool isPending() const { return pending; }

    private:
        CloudSync* engine;
        static constexpr long long kNoAnswer = -1;
        // Uptime second of the last answer: a wall clock set back must not
        // hold the next list off.
        std::atomic<long long> lastAnswer{kNoAnswer};
        std::atomic<bool> pending{false};
        std::shared_ptr<AAPIBufferedResponseChannel*> relayTarget;
    };
    // The answer of the device's portal folder list asked for the home
    // folder; the fields are set just before the request goes out.
    class GetFoldersAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit GetFoldersAAPICback(CloudSync* engine) : engine(engine) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;
        void reset();

        std::string localFolder;
        bool homeMissing = false;
        bool fromTemplate = false;
        DataSet excludeFolders = DataSet::NullDataSet;

    private:
        CloudSync* engine;
    };
    // The answer of a generic portal command (generateRequestCommand).
    class RequestClient {
    public:
        virtual ~RequestClient() = default;
        virtual void requestSucceeded(DataSet result) = 0;
        virtual void requestFailed() = 0;
    };
    // One generic portal command at "/devices/<device>": sent when made
    // (throws "CloudRequest - Not connected to portal" without a connected
    // management link), answered once from the main loop, then deleted.
    // Both channels may be null; a refused send completes as failed.
    class CloudRequest : public OngoingCommandIface, public GenericCommand, public AAPIBufferedResponseChannel {
    public:
        CloudRequest(DB* db, CloudSync* engine, CmdResponseIface* response, RequestClient* client,
                     const std::string& command, const std::string& resultAttribute, const std::string& schemaClass,
                     DataSet parameters);
        ~CloudRequest() override;
        CloudRequest(const CloudRequest&) = delete;
        CloudRequest& operator=(const CloudRequest&) = delete;
        void abortCommand() override { response = nullptr; }
        int getTimeout() override { return 180; }
        void operator()() override;
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& reply, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        void sendRequest(DataSet parameters);
        void fail();
        void post();

        DB* db;
        CloudSync* engine;
        CmdResponseIface* response;
        RequestClient* client;
        DataSet result = DataSet::NullDataSet;
        int errorCode = 0;
        std::string errorText;
        std::string command;
        std::string resultAttribute;
        std::string schemaClass;
    };
    struct FolderSyncInfo {
        long long folderId = 0;
        std::string name;
        std::string localPath;
    };
    struct PinnedFolderInfo {
        std::string path;
        bool pinned = false;
        bool operator<(const PinnedFolderInfo& other) const { return path < other.path; }
    };

    GetUpdatedFoldersListRequest& getUpdatedFoldersRequest() { return *updatedFoldersRequest; }
    GetFoldersAAPICback& getHomeFolderRequest() { return *homeFolderRequest; }
    // Every changed local path recorded since the last call, once each, in
    // order ("folder" objects); empties the record.
    DataSet getUpdatedFoldersList();
    // Home folder: asked for at a start while none is listed.
    void checkHomeFolderSettings();
    DataSet getHomeFolder();
    void setHomeFolder(DataSet portalFolders, const std::string& localFolder, DataSet excludeFolders,
                       bool fromTemplate);
    // Sharing settings of the updated-folders answer (any thread).
    bool isManagePersonalFoldersAllowed() const { return managePersonalFoldersAllowed; }
    bool isManageProjectsAllowed() const { return manageProjectsAllowed; }
    bool isInvitationPublicLinkAllowed() const { return invitationPublicLinkAllowed; }
    int getInviteLifetime() const { return inviteLifetime; }
    int getInvitationMaxValidityDuration() const { return invitationMaxValidityDuration; }
    static std::string createCumuloUrl(const std::string& path);
    // The folder's link suffix and portal path from the portal's cumuloUrl.
    void setFolderCumuloUrl(FolderData& folder, const std::string& path);

    // Synced folders as clients see them, in id order.
    DataSet getSyncedFoldersList(SyncCacheReader* reader);
    DataSet createSyncedFolderEntry(FolderData* folder, SyncCacheReader* reader);
    // Asks the portal for fresh details first (throws "Not connected to
    // portal" when it cannot), then lists with the engine's reader.
    DataSet getSyncedFoldersListWrapper();
    DataSet getSyncedFolder(long long folderId, SyncCacheReader* reader);
    void revertReadOnlyFolders(const std::string& command, DataSet* params, SyncCacheReader* reader);
    DataSet GetBackupServerParmas();

    // Requests other modules may make of the engine.
    void generateRequestCommand(RequestClient* client, const std::string& command, const std::string& resultAttribute,
                                const std::string& schemaClass, DataSet parameters);
    void generateSyncFoldersRequest(const std::map<long long, FolderSyncInfo>& toSync,
                                    const std::map<long long, FolderSyncInfo>& toStop);
    void generatePinnedFoldersRequest(const std::map<long long, std::set<PinnedFolderInfo>>& pinned,
                                      long long pinningVersion);
    long long getPinnedFolderVersion();
    void generateClearSyncFoldersRequest();
    void getCurrentSyncedFolderIdList(std::set<long long>& ids);
    // Seconds; read by the download side (any thread).
    int getSendExceptionsInterval() override;
    int getSendLockedFolderExceptionsInterval() override;
    // --- end (60R) ---

private:
    void registerCommands();
    void unregisterCommands();
    void unregisterListeners();
    // Whether a built local folder stays inside the sync root; logs the
    // refusal.
    bool isConfinedToSyncRoot(DataSet entry, const std::string& path);
    void applyCloudSyncSettings(DBTransaction* tx, DataSet data, bool enabled, bool switchedOn, bool& start);
    // "/config/cloudsync/path", empty when it is not set.
    std::string configuredSyncRoot();
    // A running sync whose root is no longer set, or on no volume, is
    // stopped with the status that says so; true when it was stopped.
    bool stopWhenSyncRootUnusable();
    void closeAfterFailedOpen();
    // An accepted local path for a template path, empty (with the refusal
    // logged) when it is not allowed.
    std::string allowedTemplatePath(const std::string& templatePath);
    DataSet readConfig(const std::string& path) const;
    // Stops the listeners of folders that have left the map. A listener
    // thread holds its folder while it reports and takes the map's lock to
    // find it, so this runs with that lock free and before the engine's
    // reference goes: a folder must never end on its own listener's thread.
    static void stopListenersOf(const std::vector<std::shared_ptr<FolderData>>& folders);

    // Lock order of the engine (outer first; FolderData.h has the
    // folders' own):
    //   - runMutex (main thread, the command handlers): termSync holds it
    //     while it takes every lock below and joins the workers.
    //     Recursive: the start and stop of a run re-enter it.
    //   - foldersToScanMutex, then scanKindMutex (the idle pass starts a
    //     self-verification under both), then the scan thread is joined.
    //     Both recursive: the scan start re-enters them.
    //   - the cache's writer lock and the database's lock, then
    //     folderMapMutex (the download side and the listeners look folders
    //     up inside their transactions), recursive as lookups nest; under
    //     it nothing writes the cache or makes a folder.
    //   - backupHistoryMutex, then folderMapMutex and the folder's history
    //     lock (setBackupHistory).
    //   - monitorMutex, then the file system monitor's locks;
    //     downloadTaskLock, then the download task's locks (the retry
    //     notices, and the task's deletion); requestHandlerMutex, then the
    //     request handler's; fileSyncedListMutex, then only what making or
    //     deleting the listing's reader takes.
    //   - leaves, under which nothing is taken: statusMutex,
    //     excludeListMutex, filesToUpdateMutex, termReasonMutex,
    //     xattrFoldersMutex, syncRequestMutex, uploadTaskLock.
    // The waits on fileSyncedListDone are interruption points.
    std::unique_ptr<std::mutex> fileSyncedListMutex;
    std::unique_ptr<boost::condition_variable_any> fileSyncedListDone;
    DB* db;
    std::set<std::string> registeredCommands;
    std::unique_ptr<std::recursive_mutex> runMutex;
    std::unique_ptr<std::mutex> excludeListMutex;
    std::unique_ptr<std::mutex> filesToUpdateMutex;
    std::unique_ptr<std::recursive_mutex> folderMapMutex;
    mutable std::mutex statusMutex;
    bool dbFixFinished = false;
    SyncManager* syncManager;
    SyncModuleServices* syncModule;
    ManagementModule* managementModule;
    std::unique_ptr<std::mutex> backupHistoryMutex;
    AutoSharesApi* autoSharesApi;
    std::atomic<bool> shouldTerminate{false};
    bool sessionConnected = false;
    RemoveLock removeLock;
    std::string syncError;
    std::atomic<int> syncStatus{0};
    DataSet backupHistory;
    std::string cacheRoot;
    std::string syncPath;
    std::unique_ptr<SyncCacheInfo> syncCacheInfo;
    std::unique_ptr<SyncCacheReader> cacheReader;
    std::unique_ptr<SyncCacheWriter> cacheWriter;
    std::unique_ptr<SyncCacheAsync> cacheAsync;
    std::unique_ptr<SyncCacheReader> cacheReader2;
    std::unique_ptr<SyncCacheReader> scanCacheReader;
    std::unique_ptr<SyncCacheDownloadFiles> syncCacheDownloadFiles;
    // Wakes the portal-request workers; the sync connection's multiplexer
    // signals it, under the mutex, for every request the portal opens.
    std::mutex syncRequestMutex;
    std::condition_variable syncRequestCondition;
    FilesChangedSignal filesChanged;
    std::atomic<bool> shouldTermFullScanFlag{false};
    std::atomic<bool> shouldTermConflictFilesRemovalFlag{false};
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> termAndRestartRequested{false};
    // A restart is asked for from worker threads and carried out on the
    // main thread.
    mutable std::mutex termReasonMutex;
    std::string termReason;  // under termReasonMutex
    std::atomic<time_t> restartTime{0};
    void setTermReason(const std::string& reason);
    std::atomic<bool> running{false};
    std::string templatePath;
    std::string sessionUserName;
    BackupFSHelper* backupFSHelper;
    // Folder and path inside it, recorded by the cache writer under its
    // writer lock; the folder is looked up only when the list is taken, so
    // filesToUpdateMutex stays a leaf.
    std::set<std::pair<long long, std::string>> filesToUpdate;
    std::unique_ptr<ThrottledOutputStream> throttledOut;
    SysHelper* sysHelper;
    std::map<long long, std::shared_ptr<FolderData>> newFolders;
    std::atomic<bool> forceGetUploadCounterFromDB{true};
    std::atomic<bool> forceGetDownloadCounterFromDB{true};
    std::string currentUploadFile;
    std::string currentDownloadFile;
    std::atomic<bool> restartSyncRequested{false};
    bool invitationsAllowed = false;
    bool invitationPublicLinkAllowed = true;
    IPathConvertor* pathConvertor = nullptr;
    ICachingModule* cachingModule = nullptr;
    std::atomic<bool> skipDownloadOnXAttrUpdate{false};
    int cloudStorageDirectMode = 2;
    std::atomic<bool> stubsEnabled{false};
    IEvictorDevice* evictorDevice;
    std::unique_ptr<CloudSyncCounters> counters;
    // Counters replaced while workers may still hold them; freed with the
    // engine.
    std::vector<std::unique_ptr<CloudSyncCounters>> retiredCounters;
    StubScanSynchronizer stubScanSynchronizer;
    bool thirdPartyShutDownSync = false;
    std::map<long long, std::shared_ptr<FolderData>> folderDataMap;
    FolderPathMap folderNames;
    std::unique_ptr<FileChangeEventSenderIface> fileChangeEventSender;
    std::recursive_mutex foldersToScanMutex;
    std::set<long long> foldersToScan;
    FileSyncConfiguration fileSyncConfiguration;
    std::atomic<long long> fullScanId{0};
    ConcurrentQueue<ChangedFolderForScan> changedFoldersForScan;
    bool syncTempFiles = false;

    // The configuration listener's state.
    int lastMode = 0;
    DataSet foldersList;
    std::atomic<bool> syncWhileFullScan{false};
    DataSet throttlingSettings;
    std::atomic<bool> fix4GbFiles{false};
    bool cloudFileSharing = false;
    std::string portalUser;
    long long enabledUptime = 0;
    std::atomic<long long> selfVerifyInterval{0};
    ExcludeNamePatterns defaultExcludeFiles;
    ExcludeNamePatterns userExcludeFiles;
    // The default names' match; the caller holds excludeListMutex.
    bool matchesDefaultExcludes(const std::string& fullName);
    std::map<long long, std::set<std::string>> excludedFoldersById;

    // The sync cache's place and its upgrade.
    std::string workPath;
    bool logicalFSKnown = false;
    VolumeMap volumes;
    ShareMap shares;
    std::atomic<bool> indexUpgradeRunning{false};
    std::atomic<bool> indexDropDone{false};
    std::unique_ptr<boost::thread> indexUpgradeThread;
    bool checkPopulateFolders = false;
    // --- Folder attach, preparation pass, scans (53B) ---
    class AttachAnswerRelay;
    int sendAttachRequest(const std::function<int(AAPIBufferedResponseChannel*)>& send);
    void handlePlainAttachAnswer(DataSet& reply, int rc);
    void handleEncryptedAttachAnswer(DataSet& reply, int rc);
    void finishAttach(int succeeded, bool unhandled, int lastCode, bool countPlain);
    void fixPopulatePaths(SyncCacheWriter* writer);
    // Stops and joins one worker thread, raising flag meanwhile.
    static void stopThread(std::unique_ptr<BoostThread>& thread, std::atomic<bool>& flag);
    static std::unique_ptr<BoostThread> startThread(boost::function<void()> body);
    std::shared_ptr<CloudSync*> attachAnswerTarget;
    int attachOperation = 0;
    unsigned attachRequestSeq = UINT_MAX;
    bool extendedAttributesSupported = false;
    // The idle tick's clock bookkeeping, seeded by the plain attach answer.
    std::atomic<long long> clockDrift{0};
    std::atomic<bool> clockDriftKnown{false};
    time_t lastClockCheck = 0;
    unsigned lastUptime = 0;
    std::atomic<time_t> lastHeal{0};
    // Roots found missing, watched for their return between the looks.
    std::unique_ptr<MissingRootsWatch> missingRoots;
    std::unique_ptr<BoostThread> fixDbThread;
    std::unique_ptr<BoostThread> fullScanThread;
    std::unique_ptr<BoostThread> scanOnChangeThread;
    std::unique_ptr<BoostThread> conflictRemovalThread;
    // Held by whoever starts or stops a scan (also while it joins the old
    // one); the scan thread itself clears the kind without it.
    std::recursive_mutex scanKindMutex;
    std::atomic<int> scanKind{0};
    std::atomic<bool> repairFlagsDone{false};
    std::atomic<bool> fix4GbDone{false};
    std::atomic<bool> checkPopulateDone{false};
    // Stands for the download side's running flag until it exists.
    std::atomic<bool> downloadSideStarted{false};
    std::mutex xattrFoldersMutex;
    std::set<long long> xattrFolders;
    std::string currentDownloadPath;
    // --- end (53B) ---
    // --- Local side (54L): the monitor of the current sync run and its
    // thread. The pointer is guarded by monitorMutex: folder threads ask it
    // while the main thread starts and stops runs.
    std::mutex monitorMutex;
    std::unique_ptr<FileSystemMonitor> fileSystemMonitor;
    std::unique_ptr<BoostThread> fileSystemMonitorThread;
    // --- end (54L) ---
    // --- Download side (55A) ---
    std::unique_ptr<CloudSyncDownloadTask> downloadTask;
    // --- end download side ---
    // --- Download side's notices (59E): guards the downloadTask pointer for
    // the disk-space and locked-file monitor's thread.
    std::mutex downloadTaskLock;
    // The task under downloadTaskLock; null between sessions.
    CloudSyncDownloadTask* currentDownloadTask();
    // --- end download side's notices ---
    // --- Download thread (56F): runs the download side's change feed; the
    // stop joins it after the download side's term has ended its run.
    void threadCloudSyncGetFromPortal();
    void joinGetFromPortalThread();
    std::unique_ptr<BoostThread> getFromPortalThread;
    // --- end download thread ---
    // --- Sync session, run, idle tick, stop and status ---
    std::unique_ptr<SyncSessionAAPICback> sessionCallback;
    std::unique_ptr<SyncDispatcherCallback> dispatcherCallback;
    // Made on the first connected and kept; CloudFS only loses its
    // multiplexer at a stop. Destroyed before the callbacks above.
    std::unique_ptr<KOLPConnector> syncConnector;
    std::unique_ptr<CloudFS> cloudFS;
    std::unique_ptr<FileSync> fileSync;
    // Samples the sync connection's streams from the applied session to the
    // stop; destroyed before the connector that owns them.
    SyncSpeedHandler speedHandler;
    std::atomic<bool> startPending{false};
    time_t connectTime = 0;
    int startDelay = 0;
    time_t lastHourlyRetry = 0;
    time_t runStartTime = 0;
    time_t lastSeenRunning = 0;
    time_t lastFailAlert = 0;
    unsigned portalVersion = 0;
    std::string portalServerName;
    std::string portalUserName;
    std::atomic<bool> portalWinsConflict{false};
    std::atomic<bool> portalWinsFolderConflict{false};
    std::atomic<bool> portalSupportMultipleUploads{false};
    std::atomic<bool> portalSupportGetByGuid{false};
    std::string sharingFolderName;
    std::atomic<bool> inUpload{false};
    time_t lastSelfVerify = 0;
    SyncTaskData taskData;
    std::unique_ptr<SyncTaskProgCallback> progressCallback;
    // --- end sync session ---
    // --- Commands (60C) ---
    class RequestGetFilesFromDB;
    // The portal requests: each answers once and deletes itself.
    class GeneralRequest;
    class Request;
    class AddSharedWithMeFolderRequest;
    class CreateSyncFolderRequest;
    class RemoveFolderRequest;
    class CopyLinkRequest;
    // Each throws "Not connected to portal" without a connected management
    // link; the command then has no other answer.
    OngoingCommandIface* startFoldersListRequest(CmdResponseIface* response, bool isTemplate);
    OngoingCommandIface* startCreateSyncFolderRequest(CmdResponseIface* response, const std::string& localPath,
                                                      const std::string& cloudName, bool merge,
                                                      const std::string& specialType);
    OngoingCommandIface* startAddSharedWithMeFolderRequest(CmdResponseIface* response, const std::string& name);
    OngoingCommandIface* startRemoveFolderRequest(CmdResponseIface* response, long long folderId);
    OngoingCommandIface* startCopyLinkRequest(CmdResponseIface* response, long long folderId,
                                              const std::string& sharePath, DataSet mode, DataSet expiresOn,
                                              const std::string& portalAddress);
    static DataSet noEvictorAnswer();
    OngoingCommandIface* addToCloudSyncChecks(DataSet* params, CmdResponseIface* response, NASSession* session,
                                              bool special);
    OngoingCommandIface* getFilesFromDBFor(DataSet* params, CmdResponseIface* response, NASSession* session);
    void restartConflictFilesRemoval(std::map<long long, std::shared_ptr<FolderData>> folders);
    // The portal's defaults of the copy-link dialog, 0 until it sent them.
    std::atomic<int> inviteLifetime{0};
    std::atomic<int> invitationMaxValidityDuration{0};
    std::atomic<bool> fixNotSyncedFilesFlag{false};
    std::atomic<bool> getFilesFromDBRunning{false};
    // --- end commands (60C) ---
    // --- Portal folder lists and home folder (60R) ---
    std::unique_ptr<GetUpdatedFoldersListRequest> updatedFoldersRequest;
    std::unique_ptr<GetFoldersAAPICback> homeFolderRequest;
    std::atomic<bool> managePersonalFoldersAllowed{false};
    std::atomic<bool> manageProjectsAllowed{false};
    std::shared_ptr<AAPIBufferedResponseChannel*> homeFolderTarget;
    // The portal's updated-folders answer applied to the engine's settings
    // and folders.
    void applyUpdatedFoldersAnswer(DataSet& answer);
    // --- end (60R) ---
    // --- Portal requests and the upload side (54U) ---
    std::vector<std::unique_ptr<BoostThread>> sendToPortalThreads;
    std::atomic<int> sendToPortalThreadCount{0};
    std::unique_ptr<CloudSyncUploadTask> uploadTask;
    // Guards the uploadTask pointer while the preparation thread may make
    // it; the stop reads it through currentUploadTask until it has joined
    // that thread.
    std::mutex uploadTaskLock;
    CloudSyncUploadTask* currentUploadTask();
    // Made on the preparation thread, used and deleted on the main thread.
    std::mutex requestHandlerMutex;
    std::unique_ptr<CloudSyncRequestHandler> requestHandler;
    // --- end (54U) ---
    // Last, so that reads of "/proc/cloudsync" end first.
    ProcLink procLink;
    ProcLink throughputProcLink;
};
