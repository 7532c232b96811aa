#pragma once
// The one place where file operations ask whether the client the agent works
// for may touch a path. The agent core names that user with
// setAuthzClientContext; every check is then made by the kernel under the
// user's identity. Without a client the agent works for itself: its own
// rights apply when the operation runs, so every check grants. A named user
// the system does not know is refused everything. One process-wide instance,
// created on first use and never destroyed; all members are thread-safe.
#include <mutex>
#include <string>
#include <vector>

#include "common/FSUtils.h"
#include "common/ListedEntry.h"
#include "common/Users.h"

class AuthZAccess {
public:
    static AuthZAccess* instance();

    // context is the user name; empty: no client; an unknown name refuses
    // everything.
    void setAuthzClientContext(std::string context);
    // modify: the caller is about to create, change, rename or delete the
    // item, which takes write access to the item (when it exists) and to its
    // folder; otherwise read access (and search access for a folder).
    bool checkAccessForCurrentUser(std::string path, bool modify, bool unused);
    // The read check for entries of the open folder dirFd, listed with
    // their lstat (type NO_INFO when it could not be read): one answer per
    // entry, all made under one switch of identity. It does not look at the
    // folders on the way, which the caller checks once per folder with
    // checkSearchAccessForCurrentUser.
    std::vector<bool> checkReadAccessForCurrentUser(int dirFd, const std::vector<ListedEntry>& entries);
    // Whether the client may pass through the folder at path and every
    // folder on the way to it.
    bool checkSearchAccessForCurrentUser(const std::string& folder);
    // checkAccessForCurrentUser's check for a named user, whoever the current one is: a
    // command answers for the user at the other end of its session. An
    // unknown name refuses.
    bool checkAccessForUser(const std::string& user, const std::string& path, bool modify);

private:
    AuthZAccess() = default;
    // Client::Known copies its credentials to creds; the others answer
    // granted (None) or refused (Unknown).
    bool clientCredentials(posix_credentials_cxx& creds, bool& granted);
    static bool check(const posix_credentials_cxx& creds, const std::string& path, bool modify);
    static bool checkRead(const posix_credentials_cxx& creds, const std::string& path);
    // The access reading a listed item takes: search too for a folder, also
    // one reached through a link. path is relative to dirFd.
    static int readMode(int dirFd, const std::string& path, FSUtils::fileType listedType);

    static AuthZAccess* mInstance;
    std::mutex mLock;
    enum class Client { None, Known, Unknown };
    Client mClient = Client::None;
    posix_credentials_cxx mCreds;
};
