#include "libcloudBackup/syncEngine/DefaultSyncRoot.h"

#include "common/Paths.h"

#include <sys/stat.h>

namespace {

const char kRootName[] = "/Cumulo";

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DefaultSyncRoot::forSessionUser(const std::string& userRoot, const std::string& user) {
    if (user.empty()) return "";
    if (!userRoot.empty()) return "/Users/" + user + kRootName;
    const std::string configured = Paths::get(PathId::SyncRoot);
    if (!configured.empty()) return configured;
    std::string home;
    // A home that is not there (the "/nonexistent" of system users) is no
    // place to make a folder the user's files land in.
    if (!homeOf(user, home) || home.empty() || home[0] != '/' || !isFolder(home)) return "";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + kRootName;
}
