#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace agenttest {

// Bytes that no compressor shrinks, the same for the same seed.
inline std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

}  // namespace agenttest
