#pragma once
// The stages of the transfer hot paths as the agent's streams run them,
// each over a whole input: chunking with ids, the id check, MD5, AES both
// ways, gzip and snappy both ways, the write to disk and TLS over
// loopback. The stages benchmark times them one by one; the pipeline
// benchmarks add up their costs for the bytes of a case and set their own
// time beside that sum.
#include "bench/Stopwatch.h"
#include "bench/StringOutputStream.h"
#include "bench/TlsLoopback.h"
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "fileSync/ChunkFingerprint.h"
#include "fileSync/ChunkStream.h"
#include "fileSync/CompressedInputStream.h"
#include "fileSync/CompressedOutputStream.h"
#include "fileSync/EncryptedInputStream.h"
#include "fileSync/EncryptedOutputStream.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/MD5Stream.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/SnappyInputStream.h"
#include "fileSync/SnappyOutputStream.h"

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace transferstages {

constexpr int kP = 64;
constexpr int kBlock = kP * 4096;
inline const std::string kKey(32, '\x42');

class NullOutputStream : public OutputStream {
public:
    void write(char*, int length) override { total += length; }
    void close() override {}
    long long total = 0;
};

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

inline AesKey benchKey() {
    AesKey key;
    std::memcpy(key.bytes, kKey.data(), 32);
    return key;
}

// Each block of the first `size` bytes through `write`, as the sender
// hands chunks to its streams.
inline void forEachBlock(const std::string& data, size_t size, const std::function<void(char*, int)>& write) {
    for (size_t i = 0; i < size; i += kBlock)
        write(const_cast<char*>(data.data()) + i, static_cast<int>(std::min<size_t>(kBlock, size - i)));
}

template <class Meta>
size_t chunkAll(const std::string& data, Meta& meta) {
    ExternBufferInputStream source(const_cast<char*>(data.data()), static_cast<int>(data.size()));
    ChunkStream stream(&source, kP);
    size_t chunks = 0;
    while (stream.getNextChunkMetaData(kKey.data(), 32, &meta)) ++chunks;
    return chunks;
}

inline void chunkWithIds(const std::string& data) {
    ChunkMetaData meta;
    benchmark::DoNotOptimize(chunkAll(data, meta));
}

// The id of every 64 KiB, as a download checks what it fetched.
inline void idCheck(const std::string& data, size_t size) {
    HmacSha1 mac;
    unsigned char out[20];
    for (size_t i = 0; i < size; i += 65536) {
        mac.init(kKey.data(), 32);
        mac.update(data.data() + i, std::min<size_t>(65536, size - i));
        mac.final(out);
    }
    benchmark::DoNotOptimize(out);
}

// The fingerprint of every 64 KiB, as the sender checks what it reads back.
inline void fingerprintCheck(const std::string& data, size_t size) {
    ChunkFingerprinter fingerprinter;
    ChunkFingerprint out{};
    for (size_t i = 0; i < size; i += 65536) out = fingerprinter.of(data.data() + i, std::min<size_t>(65536, size - i));
    benchmark::DoNotOptimize(out);
}

inline void md5(const std::string& data, size_t size) {
    NullOutputStream sink;
    MD5Stream stream;
    stream.init(&sink);
    forEachBlock(data, size, [&](char* block, int length) { stream.write(block, length); });
    stream.close();
    benchmark::DoNotOptimize(stream.getDigest());
}

inline void encrypt(const std::string& data, size_t size) {
    SSLFactory factory;
    AesKey key = benchKey();
    NullOutputStream sink;
    EncryptedOutputStream out(&factory, false);
    out.initializeStream(&sink, &key, "0123456789abcdef", kKey.data());
    forEachBlock(data, size, [&](char* block, int length) { out.write(block, length); });
    out.close();
    benchmark::DoNotOptimize(sink.total);
}

// Random bytes as ciphertext: only the padding check at the end fails.
inline void decrypt(const std::string& data, size_t size) {
    SSLFactory factory;
    AesKey key = benchKey();
    std::vector<char> buffer(65536);
    ExternBufferInputStream source(const_cast<char*>(data.data()), static_cast<int>(size & ~size_t{15}));
    EncryptedInputStream in(&factory);
    in.initializeStream(&source, &key, kKey.data());
    try {
        while (in.read(buffer.data(), 65536) > 0) {
        }
    } catch (const Exception&) {
    }
}

// The compressed size of the first `size` bytes, block by block.
template <class Stream>
long long compressedSize(const std::string& data, size_t size) {
    NullOutputStream sink;
    Stream out;
    forEachBlock(data, size, [&](char* block, int length) {
        out.initializeStream(&sink, kBlock);
        out.write(block, length);
        out.close();
    });
    return sink.total;
}

template <class Stream>
std::vector<std::string> compressedBlocks(const std::string& data, size_t size) {
    std::vector<std::string> blocks;
    Stream out;
    forEachBlock(data, size, [&](char* block, int length) {
        StringOutputStream sink;
        out.initializeStream(&sink, kBlock);
        out.write(block, length);
        out.close();
        blocks.push_back(std::move(sink.bytes));
    });
    return blocks;
}
inline std::vector<std::string> gzipBlocks(const std::string& data, size_t size) {
    return compressedBlocks<CompressedOutputStream>(data, size);
}
inline std::vector<std::string> snappyBlocks(const std::string& data, size_t size) {
    return compressedBlocks<SnappyOutputStream>(data, size);
}

template <class Stream>
void decompress(std::vector<std::string>& blocks) {
    std::vector<char> buffer(65536);
    Stream in;
    for (std::string& block : blocks) {
        ExternBufferInputStream source(block.data(), static_cast<int>(block.size()));
        in.initializeStream(&source, 65536);
        while (in.read(buffer.data(), 65536) > 0) {
        }
    }
}
inline void gunzip(std::vector<std::string>& blocks) { decompress<CompressedInputStream>(blocks); }
inline void unsnappy(std::vector<std::string>& blocks) { decompress<SnappyInputStream>(blocks); }

inline size_t totalSize(const std::vector<std::string>& blocks) {
    size_t total = 0;
    for (const std::string& block : blocks) total += block.size();
    return total;
}

// The bytes written into a new file, as a restore leaves them (to the page
// cache: a restore does not wait for the disk).
inline void writeFile(const std::string& data, const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw Exception("cannot write " + path);
    forEachBlock(data, data.size(), [&](char* block, int length) {
        std::fwrite(block, 1, static_cast<size_t>(length), out);
    });
    std::fclose(out);
    std::remove(path.c_str());
}

// Seconds per byte of TLS over loopback in 64 KiB writes, measured once.
inline double tlsSecondsPerByte() {
    static const double perByte = [] {
        constexpr long long kBytes = 64LL << 20;
        tlsloopback::server();  // its certificates are not a cost of the link
        return secondsOf([] { tlsloopback::send(kBytes, 65536); }) / static_cast<double>(kBytes);
    }();
    return perByte;
}

}  // namespace transferstages
