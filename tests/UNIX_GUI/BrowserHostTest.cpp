// The browser extension's native-messaging host: the built zovra-tray with a
// framed standard input against the fake agent, and its edit request in
// process.
#include "UNIX_GUI/tray/ExtReqEditFile.h"
#include "UNIX_GUI/tray/ExtensionMsg.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "db/DataSet.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Passed to the host as its only argument, the way a browser hands a native-messaging host the
// origin of the calling extension.
const char kOrigin[] = "chrome-extension://kdmclgbnjfhpoegcaphoiebmanihjfpl/";

// Puts a four-byte length in front of the JSON, lowest byte first: 300 bytes of text give 2c 01 00
// 00. The length counts bytes, not characters, so UTF-8 text beyond ASCII counts more than once
// per character.
std::string frame(const std::string& json) {
    const uint32_t n = static_cast<uint32_t>(json.size());
    std::string out = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                       static_cast<char>(n >> 24 & 0xff)};
    return out + json;
}

// The reason is spliced in without escaping, so it must hold no quote or backslash.
std::string denied(const std::string& reason) { return frame("{\"requestDenied\":\"" + reason + "\"}"); }

// The login is in mixed case while most requests below use lower case, so an accepted request also
// shows that host and user are compared without regard to case. Without withLogin the whole
// serverLogin object is absent, not merely empty.
std::string agentConfig(const std::string& editOnline, bool withLogin = true) {
    std::string xml = "<obj><att id=\"editOnlineEnabled\"><val>" + editOnline + "</val></att>";
    if (withLogin)
        xml += "<att id=\"serverLogin\"><obj><att id=\"srvname\"><val>Portal.Test</val></att>"
               "<att id=\"username\"><val>Alice</val></att></obj></att>";
    return xml + "</obj>";
}

std::string portalState(const std::string& state) {
    return "<obj><att id=\"connectionState\"><val>" + state + "</val></att></obj>";
}

// A file that can't be opened reads as an empty string, so a missing output looks the same as an
// empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct HostRun {
    std::string out;
    // Stays -1 when the shell command itself fails, which no test accepts as a result.
    int exit = -1;
    // What the host left of its standard input.
    std::string rest;
    long long ms = 0;
};

class BrowserHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host is a child process and learns both paths through the environment it inherits,
        // so they must be set before runHost. The socket path is set even when no agent listens
        // there.
        setenv("ZOVRA_INSTALLDIR", makeTrayInstall(folders.dir()).c_str(), 1);
        setenv("ZOVRA_API_SOCKET", (folders.dir() / "api").c_str(), 1);
    }
    void TearDown() override {
        agent.reset();
        unsetenv("ZOVRA_INSTALLDIR");
        unsetenv("ZOVRA_API_SOCKET");
    }
    // A test that needs a second agent must reset the first: make_unique builds the new one before
    // the assignment destroys the old, and both would use the same socket path.
    void startAgent(const std::string& config, const std::string& state) {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api");
        agent->script(AAPI_GET, "/config/agent", {{200, config}});
        agent->script(AAPI_GET, "/status/services/ZovraPortal", {{200, state}});
    }
    HostRun runHost(const std::string& input) {
        const std::string in = folders.dir() / "in", out = folders.dir() / "out";
        const std::string status = folders.dir() / "status", rest = folders.dir() / "rest";
        // The temporary stream is closed at the end of this statement, so the whole input is on
        // disk before the shell opens it.
        std::ofstream(in, std::ios::binary) << input;
        // The braces give the host and cat one shared standard input, opened once, so cat
        // continues at the offset where the host stopped reading. The exit code goes through a
        // file because the group's own status is that of cat. Both echo and cat are redirected,
        // which keeps the out file to the host's bytes alone.
        const std::string command = "{ " + shellQuoted(builtPath(ZOVRA_TRAY_BIN)) + " " + shellQuoted(kOrigin) +
                                    " 2>/dev/null; echo $? > " + shellQuoted(status) + "; cat > " +
                                    shellQuoted(rest) + "; } < " + shellQuoted(in) + " > " + shellQuoted(out);
        const auto start = std::chrono::steady_clock::now();
        HostRun run;
        if (std::system(command.c_str()) != 0) return run;
        run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
        run.out = readFile(out);
        run.rest = readFile(rest);
        run.exit = std::atoi(readFile(status).c_str());
        return run;
    }

    TrayTestFolders folders;
    std::unique_ptr<FakeAgent> agent;
};

