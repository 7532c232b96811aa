// The download popup's polling and the managers' requests, with the state
// model talking to the fake agent and a recording notifier.
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "UNIX_GUI/windows/WYXPopupManager.h"
#include "tests/UNIX_GUI/DataConnectionFixture.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

// The tests follow a popup from a manager's request to its end. A manager asks the agent for
// progress through the state model, FakeAgent gives the scripted answers, and the notifier
// obtained from NotifierSeam records what it is told to show. The tests emit the notifier's
// signals in place of a user and then look at the requests that reached the agent. The fixture
// waits for a session before a manager is made.
const char kProgress[] =
    "<obj><att id=\"downloadFileName\"><val>big.iso</val></att><att id=\"numberFilesInDownload\"><val>3</val></att>"
    "<att id=\"totalDownloadSize\"><val>5000000000</val></att><att id=\"downloadedSize\"><val>1000</val></att></obj>";
// Sent with status 500; the popup is then told -1 files, an empty name and zero sizes.
const char kNoDownload[] = "<obj class=\"ErrorReport\"><att id=\"msg\"><val>no download</val></att></obj>";

class PopupDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        Paths::setOverride(PathId::ApiSocket, agent->socketPath());
        DataConnection::DataConnection_callback_closeSessioncallback();
        // Scripted before the model is made, so no request of the model can get ahead of it.
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        model = std::make_unique<serviceControler>(false, false);
        QObject::connect(model.get(), &serviceControler::getSessionResponseSignal,
                         [this](bool ok) { sessionOk = sessionOk || ok; });
        ASSERT_TRUE(waitUntil([this] { return sessionOk; }));
    }
    void TearDown() override {
        // Users go before what they use: the registry holds the model's pointer, and the model
        // talks to the agent.
        registry.reset();
        model.reset();
        agent.reset();
        Paths::clearOverrides();
    }
    size_t count(const std::string& path, const std::string& needle) const {
        size_t n = 0;
        // Path and body are both compared, because the progress and cancel commands go to the same
        // path and differ in the body alone.
        for (const auto& r : agent->requests()) n += r.path == path && r.body.find(needle) != std::string::npos;
        return n;
    }
    void showDownloadPopup() {
        registry->showPopup("openStubFile", NotificationDispatcher::notifyDownloadProgress, new QString, true);
    }

    TrayTestFolders folders;
    std::unique_ptr<FakeAgent> agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
    std::unique_ptr<serviceControler> model;
    bool sessionOk = false;
    NotifierSeam seam;
    std::unique_ptr<WYXPopupManager> registry;
};

TEST_F(PopupDisplayTest, DownloadPopupPollsUntilClosed) {
    agent->script(AAPI_POST, "/config/cloudsync", {{200, kProgress}, {500, kNoDownload}},
                  "getCurrDownloadingProgress");
    registry = std::make_unique<WYXPopupManager>(model.get());
    showDownloadPopup();
    RecordingOsNotifications* notifier = seam.last();
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].type, OsNotifications::popupTypeDownload);
    EXPECT_EQ(notifier->shown[0].title, "Cumulo");

    ASSERT_TRUE(waitUntil([&] { return notifier->calls.size() >= 3; }));
    // The total of 5000000000 does not fit into 32 bits, so this also checks that sizes keep their
    // full width on the way from the answer to the popup.
    EXPECT_EQ(notifier->calls[1], "progress 3 'big.iso' 5000000000 1000 1");
    EXPECT_EQ(notifier->calls[2], "progress -1 '' 0 0 1") << "a failed answer";

    // The name openStubFile is still registered, so the request finds the open popup and no second
    // message is shown.
    showDownloadPopup();
    EXPECT_EQ(notifier->shown.size(), 1u) << "a second request only re-shows";
    EXPECT_TRUE(notifier->calls.contains("reshow 1"));

    emit notifier->popupClosed();
    const size_t polls = count("/config/cloudsync", "getCurrDownloadingProgress");
    // Checked with no wait in between: the close signal must have removed the entry by the time
    // emit returns.
    EXPECT_EQ(registry->findPopup("openStubFile"), nullptr);
    // The condition is never met, so this waits out the full 2.5 seconds, in which a poll timer
    // still running would add requests.
    waitUntil([] { return false; }, 2500);
    // One request may have been on its way when the popup closed.
    EXPECT_LE(count("/config/cloudsync", "getCurrDownloadingProgress"), polls + 1) << "polling ended";
}

TEST_F(PopupDisplayTest, CancelAsksTheAgentAndStopsPolling) {
    // The last argument ties each answer to a command in the body, as both commands are posted to
    // one path.
    agent->script(AAPI_POST, "/config/cloudsync", {{200, kProgress}}, "getCurrDownloadingProgress");
    agent->script(AAPI_POST, "/config/cloudsync", {{200, "<val>ok</val>"}}, "cancelCurrDownloading");
    NotificationManager manager(model.get(), nullptr);
    manager.processNotification(NotificationDispatcher::notifyDownloadProgress, true);
    RecordingOsNotifications* notifier = seam.last();
    // Polling has to be under way first, or the later check that it stopped would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return count("/config/cloudsync", "getCurrDownloadingProgress") >= 1; }));
    emit notifier->cancelRequired();
    ASSERT_TRUE(waitUntil([&] { return count("/config/cloudsync", "cancelCurrDownloading") == 1; }));
    const auto requests = agent->requests();
    // The wait above has seen a cancel request, so the search finds one; it runs on a local copy
    // of the list, which keeps the iterator valid.
    const auto cancel = std::find_if(requests.begin(), requests.end(), [](const FakeAgentRequest& r) {
        return r.body.find("cancelCurrDownloading") != std::string::npos;
    });
    EXPECT_TRUE(cancel->web) << "sent to the web server";
    const size_t polls = count("/config/cloudsync", "getCurrDownloadingProgress");
    waitUntil([] { return false; }, 2500);
    EXPECT_LE(count("/config/cloudsync", "getCurrDownloadingProgress"), polls + 1);
}

TEST_F(PopupDisplayTest, DontShowSwitchesTheAgentSettingOff) {
    agent->script(AAPI_PUT, "/config/agent/showNotifyOnEnd", {{200, ""}});
    NotificationManager manager(model.get(), nullptr);
    RecordingOsNotifications* notifier = seam.last();
    // The running mode picks the setting: RunningModeEnd belongs to showNotifyOnEnd.
    emit notifier->dontShowClicked(OsNotifications::RunningModeEnd);
    ASSERT_TRUE(agent->waitForRequests(1));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : agent->requests())
            if (r.path == "/config/agent/showNotifyOnEnd") return true;
        return false;
    }));
    for (const auto& r : agent->requests()) {
        // The model's own requests are in the same list, so those for other paths are passed over.
        if (r.path != "/config/agent/showNotifyOnEnd") continue;
        EXPECT_EQ(r.method, AAPI_PUT);
        EXPECT_NE(r.body.find("false"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(notifier->calls.contains("close 0"));
}

}  // namespace
