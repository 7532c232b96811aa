#include "libcloudBackup/backupSets/BackupMountRecord.h"

#include "common/Dlog.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

bool syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool writeDurably(const std::string& file, const std::string& content) {
    const std::string temp = file + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == content.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is durable once the folder is synced.
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    return syncPath(folder, O_RDONLY | O_DIRECTORY);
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
    if (!writeDurably(mFile, content)) {
        DlogFunc(DLOG_ERROR, "BackupMountRecord: failed to write %s: %s", mFile.c_str(), strerror(errno));
        return;
    }
    mRecorded = kept;
}
