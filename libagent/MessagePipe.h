#pragma once
// The daemon's message pipe: lines written into its FIFO by local programs
// (the local backup's rsync child) are routed by their first word to the
// handler registered under exactly that word. Registration, routing and
// reading happen on the main thread; SendMsgToNASPipe may be called from any
// thread.
#include "libagent/NASPipe.h"
#include "libagent/PipeMsgHandler.h"

#include <string>
#include <utility>
#include <vector>

class MessagePipe : public NASPipe {
public:
    // The daemon's pipe on the configured FIFO path, created on first use.
    static MessagePipe* instance();
    // A pipe on another FIFO (tests).
    explicit MessagePipe(const std::string& path);

    // The same key or handler may be registered more than once; the first
    // registration of a key wins.
    void registerHandler(const std::string& key, PipeMsgHandler* handler);
    void unregisterHandler(PipeMsgHandler* handler);
    void Handler(const char* line) override;

    // Writes text and a line feed into the FIFO at path (blocking until the
    // FIFO has a reader); true when everything was written.
    static bool SendMsgToNASPipe(const std::string& text);
    static bool SendMsgToNASPipe(const std::string& path, const std::string& text);

private:
    std::string mFifoPath;
    std::vector<std::pair<PipeMsgHandler*, std::string>> mHandlers;
};
