// The support report of the built zovra-agent: the zip over the local
// socket and through the web server, one report at a time, and a client
// that stops reading.
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/AAPIFrames.h"
#include "tests/support/AgentProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Relative to a home folder and with spaces in it, so the shell commands below wrap it in single
// quotes.
const char kAppData[] = ".local/share/Zovra Networks Ltd/zovra-agent";

// SetUp only lays out the homes; the agent runs from start() on. A test can therefore add files to
// a home, or choose the size of the log, before the agent sees them. Requests go through mClient
// or, for a reader that stops, through a plain socket from stalledClient().
class SupportReportAgentTest : public ::testing::Test {
protected:
    // Alice has a tray folder with one file, bob only an empty home. The secret folder lies
    // outside the homes and is reached through alice's link alone, so any trace of it in a report
    // means that a link was followed.
    void SetUp() override {
        const std::string alice = mTemp / (std::string("homes/alice/") + kAppData);
        agenttest::shell("mkdir -p '" + alice + "' '" + (mTemp / "homes/bob") + "' '" + (mTemp / "secret") + "'");
        std::ofstream(alice + "/trayicon.txt") << "alice's tray\n";
        std::ofstream(mTemp / "secret/shadow") << "root only\n";
        chmod((mTemp / "secret").c_str(), 0700);
        ASSERT_EQ(0, symlink((mTemp / "secret/shadow").c_str(), (alice + "/shadow-link").c_str()));
    }
    // The agent has to end with 0 after each test, so a report that leaves it unable to shut down
    // fails the test even when the test's own checks passed.
    void TearDown() override {
        mClient.disconnect();
        EXPECT_EQ(0, mAgent.terminate());
    }

    // bigLogBytes is the count handed to head -c, and an empty string means no big log. Random
    // bytes hardly compress, so the archive stays about as large as the log and cannot fit into
    // the socket's buffers while a client does not read.
    void start(const std::string& bigLogBytes = "") {
        mkdir(mAgent.path("log").c_str(), 0755);
        mkdir(mAgent.path("log/old").c_str(), 0755);
        std::ofstream(mAgent.path("log/old/earlier.log")) << "an earlier run\n";
        if (!bigLogBytes.empty())
            agenttest::shell("head -c " + bigLogBytes + " /dev/urandom > '" + mAgent.path("log/big.log") + "'");
        // Points the agent at the test's homes instead of those of the machine.
        mAgent.start({}, {{"ZOVRA_USERS_ROOT", mTemp / "homes"}});
        ASSERT_TRUE(mAgent.connect(mClient)) << mAgent.output();
    }

    // The archive stays behind as report.zip, which later bsdtar calls read for the contents of
    // entries; they have to come after this call. With 2>&1 a complaint from bsdtar shows up among
    // the entries.
    std::vector<std::string> listing(const std::string& zip) {
        std::ofstream(mTemp / "report.zip", std::ios::binary) << zip;
        std::vector<std::string> entries;
        StringUtils::tokenize(agenttest::shell("bsdtar -tf '" + (mTemp / "report.zip") + "' 2>&1"), entries, "\n");
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // A client on the local socket that asks for a report and reads only
    // the first bytes of the answer (kept in head when asked); -1 when it
    // could not.
    int stalledClient(std::string* head = nullptr) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and one byte is kept back, so the path stays terminated even
        // when it has to be cut.
        std::strncpy(address.sun_path, mAgent.socketPath().c_str(), sizeof address.sun_path - 1);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
        const std::string request = aapitest::wholeRequest(1, 0, "/supportreport");
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
        char first[6];
        // This read waits until the agent begins to answer, so whoever gets the descriptor knows
        // that a report is under way. The rest stays unread in the socket, and the caller closes
        // the descriptor.
        if (::read(fd, first, sizeof first) != 6) return -1;
        // These bytes are gone from the socket, and a caller that wants to parse the frames later
        // needs them back at the front.
        if (head) head->assign(first, sizeof first);
        return fd;
    }

    // Declared first because the agent is built from it; destruction runs the other way round, so
    // the folder outlives both agent and client.
    TempDir mTemp;
    agenttest::AgentProcess mAgent{mTemp};
    AAPITestClient mClient;
};

