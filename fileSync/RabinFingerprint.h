#pragma once
// The rolling Rabin fingerprint of the chunker: the remainder modulo
// P(x) = x^31 + x^19 + x^18 + x^15 + x^11 + x^2 + 1 of the last 48 bytes of
// a stream read as one big-endian number, bytes before the start counting
// as zero. The value depends on those 48 bytes only, which lets the chunker
// compute it from the buffer instead of the window where the bytes are there.
#include <array>
#include <cstdint>

class RabinFingerprint {
public:
    static constexpr int kWindowSize = 48;
    static constexpr uint32_t kModulus = 0x800C8805;

    // T[j] = (j(x) * x^31 mod P(x)) OR (j odd) << 31: reduces the byte shifted
    // out of the top and cancels its lowest bit.
    static const std::array<uint32_t, 256> T;
    // U[i] = i(x) * x^376 mod P(x): removes the byte leaving the window.
    static const std::array<uint32_t, 256> U;

    // One step: newest byte b in, the byte 48 positions back (out) dropped.
    static uint32_t step(uint32_t fingerprint, uint8_t out, uint8_t b) {
        const uint32_t t = fingerprint ^ U[out];
        return ((t << 8) | b) ^ T[t >> 23];
    }

    // The fingerprint of exactly these 48 bytes (the oldest first).
    static uint32_t ofWindow(const uint8_t* window48);

    void slide(uint8_t b);
    uint32_t value() const { return mFingerprint; }
    // The window in stream order, the oldest byte first.
    void copyWindow(uint8_t* out48) const;
    // Takes the 48 bytes before the next byte (oldest first) as the window.
    void resetToWindow(const uint8_t* window48);

private:
    uint32_t mFingerprint = 0;
    int mPosition = 0;
    uint8_t mWindow[kWindowSize] = {};
};
