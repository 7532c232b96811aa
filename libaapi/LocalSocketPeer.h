#pragma once
// Who is at the other end of an accepted unix-domain socket, as the kernel
// recorded it when the peer connected. The platform file supplies the calls;
// a port replaces only that file. Any thread.
#include <sys/types.h>

#include <vector>

// 0 with the peer's effective user and group ids; -1 with errno when the
// kernel does not tell them (then nobody may be trusted on that socket).
int getLocalPeerIds(int fd, uid_t& uid, gid_t& gid);

// 0 with the supplementary groups the peer process held when it connected
// (its own, whatever the group database says, so a group a service manager
// gave it counts); -1 with errno when the kernel does not tell them.
int getLocalPeerGroups(int fd, std::vector<gid_t>& groups);
