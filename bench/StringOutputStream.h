#pragma once
// An output stream that appends what is written to a string: the benchmarks'
// messages encoded in memory.
#include "common/OutputStream.h"

#include <string>

class StringOutputStream : public OutputStream {
public:
    StringOutputStream() : mInto(bytes) {}
    explicit StringOutputStream(std::string& into) : mInto(into) {}
    StringOutputStream(const StringOutputStream&) = delete;
    StringOutputStream& operator=(const StringOutputStream&) = delete;

    void write(char* data, int length) override { mInto.append(data, static_cast<size_t>(length)); }
    void close() override {}

    // What was written, unless the stream appends to a string of the caller's.
    std::string bytes;

private:
    std::string& mInto;
};
