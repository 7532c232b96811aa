// The support report inside one process: the file walk's refusal of links,
// the homes it visits, and whole reports streamed through a recording
// channel on the real main loop, with a client that reads slowly, one that
// vanishes and a session that may not ask.
#include "agent/reports/SupportReportCommand.h"
#include "agent/reports/SupportReportFiles.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libaapi/AAPIRequest.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/RecordingChannel.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Sorted, so that the checks do not depend on the order in which a walk meets the files.
std::vector<std::string> names(const ReportFileList& list) {
    std::vector<std::string> out;
    for (const ReportFile& entry : list) out.push_back(entry.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs the command without an agent process: the path overrides lead it to folders below mTemp,
// and report() plays the server around it, with a RecordingChannel in place of the client.
class SupportReportTest : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        // mkdir makes one level only, so each parent stands before its children.
        for (const char* dir : {"log", "log/old", "homes", "homes/alice", "homes/bob", "secret"})
            ASSERT_EQ(0, mkdir((mTemp / dir).c_str(), 0755));
        mTemp.writeFile("log/agent.log", "log line\n");
        mTemp.writeFile("log/old/agent.log.1", "older line\n");
        mTemp.writeFile("etc/db-defaults.xml", "<defaults/>\n");
        mTemp.writeFile("secret/shadow", "root only\n");
        // Both users have a tray folder, but only alice's gets a file. Bob is visited and must
        // leave no entry.
        agenttest::shell("mkdir -p '" + appData("alice") + "' '" + appData("bob") + "'");
        std::ofstream(appData("alice") + "/trayicon.txt") << "alice's tray\n";
        symlink((mTemp / "secret/shadow").c_str(), (appData("alice") + "/link").c_str());
        Paths::setOverride(PathId::LogDir, mTemp / "log");
        Paths::setOverride(PathId::UsersRoot, mTemp / "homes");
        Paths::setOverride(PathId::UserAppDataDir, kAppData);
        // Comes last, when files and overrides are in place.
        start();
    }

    std::string appData(const std::string& user) { return mTemp / ("homes/" + user + "/" + kAppData); }

    // The source is given as the bare number of a SessionSource value; 0 and 15 lead to different
    // response headers in the tests below.
    std::unique_ptr<NASSession> session(tUserPermission permission, int source = 0) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(
            db, SessionPeer::localUser("root"), "root", permission, enumString("SessionSource", source), "", 2,
            SessionFlags::standard()));
    }

    // One report through channel on the main loop; true once the response
    // ended or was given up, within the time.
    bool report(RecordingChannel& channel, tUserPermission permission = PERM_FULL, int source = 0) {
        // The request keeps a plain pointer to this session, so the session is declared first and
        // outlives both request and command.
        auto user = session(permission, source);
        AAPIRequest request(nullptr, 1, AAPI_GET, AAPISessionID(), user.get(), "/supportreport");
        auto command = std::make_unique<SupportReportCommand>("", db);
        command->startRequset(&request, &channel);
        command->endRequest();
        const bool done = runLoopUntil([&] { return channel.ended || channel.refused; }, std::chrono::seconds(60));
        // The command goes while channel, request and session still exist. Tests that look at
        // mHasInstance afterwards see the state after its destruction.
        command.reset();
        return done;
    }

    // Keeps the archive as report.zip for later reads of single entries. With 2>&1 a complaint
    // from bsdtar becomes an entry, so comparisons with an exact list also fail on a damaged
    // archive.
    std::vector<std::string> listing(const std::string& zip) {
        mTemp.writeFile("report.zip", zip);
        std::vector<std::string> entries;
        StringUtils::tokenize(agenttest::shell("bsdtar -tf '" + (mTemp / "report.zip") + "' 2>&1"), entries, "\n");
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    static constexpr const char* kAppData = ".local/share/Zovra Networks Ltd/zovra-agent";
};

