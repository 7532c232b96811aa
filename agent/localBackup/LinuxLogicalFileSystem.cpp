/*
 * Presents the storage folder as the one logical root and, separately, lists the other mounted
 * volumes a seeding can write to. A configuration change arrives in apply(), which ignores what
 * changed and has rebuild() derive both maps again from the paths table. The volume listing uses
 * none of these maps: it reads the mount table afresh on each call. Variables in paths are
 * resolved from the account database or the environment.
 */
#include "agent/localBackup/LinuxLogicalFileSystem.h"

#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "libcloudBackup/logicalFS/LogicalFSListener.h"

#include <pwd.h>

#include <cstdlib>
#include <utility>

namespace {

const char* const kConfigBackup = "/config/backup";
const char* const kRoot = "root";

// An unknown user gives return value 0 with found still null, so both have to be tested. The
// entry's strings lie in buffer, so the home folder is copied out before returning. A record too
// large for the buffer counts as a failure.
bool homeOf(const std::string& user, std::string& home) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    home = found->pw_dir ? found->pw_dir : "";
    return true;
}

}  // namespace

LinuxLogicalFileSystem::LinuxLogicalFileSystem(DB* db) : mDB(db) {
    mDB->registerListener(kConfigBackup, *this, false);
}

LinuxLogicalFileSystem::~LinuxLogicalFileSystem() { mDB->unregisterListener(kConfigBackup, *this, false); }

// File systems of the kernel and of memory: nothing to carry to the portal.
static bool isPseudoFileSystem(const std::string& type) {
    static const char* const kPseudo[] = {"proc",    "sysfs",   "devtmpfs",  "devpts",   "tmpfs",    "cgroup",
                                          "cgroup2", "securityfs", "pstore", "debugfs",  "tracefs",  "mqueue",
                                          "hugetlbfs", "configfs", "fusectl", "bpf",     "autofs",   "binfmt_misc",
                                          "rpc_pipefs", "nsfs",   "ramfs",   "efivarfs", "selinuxfs", "overlay"};
    // The comparison is exact, so a type that is not listed, such as "ext4" or "nfs", counts as a
    // real volume.
    for (const char* pseudo : kPseudo)
        if (type == pseudo) return true;
    return false;
}

// The mounted volumes a seeding may write to: every mount point of the mount
// table but the root, the storage folder's own volume and the pseudo file
// systems; each named by its mount point.
DataSet LinuxLogicalFileSystem::getSeedingTargetVolumes() {
    DataSet volumes(DataSet::LIST, "name");
    std::vector<std::pair<std::string, std::string>> mounts;
    NetworkSharesHandler::getMounts(mounts);
    // The storage folder's volume: the longest mount point above it.
    const std::string storage = Paths::get(PathId::StorageDir);
    // The root is the fallback when no longer mount point lies above the storage folder.
    std::string storageVolume = "/";
    for (const auto& mount : mounts) {
        const std::string& point = mount.first;
        // The character after the prefix must be a slash: for storage "/data/store", the point
        // "/data" is above it, but "/dat" is not, since an "a" follows.
        const bool above = storage == point || point == "/" ||
                           (storage.compare(0, point.size(), point) == 0 && storage.size() > point.size() &&
                            storage[point.size()] == '/');
        if (above && point.size() > storageVolume.size()) storageVolume = point;
    }
    for (const auto& mount : mounts) {
        const std::string& point = mount.first;
        if (point == "/" || point == storageVolume || isPseudoFileSystem(mount.second)) continue;
        // A mount point can occur several times in the mount table; the name is the list's key, so
        // the first entry is kept.
        if (volumes.findByPrimaryKey(point.c_str()) != DataSet::NullDataSet) continue;
        DataSet volume(DataSet::OBJ, "SeedingVolume");
        volume.setAttribute("name", DataSet(point.c_str()));
        volume.setAttribute("path", DataSet(point.c_str()));
        volumes.add(volume);
    }
    return volumes;
}

// A resolved value is appended to values; on false the list is left as it was.
bool LinuxLogicalFileSystem::resolveEnvVariable(const std::string& variable, std::vector<std::string>& values,
                                                const std::string& userName, bool) {
    if (variable.empty() || variable[0] != '$') return false;
    if (variable == "$PRIMARYUSER" && !userName.empty()) {
        std::string home;
        if (!homeOf(userName, home)) return false;
        values.push_back(home);
        return true;
    }
    // The offset skips the "$". A variable that is set but empty is treated like an unset one.
    const char* value = getenv(variable.c_str() + 1);
    if (!value || !*value) return false;
    values.emplace_back(value);
    return true;
}

bool LinuxLogicalFileSystem::getShareFullPathAndVol(const std::string& share, std::string& fullPath,
                                                    std::string& volume) {
    fullPath = share;
    volume = "/";
    return true;
}

// The volumes passed in are not compared: the storage folder is the only volume rebuild() enters.
std::string LinuxLogicalFileSystem::getMaxFreeSpaceVolume(const VolumeMap&) {
    return Paths::get(PathId::StorageDir);
}

bool LinuxLogicalFileSystem::isShareRootExists() { return true; }

void LinuxLogicalFileSystem::apply(DB*, DBTransaction*, const std::string&, DataSet) { rebuild(); }

std::string LinuxLogicalFileSystem::GetDeviceLabel(const std::string&) { return ""; }

// The root is the storage folder of the paths table, which always has a
// value (default "/"), so the maps are never left empty by an unset variable.
void LinuxLogicalFileSystem::rebuild() {
    // Both maps are filled before setMaps() installs them, and the listener is told last, so it is
    // never called ahead of the installation.
    auto maps = std::make_shared<LogicalFSMaps>();
    DataSet shareList(DataSet::LIST, "name");
    const std::string storage = Paths::get(PathId::StorageDir);
    DataSet share(DataSet::OBJ);
    share.setAttribute("name", DataSet(kRoot));
    shareList.add(share);
    ShareData data;
    data.mSharePath = storage;
    data.mVolumeName = storage;
    maps->shares[kRoot] = data;
    maps->volumes[storage] = storage;
    setMaps(maps);
    if (mListener) mListener->updateLogicalFileSystem(maps->volumes, maps->shares, shareList, true);
}
