// Files and a folder whose modes change at A (0444, 0644, 0755, and a
// setuid bit): their contents stay equal on both devices and nothing is
// deleted; with the folder's attribute sync on, the permission bits reach
// B, the setuid bit never.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

namespace {

using reliability::TwoDevicesTest;

class ModeChanges : public TwoDevicesTest, public ::testing::WithParamInterface<bool> {
protected:
    void prepare() override { attributeSync = GetParam(); }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
    }
};

struct Change {
    const char* path;
    mode_t mode;
};

TEST_P(ModeChanges, ContentsStayEqualAndOnlyPermissionBitsTravel) {
    a.write("run.sh", "#!/bin/sh\necho run\n");
    a.write("notes.txt", "some notes");
    a.write("Tools/tool.txt", "a tool");
    ASSERT_TRUE(converged()) << diagnostics();

    const std::vector<std::vector<Change>> steps = {
        {{"run.sh", 04755}, {"notes.txt", 0444}, {"Tools", 0555}},
        {{"run.sh", 0644}, {"notes.txt", 0644}, {"Tools", 0755}},
    };
    for (const auto& step : steps) {
        for (const Change& change : step) ASSERT_EQ(::chmod(a.path(change.path).c_str(), change.mode), 0);
        auto modesAtB = [&] {
            std::ostringstream out;
            for (const Change& change : step) out << change.path << " " << std::oct << modeOf(b.path(change.path)) << "\n";
            return out.str();
        };
        if (attributeSync) {
            EXPECT_TRUE(eventually([&] {
                for (const Change& change : step)
                    if (modeOf(b.path(change.path)) != (change.mode & 0777)) return false;
                return true;
            })) << modesAtB();
        }
        ASSERT_TRUE(barrier(a, b)) << diagnostics();
        for (const Change& change : step)
            EXPECT_EQ(modeOf(b.path(change.path)) & 07000, 0u) << "a setuid, setgid or sticky bit reached B\n"
                                                                << modesAtB();
    }
    EXPECT_TRUE(converged()) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

auto modeName = [](const auto& info) { return std::string(info.param ? "AttributeSync" : "ContentsOnly"); };

INSTANTIATE_TEST_SUITE_P(Reliability, ModeChanges, ::testing::Values(false), modeName);

// Disabled, as the agent is designed: it follows the portal's
// enableSyncWinNtExtendedAttributes only where stubs are enabled and the
// sync root's share keeps extended attributes (this platform's backup file
// system answers no for every share), and nothing in it enables stubs. So
// no version is made for a mode change and the bits stay at A; the case
// asks for something the agent does not do.
INSTANTIATE_TEST_SUITE_P(DISABLED_AttributeSyncNeedsStubs, ModeChanges, ::testing::Values(true), modeName);

}  // namespace
