#pragma once
// Told when a change listener's thread failed; the engine restarts sync.
// Implemented by the sync engine; called from the failing thread.
class FileChangeThreadFailureHandler {
public:
    virtual ~FileChangeThreadFailureHandler() = default;
    virtual void handleThreadError() = 0;
};
