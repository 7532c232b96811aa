#pragma once
// Captures every leveled trace line (DlogFunc) of any thread while alive,
// at the given trace level. One at a time per process.
#include "common/Dlog.h"

#include <cstdint>
#include <mutex>
#include <string>

class TraceCapture {
public:
    explicit TraceCapture(uint32_t level = 0xFFFFFFFFu) : mSaved(gDLevel.load()) {
        std::lock_guard<std::mutex> lock(mutex());
        text().clear();
        gDLevel = level;
        registerLoggerFunc(&hook);
    }
    ~TraceCapture() {
        registerLoggerFunc(nullptr);
        gDLevel = mSaved;
    }
    std::string captured() {
        std::lock_guard<std::mutex> lock(mutex());
        return text();
    }

private:
    // Never destroyed: a logging thread that is never joined (the event
    // logger's) may still be inside the hook while the process ends.
    static std::mutex& mutex() {
        static std::mutex* const m = new std::mutex;
        return *m;
    }
    static std::string& text() {
        static std::string* const t = new std::string;
        return *t;
    }
    static void hook(int, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        text() += line;
        text() += '\n';
    }
    uint32_t mSaved;
};