TEST_F(SupportReportAgentTest, TheSocketAnswersTheZip) {
    start();
    AAPITestResponse answer;
    ASSERT_TRUE(mClient.request(0, "/supportreport", "", answer)) << mAgent.output();
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(0, answer.contentType);
    EXPECT_TRUE(answer.lines.empty());
    const std::vector<std::string> entries = listing(answer.body);
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "zovra-log/old/earlier.log")) << answer.body.size();
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "db-defaults.xml"));
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "Users/alice/trayicon.txt"));
    // The link itself must be missing too, not just its target, and bob's home without a tray
    // folder adds no entry.
    for (const std::string& entry : entries) {
        EXPECT_EQ(std::string::npos, entry.find("shadow")) << entry;
        EXPECT_EQ(std::string::npos, entry.find("bob")) << entry;
    }
}

// A 20 GB sparse file in a user's tray folder: the report comes at once,
// without it, and says so.
TEST_F(SupportReportAgentTest, ASparseGiantIsLeftOutAndNamed) {
    // The file takes no real disk space, yet its size reads as 20 * 1024 * 1024 * 1024 =
    // 21474836480 bytes, the number the note must give.
    agenttest::shell("truncate -s 20G '" + (mTemp / (std::string("homes/alice/") + kAppData + "/core.dump")) + "'");
    start();
    AAPITestResponse answer;
    ASSERT_TRUE(mClient.request(0, "/supportreport", "", answer, nullptr, 120000)) << mAgent.output();
    EXPECT_EQ(200, answer.status);
    const std::vector<std::string> entries = listing(answer.body);
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "Users/alice/trayicon.txt"));
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "left-out.txt"));
    EXPECT_FALSE(std::count(entries.begin(), entries.end(), "Users/alice/core.dump"));
    EXPECT_NE(std::string::npos,
              agenttest::shell("bsdtar -xOf '" + (mTemp / "report.zip") + "' left-out.txt")
                  .find("Users/alice/core.dump: 21474836480 bytes, larger than a file may be"));
}

// The session is made over the local socket, then used over HTTP. The name is checked for the form
// of the day and for the configured host, not for a particular day.
TEST_F(SupportReportAgentTest, TheWebServerNamesTheFileAfterTheDayAndHost) {
    start();
    ASSERT_EQ(200, agenttest::apiPut(mClient, "/config/device/hostname", "<val>myhost</val>"));
    AAPITestResponse gen;
    ASSERT_TRUE(mClient.request(3, "/status/device",
                                "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>genGUISession"
                                "</val></att><att id=\"param\"><obj/></att></obj>",
                                gen));
    const std::string session = DataSet::fromXML(gen.body).value("");
    // Stops here when the answer is no session id, before it is pasted into the curl commands.
    ASSERT_EQ(36u, session.size()) << gen.body;
    // Without a port the value is 0; curl then reaches nothing and the check of the token's length
    // stops the test.
    const int port = atoi(agenttest::apiGet(mClient, "/status/agent/httpServer/port").value("0"));
    // The string opens a single quote that each command closes after the session id, so the shell
    // leaves the question mark in the URL alone.
    const std::string api = "'http://127.0.0.1:" + std::to_string(port) + "/admingui/api/";
    // A report over HTTP needs the session's token, which a GET of the session shows.
    const std::string token = agenttest::shell("curl -s -D - -o /dev/null --max-time 30 " + api +
                                               "currentuser?_zovraSessionId_=" + session +
                                               "' | sed -n 's/^X-ZOVRA-TOKEN: *//Ip' | tr -d '\\r\\n'");
    ASSERT_EQ(32u, token.size()) << token;
    // The headers go to standard output and so into the string, while the body goes to web.zip.
    const std::string headers =
        agenttest::shell("curl -s -D - -o '" + (mTemp / "web.zip") + "' --max-time 60 -H 'X-ZOVRA-TOKEN: " + token +
                         "' " + api + "supportreport?_zovraSessionId_=" + session + "'");
    EXPECT_NE(std::string::npos, headers.find("Content-Type: application/zip")) << headers;
    EXPECT_NE(std::string::npos, headers.find("Cache-control: private, max-age=0, must-revalidate")) << headers;
    EXPECT_NE(std::string::npos, headers.find("Pragma: no-cache")) << headers;
    EXPECT_TRUE(std::regex_search(headers, std::regex("Content-Disposition:attachment;filename=\"\\d{4}_\\d\\d_\\d\\d-myhost\\.zip\"")))
        << headers;
    std::vector<std::string> entries;
    StringUtils::tokenize(agenttest::shell("bsdtar -tf '" + (mTemp / "web.zip") + "' 2>&1"), entries, "\n");
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "Users/alice/trayicon.txt")) << headers;
}

