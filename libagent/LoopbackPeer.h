#pragma once
// Who is at the other end of an accepted loopback TCP connection: the user
// that owns the peer's socket, as the kernel records it. The platform file
// supplies the look-up; a port replaces only that file. Any thread.
#include <sys/types.h>

// 0 with the owner's user id; -1 when the peer is no socket of this machine
// or cannot be found (then nobody may be trusted on that connection).
int getLoopbackPeerUid(int fd, uid_t& uid);
