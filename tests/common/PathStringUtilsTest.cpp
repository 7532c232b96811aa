#include "common/PathStringUtils.h"
#include "common/StringUtils.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using SU = StringUtils;

TEST(PathStrings, SanitizePathTable) {
    struct Case {
        const char* path;
        bool ok;
        const char* expected;
    } cases[] = {
        {"/a/b/../c", true, "/a/c"},
        {"//a//b/", true, "/a/b/"},
        {"a/.", true, "a/"},
        {"./a", true, "a"},
        {"a/..", true, ""},
        {"/a/..", true, "/"},
        {"/a/./b", true, "/a/b"},
        {"/x./y", true, "/x./y"},
        {"/x../y", true, "/x../y"},
        {"/a/.../b", true, "/a/.../b"},
        {"abc/../d", true, "d"},
        {"/a/b/c/../../d", true, "/a/d"},
        {"", true, ""},
        {"../x", false, nullptr},
        {"/..", false, nullptr},
        {"..", false, nullptr},
        {"/a/../../b", false, nullptr},
        {"a/b/../../..", false, nullptr},
        {"/www/../../etc/passwd", false, nullptr},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(c.ok, SU::sanitizePath(c.path, out)) << c.path;
        if (c.expected) {
            EXPECT_EQ(c.expected, out) << c.path;
        }
    }
}

TEST(PathStrings, ConcatAndPieces) {
    EXPECT_EQ("/a/b", SU::concatPath("/a/", "b"));
    EXPECT_EQ("/a/b", SU::concatPath("/a", "b"));
    EXPECT_EQ("b", SU::concatPath("", "b"));
    EXPECT_EQ("b", SU::concatPath(nullptr, "b"));
    EXPECT_EQ("/a//b", SU::concatPath("/a", "/b"));

    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"/a/b/file.txt", "/a/b", "file.txt", "txt"},
        {"file.txt", "", "", "txt"},
        {"/a", "", "a", ""},
        {"a.b/c", "a.b", "c", ""},
        {"x/.bashrc", "x", ".bashrc", "bashrc"},
        {"x/a.tar.gz", "x", "a.tar.gz", "gz"},
        {"dir/", "dir", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.dir, PathStringUtils::trimLastDir(c.path)) << c.path;
        EXPECT_EQ(c.name, PathStringUtils::getFileNameFromPath(c.path)) << c.path;
        EXPECT_EQ(c.ext, PathStringUtils::getFileExtension(c.path)) << c.path;
    }
}

TEST(PathStrings, WindowsForms) {
    EXPECT_EQ("/cygdrive/c/Users/x", SU::TranslateToCygpath("C:\\Users\\x", "/cygdrive/"));
    EXPECT_EQ("/pre/rel\\path", SU::TranslateToCygpath("rel\\path", "/pre/"));
    EXPECT_EQ("c:\\Users\\x", SU::FormatWinPath("/c/Users/x"));
    EXPECT_EQ("d:\\", SU::FormatWinPath("/d"));
    EXPECT_EQ("//", SU::FormatWinPath("//"));
    std::string path = "/a/b/c";
    SU::unix2WinPath(path);
    EXPECT_EQ("\\a\\b\\c", path);
}

TEST(PathStrings, SolveWinPathExpandsEnvironment) {
    setenv("ZV_TEST_HOME", "/home/u", 1);
    setenv("ZV_TEST_SUB", "docs", 1);
    unsetenv("ZV_TEST_MISSING");
    struct Case {
        const char* text;
        bool ok;
        const char* expected;
    } cases[] = {
        {"plain\\text", true, "plain\\text"},
        {"%ZV_TEST_HOME%\\%ZV_TEST_SUB%\\x", true, "/home/u\\docs\\x"},
        {"a%ZV_TEST_HOME", true, "a/home/u"},
        {"%ZV_TEST_MISSING%\\x", false, "%ZV_TEST_MISSING%\\x"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.ok, SU::solveWinPath(c.text, out)) << c.text;
        EXPECT_EQ(c.expected, out) << c.text;
    }
    unsetenv("ZV_TEST_HOME");
    unsetenv("ZV_TEST_SUB");
}

TEST(AgentName, LabelRules) {
    struct Case {
        const char* host;
        bool asLabel;
        const char* expected;
    } cases[] = {
        {"my_host.local", true, "MY-HOST"},
        {"my_host.local", false, "MY_HOST"},
        {"box", true, "BOX"},
        {"bad!name.lan", true, "UNKNOWN-PC"},
        {"-dash", true, "UNKNOWN-PC"},
        {"", true, "UNKNOWN-PC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, SU::agentNameFromHost(c.host, c.asLabel)) << c.host;
    EXPECT_EQ(std::string(63, 'A'), SU::agentNameFromHost(std::string(80, 'a'), true));
}

TEST(AgentName, ComesFromThisHost) {
    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(SU::agentNameFromHost(host, false), SU::getAgentName(false));
    EXPECT_EQ(SU::agentNameFromHost(host, true), SU::getAgentName(true));
}

TEST(ExecCommand, ShellFormReturnsOutputAndStatus) {
    int status = 0;
    EXPECT_EQ("a\nb\n", SU::execCommand("printf 'a\\nb\\n'; exit 3", &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
    const std::string big = SU::execCommand("head -c 100000 /dev/zero | tr '\\0' a", &status);
    EXPECT_EQ(std::string(100000, 'a'), big);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", SU::execCommand("true", nullptr));
}

TEST(ExecCommand, ArgvFormPassesArgumentsWithoutShell) {
    TempDir dir;
    const std::string marker = dir / "pwned";
    const std::string hostile = "; touch " + marker + " $(touch " + marker + ") `id`";
    int status = -5;
    EXPECT_EQ(hostile, SU::execCommand({"printf", "%s", hostile}, &status));
    EXPECT_EQ(0, status);
    EXPECT_NE(0, access(marker.c_str(), F_OK));

    const std::string zeros = SU::execCommand({"head", "-c", "20000", "/dev/zero"}, &status);
    EXPECT_EQ(std::string(20000, '\0'), zeros);

    SU::execCommand({"sh", "-c", "exit 7"}, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(ExecCommand, ArgvFormReportsStartFailure) {
    int status = 0;
    EXPECT_EQ("ERROR", SU::execCommand(std::vector<std::string>{"/nonexistent/zovra-no-such-program"},
                                       &status));
    EXPECT_EQ(-1, status);
    status = 0;
    EXPECT_EQ("ERROR", SU::execCommand(std::vector<std::string>{"zovra-no-such-program"}, &status));
    EXPECT_EQ(-1, status);
    status = 0;
    EXPECT_EQ("ERROR", SU::execCommand(std::vector<std::string>{}, &status));
    EXPECT_EQ(-1, status);
}

TEST(ExecCommand, ArgvArraysAreNullTerminatedCopies) {
    std::vector<std::string> args{"one", "", "three"};
    char** argv = nullptr;
    EXPECT_EQ(0, SU::toArgv(&argv, args));
    ASSERT_NE(nullptr, argv);
    EXPECT_STREQ("one", argv[0]);
    EXPECT_STREQ("", argv[1]);
    EXPECT_STREQ("three", argv[2]);
    EXPECT_EQ(nullptr, argv[3]);
    EXPECT_NE(static_cast<const void*>(args[0].c_str()), static_cast<const void*>(argv[0]));
    SU::freeArgv(argv);
    SU::freeArgv(nullptr);
}
