/*
 * Drives the agent's command line through three entrances, debugCmd requests, the template setting
 * and a telnet session, and checks both the printed answers and the values they leave in the
 * database. Commands are registered on a CLIHandler before the fixture's start(), and startWYXCLI
 * attaches them to the database afterwards; until then template lines have no effect. Most checks
 * use the hostname setting as the visible result of a line. Two further tests cover the agent's
 * status entries, which AGENTSTATUS_init sets up before start() and AGENTSTATUS_term takes down.
 */
#include "agent/AgentStatus.h"
#include "agent/WYXCLI.h"
#include "common/Dlog.h"
#include "db/CmdResponseIface.h"
#include "db/NASSession.h"
#include "libagent/CLIHandler.h"
#include "tests/support/AgentProcess.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Records how a command was completed. The counter lets a test demand exactly one completion. The
// null result is kept apart from an empty text, because "quit" gives the first and "logout" the
// second.
class Answer : public CmdResponseIface {
public:
    void cmdComplete(DataSet result) override {
        ++calls;
        isNull = result == DataSet::NullDataSet;
        text = isNull ? "" : result.value("");
    }
    void cmdError(int, const std::string& message) override {
        ++calls;
        error = message;
    }
    void cmdAborted() override { ++calls; }

    int calls = 0;
    bool isNull = false;
    std::string text;
    std::string error;
};

class CLIAgentTest : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        Paths::setOverride(PathId::LogDir, mTemp / "logs");
    }
    void TearDown() override {
        // The handler goes before the base class takes down its part. It is null in tests that
        // make none or use the shared instance.
        if (mHandler) mHandler->ClearClients();
        mHandler.reset();
        AgentDBFixture::TearDown();
    }

    // The command line as the composition root wires it.
    void wire() {
        // The order is fixed: commands are registered, the database is started, and the command
        // line is attached last, when the hostname is already stored.
        mHandler.reset(new CLIHandler);
        initWYXCLI(mHandler.get());
        start();
        ASSERT_TRUE(commitSet("/config/device/hostname", DataSet("myhost")));
        startWYXCLI(mHandler.get(), 0);
    }

    // Runs one line in a session of its own and hands back the answer by value, so the result has
    // to be in by the time executeOngoing returns. A refusal can arrive as an exception, which is
    // stored in the same field as a reported error.
    Answer debugCmd(const std::string& line, tUserPermission permission = PERM_FULL) {
        std::unique_ptr<NASSession> session(NASSession::generateSession(
            db, SessionPeer::internal("test"), "gui", permission, "local", "", 2, SessionFlags::standard()));
        Answer answer;
        try {
            session->executeOngoing("/config/device", NASSession::generateCmdDS("debugCmd", DataSet(line.c_str()), 1),
                                    &answer);
        } catch (const Exception& e) {
            answer.error = e.what();
        }
        return answer;
    }

    // Builds the two levels the template setting has: an object whose cliCommands attribute is
    // another object, whose cliCommands attribute is the list of lines.
    static DataSet templateOf(std::initializer_list<const char*> lines) {
        DataSet list(DataSet::LIST);
        for (const char* line : lines) list.add(DataSet(line));
        DataSet inner(DataSet::OBJ);
        inner.setAttribute("cliCommands", list);
        DataSet outer(DataSet::OBJ);
        outer.setAttribute("cliCommands", inner);
        return outer;
    }

    // An unset hostname reads as an empty string, which the template test relies on.
    std::string hostname() {
        DataSet value = read("/config/device/hostname");
        return value == DataSet::NullDataSet ? "" : value.value("");
    }

    std::unique_ptr<CLIHandler> mHandler;
};

TEST_F(CLIAgentTest, DebugCmdAnswersWhatTheLinePrinted) {
    wire();
    Answer shown = debugCmd("show /config/device/hostname");
    EXPECT_EQ(shown.calls, 1);
    EXPECT_FALSE(shown.isNull);
    EXPECT_NE(shown.text.find("\"myhost\""), std::string::npos) << shown.text;

    EXPECT_EQ(debugCmd("dbg timestamp maybe").text, "Usage: dbg timestamp on/off\r\n");
    EXPECT_EQ(debugCmd("lines").text, "Invalid command \"lines\"\r\n");

    Answer set = debugCmd("set /config/device/hostname other");
    EXPECT_EQ(set.text, "Setting /config/device/hostname (Success)\r\n");
    EXPECT_EQ(hostname(), "other");

    // Both lines complete once with a null result, not with an empty text.
    for (const char* nothing : {"quit", ""}) {
        Answer none = debugCmd(nothing);
        EXPECT_EQ(none.calls, 1);
        EXPECT_TRUE(none.isNull) << nothing;
    }
    Answer logout = debugCmd("logout");
    EXPECT_FALSE(logout.isNull);
    EXPECT_EQ(logout.text, "");

    // The line has 6 + 5000 = 5006 characters, above the limit of 4095, and is refused as a whole.
    Answer tooLong = debugCmd("show /" + std::string(5000, 'x'));
    EXPECT_EQ(tooLong.text, "Command line longer than 4095 characters refused\r\n");

    // Even a line that just shows a value needs more than read permission when it comes through
    // debugCmd.
    Answer readOnly = debugCmd("show /config/device/hostname", PERM_READ);
    EXPECT_NE(readOnly.error.find("sufficient permissions"), std::string::npos) << readOnly.error;
}

