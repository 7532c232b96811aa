/*
 * Checks a 16-byte UUID value in its two text forms, hexadecimal with dashes and base64, and the
 * generation of fresh values. Malformed text of 36 characters gives all zero bytes, while shorter
 * text can be read as base64, so isUUID is what tells whether a text has the dashed form.
 */
#include "common/uuidString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::array<unsigned char, 16> kZero{};

TEST(uuidStringTest, ReadingTextForms) {
    struct Case {
        std::string text;
        std::string stringVal;  // empty: all zero
        bool isUUID;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", "", false},
        {"0f8fad5bxd9cb-469f-a165-70867728950e", "", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", "", false},  // 35: read as base64
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", "", false},
        {"D4-tW9nLRp-hZXCGdyiVDg==", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.isUUID, uuidString::isUUID(c.text.c_str())) << c.text;
        uuidString id(c.text.c_str());
        // Zero bytes are required just for bad text of 36 characters; at other lengths a base64
        // reading may leave something behind.
        if (c.stringVal.empty() && c.text.size() == 36) {
            EXPECT_EQ(kZero, id.bytes()) << c.text;
        }
        if (!c.stringVal.empty()) {
            EXPECT_EQ(c.stringVal, id.stringVal()) << c.text;
        }
    }
    EXPECT_FALSE(uuidString::isUUID(nullptr));
}

TEST(uuidStringTest, Base64Form) {
    // 22 characters of 6 bits give 132 bits, enough for the 128 bits of the value; the two padding
    // signs complete the last group.
    uuidString zero("AAAAAAAAAAAAAAAAAAAAAA==");
    EXPECT_EQ(kZero, zero.bytes());
    EXPECT_EQ("AAAAAAAAAAAAAAAAAAAAAA==", zero.base64());
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", zero.stringVal());

    uuidString id("0f8fad5b-d9cb-469f-a165-70867728950e");
    std::string b64 = id.base64();
    EXPECT_EQ("D4+tW9nLRp+hZXCGdyiVDg==", b64);
    EXPECT_EQ(id.bytes(), uuidString(b64.c_str()).bytes());

    // "_" reads as "/".
    uuidString slashes("////////////////////////");
    uuidString underscores("________________________");
    EXPECT_EQ(slashes.bytes(), underscores.bytes());
    // 24 characters without padding stand for 18 bytes, more than the value holds, so index 15 is
    // its last byte and must be filled.
    EXPECT_EQ(0xFF, slashes.bytes()[15]);

    // A short text fills the front only.
    uuidString shortOne("AQI=");
    EXPECT_EQ(1, shortOne.bytes()[0]);
    EXPECT_EQ(2, shortOne.bytes()[1]);
    EXPECT_EQ(0, shortOne.bytes()[2]);
}

TEST(uuidStringTest, GeneratedValuesDifferAndRoundTrip) {
    uuidString a;
    uuidString b;
    EXPECT_NE(a.bytes(), b.bytes());
    EXPECT_NE(kZero, a.bytes());
    std::string text = a.stringVal();
    EXPECT_TRUE(uuidString::isUUID(text.c_str()));
    EXPECT_EQ(a.bytes(), uuidString(text).bytes());
    // auto makes a copy here, so the old bytes survive the generate() below.
    auto before = a.bytes();
    a.generate();
    EXPECT_NE(before, a.bytes());

    unsigned char raw[16];
    EXPECT_TRUE(uuidString::fromString(text.c_str(), raw));
    EXPECT_EQ(0, memcmp(raw, uuidString(text).bytes().data(), 16));
    // fromString reports unreadable text through its result.
    EXPECT_FALSE(uuidString::fromString("nonsense", raw));
}

TEST(uuidStringTest, LastPart) {
    uuidString id("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The count is in characters from the end of the dashed text, so 12 gives the last group. A
    // count beyond the length gives the whole text.
    EXPECT_EQ("70867728950e", id.lastPart(12));
    EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", id.lastPart(100));
    EXPECT_EQ("", id.lastPart(0));
}

}  // namespace
