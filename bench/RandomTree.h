#pragma once
// A tree of random files for the benchmarks, and the scale that shrinks
// it: ZOVRA_BENCH_SCALE=n divides the file counts by n.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench_tree {

inline int scale() {
    const char* text = std::getenv("ZOVRA_BENCH_SCALE");
    const int n = text ? std::atoi(text) : 1;
    return n > 0 ? n : 1;
}

// A tree of files of random bytes; remembers the files for the changes.
struct Tree {
    std::string root;
    std::vector<std::string> files;
    int changes = 0;

    Tree(const std::string& path, int count, int minSize, int maxSize) : root(path) {
        std::mt19937_64 random(42);
        std::uniform_int_distribution<int> size(minSize, maxSize);
        mkdir(root.c_str(), 0755);
        std::string buffer;
        for (int i = 0; i < count; ++i) {
            const std::string folder = root + "/d" + std::to_string(i / 1000);
            if (i % 1000 == 0) mkdir(folder.c_str(), 0755);
            const std::string file = folder + "/f" + std::to_string(i);
            write(file, size(random), random, buffer);
            files.push_back(file);
        }
    }
    // Rewrites the next 1 % of the files (at least one) at their size.
    void changeOnePercent() {
        std::mt19937_64 random(1000 + changes);
        std::string buffer;
        const size_t step = std::max<size_t>(1, files.size() / 100);
        for (size_t i = 0; i < step; ++i) {
            const std::string& file = files[(changes * step + i) % files.size()];
            struct stat st {};
            stat(file.c_str(), &st);
            write(file, static_cast<int>(st.st_size), random, buffer);
        }
        ++changes;
    }
    static void write(const std::string& file, int size, std::mt19937_64& random, std::string& buffer) {
        buffer.resize(static_cast<size_t>(size));
        for (size_t at = 0; at + 8 <= buffer.size(); at += 8) {
            const uint64_t word = random();
            memcpy(&buffer[at], &word, 8);
        }
        std::ofstream(file, std::ios::binary) << buffer;
    }
    long long totalBytes() const {
        long long sum = 0;
        for (const std::string& file : files) {
            struct stat st {};
            if (stat(file.c_str(), &st) == 0) sum += st.st_size;
        }
        return sum;
    }
};

}  // namespace bench_tree
