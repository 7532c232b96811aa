#pragma once
// Streams and helpers for the transfer-layer tests: a source that answers
// reads in given sizes, a sink that records what it got, hex and files.
#include "common/InputStream.h"
#include "common/OutputStream.h"
#include "common/StringUtils.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace filesynctest {

// Reads of at most the next size of a repeating pattern; eof() only after a
// read has answered 0, as a file does.
class PatternedInputStream : public InputStream {
public:
    PatternedInputStream(std::string data, std::vector<int> sizes = {1 << 30})
        : mData(std::move(data)), mSizes(std::move(sizes)) {}

    int read(char* buffer, int length) override {
        const int want = std::min(length, mSizes[mNext++ % mSizes.size()]);
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(want), mData.size() - mPosition));
        if (n <= 0) {
            mEnded = true;
            return 0;
        }
        std::memcpy(buffer, mData.data() + mPosition, static_cast<size_t>(n));
        mPosition += static_cast<size_t>(n);
        return n;
    }
    void close() override { ++closes; }
    bool eof() override { return mEnded; }

    int closes = 0;

private:
    std::string mData;
    std::vector<int> mSizes;
    size_t mNext = 0;
    size_t mPosition = 0;
    bool mEnded = false;
};

class RecordingOutputStream : public OutputStream {
public:
    void write(char* data, int length) override {
        bytes.append(data, static_cast<size_t>(length));
        ++writes;
    }
    void close() override { ++closes; }
    void flush() override { ++flushes; }

    std::string bytes;
    int writes = 0;
    int closes = 0;
    int flushes = 0;
};

inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = generator();
        std::memcpy(&out[i], &value, std::min<size_t>(8, size - i));
    }
    return out;
}

inline std::string hex(const std::string& bytes) {
    return StringUtils::hexEncode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything a stream gives, read in pieces of readSize.
inline std::string readAll(InputStream& in, int readSize = 65536) {
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(readSize));
    for (;;) {
        const int n = in.read(buffer.data(), readSize);
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace filesynctest
