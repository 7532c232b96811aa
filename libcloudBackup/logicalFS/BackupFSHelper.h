#pragma once
// The logical file system of backup roots: maps the logical top folders of
// backup selections (a share such as "root", a variable such as
// "$PRIMARYUSER") to physical paths and volumes. The defaults here are those
// of a platform whose paths are physical already; a platform overrides what
// differs. The maps change only on the main loop (setMaps); the backup and
// sync threads read an immutable snapshot (maps()), so a rebuild never
// changes a map under a reader.
#include "db/DataSet.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CloudTransaction;
class DB;
class LogicalFSListener;

class BackupFSHelper {
public:
    BackupFSHelper();
    virtual ~BackupFSHelper() = default;
    BackupFSHelper(const BackupFSHelper&) = delete;
    BackupFSHelper& operator=(const BackupFSHelper&) = delete;

    virtual DataSet getSeedingTargetVolumes() = 0;
    // Appends the folder(s) a variable names for userName to values; false
    // when it does not resolve.
    virtual bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& values,
                                    const std::string& userName, bool flag);
    virtual void updateStorageMap(bool flag);
    // The volumes a backup's storage preparation hands over (none here:
    // this platform's volumes come from the mount table).
    virtual void updateStorageMap(const std::vector<BackupStorageIface::Volume>& volumes);
    virtual bool getShareFullPathAndVol(const std::string& share, std::string& fullPath, std::string& volume);
    virtual bool getPhysicalPathToShare(const std::string& share, std::string& path);
    virtual bool isShareDefinedOnPath(const std::string& path, CloudTransaction* transaction);
    virtual bool getShareAndVol(const std::string& path, std::string& share, std::string& volume);
    virtual bool shouldSupportExtendedAttributes(const std::string& path);
    virtual void snapshotRemoved();
    virtual std::string getMaxFreeSpaceVolume(const VolumeMap& volumes);
    // Letter case ignored.
    virtual bool checkIfShareExist(const std::string& name);
    virtual bool getIsNestedShare(const std::string& share, DB* db, std::string& parentShare,
                                  CloudTransaction* transaction);
    virtual bool isShareRootExists();

    // Borrowed; told about every rebuild. Set before the configuration loads.
    void setListener(LogicalFSListener* listener) { mListener = listener; }
    // The current maps; any thread.
    std::shared_ptr<const LogicalFSMaps> maps() const;

protected:
    // Main loop only.
    void setMaps(std::shared_ptr<const LogicalFSMaps> maps);

    LogicalFSListener* mListener = nullptr;

private:
    mutable std::mutex mMapsLock;
    std::shared_ptr<const LogicalFSMaps> mMaps;
};
