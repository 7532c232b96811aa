/*
 * The constructor settles a session into one of three kinds, and the two checks either answer
 * straight from it or ask accessAsUser with the credentials found.
 */
#include "libmodules/SessionFileAccess.h"

#include "common/UserAccess.h"
#include "db/NASSession.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

bool SessionFileAccess::seesEverything(const NASSession* session) {
    return !session || (session->getPeer().kind == SessionPeer::INTERNAL && session->getPermission() == PERM_FULL);
}

SessionFileAccess::SessionFileAccess(NASSession* session) {
    if (seesEverything(session)) {
        mKind = ALL;
        return;
    }
    const SessionPeer& peer = session->getPeer();
    const bool account = peer.kind == SessionPeer::LOCAL_USER || peer.kind == SessionPeer::AUTHENTICATED;
    // mKind stays NOTHING unless a named account's credentials are found, so a failed lookup
    // denies access.
    if (account && !peer.name.empty() && ZVGetCredsByName(peer.name.c_str(), mCreds) == 0) mKind = AS_USER;
}

bool SessionFileAccess::mayRead(const std::string& path) const {
    if (mKind != AS_USER) return mKind == ALL;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    struct stat target;
    // stat follows links where lstat does not: a link to a folder needs search access too, while a
    // dangling link counts as no folder.
    const bool isDir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return accessAsUser(mCreds, path.c_str(), R_OK | (isDir ? X_OK : 0), true) == 0;
}

bool SessionFileAccess::mayStat(const std::string& path) const {
    if (mKind != AS_USER) return mKind == ALL;
    // A missing item may be looked for; only a refused search is refused.
    if (accessAsUser(mCreds, path.c_str(), F_OK, false) == 0) return true;
    return errno == ENOENT || errno == ENOTDIR;
}
