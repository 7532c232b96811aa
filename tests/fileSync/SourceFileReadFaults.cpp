// A disk that fails while an upload reads a file: the reader throws, so the
// upload fails the file instead of storing the part read before the error.
// faultfs's FUSE mode fails the reads of a file from the moment its control
// file lists it.
#include "common/Exception.h"
#include "common/SourceFileInputStream.h"
#include "fileSync/ChunkMetaData.h"
#include "fileSync/ChunkStream.h"
#include "tests/support/TempDir.h"
#include "tests/support/faultfs/FaultFsMount.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Larger than the kernel reads ahead, so that reads after the first reach
// the file system.
constexpr size_t kFileBytes = 4u << 20;

class SourceFileReadFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason =
            privatemounts::refusal().empty() ? FaultFsMount::unavailable() : privatemounts::refusal();
        if (!reason.empty()) GTEST_SKIP() << "faultfs FUSE mode: " << reason;
        fs::create_directories(backing);
        fs::create_directories(mountPoint);
        std::ofstream(control).flush();
        std::string bytes(kFileBytes, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
        std::ofstream(backing + "/big.bin", std::ios::binary) << bytes;
        mount = std::make_unique<FaultFsMount>(backing, mountPoint, control, temp / "hits", temp / "faultfs.log");
        ASSERT_TRUE(mount->mounted()) << mount->failure();
    }
    void failReads() { std::ofstream(control) << "5r " << mountPoint << "/big.bin\n"; }

    TempDir temp;
    const std::string backing = temp / "backing";
    const std::string mountPoint = temp / "root";
    const std::string control = temp / "faults";
    std::unique_ptr<FaultFsMount> mount;
};

TEST_F(SourceFileReadFaultTest, AnErrorInTheMiddleOfTheFileThrows) {
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(mountPoint + "/big.bin"));
    ASSERT_NE(nullptr, in);
    std::string buffer(65536, '\0');
    ASSERT_EQ(65536, in->read(buffer.data(), 65536));
    failReads();
    ASSERT_EQ(0, in->seekg(static_cast<long long>(kFileBytes) / 2));
    EXPECT_THROW(in->read(buffer.data(), 65536), Exception);
}

TEST_F(SourceFileReadFaultTest, ChunkingAFileThatFailsMidwayThrowsInsteadOfEndingShort) {
    std::unique_ptr<SourceFileInputStream> in(SourceFileInputStream::open(mountPoint + "/big.bin"));
    ASSERT_NE(nullptr, in);
    ChunkStream chunker(in.get(), 32);
    ChunkMetaData meta;
    const char key[32] = {};
    ASSERT_TRUE(chunker.getNextChunkMetaData(key, sizeof key, &meta));
    failReads();
    long long chunked = static_cast<long long>(meta.getLength());
    EXPECT_THROW(
        {
            while (chunker.getNextChunkMetaData(key, sizeof key, &meta))
                chunked += static_cast<long long>(meta.getLength());
        },
        Exception);
    EXPECT_LT(chunked, static_cast<long long>(kFileBytes));
}

}  // namespace