TEST_F(SupportReportTest, WalksTakeRegularFilesAndNeverPassALink) {
    ReportFileList list;
    ListFiles(mTemp / "log", list, "", "zovra-log");
    EXPECT_EQ((std::vector<std::string>{"zovra-log/agent.log", "zovra-log/old/agent.log.1"}), names(list));

    list.clear();
    // A user name puts Users/ and that name before the given prefix: carol and x give
    // Users/carol/x/agent.log.
    ListFiles(mTemp / "log", list, "carol", "x");
    EXPECT_EQ("Users/carol/x/agent.log", names(list)[0]);

    list.clear();
    // The last argument is the folder below the home to walk, and it does not appear in the entry
    // names. The link beside the tray file is passed over without an error.
    ListFiles(mTemp / "homes/alice", list, "", "Users/alice", kAppData);
    EXPECT_EQ((std::vector<std::string>{"Users/alice/trayicon.txt"}), names(list));
    EXPECT_EQ(appData("alice") + "/trayicon.txt", list[0].path);
    struct stat seen;
    ASSERT_EQ(0, stat(list[0].path.c_str(), &seen));
    // A path names whatever lies there later; device and inode together name this very file.
    EXPECT_EQ(seen.st_dev, list[0].dev) << "the file as the walk saw it";
    EXPECT_EQ(seen.st_ino, list[0].inode);

    // A linked folder anywhere below the home is not passed.
    ASSERT_EQ(0, symlink((mTemp / "secret").c_str(), (mTemp / "homes/bob/.local/share/Zovra Networks Ltd/linked").c_str()));
    list.clear();
    // Here the link is the last part of the path to walk. Unlike a link met among the files, it
    // makes the walk throw.
    EXPECT_THROW(ListFiles(mTemp / "homes/bob", list, "", "Users/bob", ".local/share/Zovra Networks Ltd/linked"),
                 Exception);
    // rm removes the link itself and does not go through it, so the secret folder is still there
    // for the next case, where the very first part of the path is the link.
    agenttest::shell("rm -rf '" + (mTemp / "homes/bob/.local") + "'");
    ASSERT_EQ(0, symlink((mTemp / "secret").c_str(), (mTemp / "homes/bob/.local").c_str()));
    EXPECT_THROW(ListFiles(mTemp / "homes/bob", list, "", "Users/bob", kAppData), Exception);
    EXPECT_TRUE(list.empty());
}

TEST_F(SupportReportTest, HomesAreTheFoldersOfTheUsersRootOrTheNamedOne) {
    std::vector<std::string> homes;
    collectUserHomes(mTemp / "homes", "", homes);
    std::sort(homes.begin(), homes.end());
    EXPECT_EQ((std::vector<std::string>{mTemp / "homes/alice", mTemp / "homes/bob"}), homes);
    homes.clear();
    // Only the last part of the name counts, whether a slash or a backslash comes before it:
    // /Users/alice gives alice, DOMAIN\bob gives bob.
    collectUserHomes(mTemp / "homes", "/Users/alice", homes);
    EXPECT_EQ((std::vector<std::string>{mTemp / "homes/alice"}), homes);
    homes.clear();
    collectUserHomes(mTemp / "homes", "DOMAIN\\bob", homes);
    EXPECT_EQ((std::vector<std::string>{mTemp / "homes/bob"}), homes);
    homes.clear();
    // A missing root is an error, not an empty list of homes.
    EXPECT_THROW(collectUserHomes(mTemp / "none", "", homes), Exception);
}

TEST_F(SupportReportTest, AReportHoldsLogsDefaultsAndTrayFiles) {
    RecordingChannel channel;
    channel.holdBack = true;
    ASSERT_TRUE(report(channel));
    EXPECT_TRUE(channel.ended);
    EXPECT_EQ(200, channel.status);
    EXPECT_EQ(AAPI_CT_XML, channel.contentType);
    EXPECT_TRUE(channel.lines.empty());
    // The exact list also shows what is absent: alice's link, anything of bob's, and left-out.txt,
    // which appears only when something was left out. Capitals sort before small letters, so Users
    // comes first.
    EXPECT_EQ((std::vector<std::string>{"Users/alice/trayicon.txt", "db-defaults.xml", "zovra-log/agent.log",
                                        "zovra-log/old/agent.log.1"}),
              listing(channel.body));
    EXPECT_FALSE(SupportReportCommand::mHasInstance);
}

