#pragma once
// Descriptor flags that every module sets on its sockets and pipes. Both
// answer the result of the flag change: 0, or -1 with errno set.

// 0 sets close-on-exec, so the descriptor is not passed to child processes;
// any other value clears it.
int SetFDInheritable(int fd, int inheritable);
// true clears non-blocking mode, false sets it.
int SetSocketBlockingMode(int fd, bool blocking);
