// What the download side's disk steps see below a synced folder's root: an
// item right below the root and one further down answer alike, a link is
// reported as itself and never followed, and a link leads only to the root.
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Builds a root with a file and a link out of it at two depths, a folder outside it, and a second
// way to the root through a link.
class SyncFolderOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents come first, since mkdir creates one level at a time.
        for (const char* folder : {"root", "root/sub", "outside"})
            ASSERT_EQ(0, mkdir((mTop / folder).c_str(), 0755));
        ASSERT_EQ(0, symlink((mTop / "root").c_str(), (mTop / "to-root").c_str()));
        for (const char* file : {"root/file", "root/sub/file", "outside/file"}) std::ofstream(mTop / file) << "x";
        // The links lead to a folder that really holds a file, so out/file would be found if a
        // link were followed.
        ASSERT_EQ(0, symlink((mTop / "outside").c_str(), (mTop / "root/out").c_str()));
        ASSERT_EQ(0, symlink((mTop / "outside").c_str(), (mTop / "root/sub/out").c_str()));
        // The attribute that tells the two ways of reading apart in the last test.
        ASSERT_EQ(0, setxattr((mTop / "root/sub").c_str(), "user.note", "n", 1, 0));
    }
    TempDir mTop;
};

TEST_F(SyncFolderOpsTest, ItemsAnswerAlikeAtEveryDepthAndLinksAreNeverFollowed) {
    // One question below a root and its expected answers. type is compared only for items that
    // exist.
    struct Case {
        const char* name;
        const char* root;
        const char* rel;
        bool exists;
        FSUtils::fileType type;
        bool isDirectory;
    } cases[] = {
        {"a file below the root", "root", "file", true, FSUtils::FILE_TYPE, false},
        {"a file further down", "root", "sub/file", true, FSUtils::FILE_TYPE, false},
        {"a folder below the root", "root", "sub", true, FSUtils::DIR_TYPE, true},
        {"a link below the root", "root", "out", true, FSUtils::LINK_TYPE, false},
        {"a link further down", "root", "sub/out", true, FSUtils::LINK_TYPE, false},
        {"an item behind a link below the root", "root", "out/file", false, FSUtils::NO_INFO, false},
        {"an item behind a link further down", "root", "sub/out/file", false, FSUtils::NO_INFO, false},
        {"a missing item below the root", "root", "none", false, FSUtils::NO_INFO, false},
        {"a missing item further down", "root", "sub/none", false, FSUtils::NO_INFO, false},
        {"below a root reached through a link", "to-root", "file", true, FSUtils::FILE_TYPE, false},
        {"further down a root reached through a link", "to-root", "sub/file", true, FSUtils::FILE_TYPE, false},
        {"a parent component", "root", "../outside/file", false, FSUtils::NO_INFO, false},
        {"a dot", "root", "./file", false, FSUtils::NO_INFO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = mTop / c.root;
        struct stat seen;
        EXPECT_EQ(c.exists, SyncFolderOps::stat(root, c.rel, seen));
        EXPECT_EQ(c.exists, SyncFolderOps::exists(root, c.rel));
        EXPECT_EQ(c.isDirectory, SyncFolderOps::isDirectory(root, c.rel));
        // Whether attributes are read must change neither the answer nor the type.
        for (FSUtils::XattrReading reading : {FSUtils::XATTR_PRESENCE, FSUtils::XATTR_NONE}) {
            FSUtils::FileInfo info;
            EXPECT_EQ(c.exists, SyncFolderOps::fileInfo(root, c.rel, info, reading));
            if (c.exists) {
                EXPECT_EQ(c.type, info.type);
            }
        }
        const FileUniqueId id = SyncFolderOps::uniqueId(root, c.rel);
        if (c.exists) {
            // The reference is always taken through the real root, so the cases that start from
            // to-root also prove that both ways reach the same item.
            struct stat item;
            ASSERT_EQ(0, lstat((mTop / "root/" + c.rel).c_str(), &item));
            EXPECT_EQ(static_cast<unsigned long long>(item.st_ino), static_cast<unsigned long long>(seen.st_ino));
            EXPECT_FALSE(id == FileUniqueId::ZERO_UNIQUE_ID);
            EXPECT_TRUE(id == FSUtils::getFileUniqueID((mTop / "root/" + c.rel).c_str()));
        } else {
            // Anything not found, including a path with a dot component or one behind a link,
            // gives a default id rather than that of some other item.
            EXPECT_TRUE(id == FileUniqueId()) << "nothing to identify";
        }
    }
}

// The folder sub carries an attribute in both readings. A false hasXattr after XATTR_NONE
// therefore only says that nobody looked, and the remaining fields must not depend on it.
TEST_F(SyncFolderOpsTest, AttributesArePresentOnlyWhereTheyAreRead) {
    for (const char* root : {"root", "to-root"}) {
        SCOPED_TRACE(root);
        FSUtils::FileInfo read, unread;
        ASSERT_TRUE(SyncFolderOps::fileInfo(mTop / root, "sub", read, FSUtils::XATTR_PRESENCE));
        ASSERT_TRUE(SyncFolderOps::fileInfo(mTop / root, "sub", unread, FSUtils::XATTR_NONE));
        EXPECT_TRUE(read.hasXattr);
        EXPECT_FALSE(unread.hasXattr);
        EXPECT_EQ(read.type, unread.type);
        EXPECT_EQ(read.inode, unread.inode);
    }
}

}  // namespace
