// Files and a folder whose modes change at A (0444, 0644, 0755, and a
// setuid bit): their contents stay equal on both devices, nothing is
// deleted, and B keeps the modes its copies were made with. So it is too
// when the portal turns the folder's attribute sync on: the agent follows
// that only with stubs on and a share that keeps extended attributes, and it
// never turns stubs on (nor does any share here keep them).
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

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

TEST_P(ModeChanges, ContentsStayEqualAndModesStayAtB) {
    a.write("run.sh", "#!/bin/sh\necho run\n");
    a.write("notes.txt", "some notes");
    a.write("Tools/tool.txt", "a tool");
    ASSERT_TRUE(converged()) << diagnostics();

    const std::vector<std::string> items = {"run.sh", "notes.txt", "Tools"};
    auto modesAtB = [&] {
        std::ostringstream out;
        for (const std::string& item : items) out << item << " " << std::oct << modeOf(b.path(item)) << "\n";
        return out.str();
    };
    const std::string made = modesAtB();
    const std::vector<std::vector<Change>> steps = {
        {{"run.sh", 04755}, {"notes.txt", 0444}, {"Tools", 0555}},
        {{"run.sh", 0644}, {"notes.txt", 0644}, {"Tools", 0755}},
    };
    for (const auto& step : steps) {
        for (const Change& change : step) ASSERT_EQ(::chmod(a.path(change.path).c_str(), change.mode), 0);
        ASSERT_TRUE(barrier(a, b)) << diagnostics();
        EXPECT_EQ(modesAtB(), made) << "a mode change at A reached B";
    }
    EXPECT_TRUE(converged()) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

auto modeName = [](const auto& info) { return std::string(info.param ? "AttributeSync" : "ContentsOnly"); };

INSTANTIATE_TEST_SUITE_P(Reliability, ModeChanges, ::testing::Values(false, true), modeName);

}  // namespace
