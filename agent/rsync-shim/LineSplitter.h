#pragma once
// Splits a child's output stream, read in pieces of any size, into its
// non-empty lines: line feeds and carriage returns both end a line, since
// rsync redraws its progress line with the latter. One stream, one thread.
#include <algorithm>
#include <cstddef>
#include <string>

class LineSplitter {
public:
    template <typename Fn>
    void feed(const char* data, size_t length, Fn&& onLine) {
        const char* const end = data + length;
        // A run of files prints a line per file: copy spans, not characters.
        for (const char* at = data; at < end;) {
            const char* stop = std::find_if(at, end, [](char c) { return c == '\n' || c == '\r'; });
            mPending.append(at, stop);
            if (stop == end) break;
            if (!mPending.empty()) onLine(mPending);
            mPending.clear();
            at = stop + 1;
        }
    }
    template <typename Fn>
    void finish(Fn&& onLine) {
        if (!mPending.empty()) onLine(mPending);
        mPending.clear();
    }

private:
    std::string mPending;
};
