/*
 * Checks a stream that forwards what it is given and takes the MD5 digest of it on the way. The
 * order is init with the stream below, writes, then close, which completes the digest, closes the
 * stream below and leaves the object inactive. The same object is then started again with init,
 * also with a null stream below when just the digest is wanted.
 */
#include "fileSync/MD5Stream.h"

#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace filesynctest;

TEST(MD5StreamTest, DigestsWhatItForwards) {
    RecordingOutputStream downstream;
    MD5Stream stream;
    stream.init(&downstream);
    char data[] = "abc";
    stream.write(data, 3);
    stream.close();
    // The digest is 16 raw bytes with no terminator, so the length is given and a zero byte in it
    // can't cut the string short.
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(stream.getDigest()), 16)),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(downstream.bytes, "abc");
    EXPECT_EQ(downstream.closes, 1);
    EXPECT_FALSE(stream.isActive());
}

TEST(MD5StreamTest, ReusedForANewDigestAndWithoutDownstream) {
    MD5Stream stream;
    stream.init(nullptr);
    char data[] = "abc";
    stream.write(data, 3);
    stream.close();
    stream.init(nullptr);
    // Nothing was written since the second init, so the digest must be that of empty input and not
    // the one left from abc.
    stream.close();
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(stream.getDigest()), 16)),
              "d41d8cd98f00b204e9800998ecf8427e");
}

// A request that failed part-way abandons its digest; the stream under it
// goes first and must not be touched again.
TEST(MD5StreamTest, DestroyedWhileActiveLeavesTheDownstreamAlone) {
    RecordingOutputStream downstream;
    {
        // The inner block ends this stream's life before that of downstream, so the checks after
        // it see what the destructor did.
        MD5Stream stream;
        stream.init(&downstream);
        char data[] = "abc";
        stream.write(data, 3);
    }
    EXPECT_EQ(downstream.bytes, "abc");
    EXPECT_EQ(downstream.closes, 0);
}

// The context is kept from digest to digest: one abandoned part-way must
// not leak its bytes into the next.
TEST(MD5StreamTest, ANewDigestAfterAnAbandonedOneStartsClean) {
    struct Case {
        const char* abandoned;
        const char* data;
        const char* digest;
    };
    const Case cases[] = {
        {"xyz", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"abc", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    MD5Stream stream;
    for (const Case& c : cases) {
        stream.init(nullptr);
        std::string first = c.abandoned;
        stream.write(first.data(), static_cast<int>(first.size()));
        // Starting again without a close is what abandons the first digest. In the first row xyz
        // has been written by now, and the result must be the digest of abc, not of xyzabc.
        stream.init(nullptr);
        std::string second = c.data;
        stream.write(second.data(), static_cast<int>(second.size()));
        stream.close();
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(stream.getDigest()), 16)), c.digest) << c.abandoned;
    }
}
