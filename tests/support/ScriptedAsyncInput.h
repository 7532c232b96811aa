#pragma once

#include "libagent/AsyncStream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

// A scripted byte source for a connection driven by hand: each read takes at
// most the next chunk; with none left it would block, or ends once eof is set.
class ScriptedAsyncInput : public AsyncIStream {
public:
    int read(void* buf, unsigned size, int& waitFor) override {
        waitFor = 0;
        ++reads;
        if (chunks.empty()) {
            if (eof) return 0;
            waitFor = 1;
            return -1;
        }
        std::string& c = chunks.front();
        unsigned n = std::min<unsigned>(size, static_cast<unsigned>(c.size()));
        memcpy(buf, c.data(), n);
        c.erase(0, n);
        if (c.empty()) chunks.pop_front();
        return static_cast<int>(n);
    }
    int getFD() override { return -1; }

    std::deque<std::string> chunks;
    bool eof = false;
    int reads = 0;
};
