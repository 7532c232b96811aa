/*
 * Checks that a file is replaced as a whole or not at all. write puts the content into a temporary
 * file and renames it over the target; replace does the renaming for a temporary file of the
 * caller. The result converts to true on success and otherwise names the failed step and its errno
 * value. Failures are produced for real, by a file size limit, a missing folder or a folder in the
 * target's place.
 */
#include "common/DurableFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <set>
#include <string>

#include "tests/support/FolderNames.h"
#include "tests/support/TempDir.h"

namespace {

// Files may grow to a few bytes only while it lives; a longer write fails
// with EFBIG part way, as a full disk would.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        // Going past the limit raises SIGXFSZ, which by default ends the process; ignored, it
        // leaves the write to fail with an error. The signal is therefore dealt with before the
        // limit is set and restored after it is lifted.
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mSaved;
        // Lowers the soft limit alone; lowering the hard one could not be undone without
        // privilege.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mSaved{};
    void (*mOldHandler)(int) = nullptr;
};

TEST(DurableFileTest, WritesTheContentWithTheExactModeAndLeavesNothingElse) {
    TempDir dir;
    dir.writeFile("rules", "old rules");
    // This mask would turn 0640 into 0600 at creation, so the exact mode shows that write does not
    // depend on it.
    const mode_t oldMask = umask(077);
    const DurableFile::Result result = DurableFile::write(dir / "rules", "new rules\n", {0640});
    umask(oldMask);
    ASSERT_TRUE(result) << result.describe();
    EXPECT_EQ(dir.readFile("rules"), "new rules\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "rules").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"rules"});
}

// Each failure before the rename leaves the old file as it was and no
// temporary file beside it.
TEST(DurableFileTest, AFailedWriteKeepsTheOldFileAndRemovesTheTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::function<DurableFile::Result(const TempDir&)> write;
        std::set<std::string> names;
        DurableFile::Step step;
        int error;
    };
    const std::string longContent(4096, 'x');
    const Case cases[] = {
        {"disk full part way",
         [](const TempDir& d) { d.writeFile("target", "old"); },
         [&](const TempDir& d) {
             // The limit lasts until the return, so the checks afterwards may write files again;
             // 4096 bytes against 16 stop the write part way.
             FileSizeLimit limit(16);
             return DurableFile::write(d / "target", longContent);
         },
         {"target"}, DurableFile::Step::Writing, EFBIG},
        {"target is a folder with files",
         [](const TempDir& d) {
             mkdir((d / "target").c_str(), 0700);
             d.writeFile("target/old", "old");
         },
         [](const TempDir& d) { return DurableFile::write(d / "target", "new"); },
         {"target"}, DurableFile::Step::Renaming, EISDIR},
        {"folder missing", [](const TempDir&) {},
         [](const TempDir& d) { return DurableFile::write(d / "missing/target", "new"); },
         {}, DurableFile::Step::Creating, ENOENT},
        {"replace onto a folder with files",
         [](const TempDir& d) {
             mkdir((d / "target").c_str(), 0700);
             d.writeFile("target/old", "old");
             d.writeFile("target.journal", "new");
         },
         [](const TempDir& d) { return DurableFile::replace(d / "target.journal", d / "target"); },
         {"target"}, DurableFile::Step::Renaming, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        const DurableFile::Result result = c.write(dir);
        EXPECT_EQ(result.failed, c.step) << result.describe();
        EXPECT_EQ(result.error, c.error) << result.describe();
        // The names must match in full, so a temporary file left behind shows up here. In the
        // replace case that includes the caller's own target.journal, which is removed on failure.
        EXPECT_EQ(namesIn(dir.path()), c.names);
        if (c.names.count("target")) {
            const bool folder = namesIn(dir / "target").count("old");
            EXPECT_EQ(folder ? dir.readFile("target/old") : dir.readFile("target"), "old");
        }
    }
}

TEST(DurableFileTest, ReplacePutsTheCallersTemporaryFileInPlace) {
    TempDir dir;
    dir.writeFile("db.xml", "old");
    dir.writeFile("db.xml.journal", "new");
    const DurableFile::Result result = DurableFile::replace(dir / "db.xml.journal", dir / "db.xml");
    ASSERT_TRUE(result) << result.describe();
    EXPECT_EQ(dir.readFile("db.xml"), "new");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"db.xml"});
}

}  // namespace