TEST_F(CLIAgentTest, DebugCmdKeepsItsTransactionAcrossLines) {
    wire();
    // Each line below runs in a new session. The open transaction must therefore belong to the
    // command line and not to the session that began it.
    debugCmd("start-transaction");
    EXPECT_EQ(debugCmd("set /config/device/hostname pending").text,
              "Setting /config/device/hostname in current transaction\r\n");
    // A read from outside still sees the old value until the commit.
    EXPECT_EQ(hostname(), "myhost");
    EXPECT_EQ(debugCmd("commit").text, "Changes committed successfully\r\n");
    EXPECT_EQ(hostname(), "pending");
}

TEST_F(CLIAgentTest, TemplateRunsItsLinesInOrderOnEveryChange) {
    mHandler.reset(new CLIHandler);
    initWYXCLI(mHandler.get());
    start();
    // Before the command line is attached the template is not run.
    ASSERT_TRUE(commitSet("/config/template", templateOf({"set /config/device/hostname early"})));
    EXPECT_EQ(hostname(), "");
    startWYXCLI(mHandler.get(), 0);

    std::string trace = mTemp / "trace.log";
    unsigned savedLevel = gDLevel;
    internalSetDebugLevel(DLOG_DEBUG);
    ASSERT_EQ(setOutFile(trace.c_str()), 1);
    // The empty second line is skipped but keeps its place in the numbering, so the last one is
    // traced as number 3. Both remaining lines set the same value, and "third" at the end proves
    // the order.
    bool committed = commitSet("/config/template", templateOf({"set /config/device/hostname first", "",
                                                               "set /config/device/hostname third"}));
    // The output and level are put back before the asserts, as a failed one would leave the test
    // with the trace still redirected.
    setOutFile(nullptr);
    internalSetDebugLevel(savedLevel);
    ASSERT_TRUE(committed);
    EXPECT_EQ(hostname(), "third");
    std::string lines = agenttest::readAll(trace);
    EXPECT_NE(lines.find("template cmd number 1 cmd_str: set /config/device/hostname first"), std::string::npos);
    EXPECT_NE(lines.find("template cmd number 3 cmd_str: set /config/device/hostname third"), std::string::npos);
    EXPECT_EQ(lines.find("template cmd number 2"), std::string::npos);

    // A further change runs the new template again, so the lines are not limited to the first one.
    ASSERT_TRUE(commitSet("/config/template", templateOf({"set /config/device/hostname again"})));
    EXPECT_EQ(hostname(), "again");
}

TEST_F(CLIAgentTest, StatusDetailsAreWrittenOnceWithCapabilities) {
    AGENTSTATUS_init(db, "/work/dir", "");
    start();
    DataSet details = read("/status/agent/details");
    ASSERT_NE(details, DataSet::NullDataSet);
    EXPECT_STREQ(details.get("softwareVersion").value(""), getVersionStr());
    EXPECT_EQ(details.get("machineType").intValue(), 1);
    DataSet caps = details.get("capabilities");
    const struct {
        const char* name;
        bool value;
    } expected[] = {{"supportBM", false},         {"supportApps", false},         {"supportAppRestore", false},
                    {"supportRestore", true},     {"supportRestoreAltLoc", true}, {"supportShell", true},
                    {"supportOutlookPlugin", false}, {"supportEditOnline", false}, {"supportSqlBackup", false},
                    {"supportCachingMode", false}};
    for (const auto& e : expected) EXPECT_EQ(caps.get(e.name).boolValue(), e.value) << e.name;
    EXPECT_STREQ(read("/status/agent/env/workingDir").value(""), "/work/dir");
    EXPECT_FALSE(read("/status/agent/isMultiUserMode").boolValue());

    // Changes the value by hand and then wakes all listeners. If the status code wrote its details
    // on every notification, the change would be lost.
    ASSERT_TRUE(db->setWithTransaction("/status/agent/details/softwareVersion", DataSet("changed")));
    db->notifyAllListeners(true);
    EXPECT_STREQ(read("/status/agent/details/softwareVersion").value(""), "changed");
    AGENTSTATUS_term();
}

TEST_F(CLIAgentTest, LogToFileTurnsItselfBackWhenTheFileCannotBeOpened) {
    // The folder does not exist, so opening the log file has to fail.
    Paths::setOverride(PathId::LogFile, mTemp / "missing/dir/agent.log");
    AGENTSTATUS_init(db, "/w", "");
    start();
    // The commit itself succeeds. The switch is put back to false as a reaction to the failed
    // opening.
    ASSERT_TRUE(commitSet("/status/debug/logToFile", DataSet(true)));
    EXPECT_FALSE(read("/status/debug/logToFile").boolValue());
    AGENTSTATUS_term();
}

