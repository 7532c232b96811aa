#include "libcloudBackup/backupSets/BackupMountRecord.h"

#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"

#include <fstream>
#include <vector>

namespace {

const char kFileName[] = "backupMountPoints";

// Paths may hold any byte but NUL: one NUL-ended record each.
std::set<std::string> readRecord(const std::string& file) {
    std::set<std::string> out;
    std::ifstream in(file, std::ios::binary);
    std::string path;
    while (std::getline(in, path, '\0'))
        if (!path.empty()) out.insert(path);
    return out;
}

}  // namespace

BackupMountRecord::BackupMountRecord(const std::string& file) : mFile(file), mRecorded(readRecord(file)) {
    std::vector<std::string> mounts;
    NetworkSharesHandler::getMountPoints(mounts);
    mMounts.insert(mounts.begin(), mounts.end());
}

std::string BackupMountRecord::defaultFile() {
    std::string folder = Paths::get(PathId::DbDir);
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder + "/" + kFileName;
}

bool BackupMountRecord::checkSelectedFolder(const std::string& path) {
    const bool mounted = mMounts.count(path) > 0;
    if (mounted || mRecorded.count(path)) mMet.insert(path);
    return mounted || !mRecorded.count(path);
}

bool BackupMountRecord::onAbsentVolume(const std::string& path) const {
    if (mMounts.count(path)) return true;
    for (const std::string& mount : mRecorded) {
        if (mMounts.count(mount) || path.compare(0, mount.size(), mount) != 0) continue;
        if (path.size() == mount.size() || path[mount.size()] == '/' || mount.back() == '/') return true;
    }
    return false;
}

void BackupMountRecord::save(const std::function<bool(const std::string&)>& stillSelected) {
    std::set<std::string> kept = mMet;
    for (const std::string& path : mRecorded)
        if (!kept.count(path) && stillSelected(path)) kept.insert(path);
    if (kept == mRecorded) return;
    std::string content;
    for (const std::string& path : kept) content += path + '\0';
    const DurableFile::Result written = DurableFile::write(mFile, content);
    if (!written) {
        DlogFunc(DLOG_ERROR, "BackupMountRecord: failed to write %s: %s", mFile.c_str(), written.describe().c_str());
        return;
    }
    mRecorded = kept;
}