// A sparse file of 20 GB is left out unread, files past the report's total
// stay out too, and the archive's note names each with its size.
TEST_F(SupportReportTest, LargeFilesAreLeftOutAndNamedInTheNote) {
    // 60 MB is below the 64 MB a file may add. Four such files make 240 MB, a fifth would make 300
    // and pass the 256 MB of the whole report, while the small files still fit into what remains.
    const uint64_t part = 60ull << 20;
    agenttest::shell("cd '" + appData("alice") + "' && truncate -s 20G huge.bin && for n in 1 2 3 4 5; do "
                     "truncate -s " + std::to_string(part) + " part$n.bin; done");
    RecordingChannel channel;
    ASSERT_TRUE(report(channel));
    ASSERT_TRUE(channel.ended);
    const std::vector<std::string> entries = listing(channel.body);
    EXPECT_EQ(0, std::count(entries.begin(), entries.end(), "Users/alice/huge.bin"));
    EXPECT_EQ(4, std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
                  return e.rfind("Users/alice/part", 0) == 0;
              })) << StringUtils::untokenize(entries.begin(), entries.end(), "\n");
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "Users/alice/trayicon.txt"));
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "zovra-log/agent.log"));

    const std::string note = agenttest::shell("bsdtar -xOf '" + (mTemp / "report.zip") + "' left-out.txt");
    EXPECT_EQ(0u, note.find("Files left out of this report (a file may add up to 64 MB, the whole report up to "
                            "256 MB):\n")) << note;
    EXPECT_NE(std::string::npos, note.find("Users/alice/huge.bin: 21474836480 bytes, larger than a file may be\n"))
        << note;
    // Which of the five parts is left out depends on the order of the walk, so any one will do.
    EXPECT_TRUE(std::regex_search(note, std::regex("Users/alice/part[1-5]\\.bin: " + std::to_string(part) +
                                                   " bytes, more than the report had left\n")))
        << note;
    std::vector<std::string> lines;
    StringUtils::tokenize(note, lines, "\n");
    // The heading, the huge file and a single part.
    EXPECT_EQ(3u, lines.size()) << note;
}

TEST_F(SupportReportTest, AWebSessionGetsAZipWithTheHostsFileName) {
    // A quote would end the file name early and a line break would begin a new header line. Both
    // must be gone from the name, which leaves myhost.
    ASSERT_TRUE(commitSet("/config/device/hostname", DataSet("my\"host\r\n")));
    RecordingChannel channel;
    // Read permission is enough for a report. Source 15 gets the zip type and three header lines,
    // where source 0 got the XML type and none.
    ASSERT_TRUE(report(channel, PERM_READ, 15));
    EXPECT_EQ(AAPI_CT_ZIP, channel.contentType);
    ASSERT_EQ(3u, channel.lines.size());
    EXPECT_EQ("Cache-control: private, max-age=0, must-revalidate", channel.lines[0]);
    EXPECT_TRUE(std::regex_match(channel.lines[1],
                                 std::regex("Content-Disposition:attachment;filename=\"\\d{4}_\\d\\d_\\d\\d-myhost\\.zip\"")))
        << channel.lines[1];
    EXPECT_EQ("Pragma: no-cache", channel.lines[2]);
}

// A missing defaults file neither fails the report nor earns a note in it.
TEST_F(SupportReportTest, WithoutDefaultsOnlyThatEntryIsMissing) {
    unlink((mTemp / "etc/db-defaults.xml").c_str());
    RecordingChannel channel;
    ASSERT_TRUE(report(channel));
    EXPECT_EQ((std::vector<std::string>{"Users/alice/trayicon.txt", "zovra-log/agent.log", "zovra-log/old/agent.log.1"}),
              listing(channel.body));
}

// The refusal is a complete response with its message in the body, so report() returns true here
// as well.
TEST_F(SupportReportTest, ASessionBelowReadPermissionIsRefused) {
    RecordingChannel channel;
    ASSERT_TRUE(report(channel, PERM_DEFAULTS_ONLY));
    EXPECT_EQ(500, channel.status);
    EXPECT_NE(std::string::npos, channel.body.find("You do not have sufficient permissions to perform this operation"));
    EXPECT_TRUE(channel.ended);
}

// report() returns true because the channel refused, not because the response ended. If
// mHasInstance stayed set, the next client would pay for the one that left.
TEST_F(SupportReportTest, AVanishedClientEndsTheThreadAndTheNextReportIsServed) {
    RecordingChannel gone;
    gone.failAfter = 0;
    ASSERT_TRUE(report(gone));
    EXPECT_FALSE(gone.ended);
    EXPECT_FALSE(SupportReportCommand::mHasInstance);

    RecordingChannel next;
    ASSERT_TRUE(report(next));
    EXPECT_TRUE(next.ended);
    // The same four entries as in an undisturbed report.
    EXPECT_EQ(4u, listing(next.body).size());
}

}  // namespace