TEST_F(BrowserHostTest, TheAgentsSideIsCheckedBeforeTheRequestIsRead) {
    const std::string request =
        frame(R"({"getDefaultApp":{"host":"portal.test","userName":"alice","fileHref":"/f/report.docx"}})");
    struct Case {
        const char* what;
        std::string config;
        std::string state;
        std::string out;
        bool read;
    } cases[] = {
        {"no agent", "", "", denied("missing configuration"), false},
        {"no sign-in", agentConfig("true", false), portalState("Connected"), denied("missing configuration"), false},
        {"no state", agentConfig("true"), "<obj/>", denied("missing configuration"), false},
        {"disabled", agentConfig("false"), portalState("Connected"), denied("feature is disabled"), false},
        {"connecting", agentConfig("true"), portalState("Connecting"), denied("user not connected"), false},
        {"accepted", agentConfig("true"), portalState("Connected"), frame(R"({"defaultApp":""})"), true},
    };
    // An empty config stands for no agent at all. A refusal must leave the full request, length
    // bytes included, for cat to find; only the accepted case consumes it.
    for (const Case& c : cases) {
        if (!c.config.empty()) startAgent(c.config, c.state);
        const HostRun run = runHost(request);
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.exit, 0) << c.what;
        EXPECT_EQ(run.rest, c.read ? "" : request) << c.what;
        agent.reset();
    }
}

TEST_F(BrowserHostTest, TheRequestMustMatchTheSignedInUser) {
    startAgent(agentConfig("true"), portalState("Connected"));
    // Input that can't be read or parsed is answered like a wrong host, not as an unknown request,
    // so the host name is checked before the kind. The broken inputs are an unclosed object, an
    // array, half a length, one byte where two were announced, a length of 2097153 (one above 2
    // MiB) and nothing at all.
    struct Case {
        std::string input;
        std::string out;
    } cases[] = {
        {frame(R"({"getDefaultApp":{"host":"PORTAL.test","userName":"ALICE","fileHref":"a/b/report.docx"}})"),
         frame(R"({"defaultApp":""})")},
        {frame(R"({"getDefaultApp":{"host":"other.test","userName":"alice","fileHref":"x"}})"),
         denied("incompatible host")},
        {frame(R"({"getDefaultApp":{"host":"portal.test","userName":"bob","fileHref":"x"}})"),
         denied("incompatible user")},
        {frame(R"({"openFile":{"host":"portal.test","userName":"alice","fileHref":"x"}})"), denied("unknown request")},
        // The kind is the key that sorts first.
        {frame(R"({"zzz":{},"getDefaultApp":{"host":"portal.test","userName":"alice","fileHref":"n"}})"),
         frame(R"({"defaultApp":""})")},
        {frame(R"({"getDefaultApp":{"host":"portal.test","userName":"alice"})"), denied("incompatible host")},
        {frame("[1,2]"), denied("incompatible host")},
        {std::string("\x05\x00", 2), denied("incompatible host")},
        {frame("{}").substr(0, 5), denied("incompatible host")},
        {std::string("\x01\x00\x20\x00", 4) + "{}", denied("incompatible host")},
        {"", denied("incompatible host")},
    };
    for (const Case& c : cases) {
        const HostRun run = runHost(c.input);
        EXPECT_EQ(run.out, c.out) << c.input;
        EXPECT_EQ(run.exit, 0) << c.input;
    }
}