// One command line over telnet; answers what came back up to the prompt.
std::string telnet(int fd, const std::string& line) {
    // The carriage return ends the line, as the Enter key does in a telnet client.
    std::string text = line + "\r";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; without it
    // SIGPIPE could end the test process. A short or failed send answers with an empty string.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
    return readUntil(fd, "WYX> ");
}

TEST_F(CLIAgentTest, TelnetSwitchOpensOneLoopbackListenerAndServesTheCommands) {
    // The port is chosen and set as the telnet port before the handler and the status entries are
    // set up.
    int port = freeLoopbackPort();
    Paths::setOverride(PathId::TelnetPort, std::to_string(port));
    // This test uses the shared instance and not mHandler, so TearDown does not clear its clients
    // and the test does so itself at the end.
    CLIHandler* handler = CLIHandler::instance(8000);
    initWYXCLI(handler);
    AGENTSTATUS_init(db, "/w", "");
    start();
    ASSERT_TRUE(commitSet("/config/device/hostname", DataSet("myhost")));
    startWYXCLI(handler, 0);

    // A session without full permission may not switch it on.
    std::unique_ptr<NASSession> reader(NASSession::generateSession(
        db, SessionPeer::internal("test"), "reader", PERM_READ, "local", "", 2, SessionFlags::standard()));
    // The refusal may come as an exception or as a failed commit, and both are accepted. What
    // counts is that no telnet client exists afterwards.
    try {
        reader->set("/status/debug/telnetMode", DataSet(true));
        EXPECT_FALSE(reader->commit());
    } catch (const Exception&) {
    }
    EXPECT_FALSE(handler->doesClientExist("telnet"));

    ASSERT_TRUE(commitSet("/status/debug/telnetMode", DataSet(true)));
    // Switching on twice must not open a second listener; the count further down checks it.
    ASSERT_TRUE(commitSet("/status/debug/telnetMode", DataSet(true)));
    EXPECT_TRUE(handler->doesClientExist("telnet"));

    std::string greeting;
    std::vector<std::string> replies;
    bool closed = false;
    std::atomic<bool> done{false};
    // The client blocks on its socket, so it runs in a thread while the main loop here serves the
    // connection. The greeting and the replies need no lock, as they are read after join().
    std::thread user([&] {
        int fd = connectLoopback(port);
        if (fd >= 0) {
            greeting = readUntil(fd, "WYX> ");
            for (const char* line : {"show /config/device/hostname", "set /config/device/hostname viaTelnet",
                                     "start-transaction", "set /config/device/hostname t1",
                                     "set /config/device/hostname t2", "set /config/device/nosuch x", "commit",
                                     "exec /config/device nosuch"})
                replies.push_back(telnet(fd, line));
            send(fd, "\x04", 1, MSG_NOSIGNAL);
            readUntil(fd, "", &closed);
            close(fd);
        }
        // Set even if the connection failed, so the loop below does not run to its time limit.
        done = true;
    });
    runLoopUntil([&] { return done.load(); }, 20000ms);
    user.join();

    EXPECT_EQ(greeting, std::string("\xFF\xFB\x03\xFF\xFB\x01\xFF\xFD\x03\xFF\xFD\x01") + "\r\nWYX> ");
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_NE(replies[0].find("\"myhost\""), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find("Setting /config/device/hostname (Success)"), std::string::npos) << replies[1];
    EXPECT_NE(replies[3].find("in current transaction"), std::string::npos);
    EXPECT_NE(replies[4].find("in current transaction"), std::string::npos);
    // The unknown setting rolls back the whole transaction, including t1 and t2. The later commit
    // therefore writes neither, and the hostname stays at viaTelnet.
    EXPECT_NE(replies[5].find("transaction rolled back, changes lost"), std::string::npos) << replies[5];
    EXPECT_NE(replies[6].find("Changes committed successfully"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(hostname(), "viaTelnet");

    // What "ss -ltn" shows: the port listens on 127.0.0.1 and nowhere else.
    char portHex[8];
    // The kernel's tables show ports as four upper-case hex digits, so 8000 becomes ":1F40". With
    // the closing zero that is 6 of the 8 bytes.
    snprintf(portHex, sizeof portHex, ":%04X", port);
    int listeners = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(agenttest::readAll(table));
        std::string row;
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is a listening socket. The heading row is skipped as well, since its fourth
            // word is not a state number. The last five characters of the local address are the
            // colon and the port.
            if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != portHex) continue;
            ++listeners;
            // The loopback address as a little-endian machine prints it. A listener on all
            // addresses, or one from the IPv6 table with its longer address, would not match.
            EXPECT_EQ(local, std::string("0100007F") + portHex);
        }
    }
    EXPECT_EQ(listeners, 1);

    ASSERT_TRUE(commitSet("/status/debug/telnetMode", DataSet(false)));
    EXPECT_FALSE(handler->doesClientExist("telnet"));
    // A negative descriptor means that the connection was refused, so the listener itself is gone
    // and not just its entry in the handler.
    EXPECT_LT(connectLoopback(port), 0);
    AGENTSTATUS_term();
    handler->ClearClients();
}

}  // namespace
