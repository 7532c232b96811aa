// A synced folder's root that vanishes at one device, moved away, removed
// with everything in it, or gone with the disk it was on (an ext4 image
// unmounted, the device's agent restarted on the empty mount point), is a
// missing root, never 200 deletions: the device reports the folder's root
// missing, also after a restart, the portal accepts no deletion and the
// other device keeps its tree; moved back or mounted again, sync goes on
// without uploading the unchanged files again.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using reliability::Tree;
using reliability::treeOf;
using reliability::TwoDevicesTest;

constexpr int kFiles = 200;

enum class Way { MovedAway, RemovedWithEverything, Unmounted };

struct Removal {
    const char* name;
    Way way;
};

// Named in test lists by its name, not its bytes.
void PrintTo(const Removal& param, std::ostream* out) { *out << param.name; }

class RootRemoval : public TwoDevicesTest, public ::testing::WithParamInterface<Removal> {
protected:
    void prepare() override {
        if (GetParam().way == Way::Unmounted) mountExt4(image(), a.root, 64);
    }
    std::string image() const { return a.home / "volume.img"; }
};

TEST_P(RootRemoval, LeavesThePortalAndTheOtherDeviceUntouched) {
    for (int i = 0; i < kFiles; ++i)
        a.write("Part" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".txt",
                "contents of file " + std::to_string(i));
    ASSERT_TRUE(converged()) << diagnostics();
    ASSERT_EQ(treeOf(b.folder).size(), size_t(kFiles + 10));
    const Tree before = treeOf(b.folder);
    const std::string away = a.home / "Docs-moved";

    switch (GetParam().way) {
        case Way::MovedAway: fs::rename(a.folder, away); break;
        case Way::RemovedWithEverything: fs::remove_all(a.folder); break;
        case Way::Unmounted: ASSERT_NO_FATAL_FAILURE(unmount(a.root)); break;
    }
    ASSERT_TRUE(eventually([&] { return folderStatus(a) == "LocalPathNotFound"; }))
        << folderStatus(a) << "\n" << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(treeOf(b.folder), before);

    stop(a);
    // Its only folder cannot be attached: A opens no sync connection.
    ASSERT_NO_FATAL_FAILURE(start(a, false));
    ASSERT_TRUE(eventually([&] { return folderStatus(a) == "LocalPathNotFound"; }))
        << folderStatus(a) << "\n" << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(treeOf(b.folder), before);
    EXPECT_FALSE(fs::exists(a.folder)) << "the agent made the missing root again";

    if (GetParam().way == Way::RemovedWithEverything) return;
    const int mark = portal->mark();
    if (GetParam().way == Way::MovedAway) {
        fs::rename(away, a.folder);
    } else {
        ASSERT_NO_FATAL_FAILURE(mountExt4(image(), a.root, 64));
    }
    ASSERT_TRUE(eventually([&] { return folderStatus(a) == "OK"; })) << folderStatus(a) << "\n" << diagnostics();
    b.write("after.txt", "written once the root was back");
    ASSERT_TRUE(eventually([&] { return a.exists("after.txt"); })) << diagnostics();
    EXPECT_EQ(uploadsFrom(a, mark), std::vector<std::string>{}) << "unchanged files uploaded again";
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_TRUE(converged());
}

auto removalName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Reliability, RootRemoval,
                         ::testing::Values(Removal{"MovedAway", Way::MovedAway},
                                           Removal{"RemovedWithEverything", Way::RemovedWithEverything},
                                           Removal{"Unmounted", Way::Unmounted}),
                         removalName);

}  // namespace
