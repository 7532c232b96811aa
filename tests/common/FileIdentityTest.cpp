// A file's identity carries its file system's statfs id (st_dev changes
// between boots), as the system's own stat tool shows it, and looking an
// item up tells missing from unreadable.
#include "common/FSUtils.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The id as "stat -f -c %i" prints it: the two 32-bit halves as one number.
std::string printedFsId(const FileUniqueId& id) {
    // The first half becomes the high 32 bits, so halves of 1 and 2 print as 100000002; leading
    // zeros are not printed.
    uint32_t halves[2] = {0, 0};
    // An id that is not eight bytes long yields its length in angle brackets, which no hex output
    // can equal, so the comparison fails and shows the length.
    if (id.getFsIdLength() != static_cast<int>(sizeof(halves))) return "<" + std::to_string(id.getFsIdLength()) + ">";
    std::memcpy(halves, id.getFsId(), sizeof(halves));
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIx64, (static_cast<uint64_t>(halves[0]) << 32) | halves[1]);
    return text;
}

std::string statTool(const std::string& path) {
    ChildProcess stat({"stat", "-f", "-c", "%i", path});
    std::string line = stat.readLine(60);
    EXPECT_EQ(0, stat.waitExit(60000));
    return line;
}

TEST(FileIdentityTest, FileSystemIdIsTheStatToolsOne) {
    TempDir temp;
    temp.writeFile("a", "x");
    const FileUniqueId inTmp = FSUtils::getFileUniqueID((temp / "a").c_str());
    struct stat st;
    ASSERT_EQ(0, ::lstat((temp / "a").c_str(), &st));
    EXPECT_EQ(static_cast<long long>(st.st_ino), inTmp.inode);
    EXPECT_EQ(statTool(temp.path()), printedFsId(inTmp));
    const FileUniqueId inShm = FSUtils::getFileUniqueID("/dev/shm");
    EXPECT_EQ(statTool("/dev/shm"), printedFsId(inShm));
    // Guards against an id that is the same everywhere; it needs the scratch folder to lie on
    // another file system than /dev/shm.
    EXPECT_NE(printedFsId(inTmp), printedFsId(inShm));
}

TEST(FileIdentityTest, PresenceTellsMissingFromUnreadable) {
    TempDir temp;
    temp.writeFile("file", "x");
    // The link points to itself: looking up the link finds it, but any path through it fails with
    // ELOOP.
    ASSERT_EQ(0, ::symlink("loop", (temp / "loop").c_str()));
    struct Case {
        std::string path;
        FSUtils::ItemPresence presence;
        int error;
    };
    const Case cases[] = {
        {temp / "file", FSUtils::ITEM_PRESENT, 0},
        {temp / "loop", FSUtils::ITEM_PRESENT, 0},
        {temp / "none", FSUtils::ITEM_MISSING, ENOENT},
        {temp / "file/below", FSUtils::ITEM_MISSING, ENOTDIR},
        {temp / "loop/below", FSUtils::ITEM_UNREADABLE, ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared so that an errno left by an earlier case cannot satisfy the check below.
        errno = 0;
        FileUniqueId id;
        EXPECT_EQ(c.presence, FSUtils::getItemPresence(c.path.c_str(), &id));
        // A successful call may leave any errno, so only the failing cases compare it.
        if (c.error) {
            EXPECT_EQ(c.error, errno);
        }
        // The id is new for each case, and its inode must be nonzero exactly when the item is
        // present.
        EXPECT_EQ(c.presence == FSUtils::ITEM_PRESENT, id.inode != 0);
    }
}

}  // namespace
