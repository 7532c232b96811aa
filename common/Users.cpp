/*
 * Looks up users and groups in the system databases and turns them into ids and credentials. User
 * lookups go through the reentrant calls with a buffer per call, and fillFromPasswd then adds the
 * group list. The integer lookups answer 0 when found and 1 otherwise. The case-insensitive group
 * search walks the whole database instead, under a lock.
 */
#include "common/Users.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/Dlog.h"

namespace {

const long kFallbackBuffer = 1024;
const size_t kGroupBufferStep = 1024;
const size_t kGroupBufferMax = 16383;

size_t userBufferSize() {
    static const size_t size = [] {
        // sysconf answers -1 when there is no fixed limit, and the fallback size is used then. The
        // result is worked out once and kept.
        long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
        return static_cast<size_t>(reported > 0 ? reported : kFallbackBuffer);
    }();
    return size;
}

bool fillGroups(const char* userName, gid_t gid, posix_credentials_cxx& creds) {
    int count = 0;
    // With room for no groups this call only reports the needed number in count; the second call
    // fetches them.
    getgrouplist(userName, gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // Fails if the list no longer fits, for instance when the user gained a group between the two
    // calls.
    if (count > 0 && getgrouplist(userName, gid, groups.data(), &count) < 0) return false;
    groups.resize(static_cast<size_t>(count));
    creds.groups.assign(groups.begin(), groups.end());
    return true;
}

bool fillFromPasswd(const passwd& pw, posix_credentials_cxx& creds) {
    creds.uid = pw.pw_uid;
    creds.gid = pw.pw_gid;
    return fillGroups(pw.pw_name, pw.pw_gid, creds);
}

// getgrent keeps one position for the whole process, so two walks at once would skip entries of
// each other.
std::mutex gGroupWalkLock;

}  // namespace

int ZVGetCredsByName(const char* userName, posix_credentials_cxx& creds) {
    std::vector<char> buffer(userBufferSize());
    passwd pw;
    passwd* found = nullptr;
    // An unknown user gives result 0 with found left null, so both have to be tested.
    if (getpwnam_r(userName, &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !fillFromPasswd(pw, creds)) {
        if (gDLevel & DBG_STORAGE)
            DlogFunc(DLOG_DEBUG, "%s: cannot resolve user %s", __func__, userName);
        return 1;
    }
    return 0;
}

int ZVGetCredsByUID(unsigned uid, posix_credentials_cxx& creds, std::string& userName) {
    std::vector<char> buffer(userBufferSize());
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !fillFromPasswd(pw, creds)) {
        if (gDLevel & DBG_STORAGE)
            DlogFunc(DLOG_DEBUG, "%s: cannot resolve user %d", __func__, static_cast<int>(uid));
        return 1;
    }
    // pw's strings point into buffer, so the name is copied out before buffer goes.
    userName = pw.pw_name;
    return 0;
}

bool ZVCredsInGroup(const posix_credentials_cxx& creds, unsigned gid) {
    // The primary group is compared on its own, so the answer does not depend on the list
    // containing it.
    return creds.gid == gid ||
           std::find(creds.groups.begin(), creds.groups.end(), gid) != creds.groups.end();
}

void ZVPosixCredentialsCXXtoC(posix_credentials_cxx& in, posix_credentials& out) {
    out.uid = in.uid;
    out.gid = in.gid;
    out.ngroups = static_cast<int32_t>(in.groups.size());
    // Borrows the storage of in.groups: out holds only as long as in lives and its groups are not
    // changed.
    out.groups = in.groups.empty() ? nullptr : in.groups.data();
}

int ZVUserNameToUID(const char* userName, unsigned* uid) {
    std::vector<char> buffer(userBufferSize());
    passwd pw;
    passwd* found = nullptr;
    if (getpwnam_r(userName, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        if (gDLevel & DBG_STORAGE)
            DlogFunc(DLOG_DEBUG, "%s: cannot resolve user %s", __func__, userName);
        return 1;
    }
    *uid = pw.pw_uid;
    return 0;
}

int ZVGroupNameToGID(const char* groupName, unsigned* gid) {
    long reported = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(reported < 0 ? kFallbackBuffer : reported));
    for (;;) {
        group gr;
        group* found = nullptr;
        int rc = getgrnam_r(groupName, &gr, buffer.data(), buffer.size(), &found);
        if (rc == 0 && found) {
            *gid = gr.gr_gid;
            return 0;
        }
        // Only ERANGE, a buffer too small for the entry, is worth another try. Starting from 1024
        // bytes the buffer grows by 1024 each time, and the last try is made with 16384.
        if (rc != ERANGE || buffer.size() > kGroupBufferMax) return 1;
        buffer.resize(buffer.size() + kGroupBufferStep);
    }
}

int ZVGroupNameToGIDIgnoreCase(const char* groupName, unsigned* gid) {
    std::lock_guard<std::mutex> lock(gGroupWalkLock);
    setgrent();
    int rc = 1;
    for (;;) {
        // getgrent returns null both at the end and on an error, so errno is cleared first to tell
        // them apart; ENOENT counts as the end.
        errno = 0;
        group* gr = getgrent();
        if (!gr) {
            if (errno != 0 && errno != ENOENT) {
                if (gDLevel & DBG_STORAGE)
                    DlogFunc(DLOG_DEBUG, "%s: getgrent() error %d", __func__, errno);
            } else if (gDLevel & DBG_STORAGE) {
                DlogFunc(DLOG_DEBUG, "%s: Didn't find group %s", __func__, groupName);
            }
            break;
        }
        // The first match in database order wins when names differ only in case.
        if (strcasecmp(gr->gr_name, groupName) == 0) {
            *gid = gr->gr_gid;
            rc = 0;
            break;
        }
    }
    endgrent();
    return rc;
}