TEST_F(BrowserHostTest, AnUnhandledEditAnswersNothingAndEnds) {
    startAgent(agentConfig("true"), portalState("Connected"));
    agent->script(AAPI_POST, "/status/agent", {{200, "<obj><att id=\"handled\"><val>false</val></att></obj>"}},
                  "editFile");
    const HostRun run = runHost(frame(
        R"({"editFile":{"host":"portal.test","userName":"alice","fileHref":"/p/a%20b.docx","folderUid":"u-1"}})"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit, 0);
    // A lower bound only, so a slow machine can't fail it; the measured time also covers the shell
    // and cat.
    EXPECT_GE(run.ms, 250);
    // The checks in the loop run only for a matching POST, so without this flag a host that never
    // sent one would pass.
    bool sent = false;
    for (const auto& r : agent->requests()) {
        if (r.method != AAPI_POST || r.path != "/status/agent") continue;
        const DataSet body = DataSet::fromXML(r.body);
        EXPECT_STREQ(body.get("name").value(""), "editFile");
        EXPECT_STREQ(body.get("param").getClass(), "editFileParams");
        // The href must reach the agent still percent-encoded.
        EXPECT_STREQ(body.get("param/fileHref").value(""), "/p/a%20b.docx");
        EXPECT_STREQ(body.get("param/folderUid").value(""), "u-1");
        sent = true;
    }
    EXPECT_TRUE(sent);
}

class ExtReqEditFileTest : public TrayModelFixture {};

TEST_F(ExtReqEditFileTest, OnlyAnUnhandledAnswerTellsTheUser) {
    // Must exist before the requests are made, since last() is asked for the notifier right after
    // each one is constructed.
    NotifierSeam notifiers;
    struct Case {
        int result;
        std::string answer;
        bool told;
    } cases[] = {
        {0, "<obj><att id=\"handled\"><val>true</val></att></obj>", false},
        {0, "<obj><att id=\"handled\"><val>false</val></att></obj>", true},
        {0, "<obj/>", true},
        {-1, "", true},
    };
    for (const Case& c : cases) {
        // Never deleted here: the deferred deletion is flushed by hand at the end of each round,
        // as no event loop runs. That also drops the connected lambda while the counter it refers
        // to is still alive.
        auto* request = new ExtReqEditFile(*model, "https://portal.test/f/My%20Notes%C3%A9.docx", "uid");
        RecordingOsNotifications* own = notifiers.last();
        ASSERT_NE(own, nullptr);
        int ends = 0;
        QObject::connect(request, &ExtensionRequest::requestEnd, [&] { ++ends; });
        ResponseContainer response;
        response.m_result = c.result;
        if (!c.answer.empty()) response.m_data = DataSet::fromXML(c.answer);
        // Called directly with a made-up response, so no agent has to answer. The failed case, -1,
        // leaves the data unset.
        request->editFileCallback(response, RequestContainer());
        EXPECT_EQ(ends, 1);
        // Asserted rather than expected, because the title and text checks index the first entry.
        ASSERT_EQ(own->shown.size(), c.told ? 1u : 0u) << c.answer;
        if (c.told) {
            EXPECT_EQ(own->shown[0].title, "Failed to open file from Cumulo");
            // The name shown is the last part of the URL, decoded: My%20Notes%C3%A9.docx becomes
            // My Notesé.docx.
            EXPECT_EQ(own->shown[0].text, QString::fromUtf8("Opening My Notes\xc3\xa9.docx failed"));
        }
        // The request lets itself go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(ExtensionMsgTest, OutgoingFramesAreExact) {
    EXPECT_EQ(ExtensionMsg("defaultApp", "").toString(), R"({"defaultApp":""})");
    EXPECT_EQ(ExtensionMsg("requestDenied", QString::fromUtf8("n\xc3\xa4")).toString(),
              QString::fromUtf8("{\"requestDenied\":\"n\xc3\xa4\"}"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Explicit lengths are needed because the literals contain zero bytes. The first frame
    // announces 16 bytes, 15 of JSON and a closing zero, and the text expected back is the 15
    // without it. The second is a bare length of 2097152.
    const std::string input = frame(std::string("{\"a\":{\"k\":\"v\"}}\0zz", 16)) + std::string("\x00\x00\x20\x00", 4);
    // These 24 bytes fit in the pipe's buffer, so the write returns although nobody is reading
    // yet.
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    QByteArray text;
    EXPECT_TRUE(ExtensionMsg::readFrame(fds[0], text));
    EXPECT_EQ(text, "{\"a\":{\"k\":\"v\"}}");
    // 2 MiB announced on an input still open: refused without reading on.
    EXPECT_FALSE(ExtensionMsg::readFrame(fds[0], text));
    close(fds[1]);
    close(fds[0]);
    ExtensionMsg message;
    message.setFromJson("{\"b\":{\"x\":\"1\"},\"a\":{\"k\":\"v\"}}");
    // Chosen by sort order, not by position: "b" is written first. The parameters come from the
    // chosen object.
    EXPECT_EQ(message.kind(), "a");
    EXPECT_EQ(message.parameter("k"), "v");
    // Reusing the message shows that a text which is not an object clears the earlier kind and
    // parameters.
    message.setFromJson("[\"a\"]");
    EXPECT_EQ(message.kind(), "");
    EXPECT_EQ(message.parameter("k"), "");
}

}  // namespace
