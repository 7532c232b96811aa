// The receiving device cannot write a download's temporary file (faultfs
// under device B's root: an I/O error, or a full disk; or a real disk too
// small, a 16 MiB tmpfs as B's root, for a larger file): the download fails
// for now, nothing is deleted, no temporary file stays behind, B's other
// files are untouched, and once the fault is lifted (the tmpfs grown) the
// file arrives.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using reliability::sha256;
using reliability::Tree;
using reliability::treeOf;
using reliability::TwoDevicesTest;

struct Refusal {
    const char* name;
    const char* line;    // faultfs's errno and kinds on the temporary files; null: a small tmpfs
    const char* status;  // B's folder status while it lasts, or empty
};

// Named in test lists by its name, not its bytes.
void PrintTo(const Refusal& param, std::ostream* out) { *out << param.name; }

class DownloadFaults : public TwoDevicesTest, public ::testing::WithParamInterface<Refusal> {
protected:
    void prepare() override {
        if (GetParam().line)
            mountFaultFs(b);
        else
            mountTmpfs(b.root, 16);
    }
    std::string incoming() const {
        return "a new file from A " + std::string(GetParam().line ? 100000 : 24 << 20, 'n');
    }
    bool temporaryLeft() {
        for (auto it = fs::recursive_directory_iterator(b.rawFolder); it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename().string().find(".zovra.tmp") != std::string::npos) return true;
        return false;
    }
};

TEST_P(DownloadFaults, FailForNowAndArriveOnceLifted) {
    a.write("present.txt", "already on both");
    ASSERT_TRUE(converged({{"present.txt", sha256("already on both")}})) << diagnostics();
    const Tree before = treeOf(b.folder);

    if (GetParam().line) listFaults(b, {{GetParam().line, ".zovra.tmp"}});
    a.write("incoming.txt", incoming());
    if (GetParam().line) {
        ASSERT_TRUE(eventually([&] { return fs::exists(b.home / "faults.hits"); })) << diagnostics();
    }
    if (*GetParam().status) {
        EXPECT_TRUE(eventually([&] { return folderStatus(b) == GetParam().status; })) << folderStatus(b);
    }
    ASSERT_TRUE(barrier(b, a)) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_FALSE(b.exists("incoming.txt"));
    EXPECT_FALSE(temporaryLeft());
    for (const auto& entry : before) EXPECT_EQ(treeOf(b.folder)[entry.first], entry.second) << entry.first;

    if (GetParam().line) {
        listFaults(b, {});
    } else {
        ASSERT_NO_FATAL_FAILURE(resizeTmpfs(b.root, 64));
    }
    ASSERT_TRUE(converged({{"incoming.txt", sha256(incoming())}}))
        << diagnostics();
    EXPECT_EQ(deletions(), 0);
    EXPECT_FALSE(temporaryLeft());
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

auto refusalName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Reliability, DownloadFaults,
                         ::testing::Values(Refusal{"TemporaryFileRefused", "5o", ""},
                                           Refusal{"DiskFull", "28w", "LocalDiskFull"},
                                           Refusal{"SmallDisk", nullptr, "LocalDiskFull"}),
                         refusalName);

}  // namespace