// The refused request is not answered with an error status: its connection is closed, and the
// reason stands in the agent's output only.
TEST_F(SupportReportAgentTest, OneReportAtATimeAndAStalledClientEndsItsOwn) {
    start("40000000");
    const int stalled = stalledClient();
    ASSERT_GE(stalled, 0) << mAgent.output();

    AAPITestResponse refused;
    EXPECT_FALSE(mClient.request(0, "/supportreport", "", refused, nullptr, 10000));
    EXPECT_TRUE(mClient.waitClosed(10000));
    EXPECT_NE(std::string::npos, mAgent.output().find("A support report is already in progress."));

    close(stalled);
    AAPITestResponse served;
    // The agent needs some time to notice that the stalled client is gone. Until then an attempt
    // may be refused by closing its connection, so each one connects afresh.
    EXPECT_TRUE(agenttest::eventually([&] {
        AAPITestClient attempt;
        return mAgent.connect(attempt) && attempt.request(0, "/supportreport", "", served, nullptr, 120000) &&
               served.status == 200;
    }, 120000)) << mAgent.output();
    const std::vector<std::string> entries = listing(served.body);
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "zovra-log/big.log")) << mAgent.output();
}

// The report lists its files first and reads them afterwards: what a user
// swaps into her folder meanwhile is not read, neither a root-only file
// behind a folder that became a link nor a pipe that would never end.
TEST_F(SupportReportAgentTest, WhatAUserSwapsInAfterTheListingIsNotRead) {
    const std::string alice = mTemp / (std::string("homes/alice/") + kAppData);
    // The file in sub has the same name as the root-only one. Once sub is a link to the secret
    // folder, the path already listed leads straight to that file.
    agenttest::shell("mkdir '" + alice + "/sub' && echo \"alice's own\" > '" + alice + "/sub/shadow'");
    start("40000000");
    std::string answer;
    const int fd = stalledClient(&answer);
    ASSERT_GE(fd, 0) << mAgent.output();
    // The agent writes its first bytes only after the listing, and waits on
    // this client in the big log, listed first.
    ASSERT_EQ(0, rename((alice + "/sub").c_str(), (alice + "/sub.old").c_str()));
    ASSERT_EQ(0, symlink((mTemp / "secret").c_str(), (alice + "/sub").c_str()));
    ASSERT_EQ(0, unlink((alice + "/trayicon.txt").c_str()));
    // Opening a pipe for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(0, mkfifo((alice + "/trayicon.txt").c_str(), 0644));

    std::string zip;
    bool ended = false;
    agenttest::eventually([&] {
        char buffer[65536];
        // Waits at most a second, so the outer time limit is still looked at when the agent sends
        // nothing.
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 1000) == 1) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // A closed or failed connection ends the loop with ended still false, which the
            // assertion after it reports.
            if (got <= 0) return true;
            answer.append(buffer, static_cast<size_t>(got));
        }
        // A read can stop in the middle of a frame, so everything received is parsed again from
        // the start and the zip is built anew each time.
        zip.clear();
        for (const aapitest::RawFrame& frame : aapitest::parseFrames(answer)) {
            if (frame.type != 3) continue;
            // An empty frame of this type marks the end of the body; the connection itself may
            // stay open.
            if (frame.payload.empty()) ended = true;
            zip += frame.payload;
        }
        return ended;
    }, 120000);
    close(fd);
    ASSERT_TRUE(ended) << "the report never ended\n" << mAgent.output();
    const std::vector<std::string> entries = listing(zip);
    EXPECT_TRUE(std::count(entries.begin(), entries.end(), "zovra-log/big.log"));
    EXPECT_FALSE(std::count(entries.begin(), entries.end(), "Users/alice/sub/shadow"));
    EXPECT_FALSE(std::count(entries.begin(), entries.end(), "Users/alice/trayicon.txt"));
    // Searches the contents of all entries, so the secret is found under whatever name it was
    // packed.
    EXPECT_EQ(std::string::npos, agenttest::shell("bsdtar -xOf '" + (mTemp / "report.zip") + "'").find("root only"));
}

}  // namespace
