// The file-manager protocol end to end in the test process: FX connects
// through the port file, identifies itself and talks to the server, the
// dispatcher and the overlay handler.
#include "tests/UNIX_GUI/ShellExtFixture.h"

#include "UNIX_GUI/tray/PlatformFactory.h"

namespace {

using Identification = ShellExtFx::Identification;

class ShellExtServerTest : public ShellExtFixture {
protected:
    void SetUp() override {
        ShellExtFixture::SetUp();
        // Starting comes last: the base set-up has put the session in the model by then, and the
        // handlers, being fixture members, were registered at construction, before a client can
        // connect.
        nativity.start();
    }
};

TEST_F(ShellExtServerTest, AnIdentifiedClientGetsTheFilterPathsAndTheFiveIconsInOrder) {
    identify("a");
    const auto messages = waitMessages("a", 6);
    // waitMessages returns everything received so far, so the equality also catches a surplus
    // message, which the "at least six" check in identify() lets through.
    ASSERT_EQ(messages.size(), 6u);
    for (const auto& m : messages) EXPECT_TRUE(m.crlf) << m.line;
    EXPECT_EQ(messages[0].json["command"].asString(), "setFilterPaths");
    QStringList sent;
    for (const JsonValue& path : messages[0].json["value"].asArray()) sent << QString::fromStdString(path.asString());
    // Compared as ordered lists, so the server must send the root's entries in the order QDir
    // lists them.
    EXPECT_EQ(sent, rootEntries());
    const std::string images = PlatformFactory::GetFsUtils()->getResPath().toStdString() + "/images/";
    const std::pair<const char*, const char*> icons[] = {
        {"FileIconHasChilren", "overlay_add_disabled.icns"}, {"FileIconIncluded", "overlay_add_enabled.icns"},
        {"FileIconSynced", "overlay_synced.icns"},           {"FileIconNotSynced", "overlay_syncing.icns"},
        {"FileIconSyncError", "overlay_sync_error.icns"}};
    for (size_t i = 0; i < 5; ++i) {
        // Index 0 holds the filter paths, so icon i is message i + 1.
        const JsonValue& m = messages[i + 1].json;
        EXPECT_EQ(m["command"].asString(), "registerIconWithId");
        EXPECT_EQ(m["value"]["iconId"].asString(), icons[i].first);
        EXPECT_EQ(m["value"]["label"].asString(), icons[i].first);
        EXPECT_EQ(m["value"]["path"].asString(), images + icons[i].second);
    }
    EXPECT_TRUE(nativity.getServer()->isShellConnected());
}

TEST_F(ShellExtServerTest, AWrongOrLateIdentificationClosesTheConnectionWithNothingSent) {
    const struct {
        const char* name;
        std::optional<Identification> how;
    } cases[] = {{"wrong", Identification::Wrong}, {"crlf", Identification::CrLf}, {"silent", std::nullopt}};
    // All three connect before the first wait, so the silent client's time limit runs while the
    // others are being checked. An empty how sends nothing at all.
    for (const auto& c : cases) {
        fx.connect(c.name);
        if (c.how) fx.identify(c.name, *c.how);
    }
    for (const auto& c : cases) {
        const ShellExtFx::Inbox box = waitClosed(c.name);
        EXPECT_TRUE(box.closed) << c.name;
        EXPECT_TRUE(box.messages.empty()) << c.name;
        // A timer never fires early by more than its coarseness (5 %).
        if (!c.how) {
            EXPECT_GE(box.closedAt - box.connectedAt, 9.4) << c.name;
        }
    }
    EXPECT_FALSE(nativity.getServer()->isShellConnected());
}

TEST_F(ShellExtServerTest, AnUnidentifiedClientReceivesNothingWhileOthersAreServed) {
    fx.connect("quiet");
    identify("a");
    fx.send("a", {R"({"command":"echo","value":"x"})" "\n"});
    // Six set-up messages and the echo make seven; the refresh caused by clearAll below is the
    // eighth.
    ASSERT_EQ(waitMessages("a", 7).size(), 7u);
    fileStatus.clearAll(true);
    const auto messages = waitMessages("a", 8);
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_EQ(messages[7].json["command"].asString(), "refreshIcons");
    // Read only after "a" has received its refresh, so that a message sent to both connections
    // would have had time to show up here.
    const ShellExtFx::Inbox quiet = fx.inbox("quiet");
    EXPECT_TRUE(quiet.messages.empty());
    EXPECT_FALSE(quiet.closed);
}

TEST_F(ShellExtServerTest, ARequestBehindTheIdentificationInOneSegmentIsAnsweredAtOnce) {
    fx.connect("a");
    // Both lines travel as one part, so the server has to go on with what is left in its buffer
    // after the identifier instead of waiting for more data.
    fx.send("a", {"$UUID\n" R"({"command":"echo","value":"joined"})" "\n"});
    const auto messages = waitMessages("a", 7);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[6].json["command"].asString(), "echoed");
    EXPECT_EQ(messages[6].json["value"].asString(), "joined");
}

