// Return-code texts, path forms and argument decoding of zovractl.
#include "cli/Utilities.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks the zovractl helpers by exact results: return-code texts, path forms and argument
// decoding. The table tests need no setup, while the path tests share a fixture that builds a
// small tree of files and links and moves the process into it, so that relative inputs resolve
// there. Decoding of non-ASCII arguments is checked in a child process, because each run needs a
// locale environment of its own.
TEST(UtilitiesTranslateRCTest, Cases) {
    struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"OK", "Finished Successfully"},
        {"Ok", "OK"},
        {"ok", "ok"},
        {"", ""},
        {"NoFolder", "No folders were selected"},
        {"TransientError", "Permission denied"},
        {"Attaching", "Attaching"},
        {"UntrustedCA",
         "The security certificate presented by this server was not issued by a trusted certificate authority"},
        {"SomethingNew", "SomethingNew"},
    };
    // Codes are matched by exact case: "OK" gives "Finished Successfully", "Ok" gives "OK" and
    // "ok" comes back as it is. A code without a text, such as "SomethingNew", is also returned
    // unchanged.
    for (const auto& c : cases) EXPECT_EQ(c.text, Utilities::translateRC(c.code)) << c.code;
}

TEST(UtilitiesPathToCleanFormTest, Cases) {
    struct {
        const char* path;
        const char* clean;
    } cases[] = {
        {"C:/Users", "/C/Users"},
        {"/Users", "/Users"},
        {"//Users", "//Users"},
        {"Users/x", "/Users/x"},
        {"a::b", "/ab"},
        {"", ""},
    };
    // Colons are dropped and a leading slash is added only where there is none, so "a::b" gives
    // "/ab" and "//Users" keeps both slashes. An empty path stays empty instead of becoming "/".
    for (const auto& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.clean), Utilities::pathToCleanForm(QString::fromUtf8(c.path))) << c.path;
}

class UtilitiesPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, mkdir((mTemp / "dir").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mTemp / "dir/sub").c_str(), 0755));
        std::ofstream(mTemp / "file.txt") << "x";
        ASSERT_EQ(0, symlink((mTemp / "dir").c_str(), (mTemp / "link").c_str()));
        ASSERT_EQ(0, symlink((mTemp / "file.txt").c_str(), (mTemp / "filelink").c_str()));
        // The temporary folder may itself lie behind a link.
        root = QDir(QString::fromStdString(mTemp.path())).canonicalPath();
        mSavedCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(mTemp / "dir")));
    }
    // The current folder belongs to the whole process, so it must be put back before later tests
    // run.
    void TearDown() override { QDir::setCurrent(mSavedCwd); }

    // Leaves links unresolved, so canonical results are compared with root instead.
    QString in(const std::string& relative) const { return QString::fromStdString(mTemp / relative); }

    TempDir mTemp;
    QString root;
    QString mSavedCwd;
};

TEST_F(UtilitiesPathTest, FolderTest) {
    EXPECT_TRUE(Utilities::isPathToDir(in("dir")));
    EXPECT_TRUE(Utilities::isPathToDir(in("link")));
    EXPECT_FALSE(Utilities::isPathToDir(in("file.txt")));
    EXPECT_FALSE(Utilities::isPathToDir(in("filelink")));
    EXPECT_FALSE(Utilities::isPathToDir(in("missing")));
    EXPECT_TRUE(Utilities::isPathToDir("sub/.."));
}

TEST_F(UtilitiesPathTest, CanonicalResolvesLinksAndDots) {
    EXPECT_EQ(root + "/dir", Utilities::pathToCanonical(in("link")));
    EXPECT_EQ(root + "/dir/sub", Utilities::pathToCanonical(in("link/sub")));
    EXPECT_EQ(root + "/file.txt", Utilities::pathToCanonical(in("filelink")));
    EXPECT_EQ(root + "/dir", Utilities::pathToCanonical("sub/.."));
    // A null QString equals an empty one, so this accepts either for a missing path.
    EXPECT_EQ(QString(), Utilities::pathToCanonical(in("missing")));
}

TEST_F(UtilitiesPathTest, AbsoluteKeepsLinksAndMissingPaths) {
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(in("link"), Utilities::pathToAbsolute(in("link")));
    EXPECT_EQ(in("link/sub"), Utilities::pathToAbsolute(in("link/sub")));
    EXPECT_EQ(cwd + "/missing", Utilities::pathToAbsolute("missing"));
    EXPECT_EQ(cwd, Utilities::pathToAbsolute("sub/.."));
}

// The shell splits the unquoted environment, which lets it carry several assignments; the argument
// sits in single quotes and so must not contain one. If the pipe can't be opened the result is
// empty.
std::string runProbe(const std::string& environment, const std::string& argument) {
    std::string command = "env " + environment + " " + builtPath(ZOVRA_AAPIC_PROBE) + " unicode '" + argument + "' other";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(UtilitiesFindUnicodeTest, ArgumentKeepsItsBytesUnderAnyLocale) {
    std::vector<std::string> environments = {"LC_ALL=C.UTF-8", "LC_ALL=C"};
    // An 8-bit locale too, where the machine can build one.
    TempDir locales;
    // LOCPATH points the child at the locale built in the temporary folder.
    if (system(("localedef -i en_US -f ISO-8859-1 " + (locales / "latin1") + " >/dev/null 2>&1").c_str()) == 0)
        environments.push_back("LOCPATH=" + locales.path() + " LC_ALL=latin1");
    // "Café" in UTF-8.
    for (const std::string& environment : environments)
        EXPECT_EQ("436166c3a9\n", runProbe(environment, "Caf\xc3\xa9")) << environment;
}

TEST(UtilitiesFindUnicodeTest, UnknownTextIsDecodedLocally) {
    EXPECT_EQ(QString::fromUtf8("plain"), Utilities::findUnicode("plain"));
}

}  // namespace
