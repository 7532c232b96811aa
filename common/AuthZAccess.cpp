#include "common/AuthZAccess.h"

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
    posix_credentials_cxx creds;
    const Client client = context.empty()                                     ? Client::None
                          : ZVGetCredsByName(context.c_str(), creds) == 0 ? Client::Known
                                                                          : Client::Unknown;
    std::lock_guard<std::mutex> lock(mLock);
    mClient = client;
    mCreds = creds;
}

bool AuthZAccess::checkAccessForCurrentUser(std::string path, bool modify, bool) {
    posix_credentials_cxx creds;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mClient != Client::Known) return mClient == Client::None;
        creds = mCreds;
    }
    return check(creds, path, modify);
}

bool AuthZAccess::checkAccessForUser(const std::string& user, const std::string& path, bool modify) {
    posix_credentials_cxx creds;
    if (user.empty() || ZVGetCredsByName(user.c_str(), creds) != 0) return false;
    return check(creds, path, modify);
}

bool AuthZAccess::check(const posix_credentials_cxx& creds, const std::string& path, bool modify) {
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (!modify) {
        if (!exists) return false;
        // Only a link needs a second look: a walk asks this of every item.
        struct stat target;
        bool isDir = S_ISLNK(st.st_mode) ? ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)
                                         : S_ISDIR(st.st_mode);
        return accessAsUser(creds, path.c_str(), R_OK | (isDir ? X_OK : 0), true) == 0;
    }
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (accessAsUser(creds, folder.c_str(), W_OK | X_OK, true) != 0) return false;
    return !exists || accessAsUser(creds, path.c_str(), W_OK, false) == 0;
}
