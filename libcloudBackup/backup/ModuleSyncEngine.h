#pragma once
// What the cloud backup module asks of the two-way sync engine it owns: the
// portal link's ups and downs, the engine's mode and transfer switches, the
// logical file system and its path and caching helpers, the sync cache's
// reset, the synced folders that restores and listings read, and the
// transfer client and throttled stream the engine's transfers use.
//
// Ownership: the module makes the engine with makeCloudSync while it is
// constructed and deletes it before its storage interface; every pointer
// handed out is borrowed from the engine. Threads: the link, configuration
// and logical file system calls on the main thread (the link calls under the
// module's connection lock); the folder look-ups and accessors from any
// thread.
#include "db/DataSet.h"
#include "fileSync/MockFilesMode.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"

#include <memory>
#include <string>
#include <vector>

class AutoSharesApi;
class BackupFSHelper;
class CloudFolder;
class FileSync;
class ICachingModule;
class IEvictorDevice;
class IPathConvertor;
class ManagementModule;
class NASSession;
class RequestGenerator;
class SSLCtx;
class SyncManager;
class SyncModuleServices;
class SysHelper;
class ThrottledOutputStream;
struct DNSServiceInfo;

class ModuleSyncEngine {
public:
    virtual ~ModuleSyncEngine() = default;

    // The management link is up (signed in) or down.
    virtual void connected(SSLCtx* ctx, NASSession* session, const std::string& serverName,
                           DNSServiceInfo* service) = 0;
    virtual void disconnected() = 0;

    // The ordinal of "/config/cloudsync/mode" in EnableDisable; 1 is on.
    virtual int getModeFromDbXML() = 0;
    // The mock files mode the engine's transfer switches give a new folder.
    virtual MockFilesMode getMockFilesMode() const = 0;
    virtual void updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet& shareList) = 0;
    virtual void setPathConvertor(IPathConvertor* convertor) = 0;
    virtual void setCachingModule(ICachingModule* module) = 0;
    virtual void resetCloudSyncDB() = 0;

    virtual bool isCloudSyncFolder(long long folderId) = 0;
    // False when the engine has no such folder; cloudFolder stays null until
    // the folder is attached.
    virtual bool findSyncedFolder(long long folderId, CloudFolder*& cloudFolder) = 0;
    virtual std::vector<long long> getSyncedFolderIds() = 0;

    virtual FileSync* getFileSync() = 0;
    virtual ThrottledOutputStream* getThrottledOut() = 0;
    // For the agent core's cloud-sync commands dispatcher.
    virtual RequestGenerator* getRequestGenerator() = 0;
};

// The sync engine (CloudSync) over the module's collaborators; its
// constructor's rules and failures apply.
std::unique_ptr<ModuleSyncEngine> makeCloudSync(SyncManager* syncManager, SyncModuleServices* syncModule,
                                                ManagementModule* managementModule, const std::string& cacheRoot,
                                                AutoSharesApi* autoSharesApi, const std::string& templatePath,
                                                BackupFSHelper* backupFSHelper, SysHelper* sysHelper,
                                                IEvictorDevice* evictorDevice);
