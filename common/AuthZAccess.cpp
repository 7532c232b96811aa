/*
 * Answers whether the current client, or a named user, may read or change a path, by testing
 * access with that user's credentials. setAuthzClientContext stores one client for all callers of
 * the instance; the current-user checks copy it under the lock and then work without the lock. For
 * them, no client means granted, a name that can't be resolved means refused, and only a known
 * client reaches the access tests.
 */
#include "common/AuthZAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/UserAccess.h"

AuthZAccess* AuthZAccess::mInstance = nullptr;

AuthZAccess* AuthZAccess::instance() {
    static AuthZAccess* created = [] {
        mInstance = new AuthZAccess();
        return mInstance;
    }();
    return created;
}

void AuthZAccess::setAuthzClientContext(std::string context) {
    // The name is looked up before the lock is taken, so a slow lookup holds up no check; state
    // and credentials then change together.
    posix_credentials_cxx creds;
    const Client client = context.empty()                                     ? Client::None
                          : ZVGetCredsByName(context.c_str(), creds) == 0 ? Client::Known
                                                                          : Client::Unknown;
    std::lock_guard<std::mutex> lock(mLock);
    mClient = client;
    mCreds = creds;
}

// True means that creds must be checked. False means granted is already the answer: true for no
// client, false for an unknown one.
bool AuthZAccess::clientCredentials(posix_credentials_cxx& creds, bool& granted) {
    std::lock_guard<std::mutex> lock(mLock);
    granted = mClient == Client::None;
    if (mClient != Client::Known) return false;
    creds = mCreds;
    return true;
}

bool AuthZAccess::checkAccessForCurrentUser(std::string path, bool modify, bool) {
    posix_credentials_cxx creds;
    bool granted;
    if (!clientCredentials(creds, granted)) return granted;
    return check(creds, path, modify);
}

std::vector<bool> AuthZAccess::checkReadAccessForCurrentUser(int dirFd,
                                                             const std::vector<ListedEntry>& entries) {
    posix_credentials_cxx creds;
    bool granted;
    if (!clientCredentials(creds, granted)) return std::vector<bool>(entries.size(), granted);
    std::vector<AccessQuery> queries;
    queries.reserve(entries.size());
    // The queries point into the names held by entries, which must stay unchanged until the call
    // below returns; their order matches entries, so results line up by index.
    for (const ListedEntry& entry : entries)
        queries.push_back({entry.name.c_str(), readMode(dirFd, entry.name, entry.info.type)});
    std::vector<bool> allowed = accessAsUserAtEach(creds, dirFd, queries, true);
    // An item without type information is refused whatever the test said, as checkRead does for a
    // single path.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].info.type == FSUtils::NO_INFO) allowed[i] = false;
    return allowed;
}

bool AuthZAccess::checkSearchAccessForCurrentUser(const std::string& folder) {
    posix_credentials_cxx creds;
    bool granted;
    if (!clientCredentials(creds, granted)) return granted;
    return accessAsUser(creds, folder.c_str(), X_OK, true) == 0;
}

bool AuthZAccess::checkAccessForUser(const std::string& user, const std::string& path, bool modify) {
    posix_credentials_cxx creds;
    // An empty name is refused here, whereas an empty client context grants.
    if (user.empty() || ZVGetCredsByName(user.c_str(), creds) != 0) return false;
    return check(creds, path, modify);
}

bool AuthZAccess::check(const posix_credentials_cxx& creds, const std::string& path, bool modify) {
    if (!modify) return checkRead(creds, path);
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing and does not pass on the
    // folder's rights alone.
    bool exists = lstat(path.c_str(), &st) == 0;
    size_t slash = path.find_last_of('/');
    // Changing an item needs write and search rights on its folder: "/a/b" gives "/a", "/a" gives
    // "/", and "a" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (accessAsUser(creds, folder.c_str(), W_OK | X_OK, true) != 0) return false;
    return !exists || accessAsUser(creds, path.c_str(), W_OK, false) == 0;
}

bool AuthZAccess::checkRead(const posix_credentials_cxx& creds, const std::string& path) {
    const FSUtils::fileType type = FSUtils::getFileType(path.c_str());
    if (type == FSUtils::NO_INFO) return false;
    return accessAsUser(creds, path.c_str(), readMode(AT_FDCWD, path, type), true) == 0;
}

int AuthZAccess::readMode(int dirFd, const std::string& path, FSUtils::fileType listedType) {
    // Only a link needs a second look: a walk asks this of every item.
    struct stat target;
    bool isDir = listedType == FSUtils::LINK_TYPE
                     ? ::fstatat(dirFd, path.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)
                     : listedType == FSUtils::DIR_TYPE;
    // Folders need search as well as read. A link whose target can't be examined counts as no
    // folder, so only read is asked.
    return R_OK | (isDir ? X_OK : 0);
}
