// faultfs itself: the FUSE mode passes calls through to its backing folder
// and fails those its control file lists, per kind of call and path
// prefix; the preload mode reads the same lines.
#include "tests/support/SourceTree.h"
#include "tests/support/faultfs/FaultFsMount.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so hitsText() can be asked before a hits file exists.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; its output and error, then "rc=<status>".
std::string shell(const TempDir& temp, const std::string& command) {
    // The status is glued on with no line break, so a command that prints "for all" without a
    // newline gives "for allrc=0". The redirection is done by the outer shell, with the test's own
    // rights.
    const std::string out = temp / "shell.out";
    const int status = std::system((command + " >" + out + " 2>&1").c_str());
    return contentsOf(out) + "rc=" + std::to_string(WEXITSTATUS(status));
}

// Gives each test its own backing folder, a mount of it, a control file and a hits file, all below
// one temporary folder. mount is declared last so that it is destroyed first: the file system is
// detached and its daemon ended before temp goes.
class FaultFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason =
            privatemounts::refusal().empty() ? FaultFsMount::unavailable() : privatemounts::refusal();
        if (!reason.empty()) GTEST_SKIP() << "faultfs FUSE mode: " << reason;
        fs::create_directories(backing);
        fs::create_directories(mountPoint);
        std::ofstream(control).flush();
        mount = std::make_unique<FaultFsMount>(backing, mountPoint, control, hits, temp / "faultfs.log");
        ASSERT_TRUE(mount->mounted()) << mount->failure();
    }
    // Opening truncates the file, so the new line replaces earlier ones, and the temporary stream
    // is closed by the end of the statement, so the line is written before the next call is made.
    void listFault(const std::string& line) { std::ofstream(control) << line << "\n"; }
    std::string hitsText() const { return contentsOf(hits); }

    TempDir temp;
    const std::string backing = temp / "backing";
    const std::string mountPoint = temp / "root";
    const std::string control = temp / "faults";
    const std::string hits = temp / "hits";
    std::unique_ptr<FaultFsMount> mount;
};

