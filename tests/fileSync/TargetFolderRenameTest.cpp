// A move that must not replace what is already at its new name: a download
// of a file new here and a conflict copy both take their place this way, so
// an item a user made there at the last moment stays.
#include "fileSync/TargetFolder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(TargetFolderRenameTest, AMoveWithoutReplacingLeavesWhatHoldsTheNameAndFailsWithEexist) {
    const struct {
        const char* what;
        const char* existing;  // nullptr: the name is free; "/": a folder
        int error;
    } cases[] = {{"free name", nullptr, 0}, {"a user's file", "made here", EEXIST}, {"a user's folder", "/", EEXIST}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        ASSERT_EQ(::mkdir((root.path() + "/to").c_str(), 0755), 0);
        put(root.path() + "/temp", "cloud bytes");
        const std::string target = root.path() + "/to/name";
        if (c.existing && std::string(c.existing) == "/")
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        else if (c.existing)
            put(target, c.existing);
        const TargetFolder from(root.path(), "", false);
        const TargetFolder to(root.path(), "to", false);

        EXPECT_EQ(from.renameNoReplace("temp", to, "name"), c.error);
        struct stat st;
        if (c.error == 0) {
            EXPECT_EQ(slurp(target), "cloud bytes");
            EXPECT_NE(::stat((root.path() + "/temp").c_str(), &st), 0) << "the temporary name is gone";
        } else {
            EXPECT_EQ(slurp(root.path() + "/temp"), "cloud bytes") << "the moved item stays where it was";
            if (std::string(c.existing) == "/")
                EXPECT_TRUE(::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            else
                EXPECT_EQ(slurp(target), c.existing);
        }
    }
}

}  // namespace
