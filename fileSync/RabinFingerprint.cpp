/*
 * Builds both reduction tables at compile time and rolls the fingerprint over a 48-byte ring.
 * slide replaces the oldest byte, while ofWindow computes the same value from scratch for
 * resetToWindow.
 */
#include "fileSync/RabinFingerprint.h"


namespace {

// Needs a below 2^31: the shift can then set bit 31 at most, and the XOR with the modulus clears
// it.
constexpr uint32_t timesX(uint32_t a) {
    a <<= 1;
    return (a & 0x80000000u) ? a ^ RabinFingerprint::kModulus : a;
}

// a(x) * b(x) mod P(x) for reduced b.
constexpr uint32_t mulMod(uint32_t a, uint32_t b) {
    uint32_t result = 0;
    for (int bit = 31; bit >= 0; --bit) {
        result = timesX(result);
        if ((a >> bit) & 1u) result ^= b;
    }
    return result;
}

constexpr uint32_t xPow(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; ++i) r = timesX(r);
    return r;
}

constexpr std::array<uint32_t, 256> makeT() {
    std::array<uint32_t, 256> t{};
    const uint32_t x31 = xPow(31);
    // In step, t << 8 drops bits 24 to 30 but moves bit 23 to bit 31. That bit is the index's
    // lowest, so odd entries carry bit 31 to cancel it.
    for (uint32_t j = 0; j < 256; ++j) t[j] = mulMod(j, x31) | ((j & 1u) << 31);
    return t;
}

constexpr std::array<uint32_t, 256> makeU() {
    std::array<uint32_t, 256> u{};
    // The oldest byte stands 47 bytes above the newest, hence 8 * 47 = 376.
    const uint32_t x376 = xPow(8 * (RabinFingerprint::kWindowSize - 1));
    for (uint32_t i = 0; i < 256; ++i) u[i] = mulMod(i, x376);
    return u;
}

constexpr std::array<uint32_t, 256> kT = makeT();
constexpr std::array<uint32_t, 256> kU = makeU();
static_assert(kT[1] == 0x800C8805 && kT[2] == 0x0019100A && kT[3] == 0x8015980F);
static_assert(kU[1] == 0x75A29922 && kU[2] == 0x6B49BA41);

}  // namespace

const std::array<uint32_t, 256> RabinFingerprint::T = kT;
const std::array<uint32_t, 256> RabinFingerprint::U = kU;

uint32_t RabinFingerprint::ofWindow(const uint8_t* window48) {
    uint32_t fingerprint = 0;
    for (int i = 0; i < kWindowSize; ++i) fingerprint = step(fingerprint, 0, window48[i]);
    return fingerprint;
}

void RabinFingerprint::slide(uint8_t b) {
    // mPosition is the newest byte's slot; the one after it holds the oldest.
    mPosition = mPosition == kWindowSize - 1 ? 0 : mPosition + 1;
    const uint8_t out = mWindow[mPosition];
    mWindow[mPosition] = b;
    mFingerprint = step(mFingerprint, out, b);
}

void RabinFingerprint::copyWindow(uint8_t* out48) const {
    for (int i = 0; i < kWindowSize; ++i) out48[i] = mWindow[(mPosition + 1 + i) % kWindowSize];
}

void RabinFingerprint::resetToWindow(const uint8_t* window48) {
    for (int i = 0; i < kWindowSize; ++i) mWindow[i] = window48[i];
    // Makes the next slide wrap to slot 0, the oldest byte.
    mPosition = kWindowSize - 1;
    mFingerprint = ofWindow(window48);
}
