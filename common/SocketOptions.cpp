/*
 * Reads a descriptor's flags, changes one bit and writes them back.
 */
#include "common/SocketOptions.h"

#include <fcntl.h>

namespace {
int changeFlag(int fd, int getCmd, int setCmd, int flag, bool on) {
    int flags = fcntl(fd, getCmd);
    if (flags == -1) return -1;
    int wanted = on ? (flags | flag) : (flags & ~flag);
    // Other flags are kept, and the second call is skipped when the bit is already as wanted.
    if (wanted == flags) return 0;
    return fcntl(fd, setCmd, wanted);
}
}  // namespace

int SetFDInheritable(int fd, int inheritable) {
    return changeFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, inheritable == 0);
}

int SetSocketBlockingMode(int fd, bool blocking) {
    return changeFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, !blocking);
}
