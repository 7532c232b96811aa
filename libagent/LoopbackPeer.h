#pragma once
// Who is at the other end of an accepted TCP connection. For a peer on this
// machine the kernel tells the user that owns the peer's socket; the
// platform file supplies that look-up, so a port replaces only that file.
// Any thread.
#include "common/PeerIdentity.h"

#include <sys/types.h>

// 0 with the owner's user id; -1 when the peer is no socket of this machine,
// or no process holds it any more (then nobody may be trusted on that
// connection).
int getLoopbackPeerUid(int fd, uid_t& uid);

// True when the peer's socket is one this very process holds: a connection
// the agent made to itself.
bool isPeerHeldByThisProcess(int fd);

// The owner of a peer on this machine; a peer on another machine by its
// address; unknown for a peer that comes from this machine (loopback, or
// the address it reached us at) whose owner the kernel does not tell.
PeerIdentity getTcpPeerIdentity(int fd);
