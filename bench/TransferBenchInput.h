#pragma once
// The transfer benchmarks' inputs: 512 MiB of incompressible and of
// compressible bytes from fixed seeds, or the file named by
// ZOVRA_TRANSFER_BENCH_INPUT (both sets then read it). ZOVRA_BENCH_INPUT_MB
// shortens the generated sets. Made once per process on first use.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

inline size_t transferBenchInputSize() {
    const char* mb = std::getenv("ZOVRA_BENCH_INPUT_MB");
    return (mb ? static_cast<size_t>(std::strtoull(mb, nullptr, 10)) : size_t{512}) << 20;
}

// compressible: 0 random bytes, 1 words from a small vocabulary (deflate
// makes about a third of it).
inline const std::string& transferBenchInput(int compressible) {
    static std::string sets[2];
    std::string& set = sets[compressible];
    if (!set.empty()) return set;
    if (const char* path = std::getenv("ZOVRA_TRANSFER_BENCH_INPUT")) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return set = text.str();
    }
    const size_t size = transferBenchInputSize();
    set.resize(size);
    std::mt19937_64 generator(compressible ? 2 : 1);
    if (!compressible) {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const uint64_t v = generator();
            std::memcpy(&set[i], &v, 8);
        }
    } else {
        static const char* const kWords[] = {"backup ", "chunk ", "portal ", "folder ", "sync ", "file ",
                                             "block ", "agent ", "stream ", "key ",  "map ",  "data "};
        size_t i = 0;
        while (i < size) {
            const char* word = kWords[generator() % 12];
            for (; *word && i < size; ++word) set[i++] = *word;
            if (generator() % 8 == 0 && i < size) set[i++] = static_cast<char>('0' + generator() % 10);
        }
    }
    return set;
}
