#pragma once
// Who is at the other end of an accepted unix-domain socket, as the kernel
// recorded it when the peer connected. The platform file supplies the call;
// a port replaces only that file. Any thread.
#include <sys/types.h>

// 0 with the peer's effective user and group ids; -1 with errno when the
// kernel does not tell them (then nobody may be trusted on that socket).
int getLocalPeerIds(int fd, uid_t& uid, gid_t& gid);
