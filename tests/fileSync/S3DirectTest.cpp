// Direct storage transfers: URLs that are not https never reach libcurl;
// against the test portal's storage endpoint, bodies, statuses and
// redirects.
#include "common/Exception.h"
#include "fileSync/Chunk.h"
#include "fileSync/S3Direct.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// 32 characters; the array has one more for the terminator, so the length is passed as 32 and not
// taken with sizeof.
const char kKey[] = "0123456789abcdef0123456789abcdef";

TEST(S3DirectTest, RefusesUrlsThatAreNotHttps) {
    TempDir dir;
    // Nothing creates this file. If a file URL were followed on upload, it would appear here, and
    // the stat at the end would find it.
    const std::string target = dir.path() + "/written";
    const std::string data = "chunk";
    Chunk chunk(data.data(), static_cast<int>(data.size()), kKey, 32);
    // The upper-case FILE is there because URL schemes are case-insensitive, so a check for the
    // lower-case spelling alone would not do.
    const std::string urls[] = {"file://" + target, "http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "FILE://" + target};
    for (const std::string& url : urls) {
        S3Direct storage;
        ASSERT_TRUE(storage.init());
        EXPECT_THROW(storage.uploadChunk(&chunk, 0, url), Exception) << url;
        std::string out;
        EXPECT_THROW(storage.downloadChunk(url, out), Exception) << url;
        // A refused download must leave the caller's string as it was.
        EXPECT_TRUE(out.empty());
    }
    struct stat info;
    EXPECT_NE(stat(target.c_str(), &info), 0);
}

// The query can carry the signature that grants access to the object, so the form meant for traces
// ends before the first question mark or hash sign.
TEST(S3DirectTest, TracesUrlsWithoutTheirQuery) {
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b/c?X-Sig=secret"), "https://s.test/b/c");
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b#frag"), "https://s.test/b");
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b"), "https://s.test/b");
}

// Runs a test portal with its storage endpoint for each test. script sets how the endpoint
// answers, and objects gives what it has stored, keyed by path.
class S3DirectStorageTest : public ::testing::Test {
protected:
    // OpenSSL takes its default CA file from this variable, which lets the portal's own
    // certificate pass verification. It has to be set before a test makes its transfers.
    void SetUp() override { setenv("SSL_CERT_FILE", mPortal.caFile().c_str(), 1); }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
    void script(const JsonValue::Object& fields) {
        JsonValue::Object message = fields;
        message["cmd"] = "storage_script";
        mPortal.command(message);
    }
    JsonValue objects() { return mPortal.command({{"cmd", "storage_objects"}})["objects"]; }

    // Declared before mBase, whose initializer asks the portal for its storage address; members
    // are initialized in the order of their declaration.
    TestPortal mPortal;
    std::string mBase = mPortal.storage();
};

TEST_F(S3DirectStorageTest, PutsTheMarkerAndTheChunkAndReadsThemBack) {
    const std::string data(1000, 'c');
    Chunk chunk(data.data(), static_cast<int>(data.size()), kKey, 32);
    S3Direct storage;
    ASSERT_TRUE(storage.init());
    EXPECT_TRUE(storage.uploadChunk(&chunk, 3, mBase + "/7/abc?sig=secret"));
    const std::vector<JsonValue> puts = mPortal.log({{"kind", "storage_request"}, {"method", "PUT"}});
    ASSERT_EQ(puts.size(), 1u);
    // One marker byte goes ahead of the 1000 bytes of the chunk.
    EXPECT_EQ(puts[0]["body_len"].asInt(), 1001);
    // The head is hexadecimal: 01 is the marker and 63 the letter c, the first byte of the chunk.
    EXPECT_EQ(puts[0]["head"].asString().substr(0, 4), "0163");
    EXPECT_TRUE(puts[0]["query"].asBool());

    std::string out = "kept";
    EXPECT_TRUE(storage.downloadChunk(mBase + "/7/abc?sig=other", out));
    // The download appends to the string, and the marker byte is still in front of the data: a
    // caller has to strip it and to pass an empty string if it wants just this chunk.
    EXPECT_EQ(out, "kept\x01" + data);
}

// Each row scripts one answer to the PUT. storedAt is the path where the object must end up, or
// null where the upload must throw and leave nothing stored.
TEST_F(S3DirectStorageTest, OnlyA2xxAnswerCounts) {
    TempDir dir;
    const std::string local = dir.path() + "/written";
    struct Case {
        const char* name;
        JsonValue::Object script;
        bool ok;
        const char* storedAt;
    };
    const Case cases[] = {
        {"403", {{"method", "PUT"}, {"status", 403}}, false, nullptr},
        {"500 after a delay", {{"method", "PUT"}, {"status", 500}, {"delay", 0.2}}, false, nullptr},
        {"201", {{"method", "PUT"}, {"status", 201}}, true, "/a"},
        {"redirect to https", {{"method", "PUT"}, {"status", 307}, {"location", mBase + "/moved"}}, true, "/moved"},
        {"redirect to a file", {{"method", "PUT"}, {"status", 307}, {"location", "file://" + local}}, false, nullptr},
        {"redirect to http", {{"method", "PUT"}, {"status", 302}, {"location", "http://127.0.0.1:1/x"}}, false,
         nullptr},
    };
    const std::string data(1500, 'd');
    Chunk chunk(data.data(), static_cast<int>(data.size()), kKey, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this an object stored for an earlier row would still be there when a failing row
        // expects none.
        mPortal.command({{"cmd", "storage_clear"}});
        script(c.script);
        S3Direct storage;
        ASSERT_TRUE(storage.init());
        if (c.ok) {
            EXPECT_TRUE(storage.uploadChunk(&chunk, 0, mBase + "/a?sig=1"));
            ASSERT_TRUE(objects().has(c.storedAt));
            // 1500 bytes and the marker. In the row redirected to https this shows that the whole
            // body was sent again to the new address, as a 307 keeps the method and the body.
            EXPECT_EQ(objects()[c.storedAt]["len"].asInt(), 1501);
        } else {
            EXPECT_THROW(storage.uploadChunk(&chunk, 0, mBase + "/a?sig=1"), Exception);
            EXPECT_TRUE(objects().asObject().empty());
        }
    }
    struct stat info;
    // The redirect to a file URL must not have written the file either.
    EXPECT_NE(stat(local.c_str(), &info), 0);
}

// The first request is for an object that was never stored, the second gets a scripted 403. Both
// must throw, and the body of the error answer must not end up in the output, where it would pass
// for chunk data.
TEST_F(S3DirectStorageTest, AnErrorAnswerIsNoChunkData) {
    S3Direct storage;
    ASSERT_TRUE(storage.init());
    std::string out;
    EXPECT_THROW(storage.downloadChunk(mBase + "/missing?sig=1", out), Exception);
    script({{"method", "GET"}, {"status", 403}});
    EXPECT_THROW(storage.downloadChunk(mBase + "/missing?sig=1", out), Exception);
    EXPECT_TRUE(out.empty());
}

}  // namespace
