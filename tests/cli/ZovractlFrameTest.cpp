// zovractl's frame run as a child against the fake agent: which command the
// command line chooses, the general and per-command help, the exit status,
// and what goes to standard output and what to standard error.
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Each test runs zovractl through runZovractl with the fake agent's socket and compares both
// output streams and the exit status exactly. The longer expected texts come from fixture files
// through readFixture, the short ones stand in the tests. Where a test ends by checking that
// agent.requests() is empty, the check covers every run made in that test. A fixture that can't be
// opened reads as an empty string, so it shows up as a text mismatch, not as a file error.
std::string readFixture(const std::string& name) {
    std::ifstream in(sourcePath("tests/fixtures/cli/" + name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ZovractlFrameTest : public ::testing::Test {
protected:
    TempDir mTemp;
    // Must stay declared after mTemp: the initialiser uses that folder, and the reverse order of
    // destruction ends the agent before the folder.
    FakeAgent agent{mTemp / "api"};
};

TEST_F(ZovractlFrameTest, GeneralUsage) {
    const ZovractlResult bare = runZovractl({}, agent.socketPath());
    EXPECT_EQ("", bare.out);
    EXPECT_EQ("zovractl: no command given\n" + readFixture("zovractl-usage.txt"), bare.err);
    EXPECT_EQ(1, bare.exit);

    const ZovractlResult help = runZovractl({"--help"}, agent.socketPath());
    EXPECT_EQ(readFixture("zovractl-help.txt"), help.out);
    EXPECT_EQ("", help.err);
    EXPECT_EQ(0, help.exit);
    // Guards the fixture as well: were that text added to both the help and zovractl-help.txt, the
    // comparison above would still pass.
    EXPECT_EQ(std::string::npos, help.out.find("REST command")) << help.out;
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlFrameTest, WordsNamingNoCommandPrintTheUsageAsAnError) {
    // An unknown word wins over --help, and after a valid "about" it is the second word that gets
    // named.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"foo"}, "zovractl: unknown command \"foo\"\n"},
        {{"STATUS"}, "zovractl: unknown command \"STATUS\"\n"},
        {{"foo", "--help"}, "zovractl: unknown command \"foo\"\n"},
        {{"about", "extra"}, "zovractl: unknown command \"extra\"\n"},
        {{"--version", "about"}, "zovractl: no single command in --version about\n"},
        // Options alone name no command.
        {{"-h"}, "zovractl: no command given\n"},
        {{"--bogus", "-f"}, "zovractl: no command given\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = runZovractl(c.args, agent.socketPath());
        // The label is the first argument, so no case may have an empty list; GeneralUsage covers
        // that one.
        EXPECT_EQ("", result.out) << c.args[0];
        EXPECT_EQ(c.line + readFixture("zovractl-usage.txt"), result.err) << c.args[0];
        EXPECT_EQ(1, result.exit) << c.args[0];
    }
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlFrameTest, VersionSendsNothing) {
    for (const char* word : {"--version", "about"}) {
        const ZovractlResult result = runZovractl({word}, agent.socketPath());
        EXPECT_EQ("zovractl 6.0.687\n", result.out) << word;
        EXPECT_EQ("", result.err) << word;
        EXPECT_EQ(0, result.exit) << word;
    }
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlFrameTest, CommandHelpGoesToStandardOutput) {
    const ZovractlResult result = runZovractl({"status", "--help"}, agent.socketPath());
    EXPECT_EQ(" status\n\nDescription:\n  status                                   Get status\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlFrameTest, RejectedOptionsOfANamedCommand) {
    const ZovractlResult result = runZovractl({"status", "extra"}, agent.socketPath());
    EXPECT_EQ("", result.out);
    // Since "status" is recognised, the reason is followed by that command's own help instead of
    // the general usage.
    EXPECT_EQ("zovractl: excess option extra\n\nUsage: zovractl status\n\nDescription:\n"
              "  status                                   Get status\n",
              result.err);
    EXPECT_EQ(1, result.exit);
    EXPECT_TRUE(agent.requests().empty());
}

}  // namespace
