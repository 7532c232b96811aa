#pragma once
// Asks the kernel whether a user may access a path, under that user's own
// file-system identity. The identity is switched for the calling thread only
// and restored before the call returns, so any thread may use it.
#include <vector>

#include "common/Users.h"

// mode as for access(2); followLinks decides whether a final link is
// resolved. 0 when allowed, else -1 with errno (EACCES when refused, EPERM
// when this process cannot take another user's identity).
int accessAsUser(const posix_credentials_cxx& creds, const char* path, int mode,
                 bool followLinks);
// The same for a path relative to the open folder dirFd, as for
// faccessat(2): a walk names each entry by its folder's descriptor, so the
// kernel does not resolve the whole path again per entry.
int accessAsUserAt(const posix_credentials_cxx& creds, int dirFd, const char* path, int mode, bool followLinks);

// One entry of a folder for accessAsUserAtEach: its name and the access
// asked, as accessAsUserAt's path and mode.
struct AccessQuery {
    const char* name;
    int mode;
};
// accessAsUserAt for many entries of the open folder dirFd under one switch
// of identity, which costs about ten system calls: a walk would pay them per
// entry otherwise. One answer per query: whether the access is allowed.
std::vector<bool> accessAsUserAtEach(const posix_credentials_cxx& creds, int dirFd,
                                     const std::vector<AccessQuery>& queries, bool followLinks);
