// The overlay handler between FX and the status cache: when the set-up is
// sent, what "getFileIconId" is answered with, and when FX is asked to
// repaint.
#include "tests/UNIX_GUI/ShellExtFixture.h"

namespace {

// Plays the agent's part for the status cache. Requests meant for fileStatus are held in sent
// until answerAll() replies, so a test decides both the moment and the content of each answer. The
// base SetUp has to run first, because the model and the cache are used right after it.
class IconOverlayTest : public ShellExtFixture {
protected:
    void SetUp() override {
        ShellExtFixture::SetUp();
        // Requests to the agent are answered by the test.
        QObject::disconnect(model.get(), &serviceControler::dataRequestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) {
                             // Requests for other receivers are dropped here and get no answer.
                             if (request.m_receiver == &fileStatus) sent.push_back(request);
                         });
        // The cache's one-shot readiness on a NAS is spent before FX attaches.
        poll({{"serverType", "nas"}});
    }
    // Answers every "getFileStatus" sent so far with the state.
    void answerAll(const char* state) {
        // The list is taken out before any response is delivered, so a request raised during
        // delivery lands in the emptied sent and not in the vector being looped over.
        const std::vector<RequestContainer> pending = std::move(sent);
        sent.clear();
        for (const RequestContainer& request : pending) {
            ResponseContainer response;
            response.m_data = DataSet::fromXML(std::string("<obj><att id=\"FileOverlayIcon\"><val>") + state +
                                               "</val></att></obj>");
            fileStatus.getFileStatusResponse(response, request);
        }
    }
    // Sends a question and returns the answer FX got for it.
    std::string ask(const char* command, const std::string& path, const char* agentState, size_t& seen) {
        // The path goes into the JSON unescaped, so it must hold no quotes or backslashes.
        fx.send("a", {R"({"command":")" + std::string(command) + R"(","value":")" + path + "\"}\n"});
        // answerAll() replies only to what has already been recorded, so the request has to be in
        // sent first.
        waitUntil([&] { return !sent.empty(); });
        answerAll(agentState);
        const auto messages = waitMessages("a", seen + 1);
        if (messages.size() <= seen) return "(none)";
        const JsonValue& answer = messages[seen++].json;
        EXPECT_EQ(answer["command"].asString(), "setFileIcons");
        return answer["value"][path].asString();
    }
    // The poll delivers the new value before settings.run() acts on it.
    void enableOverlays(bool on) {
        poll({{"serverType", "nas"}, {"showIconOverlay", on ? "true" : "false"}});
        settings.run();
    }

    std::vector<RequestContainer> sent;
};

TEST_F(IconOverlayTest, AClientBeforeTheSessionGetsTheSetUpOnlyAtReadiness) {
    session.clear();
    model->guiSession.clear();
    nativity.start();
    fx.connect("a");
    fx.identify("a", ShellExtFx::Identification::Right);
    // The echo serves as a marker: a set-up sent on identification would have arrived ahead of it
    // and taken index 0.
    fx.send("a", {R"({"command":"echo","value":"before"})" "\n"});
    auto messages = waitMessages("a", 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].json["command"].asString(), "echoed") << "no set-up without a session";
    // Both copies of the session are filled before the signal announces readiness.
    session = "session-2";
    model->guiSession = session;
    emit model->getSessionResponseSignal(true);
    // One echo plus six set-up messages make 7, so the set-up runs from index 1 to 6.
    messages = waitMessages("a", 7);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[1].json["command"].asString(), "setFilterPaths");
    EXPECT_EQ(messages[6].json["value"]["iconId"].asString(), "FileIconSyncError");
}

TEST_F(IconOverlayTest, StatesAreSentOnlyWhileOverlaysAreOn) {
    nativity.start();
    identify("a");
    // Skips the six set-up messages that identification brings once there is a session.
    size_t seen = 6;
    // The agent's answer is FileIconIncluded, yet FX must be told FileIconNone while overlays are
    // off.
    EXPECT_EQ(ask("getFileIconId", "/x/a.txt", "FileIconIncluded", seen), "FileIconNone") << "off from the start";

    int changes = 0;
    // On adds 1 and off adds 100, so one total shows both counts: the repeated enable must leave
    // it at 1, and the final 101 means one of each.
    QObject::connect(&settings, &IconOverlaySettings::changed, [&](bool on) { changes += on ? 1 : 100; });
    enableOverlays(true);
    enableOverlays(true);
    EXPECT_EQ(changes, 1);
    auto messages = waitMessages("a", seen + 1);
    ASSERT_EQ(messages.size(), seen + 1);
    EXPECT_EQ(messages[seen++].json["command"].asString(), "refreshIcons");
    EXPECT_EQ(fileStatus.size(), 0u) << "the switch cleared the cache";
    EXPECT_EQ(ask("getFileIconId", "/x/a.txt", "FileIconIncluded", seen), "FileIconIncluded");
    // Observing a folder is answered with setFileIcons too, keyed by the folder's own path.
    EXPECT_EQ(ask("startObservingFolder", "/x", "FileIconHasChilren", seen), "FileIconHasChilren");

    enableOverlays(false);
    messages = waitMessages("a", seen + 1);
    ASSERT_EQ(messages.size(), seen + 1);
    EXPECT_EQ(messages[seen++].json["command"].asString(), "refreshIcons");
    EXPECT_EQ(ask("getFileIconId", "/x/b.txt", "FileIconIncluded", seen), "FileIconNone");
    EXPECT_EQ(changes, 101);
}

TEST_F(IconOverlayTest, SyncSuspendedOrResumedAsksForARepaint) {
    nativity.start();
    identify("a");
    model->onCloudSyncStatusChanged();
    // The repaint request is the seventh message, right after the six of the set-up.
    const auto messages = waitMessages("a", 7);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[6].json["command"].asString(), "refreshIcons");
    EXPECT_EQ(messages[6].json["value"].asString(), "");
}

TEST_F(IconOverlayTest, TheSettingChangesNothingBeforeAnExtensionIsAttached) {
    int clears = 0;
    QObject::connect(&fileStatus, &FileStatusContainer::fileStatusClearSignal, [&] { ++clears; });
    // nativity.start() has not been called here, so switching overlays on must not clear the
    // cache, unlike in the test where FX is attached.
    enableOverlays(true);
    EXPECT_EQ(clears, 0);
    model->onCloudSyncStatusChanged();
    EXPECT_EQ(clears, 1) << "a sync change clears whether or not an extension listens";
}

TEST_F(IconOverlayTest, OtherCommandsAreNotTheOverlaysOwn) {
    // The return value tells whether the overlay took the command. A refused one must also raise
    // no request to the agent, while the accepted one raises exactly one.
    EXPECT_FALSE(overlay.handleMessage({{"command", "getContextMenuList"}, {"value", QVariantList{"/a"}}}));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(overlay.handleMessage({{"command", "getFileIconId"}, {"value", "/a"}}));
    EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
