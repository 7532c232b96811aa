#pragma once
// A local AAPI listener as the agent core sees it: the connection handlers
// of its open clients. Main thread.
#include <vector>

class AAPIConnHandler;

class KOLPLocalServer {
public:
    virtual ~KOLPLocalServer() = default;
    // Empties handlers, then appends one per open connection, oldest first.
    virtual void getAAPIIPCHandlers(std::vector<AAPIConnHandler*>& handlers) = 0;
    virtual int getNumHandlers() = 0;
};
