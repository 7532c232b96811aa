#pragma once
// A folder's AES-256 key as the cipher layer takes it. OpenSSL's EVP
// interface expands the key per context and uses the CPU's AES
// instructions, so the raw 32 bytes stand where a key schedule would.
#include <cstdint>

struct AesKey {
    static constexpr int kLength = 32;
    uint8_t bytes[kLength] = {};
};
