#pragma once
// The logical file system on this platform: one logical root, "root", for
// the storage folder of the paths table (PathId::StorageDir), on one volume.
// Paths are physical already, so most operations keep the defaults. The maps
// are rebuilt on every change below "/config/backup" (main loop) and the
// listener is told each time. Registers with db on construction and
// unregisters on destruction; db must outlive it.
#include "db/DBListener.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

class DB;

class LinuxLogicalFileSystem : public BackupFSHelper, public DBListener {
public:
    explicit LinuxLogicalFileSystem(DB* db);
    ~LinuxLogicalFileSystem() override;

    DataSet getSeedingTargetVolumes() override;
    // "$PRIMARYUSER" with a user name: that account's home folder; any other
    // variable (or "$PRIMARYUSER" without a user): the environment.
    bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& values,
                            const std::string& userName, bool flag) override;
    bool getShareFullPathAndVol(const std::string& share, std::string& fullPath, std::string& volume) override;
    std::string getMaxFreeSpaceVolume(const VolumeMap& volumes) override;
    bool isShareRootExists() override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "LinuxLogicalFileSystem"; }

    static std::string GetDeviceLabel(const std::string& device);

private:
    void rebuild();

    DB* mDB;
};
