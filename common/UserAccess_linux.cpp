#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/UserAccess.h"

namespace {

// glibc's setgroups() changes every thread; the raw call changes only ours.
int threadSetGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

// Takes the user's fs ids and groups for this thread; the destructor puts
// the old ones back. Dropping fsuid 0 also drops the fs capabilities, so the
// check sees what the user would see.
class ThreadIdentity {
public:
    explicit ThreadIdentity(const posix_credentials_cxx& creds) {
        int count = getgroups(0, nullptr);
        if (count < 0) return;
        mOldGroups.resize(static_cast<size_t>(count));
        if (getgroups(count, mOldGroups.data()) != count) return;
        std::vector<gid_t> groups(creds.groups.begin(), creds.groups.end());
        if (threadSetGroups(groups) != 0) return;
        mGroupsSet = true;
        mOldFsGid = setfsgid(creds.gid);
        mOldFsUid = setfsuid(creds.uid);
        mIdsSet = true;
        // setfsuid answers the previous id; asking again shows whether it took.
        mOk = static_cast<uid_t>(setfsuid(creds.uid)) == creds.uid &&
              static_cast<gid_t>(setfsgid(creds.gid)) == creds.gid;
    }
    ~ThreadIdentity() {
        int saved = errno;
        if (mIdsSet) {
            setfsuid(static_cast<uid_t>(mOldFsUid));
            setfsgid(static_cast<gid_t>(mOldFsGid));
        }
        if (mGroupsSet) threadSetGroups(mOldGroups);
        errno = saved;
    }
    ThreadIdentity(const ThreadIdentity&) = delete;
    ThreadIdentity& operator=(const ThreadIdentity&) = delete;

    bool ok() const { return mOk; }

private:
    std::vector<gid_t> mOldGroups;
    int mOldFsUid = 0;
    int mOldFsGid = 0;
    bool mGroupsSet = false;
    bool mIdsSet = false;
    bool mOk = false;
};

int accessFlags(bool followLinks) { return AT_EACCESS | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW); }

// Runs checks as the user: directly when this process is the user, under
// the user's thread identity when it is root; false (errno EPERM) when it
// can do neither and checks did not run.
template <typename Checks>
bool runAsUser(const posix_credentials_cxx& creds, Checks checks) {
    const uid_t effective = geteuid();
    if (effective == creds.uid) {
        checks();
        return true;
    }
    if (effective != 0) {
        errno = EPERM;
        return false;
    }
    ThreadIdentity identity(creds);
    if (!identity.ok()) {
        errno = EPERM;
        return false;
    }
    checks();
    return true;
}

}  // namespace

int accessAsUser(const posix_credentials_cxx& creds, const char* path, int mode,
                 bool followLinks) {
    return accessAsUserAt(creds, AT_FDCWD, path, mode, followLinks);
}

int accessAsUserAt(const posix_credentials_cxx& creds, int dirFd, const char* path, int mode, bool followLinks) {
    int rc = -1;
    if (!runAsUser(creds, [&] { rc = faccessat(dirFd, path, mode, accessFlags(followLinks)); })) return -1;
    return rc;
}

std::vector<bool> accessAsUserAtEach(const posix_credentials_cxx& creds, int dirFd,
                                     const std::vector<AccessQuery>& queries, bool followLinks) {
    std::vector<bool> allowed(queries.size(), false);
    runAsUser(creds, [&] {
        for (size_t i = 0; i < queries.size(); ++i)
            allowed[i] = faccessat(dirFd, queries[i].name, queries[i].mode, accessFlags(followLinks)) == 0;
    });
    return allowed;
}