TEST_F(ShellExtServerTest, TwoClientsGetEveryMessageAnswersIncluded) {
    identify("a");
    identify("b");
    // b's set-up went to a as well.
    ASSERT_EQ(waitMessages("a", 12).size(), 12u);
    fx.send("b", {R"({"command":"echo","value":"from b"})" "\n"});
    for (const char* name : {"a", "b"}) {
        // Each client is served the other's traffic too: "a" has its own six set-up messages, six
        // from b's and the echo, 13 in all; "b" joined later and has 6 + 1 = 7.
        const auto messages = waitMessages(name, name[0] == 'a' ? 13 : 7);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().json["value"].asString(), "from b") << name;
    }
}

TEST_F(ShellExtServerTest, LinesAreFramedAndDispatchedByTheirFirstJsonObject) {
    identify("a");
    // Each case gives the segments to send, the error lines they add to the log and the echoed
    // value, if there is one. The NUL is appended as a character because a C string literal would
    // be cut off there when converted.
    const struct {
        const char* name;
        std::vector<std::string> parts;
        int errorLines;
        const char* echoed;  // null: nothing answered
    } cases[] = {
        {"not JSON", {"hello there\n"}, 3, nullptr},
        {"a list", {"[1,2]\n"}, 3, nullptr},
        {"unknown command", {R"({"command":"nobody","value":1})" "\n"}, 2, nullptr},
        {"trailing text", {R"({"command":"echo","value":"trail"} and more)" "\n"}, 0, "trail"},
        {"split across segments", {R"({"command":"ec)", R"(ho","value":"split"})" "\n"}, 0, "split"},
        {"NUL ends the line", {std::string(R"({"command":"echo","value":"nul"})") + '\0' + "junk\n"}, 0, "nul"},
    };
    size_t seen = 6;
    for (const auto& c : cases) {
        const int before = logText().count("[LogPriorityError]");
        fx.send("a", c.parts);
        // A marker behind each case shows that the case's line was handled.
        fx.send("a", {R"({"command":"echo","value":"marker"})" "\n"});
        // The marker is always answered and an echo adds one more, so from 6 the count goes to 7,
        // 8 and 9 for the unanswered cases, then to 11, 13 and 15.
        const size_t expected = seen + (c.echoed ? 2 : 1);
        const auto messages = waitMessages("a", expected);
        ASSERT_EQ(messages.size(), expected) << c.name;
        if (c.echoed) {
            // Index seen is the first message new to this case; its echo must come before the
            // marker's.
            EXPECT_EQ(messages[seen].json["value"].asString(), c.echoed) << c.name;
        }
        EXPECT_EQ(messages.back().json["value"].asString(), "marker") << c.name;
        // Counted as a difference because the log keeps growing over the cases. It is read after
        // the marker's answer, when the case's line has been dealt with.
        EXPECT_EQ(logText().count("[LogPriorityError]") - before, c.errorLines) << c.name;
        seen = expected;
    }
    // None of the malformed lines may cost the client its connection.
    EXPECT_FALSE(fx.inbox("a").closed);
}

TEST_F(ShellExtServerTest, TheLogNeverHoldsTheIdentifier) {
    identify("a");
    fx.send("a", {R"({"command":"echo","value":"logged"})" "\n"});
    ASSERT_EQ(waitMessages("a", 7).size(), 7u);
    const QString uuid = nativity.getServer()->getUuid();
    const QString log = logText();
    // Proves that traffic was logged at all; logText() gives an empty string when the file cannot
    // be opened, and the check below would then pass for nothing.
    EXPECT_TRUE(log.contains("msg from shell:")) << log.toStdString();
    // mid(1, 36) drops the braces around the identifier, so it is found with or without them, and
    // in either case of its letters.
    EXPECT_FALSE(log.contains(uuid.mid(1, 36), Qt::CaseInsensitive));
}

TEST_F(ShellExtServerTest, AClientThatLeavesIsRemovedAndMayComeBack) {
    identify("a");
    fx.close("a");
    ASSERT_TRUE(waitUntil([&] { return !nativity.getServer()->isShellConnected(); }));
    // Losing the last client must not undo the dispatcher's initialisation.
    EXPECT_TRUE(manager.isInitiated());
    // identify() waits for six messages on the new connection, so the complete set-up has to be
    // sent a second time.
    identify("again");
    EXPECT_TRUE(nativity.getServer()->isShellConnected());
}

}  // namespace
