#include "fileSync/HmacSha1.h"

#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace filesynctest;

namespace {

std::string digestOf(HmacSha1& mac, const std::string& key, const std::string& message) {
    mac.init(key.data(), static_cast<int>(key.size()));
    mac.update(message.data(), message.size());
    unsigned char out[HmacSha1::kDigestLength];
    mac.final(out);
    return hex(std::string(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

// One context through a run of messages, as the chunker uses it: a key that
// repeats, one of the same length differing in its last byte, an empty key,
// and the first key again. Each digest must be that of a fresh context.
TEST(HmacSha1Test, AContextKeyedAgainDigestsEachMessageUnderItsOwnKey) {
    const std::string keyA(20, '\x0b');
    std::string keyB = keyA;
    keyB.back() = '\x0c';
    const struct {
        std::string key;
        std::string message;
        const char* expected;  // RFC 2202 where it gives one
    } cases[] = {
        {keyA, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {keyA, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {keyA, "another message", nullptr},
        {keyB, "Hi There", nullptr},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {keyA, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    };
    HmacSha1 reused;
    for (const auto& c : cases) {
        HmacSha1 fresh;
        const std::string expected = digestOf(fresh, c.key, c.message);
        if (c.expected) {
            EXPECT_EQ(expected, c.expected) << c.message;
        }
        EXPECT_EQ(digestOf(reused, c.key, c.message), expected) << hex(c.key) << " " << c.message;
    }
}

// The key is compared by its bytes: a caller that rewrites its buffer in
// place between messages gets the new key.
TEST(HmacSha1Test, AKeyRewrittenInTheSameBufferIsTakenAnew) {
    unsigned char key[32] = {};
    const std::string message = "chunk bytes";
    HmacSha1 mac;
    unsigned char first[HmacSha1::kDigestLength];
    mac.init(key, sizeof key);
    mac.update(message.data(), message.size());
    mac.final(first);
    key[31] = 1;
    unsigned char second[HmacSha1::kDigestLength];
    mac.init(key, sizeof key);
    mac.update(message.data(), message.size());
    mac.final(second);
    unsigned char expected[HmacSha1::kDigestLength];
    HmacSha1::digest(key, sizeof key, message.data(), message.size(), expected);
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(second), sizeof second)),
              hex(std::string(reinterpret_cast<const char*>(expected), sizeof expected)));
    EXPECT_NE(hex(std::string(reinterpret_cast<const char*>(first), sizeof first)),
              hex(std::string(reinterpret_cast<const char*>(expected), sizeof expected)));
}
