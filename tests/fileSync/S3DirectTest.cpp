// Direct storage transfers: URLs that are not https never reach libcurl.
#include "common/Exception.h"
#include "fileSync/Chunk.h"
#include "fileSync/S3Direct.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

TEST(S3DirectTest, RefusesUrlsThatAreNotHttps) {
    TempDir dir;
    const std::string target = dir.path() + "/written";
    const std::string data = "chunk";
    Chunk chunk(data.data(), static_cast<int>(data.size()), "0123456789abcdef0123456789abcdef", 32);
    const std::string urls[] = {"file://" + target, "http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "FILE://" + target};
    for (const std::string& url : urls) {
        S3Direct storage;
        ASSERT_TRUE(storage.init());
        EXPECT_THROW(storage.uploadChunk(&chunk, 0, url), Exception) << url;
        std::string out;
        EXPECT_THROW(storage.downloadChunk(url, out), Exception) << url;
        EXPECT_TRUE(out.empty());
    }
    struct stat info;
    EXPECT_NE(stat(target.c_str(), &info), 0);
}

TEST(S3DirectTest, TracesUrlsWithoutTheirQuery) {
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b/c?X-Sig=secret"), "https://s.test/b/c");
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b#frag"), "https://s.test/b");
    EXPECT_EQ(S3Direct::traceableUrl("https://s.test/b"), "https://s.test/b");
}

}  // namespace
