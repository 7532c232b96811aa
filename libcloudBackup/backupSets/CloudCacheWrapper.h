#pragma once
// The cloud caches of one backup or restore run: one per backup volume, in
// the volume's cache folder, plus one for the device's own configuration
// backup ("Device Configuration"). Never fails as a whole: a volume whose
// cache cannot be opened has none (and a log line). Owns its caches; used by
// the run's threads, which serialize on each cache's connection.
#include "common/StringUtils.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"

#include <map>
#include <memory>
#include <string>

class CloudCacheWrapper {
public:
    using VolumeMap = std::map<std::string, std::string, case_insensitive_less>;

    // volumes: volume name to root path. An empty cacheFolder puts each cache
    // in the volume's own ".zovra" folder.
    CloudCacheWrapper(const VolumeMap& volumes, const std::string& cacheFolder, const std::string& dbFileName,
                      bool temporary);

    // Letter case ignored; null when the volume has no cache.
    CloudCacheDB* getCloudCacheByVolName(const std::string& name) const;
    const std::map<std::string, std::unique_ptr<CloudCacheDB>, case_insensitive_less>& caches() const {
        return mCaches;
    }
    void setTempDirectory(const std::string& volumeName);
    // Failures are logged and the next cache follows.
    void createIndexes(bool cloudOnly);
    void createLocalFilesTables();

    // The cache folder of a volume; a volume name becomes one path component.
    static std::string cacheFolderOf(const std::string& cacheFolder, const std::string& volumeName,
                                     const std::string& rootPath);

private:
    bool mTemporary;
    std::string mDbFileName;
    std::string mCacheFolder;
    VolumeMap mVolumes;
    std::map<std::string, std::unique_ptr<CloudCacheDB>, case_insensitive_less> mCaches;
};
