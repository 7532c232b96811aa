/*
 * Opens one cache database for each volume and one more for the device configuration, and keeps
 * them in a map that the later calls look up or walk. All opening happens in the constructor: the
 * folder is made first, then the database in it. A failure concerns one cache alone, so callers
 * must expect a volume without one.
 */
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "fileSync/CloudFSTrace.h"

#include <sys/stat.h>

namespace {

const char* const kDeviceConfiguration = "Device Configuration";

// The caches name every backed-up file: only the agent may read them.
void makePrivateFolder(const std::string& path) {
    // Creates one level only, so the parent must exist. An existing folder makes mkdir fail, and
    // chmod then narrows its mode.
    if (::mkdir(path.c_str(), 0700) != 0) ::chmod(path.c_str(), 0700);
}

// The percent sign is escaped too, which keeps different names apart: "a/b" becomes "a%2Fb", while
// a volume really named "a%2Fb" becomes "a%252Fb".
std::string escapeComponent(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string CloudCacheWrapper::cacheFolderOf(const std::string& cacheFolder, const std::string& volumeName,
                                             const std::string& rootPath) {
    // The given cacheFolder must end in a slash, as nothing is put in between: "/c/" and volume
    // "a/b" give "/c/.zovra/a%2Fb/".
    if (cacheFolder.empty()) return rootPath + "/" + ".zovra";
    return cacheFolder + ".zovra" + "/" + escapeComponent(volumeName) + "/";
}

CloudCacheWrapper::CloudCacheWrapper(const VolumeMap& volumes, const std::string& cacheFolder,
                                     const std::string& dbFileName, bool temporary)
    : mTemporary(temporary), mDbFileName(dbFileName), mCacheFolder(cacheFolder), mVolumes(volumes) {
    if (!mCacheFolder.empty()) makePrivateFolder(mCacheFolder + ".zovra");
    for (const auto& volume : mVolumes) {
        if (mCaches.count(volume.first)) continue;
        const std::string folder = cacheFolderOf(mCacheFolder, volume.first, volume.second);
        makePrivateFolder(folder);
        try {
            // Since C++17 the right side runs first, so an opening that throws adds no map entry.
            // The loops further down use each entry without a null test and depend on that.
            mCaches[volume.first] = std::make_unique<CloudCacheDB>(folder, mDbFileName, mTemporary);
            BACKUP_TRACE("CloudTransaction: Create CloudCache to vol '%s'\n", volume.first.c_str());
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to create CloudCache (error=%s) for volume %s\n", e.what(),
                     volume.first.c_str());
        }
    }
    // A volume of this name, in whatever letter case, already holds the key, and its cache then
    // serves the configuration too.
    if (mCaches.count(kDeviceConfiguration)) return;
    const std::string folder = Paths::get(PathId::DeviceConfigCacheDir);
    makePrivateFolder(folder);
    try {
        mCaches[kDeviceConfiguration] = std::make_unique<CloudCacheDB>(folder, mDbFileName, mTemporary);
        BACKUP_TRACE("CloudTransaction: Create CloudCache for '%s'\n", kDeviceConfiguration);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to create CloudCache (error=%s) for %s\n", e.what(), kDeviceConfiguration);
    }
}

CloudCacheDB* CloudCacheWrapper::getCloudCacheByVolName(const std::string& name) const {
    const auto found = mCaches.find(name);
    return found == mCaches.end() ? nullptr : found->second.get();
}

void CloudCacheWrapper::setTempDirectory(const std::string& volumeName) {
    CloudCacheDB* cache = getCloudCacheByVolName(volumeName);
    // The directory applies to the whole process, not just to this volume's connection.
    if (cache) cache->setTempStoreDirectory();
}

void CloudCacheWrapper::createIndexes(bool cloudOnly) {
    for (const auto& cache : mCaches) {
        try {
            cache.second->createIndexes(cloudOnly);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to create tables indexes:  %s\n", e.getFullText().c_str());
        }
    }
}

void CloudCacheWrapper::createLocalFilesTables() {
    for (const auto& cache : mCaches) {
        try {
            cache.second->createLocalFilesTable();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to create localfiles table:  %s\n", e.getFullText().c_str());
        }
    }
}
