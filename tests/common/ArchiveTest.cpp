/*
 * Builds real archives from a small folder tree and checks them with outside tools, bsdtar for zip
 * and tar for the tar stream. Some tests drive FileZipper, which takes a whole path; others call
 * TarOutputStream step by step: writeNewFile, write, finishFile, then close. Each test starts from
 * a fresh tree made by the fixture. Where a failure or a change must strike midway, an in-memory
 * stream replaces the output file and triggers it from inside its own write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AuthZAccess.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/FileOutputStream.h"
#include "common/FileZipper.h"
#include "common/TarOutputStream.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/TempDir.h"

using fstest::quote;
using fstest::run;

namespace {

// Collects everything written, optionally failing or acting after a byte count.
class MemoryOut : public OutputStream {
public:
    // The failure check comes first, so a refused write leaves bytes untouched. The action runs
    // after the append, in the first write that brings the total to onBytesAfter or more: with
    // 50000, a write taking the total from 48000 to 52000 triggers it. Clearing the member before
    // the call through the local copy makes it run once.
    void write(char* data, int length) override {
        if (failWith) throw MsgException(1007, "out of space");
        bytes.append(data, static_cast<size_t>(length));
        if (onBytes && bytes.size() >= onBytesAfter) {
            auto action = onBytes;
            onBytes = nullptr;
            action();
        }
    }
    void close() override { ++closes; }

    std::string bytes;
    bool failWith = false;
    int closes = 0;
    size_t onBytesAfter = 0;
    std::function<void()> onBytes;
};

// Makes two listings comparable whatever order their tools print in. Empty lines are dropped and a
// last line without a newline still counts, so "b\n\na" gives {"a", "b"}.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gives each test a tree with nested folders, an empty folder, a 200000-byte file, two short text
// files and a relative link, and names the process's effective user as the client.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        passwd* pw = getpwuid(geteuid());
        ASSERT_NE(nullptr, pw);
        AuthZAccess::instance()->setAuthzClientContext(pw->pw_name);
        tree = dir / "tree";
        ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
        ASSERT_EQ(0, mkdir((tree + "/docs").c_str(), 0755));
        ASSERT_EQ(0, mkdir((tree + "/docs/deep").c_str(), 0755));
        ASSERT_EQ(0, mkdir((tree + "/empty").c_str(), 0755));
        fstest::writeFile(tree + "/a.txt", "alpha\n");
        fstest::writeFile(tree + "/docs/b.bin", std::string(200000, 'b'));
        fstest::writeFile(tree + "/docs/deep/c.txt", "charlie\n");
        // The link target is relative, so the exact text "a.txt" is what an archive has to bring
        // back.
        ASSERT_EQ(0, symlink("a.txt", (tree + "/link").c_str()));
    }
    // The client context is set on a shared instance, so it is reset here to keep one test's user
    // out of the next.
    void TearDown() override { AuthZAccess::instance()->setAuthzClientContext(""); }

    // Packs the whole tree under entryName. The inner block destroys the zipper before the path is
    // returned, so callers read the archive only after the zipper is gone.
    std::string zipTree(const std::string& entryName) {
        std::string zip = dir / "out.zip";
        {
            FileZipper zipper(new FileOutputStream(FSUtils::openFile(zip, "wb", false)));
            std::string name = entryName, path = tree;
            zipper.addFile(name, path);
        }
        return zip;
    }

    TempDir dir;
    std::string tree;
};

}  // namespace

TEST_F(ArchiveTest, ZippedTreeListsLikeTheTreeWithBsdtar) {
    std::string zip = zipTree("backup");
    int status = 0;
    std::string listed = run("bsdtar -tf " + quote(zip), &status);
    ASSERT_EQ(0, status) << listed;
    // Folders get a trailing slash to match bsdtar's listing, and sed swaps the tree's path for
    // the entry name: tree/docs becomes "backup/docs/". The starting folder itself is listed too,
    // as "backup/".
    std::string expected = run("cd " + quote(dir.path()) +
                               " && find tree -mindepth 0 \\( -type d -printf '%p/\\n' \\) -o "
                               "-printf '%p\\n' | sed 's,^tree,backup,'");
    EXPECT_EQ(sortedLines(expected), sortedLines(listed));
    // Contents and the link come back as they were.
    ASSERT_EQ(0, mkdir((dir / "x").c_str(), 0755));
    run("cd " + quote(dir / "x") + " && bsdtar -xf " + quote(zip), &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(std::string(200000, 'b'), fstest::readFile(dir / "x/backup/docs/b.bin"));
    EXPECT_EQ("charlie\n", fstest::readFile(dir / "x/backup/docs/deep/c.txt"));
    std::string target;
    ASSERT_TRUE(FSUtils::readlink(dir / "x/backup/link", target));
    EXPECT_EQ("a.txt", target);
}

TEST_F(ArchiveTest, SingleFileUnderItsEntryName) {
    std::string zip = dir / "one.zip";
    {
        FileZipper zipper(new FileOutputStream(FSUtils::openFile(zip, "wb", false)));
        std::string name = "report/a.txt", path = tree + "/a.txt";
        zipper.addFile(name, path);
        std::string missingName = "gone", missing = tree + "/missing";
        // A path that does not exist must neither throw nor leave an entry; the listing below has
        // to hold exactly one line.
        zipper.addFile(missingName, missing);
    }
    EXPECT_EQ("report/a.txt\n", run("bsdtar -tf " + quote(zip)));
    EXPECT_EQ("alpha\n", run("bsdtar -xOf " + quote(zip) + " report/a.txt"));
}

TEST_F(ArchiveTest, TarStreamIsReadBackByGnuTarWithoutRecordPadding) {
    std::string tar = dir / "seed.tar";
    {
        TarOutputStream out(new FileOutputStream(FSUtils::openFile(tar, "wb", false)), false);
        std::string folderName = "docs", folderPath = tree + "/docs";
        ASSERT_TRUE(out.writeNewFile(folderName, folderPath));
        // In tar mode the name is changed in place: the caller's "docs" comes back with a slash.
        EXPECT_EQ("docs/", folderName);
        out.finishFile();
        std::string fileName = "docs/a.txt", filePath = tree + "/a.txt";
        ASSERT_TRUE(out.writeNewFile(fileName, filePath));
        char data[] = "alpha\n";
        // The length is 6 because the array's closing NUL is not part of the file, whose size on
        // disk is also 6.
        out.write(data, 6);
        out.finishFile();
        std::string linkName = "link", linkPath = tree + "/link";
        ASSERT_TRUE(out.writeNewFile(linkName, linkPath));
        out.finishFile();
        std::string goneName = "gone", gonePath = tree + "/missing";
        // A refused item gets no finishFile; the stream goes straight on to close.
        EXPECT_FALSE(out.writeNewFile(goneName, gonePath));
        out.close();
    }
    int status = 0;
    std::string listed = run("tar -tvf " + quote(tar), &status);
    ASSERT_EQ(0, status) << listed;
    std::vector<std::string> names = sortedLines(run("tar -tf " + quote(tar)));
    EXPECT_EQ((std::vector<std::string>{"docs/", "docs/a.txt", "link"}), names);
    EXPECT_NE(std::string::npos, listed.find("link -> a.txt"));
    EXPECT_EQ("alpha\n", run("tar -xOf " + quote(tar) + " docs/a.txt"));
    struct stat st;
    ASSERT_EQ(0, stat(tar.c_str(), &st));
    // Three headers, one data block, two end blocks: no padding to 10240.
    EXPECT_EQ(6 * 512, st.st_size);
}

TEST_F(ArchiveTest, ZipModeKeepsTheFolderNameUnchanged) {
    MemoryOut* out = new MemoryOut;
    TarOutputStream zip(out, true);
    std::string name = "docs", path = tree + "/docs";
    ASSERT_TRUE(zip.writeNewFile(name, path));
    EXPECT_EQ("docs", name);
    zip.finishFile();
    zip.close();
    // The counter is read while zip is still in scope, so this one close comes from the explicit
    // call, not from destruction.
    EXPECT_EQ(1, out->closes);
}

TEST_F(ArchiveTest, OutputFailureComesBackThroughTheCallbacksAsItselfFromEveryLaterCall) {
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "zip" : "tar");
        MemoryOut* out = new MemoryOut;
        TarOutputStream tar(out, zip);
        std::string name = "b.bin", path = tree + "/docs/b.bin";
        ASSERT_TRUE(tar.writeNewFile(name, path));
        // Set only after writeNewFile, so the entry has been opened normally before the output
        // starts to refuse.
        out->failWith = true;
        std::vector<char> data(200000, 'b');
        const std::vector<std::function<void()>> calls = {
            [&] { tar.write(data.data(), static_cast<int>(data.size())); },
            [&] { tar.write(data.data(), static_cast<int>(data.size())); },
            [&] { tar.finishFile(); },
            [&] { tar.close(); }};
        // A compressed entry may reach the stream only when it ends.
        bool failed = false;
        // The first throw may come from any of the calls, but from then on every call must throw
        // the same code. If the first write passes and the second throws, finishFile and close
        // must throw as well; a quiet return there trips the check on failed.
        for (const auto& call : calls) {
            try {
                call();
                EXPECT_FALSE(failed) << "a call after the failure went on";
            } catch (const MsgException& e) {
                EXPECT_EQ(1007, e.getCode());
                failed = true;
            }
        }
        EXPECT_TRUE(failed) << "a failing output stream went unnoticed";
        EXPECT_EQ(0, out->closes);
    }
}

TEST_F(ArchiveTest, FileChangingDuringArchivingThrows) {
    std::string big = tree + "/docs/b.bin";
    // Data that does not compress, so the archive output grows while it is read.
    std::string noise(400000, '\0');
    uint32_t state = 12345;
    // A fixed seed gives the same bytes on each run. The 32-bit state wraps on overflow and its
    // top 8 bits are taken; the first byte is 0xD3.
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    fstest::writeFile(big, noise);
    MemoryOut* out = new MemoryOut;
    // Far below the 400000 bytes of input, so the action fires while the file is still being
    // archived.
    out->onBytesAfter = 50000;
    out->onBytes = [&] {
        // Leaves the access time alone and sets the modification time to 12345 seconds after the
        // epoch. Size and contents stay the same, so timestamps are the only sign of the change.
        timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        utimensat(AT_FDCWD, big.c_str(), times, 0);
    };
    FileZipper zipper(out);
    std::string name = "b.bin";
    try {
        zipper.addFile(name, big);
        FAIL() << "a file changed during archiving was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("File changed during read", e.what());
    }
}

TEST_F(ArchiveTest, FilesTheSessionUserCannotReadStayOut) {
    if (!fstest::isRoot()) GTEST_SKIP() << "checking as another user needs root";
    AuthZAccess::instance()->setAuthzClientContext("nobody");
    // Lets other users pass through the temporary directory, so the refusal under test is the 0600
    // mode of b.bin alone.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    ASSERT_EQ(0, chmod((tree + "/docs/b.bin").c_str(), 0600));
    std::string zip = dir / "hidden.zip";
    {
        FileZipper zipper(new FileOutputStream(FSUtils::openFile(zip, "wb", false)));
        std::string name = "t", path = tree;
        zipper.addFile(name, path);
    }
    std::string listed = run("bsdtar -tf " + quote(zip));
    EXPECT_EQ(std::string::npos, listed.find("b.bin")) << listed;
    // Without this check an empty archive would pass the one above.
    EXPECT_NE(std::string::npos, listed.find("t/docs/deep/c.txt")) << listed;
}

TEST_F(ArchiveTest, RefusedHeaderSkipsOnlyThatItem) {
    // The zip format refuses sockets: that one header fails, is not tried
    // again, and the rest of the folder still goes in.
    std::string socketPath = tree + "/docs/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the NUL that strcpy adds.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket file in the folder. Closing the descriptor later does not
    // remove it.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    std::string zip = zipTree("t");
    close(fd);
    int status = 0;
    std::vector<std::string> listed = sortedLines(run("bsdtar -tf " + quote(zip), &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, std::count(listed.begin(), listed.end(), "t/docs/sock"));
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), "t/docs/b.bin"));
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), "t/docs/deep/c.txt"));
}

TEST_F(ArchiveTest, UnopenableFileAbortsWithItsPath) {
    if (fstest::isRoot()) GTEST_SKIP() << "root opens files of any mode";
    // Mode 0 makes the open fail for a file that does exist. Unlike a missing path, which is left
    // out quietly, this must end addFile with an exception naming the path.
    ASSERT_EQ(0, chmod((tree + "/a.txt").c_str(), 0));
    FileZipper zipper(new MemoryOut);
    std::string name = "a", path = tree + "/a.txt";
    try {
        zipper.addFile(name, path);
        FAIL() << "an unopenable file was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ("Failed to open file " + tree + "/a.txt", e.what());
    }
}