TEST_F(FaultFsTest, CallsPassThroughToTheBackingFolder) {
    const std::string inside = mountPoint + "/Docs";
    ASSERT_EQ(::mkdir(inside.c_str(), 0750), 0) << std::strerror(errno);
    std::ofstream(inside + "/a.txt") << "first words";
    ASSERT_EQ(::rename((inside + "/a.txt").c_str(), (inside + "/b.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod((inside + "/b.txt").c_str(), 0604), 0);
    ASSERT_EQ(::setxattr((inside + "/b.txt").c_str(), "user.tag", "v1", 2, 0), 0) << std::strerror(errno);

    EXPECT_EQ(contentsOf(backing + "/Docs/b.txt"), "first words");
    EXPECT_FALSE(fs::exists(backing + "/Docs/a.txt"));
    struct stat st;
    ASSERT_EQ(::stat((backing + "/Docs/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(::stat((backing + "/Docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    char value[8] = {};
    // getxattr returns the length, 2 for "v1", and adds no terminator; the zeroed buffer supplies
    // the one the string comparison needs.
    EXPECT_EQ(::getxattr((backing + "/Docs/b.txt").c_str(), "user.tag", value, sizeof value), 2);
    EXPECT_STREQ(value, "v1");

    // Seen through the mount with the backing file's inode, as a scan keys it.
    struct stat seen;
    ASSERT_EQ(::stat((inside + "/b.txt").c_str(), &seen), 0);
    ASSERT_EQ(::stat((backing + "/Docs/b.txt").c_str(), &st), 0);
    EXPECT_EQ(seen.st_ino, st.st_ino);
    EXPECT_TRUE(hitsText().empty());
}

TEST_F(FaultFsTest, ChangesThroughTheMountReachAWatcher) {
    // Non-blocking, so that read() fails once the queue is empty and eventually() can try again
    // instead of hanging.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, mountPoint.c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
    std::ofstream(mountPoint + "/new.txt") << "x";
    std::string names;
    EXPECT_TRUE(agenttest::eventually([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // names grows across tries because an event can be read only once. Creating the
                // file adds "new.txt+" and closing it after writing adds "new.txt=".
                if (event->len) names += std::string(event->name) + (event->mask & IN_CREATE ? "+" : "=");
                // Events vary in length: the fixed header is followed by len bytes of name,
                // padding included.
                at += sizeof(inotify_event) + event->len;
            }
        return names.find("new.txt=") != std::string::npos;
    }, 20000)) << names;
    EXPECT_NE(names.find("new.txt+"), std::string::npos) << names;
    ::close(watch);
}

// Each kind of call fails alone, for the listed prefix only; the errno is
// the listed one and the hit is recorded under the path as programs see it.
TEST_F(FaultFsTest, AListedKindFailsOnThePrefixOnly) {
    fs::create_directories(backing + "/Dir/Sub");
    std::ofstream(backing + "/Dir/f.txt") << "contents";
    std::ofstream(backing + "/other.txt") << "contents";

    auto statOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    };
    auto openOf = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    auto listOf = [](const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return errno;
        // readdir() returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared first and saved before closedir() can change it.
        errno = 0;
        while (::readdir(dir)) {
        }
        const int error = errno;
        ::closedir(dir);
        return error;
    };
    auto readOf = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // -1 matches no expected errno, so a failed open cannot pass for a failed read.
        if (fd < 0) return -1;
        char buffer[16];
        const int error = ::read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
        ::close(fd);
        return error;
    };
    auto writeOf = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) return -1;
        const int error = ::write(fd, "more", 4) < 0 ? errno : 0;
        ::close(fd);
        return error;
    };
    auto createOf = [](const std::string& path) {
        // O_EXCL demands that the file is new, so it is removed again after success and a later
        // call can create the same path.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        ::unlink(path.c_str());
        return 0;
    };
    auto setAttrOf = [](const std::string& path) {
        return ::setxattr(path.c_str(), "user.zovra-test", "1", 1, 0) == 0 ? 0 : errno;
    };

    const std::string file = mountPoint + "/Dir/f.txt";
    const std::string dir = mountPoint + "/Dir";
    struct Case {
        const char* line;  // %s: the mount point
        std::function<int(const std::string&)> call;
        std::string path;
        int expected;
        std::string unlisted;  // the same call elsewhere passes
    };
    // A line is an errno number, an optional kind letter, a blank and a path prefix: "28w" makes
    // writes fail with 28, ENOSPC on Linux. Cases that expect 0 show that a listed kind leaves
    // another call alone. The two without a letter show open and listing both failing, the latter
    // in Dir/Sub because the prefix covers what lies below.
    const Case cases[] = {
        {"5s %s/Dir/f", statOf, file, EIO, mountPoint + "/other.txt"},
        {"5s %s/Dir/f", openOf, file, EIO, ""},  // opening looks the file up first
        {"5o %s/Dir/f", openOf, file, EIO, mountPoint + "/other.txt"},
        {"5o %s/Dir/f", statOf, file, 0, ""},
        {"5o %s/Dir/new", createOf, mountPoint + "/Dir/new.tmp", EIO, mountPoint + "/Dir/ok.tmp"},
        {"5d %s/Dir", listOf, dir, EIO, mountPoint},
        {"5d %s/Dir", statOf, dir, 0, ""},
        {"5r %s/Dir/f", readOf, file, EIO, mountPoint + "/other.txt"},
        {"5r %s/Dir/f", openOf, file, 0, ""},
        {"28w %s/Dir/f", writeOf, file, ENOSPC, mountPoint + "/other.txt"},
        {"28w %s/Dir/f", readOf, file, 0, ""},
        {"95x %s/Dir/f", setAttrOf, file, ENOTSUP, mountPoint + "/other.txt"},
        {"95x %s/Dir/f", statOf, file, 0, ""},
        {"5 %s/Dir", openOf, file, EIO, mountPoint + "/other.txt"},
        {"5 %s/Dir", listOf, mountPoint + "/Dir/Sub", EIO, ""},
    };
    for (const Case& c : cases) {
        char line[512];
        std::snprintf(line, sizeof line, c.line, mountPoint.c_str());
        SCOPED_TRACE(std::string(line) + " on " + c.path);
        listFault(line);
        // Starts the record anew, so a hit found below comes from this case and not an earlier
        // one.
        fs::remove(hits);
        EXPECT_EQ(c.call(c.path), c.expected);
        if (c.expected) {
            // The hit has the errno but not the kind letter: for "5s /m/Dir/f" the text after the
            // blank is "/m/Dir/f" and the search is for "5 /m/Dir/f", which also fits a record
            // that goes on to the full "/m/Dir/f.txt".
            const std::string listed = std::strchr(line, ' ') + 1;
            EXPECT_NE(hitsText().find(std::to_string(c.expected) + " " + listed), std::string::npos) << hitsText();
        }
        if (!c.unlisted.empty()) {
            EXPECT_EQ(c.call(c.unlisted), 0);
        }
        // Leaves only an empty line; the same daemon has to notice that without being mounted
        // again.
        listFault("");
        EXPECT_EQ(c.call(c.path), 0) << "the fault outlived its line";
    }
}

// Users other than root reach the mount, meet their modes, and own what
// they make.
TEST_F(FaultFsTest, OtherUsersMeetModesAndOwnWhatTheyMake) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // The other user has to pass through the temporary folder to reach the mount, and needs write
    // permission on the mount's root to create a file there.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mountPoint.c_str(), 0777), 0);
    std::ofstream(mountPoint + "/open.txt") << "for all";
    std::ofstream(mountPoint + "/locked.txt") << "secret";
    ASSERT_EQ(::chmod((mountPoint + "/locked.txt").c_str(), 0), 0);
    // Dropping the supplementary groups keeps root's own groups from granting access that the
    // modes deny.
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    EXPECT_EQ(shell(temp, asNobody + "cat " + mountPoint + "/open.txt"), "for allrc=0");
    EXPECT_NE(shell(temp, asNobody + "cat " + mountPoint + "/locked.txt").find("Permission denied"),
              std::string::npos);
    // The inner quotes make the unprivileged shell open made.txt; unquoted, the redirection would
    // be done by the test's shell as root.
    EXPECT_NE(shell(temp, asNobody + "sh -c 'echo made > " + mountPoint + "/made.txt'").find("rc=0"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((backing + "/made.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(contentsOf(backing + "/made.txt"), "made\n");
}

// The preload mode reads the kinds too: open refused, stat let through.
TEST(FaultFsPreloadTest, TheKindLettersHoldInThePreloadMode) {
    TempDir temp;
    temp.writeFile("f.txt", "contents");
    const std::string file = temp / "f.txt";
    // The variables stand in front of the command, so the shell sets them for that command alone
    // and is not itself preloaded.
    auto run = [&](const std::string& line, const std::string& command) {
        temp.writeFile("faults", line + "\n");
        return shell(temp, "LD_PRELOAD=" + builtPath(ZOVRA_FAULTFS_LIB) + " ZOVRA_FAULTFS_CONTROL=" + temp / "faults" +
                               " ZOVRA_FAULTFS_HITS=" + temp / "hits " + command);
    };
    EXPECT_NE(run("5o " + file, "cat " + file).find("rc=1"), std::string::npos);
    // cat still prints the file, as the stat kind does not cover its open and reads.
    EXPECT_NE(run("5s " + file, "cat " + file).find("contents"), std::string::npos);
    EXPECT_NE(run("5 " + file, "cat " + file).find("rc=1"), std::string::npos);
    EXPECT_NE(temp.readFile("hits").find("5 " + file), std::string::npos);
}

// A file's times, mode, owner and extended attributes set by a name relative to
// its folder's descriptor, or below the folder's /proc name, are matched by
// the folder's path; another file of the folder is let through.
TEST(FaultFsPreloadTest, NamesBelowAFoldersDescriptorAreMatchedByTheFoldersPath) {
    TempDir temp;
    fs::create_directories(temp / "sub");
    temp.writeFile("sub/f.txt", "contents");
    temp.writeFile("sub/other.txt", "contents");
    temp.writeFile("faults", "");
    // Each call is a piece of Python that uses d, the open folder, and name, a file in it; run()
    // below defines both.
    const struct {
        const char* kind;
        const char* call;
    } cases[] = {
        {"u", "os.utime(name, dir_fd=d)"},
        {"m", "os.chmod(name, 0o600, dir_fd=d)"},
        {"c", "os.chown(name, 0, 0, dir_fd=d, follow_symlinks=False)"},
        {"x", "os.setxattr('/proc/self/fd/%d/%s' % (d, name), 'user.a', b'1')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The prefix ends in "sub/f", so it matches f.txt but not other.txt.
        temp.writeFile("faults", std::string("5") + c.kind + " " + temp / "sub/f" + "\n");
        const auto run = [&](const std::string& name) {
            return shell(temp, "LD_PRELOAD=" + builtPath(ZOVRA_FAULTFS_LIB) + " ZOVRA_FAULTFS_CONTROL=" +
                                   temp / "faults" + " python3 -c \"import os; d = os.open('" + temp / "sub" +
                                   "', os.O_RDONLY); name = '" + name + "'; " + c.call + "\"");
        };
        // Python prints the text for EIO, errno 5, in its traceback. The run() after << is
        // evaluated only when the check fails.
        EXPECT_NE(run("f.txt").find("Input/output error"), std::string::npos) << run("f.txt");
        // The exact match means status 0 and no output at all, so a warning would fail it too.
        EXPECT_EQ(run("other.txt"), "rc=0");
    }
}

}  // namespace
