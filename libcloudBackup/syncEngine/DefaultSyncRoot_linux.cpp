/*
 * Finds a user's home folder on Linux through the system's user database.
 */
#include "libcloudBackup/syncEngine/DefaultSyncRoot.h"

#include <pwd.h>

#include <vector>

bool DefaultSyncRoot::homeOf(const std::string& user, std::string& home) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // An unknown user can return 0 with found still null, so both are tested.
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return false;
    // Copied, because pw_dir points into the local buffer.
    home = found->pw_dir;
    return true;
}
