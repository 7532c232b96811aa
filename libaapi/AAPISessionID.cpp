#include "libaapi/AAPISessionID.h"

#include "common/Exception.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

bool AAPISessionID::fromStr(const std::string& text) {
    unsigned v[kLen];
    int n = sscanf(text.c_str(), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", &v[0],
                   &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
                   &v[14], &v[15]);
    if (n != kLen) return false;
    for (int i = 0; i < kLen; ++i) mBytes[i] = static_cast<unsigned char>(v[i]);
    return true;
}

std::string AAPISessionID::toStr() const {
    char text[40];
    const unsigned char* b = mBytes;
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool AAPISessionID::isNull() const {
    for (unsigned char b : mBytes)
        if (b) return false;
    return true;
}

std::string AAPISessionID::traceDigest() const {
    if (isNull()) return "none";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(mBytes, sizeof mBytes, md);
    char text[12];
    snprintf(text, sizeof text, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return text;
}

// An id is all it takes to act as its session, so it comes from the
// cryptographic generator or not at all (a UUID library falls back to the
// clock and the network address). Shaped as a random UUID, as ids are shown.
AAPISessionID AAPISessionID::generate() {
    unsigned char bytes[kLen];
    if (RAND_bytes(bytes, kLen) != 1) throw Exception("Cannot draw a session id from the system's random generator");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return AAPISessionID(bytes);
}
