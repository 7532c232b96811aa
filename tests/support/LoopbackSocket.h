#pragma once
// Plain TCP client helpers for tests that talk to a listener on 127.0.0.1
// (a telnet command line, for one). Blocking calls, any thread.
#include <string>

// A connected socket to 127.0.0.1:port, or -1. The caller closes it.
int connectLoopback(int port);

// Reads until the text ends with suffix (never, when it is empty), the peer
// closes (then *closed is set) or 5 seconds pass; answers all that came.
std::string readUntil(int fd, const std::string& suffix, bool* closed = nullptr);

// A socket listening on 127.0.0.1 at a port the system chooses, that port
// in *port. Throws when it cannot listen. The caller closes it.
int listenLoopback(int backlog, int* port);

// A loopback port the system has just handed out and taken back, for a
// program that only takes its port from its configuration.
int freeLoopbackPort();
