/*
 * Drives serviceControler together with its connection thread against a fake agent on a local
 * socket. A request method hands a RequestContainer to the thread, the agent records it and gives
 * a scripted answer, and that answer returns to the slot named in the container, which updates the
 * model and emits a signal. Because the answers arrive asynchronously, the tests wait on a
 * condition rather than reading results right after a call. Some tests skip the round trip and
 * feed a response slot directly.
 */
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "tests/UNIX_GUI/DataConnectionFixture.h"

#include <QFile>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The model with its connection thread against the fake agent.
namespace {

class ServiceControlerHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The socket path and the scripted answer are in place before the model is built, since
        // its connection thread may start talking to the agent at once.
        Paths::setOverride(PathId::ApiSocket, agent->socketPath());
        DataConnection::DataConnection_callback_closeSessioncallback();
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        model = std::make_unique<serviceControler>(false, false);
        QObject::connect(model.get(), &serviceControler::getSessionResponseSignal,
                         [this](bool ok) { sessionOk = sessionOk || ok; });
    }
    // The model goes first, and its connection thread with it, then the agent it talks to, then
    // the path override. Resetting the agent is harmless when a test has already done so, as the
    // pointer is then null.
    void TearDown() override {
        model.reset();
        agent.reset();
        Paths::clearOverrides();
    }
    // Adding the comparison's bool counts the matches. Paths are compared whole, so
    // "/status/agent" and "/status/agent/" are counted apart.
    size_t count(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : agent->requests()) n += r.path == path;
        return n;
    }

    // Declared before the agent, whose initializer already uses the folder for its socket, and so
    // destroyed after it.
    TrayTestFolders folders;
    std::unique_ptr<FakeAgent> agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
    std::unique_ptr<serviceControler> model;
    bool sessionOk = false;
};

TEST_F(ServiceControlerHubTest, EachRequestReachesItsSlot) {
    // The requests below start only when the session is up, so the start-up exchange is over
    // before the first count is taken.
    ASSERT_TRUE(waitUntil([this] { return sessionOk; }));
    EXPECT_FALSE(model->guiSession.isEmpty());
    // Each row names a request method, the path the agent must see and a word its body must hold.
    // An empty needle is found in any body, so those rows check the path alone.
    struct Case {
        const char* name;
        std::function<void(serviceControler&)> request;
        const char* path;
        const char* needle;
    } cases[] = {
        {"startStopBackupRequest", [](serviceControler& m) { m.startStopBackupRequest(true); }, "/status/agent/",
         "startBackup"},
        {"startStopBMBackupRequest", [](serviceControler& m) { m.startStopBMBackupRequest(false); },
         "/config/backup/bareMetal", "stopBM"},
        {"createFolderRequest", [](serviceControler& m) { m.createFolderRequest(eSecretKeyEncryption, "pp"); },
         "/status/services", "createFolderAndSave"},
        {"attachFolderRequest", [](serviceControler& m) { m.attachFolderRequest("pp"); }, "/status/services",
         "attachFolderAndSave"},
        {"proxyRequest", [](serviceControler& m) { m.proxyRequest(); }, "/config/network/proxy", ""},
        {"connectNowRequest", [](serviceControler& m) { m.connectNowRequest(); }, "/status/agent", "connectServer"},
        {"checkAttachFolderStatusRequest", [](serviceControler& m) { m.checkAttachFolderStatusRequest("/proc/t/1"); },
         "/proc/t/1", ""},
        {"setSuspendRequest", [](serviceControler& m) { m.setSuspendRequest(true); }, "/status/agent/",
         "suspendBackup"},
        {"setSuspendCumuloRequest", [](serviceControler& m) { m.setSuspendCumuloRequest(true); },
         "/config/cloudsync/mode", "disabled"},
        {"logoutRequest", [](serviceControler& m) { m.logoutRequest(); }, "/status/agent", "dettachServer"},
        {"getFoldersForRefreshRequest", [](serviceControler& m) { m.getFoldersForRefreshRequest(); },
         "/config/cloudsync", "getUpdatedFolders"},
        {"setSetupWizardStatusRequest", [](serviceControler& m) { m.setSetupWizardStatusRequest("welcome"); },
         "/config/agent/setupWizardStatus", "welcome"},
        {"getScheduleInfoRequest", [](serviceControler& m) { m.getScheduleInfoRequest(); }, "/", "get-multi"},
        {"getSelectFoldersForBackupRequest", [](serviceControler& m) { m.getSelectFoldersForBackupRequest(); },
         "/proc/backup/quotaData", ""},
        {"getQuotaDataRequest", [](serviceControler& m) { m.getQuotaDataRequest(); }, "/status/services", ""},
        {"getBackupServerParamsRequest", [](serviceControler& m) { m.getBackupServerParamsRequest(); },
         "/config/backup/local", "getBackupServerParams"},
        {"viewOnlineRequest", [](serviceControler& m) { m.viewOnlineRequest("/s"); }, "/config/cloudsync",
         "getCumuloUrl"},
        {"shareThisRequest", [](serviceControler& m) { m.shareThisRequest("/s"); }, "/config/cloudsync",
         "getCumuloInviteUrl"},
        {"includeInSyncRequest", [](serviceControler& m) { m.includeInSyncRequest(true, "/s"); }, "/config/cloudsync",
         "includeFolder"},
        {"syncFolderRequest", [](serviceControler& m) { m.syncFolderRequest(true, "/s"); }, "/config/cloudsync",
         "addToCloudSync"},
        {"setLanguage", [](serviceControler& m) { m.setLanguage("de"); }, "/config/gui/language", "de"},
        {"addToBackupRequest", [](serviceControler& m) { m.addToBackupRequest({"/f"}, {}); }, "/config/backup/local",
         "add"},
        {"removeFromBackupRequest", [](serviceControler& m) { m.removeFromBackupRequest({"/f"}, {}); },
         "/config/backup/local", "exclude"},
        {"getTokenReqest", [](serviceControler& m) { m.getTokenReqest(); }, "/config/agent/serverType", ""},
        {"getCurrentLogLevelRequest", [](serviceControler& m) { m.getCurrentLogLevelRequest(); }, "/config/device",
         "getCurrentLogLevel"},
        {"updateDownloadProgressRequest", [](serviceControler& m) { m.updateDownloadProgressRequest(); },
         "/config/cloudsync", "getCurrDownloadingProgress"},
        {"dataRequest",
         [](serviceControler& m) {
             // Here the container is built by the test itself, so the path, the receiver and the
             // slot name reach the thread without a request method choosing them.
             m.dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::GetOperation,
                                            "/status/generic", DataSet(), &m, "none"));
         },
         "/status/generic", ""},
    };
    for (const Case& c : cases) {
        const std::string needle = c.needle;
        // Searches everything the agent has received so far, which is why rows that share a path
        // carry different words: createFolderRequest and attachFolderRequest both post to
        // "/status/services" and are told apart by their bodies.
        auto arrived = [&] {
            for (const auto& r : agent->requests())
                if (r.path == c.path && r.body.find(needle) != std::string::npos && r.path != "/status/uiStatusReport")
                    return true;
            return false;
        };
        // The count before the call demands a new request on the path. getQuotaDataRequest depends
        // on it: its path was used by two earlier rows and its needle is empty, so the search
        // alone would already succeed.
        const size_t before = count(c.path);
        c.request(*model);
        EXPECT_TRUE(waitUntil([&] { return count(c.path) > before && arrived(); })) << c.name;
    }
}

TEST_F(ServiceControlerHubTest, ARequestsBodyCrossesToTheConnectionThreadAsACopy) {
    std::vector<RequestContainer> answered;
    // Naming the model as context makes the lambda run in the model's thread, even if the signal
    // is emitted from the connection thread. The vector is therefore touched by one thread only.
    QObject::connect(&model->dataConnection, &DataConnection::dataResponseSignal, model.get(),
                     [&](ResponseContainer, RequestContainer request) { answered.push_back(request); });
    DataSet body = DataSet::fromXML("<obj><att id=\"sent\"><val>1</val></att></obj>");
    model->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                        "/status/generic", body, model.get(), QString()));
    ASSERT_TRUE(waitUntil([&] { return !answered.empty(); }));
    // The caller's set is changed after the round trip. The answered request must still hold
    // "sent" and must not show "later", which proves that the container does not share its data
    // with the caller.
    body.set("later", DataSet("2"));
    std::string value;
    EXPECT_TRUE(answered.front().m_data.getOptionalStringVal("sent", value));
    EXPECT_FALSE(answered.front().m_data.getOptionalStringVal("later", value));
}

TEST_F(ServiceControlerHubTest, AnswersReachTheModelsSignals) {
    // Each signal leaves one line of text, so a single comparison at the end checks the values and
    // the order together.
    std::vector<QString> events;
    QObject::connect(model.get(), &serviceControler::createFolderResponseSignal,
                     [&](bool ok, QString text) { events.push_back("created " + QString::number(ok) + text); });
    QObject::connect(model.get(), &serviceControler::getFoldersForRefreshResponseSignal,
                     [&](QStringList folders) { events.push_back("folders " + folders.join(",")); });
    QObject::connect(model.get(), &serviceControler::proxyResponseSignal,
                     [&](QString address, QString port, QString, QString, QString) {
                         events.push_back("proxy " + address + ":" + port);
                     });
    QObject::connect(model.get(), &serviceControler::getCurrentLogLevelResponseSignal,
                     [&](int level) { events.push_back("level " + QString::number(level)); });
    // The last argument is a word from the request's body. It ties the answer to one operation on
    // a path that serves several.
    agent->script(AAPI_POST, "/status/services", {{200, ""}}, "createFolderAndSave");
    agent->script(AAPI_POST, "/config/cloudsync", {{200, "<obj><att id=\"folder\"><val>/a</val></att></obj>"}},
                  "getUpdatedFolders");
    agent->script(AAPI_GET, "/config/network/proxy",
                  {{200, "<obj><att id=\"address\"><val>10.0.0.1</val></att><att id=\"port\"><val>3128</val></att>"
                         "</obj>"}});
    agent->script(AAPI_POST, "/config/device", {{200, "<obj><att id=\"level\"><val>3</val></att></obj>"}},
                  "getCurrentLogLevel");
    // The four requests are issued in the order in which their answers are expected, so the final
    // comparison also fails if one answer overtakes another.
    model->createFolderRequest(eRecoverableKeyEncryption, QString());
    model->getFoldersForRefreshRequest();
    model->proxyRequest();
    model->getCurrentLogLevelRequest();
    ASSERT_TRUE(waitUntil([&] { return events.size() >= 4; })) << events.size();
    // The bool prints as 1 and the text of the first answer is empty, which gives "created 1" with
    // nothing after it.
    EXPECT_EQ(events, (std::vector<QString>{"created 1", "folders /a", "proxy 10.0.0.1:3128", "level 3"}));
}

TEST_F(ServiceControlerHubTest, SignInAnswerSetsOrEmptiesTheLoginAddress) {
    // The two answers are used up in turn: the first login gets the address, the second gets
    // status 500.
    agent->script(AAPI_POST, "/status/agent", {{200, "<val>/proc/login/5</val>"}, {500, ""}}, "attachServer");
    model->serverConnection.m_mode = 3;
    model->serverConnection.login(QString());
    ASSERT_TRUE(waitUntil([this] { return !model->getLoginUrl().isEmpty(); }));
    EXPECT_EQ(model->getLoginUrl(), "/proc/login/5");
    // The address from the first login is still set here, so the wait ends only when the failed
    // answer has emptied it. A stale address would look like a sign-in still under way.
    model->serverConnection.login(QString());
    ASSERT_TRUE(waitUntil([this] { return model->getLoginUrl().isEmpty(); }));

    DataSet progress(DataSet::OBJ);
    progress.set("status", DataSet("running"));
    // The progress word is passed straight to the slot; no agent answer is involved in this step.
    model->loginStatusResponse(progress);
    EXPECT_EQ(model->loginStatus, "running");
}

TEST_F(ServiceControlerHubTest, AnswerForAMissingSlotIsLoggedAndDropped) {
    // The level must let errors through and the file must be open before the answer is delivered,
    // or there would be nothing to read back.
    GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityError;
    GuiLogger::GetInstance().setWriteToFile();
    // A plain QObject has no slot of the requested name, so the delivery has to fail. The test
    // also shows that this failure does not end in a crash.
    QObject receiver;
    model->dataResponse(ResponseContainer(),
                        RequestContainer(RequestContainer::AapiConnection, RequestContainer::GetOperation, "/status/x",
                                         DataSet(), &receiver, "noSuchSlot"));
    // Closing the log first makes sure that buffered text has reached the file before it is read.
    GuiLogger::GetInstance().closeLogFile();
    QFile log(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains("noSuchSlot"));
}

TEST_F(ServiceControlerHubTest, LogLevelAndDownloadProgressAnswers) {
    std::vector<int> levels;
    QObject::connect(model.get(), &serviceControler::getCurrentLogLevelResponseSignal,
                     [&](int level) { levels.push_back(level); });
    // A null set and an object without "level" must not emit the signal. Only the third answer
    // does, so the list holds a single 3 and no zeros standing for a missing level.
    model->getCurrentLogLevelResponse(DataSet());
    model->getCurrentLogLevelResponse(DataSet::fromXML("<obj><att id=\"other\"><val>1</val></att></obj>"));
    model->getCurrentLogLevelResponse(DataSet::fromXML("<obj><att id=\"level\"><val>3</val></att></obj>"));
    EXPECT_EQ(levels, std::vector<int>{3});

    struct Progress {
        bool success;
        QString name;
        int files;
        int64_t total;
        int64_t done;
    };
    std::vector<Progress> progress;
    QObject::connect(model.get(), &serviceControler::updateDownloadProgressResponseSignal,
                     [&](bool ok, QString name, int files, int64_t total, int64_t done) {
                         progress.push_back({ok, name, files, total, done});
                     });
    // Both sizes exceed 4294967295, the largest unsigned 32-bit number, so a value cut to 32 bits
    // on its way to the signal would fail the comparison.
    const DataSet full = DataSet::fromXML(
        "<obj><att id=\"numberFilesInDownload\"><val>4</val></att><att id=\"downloadFileName\"><val>a.txt</val>"
        "</att><att id=\"downloadedSize\"><val>5000000000</val></att><att id=\"totalDownloadSize\"><val>6000000000"
        "</val></att></obj>");
    // A failed answer still emits the signal, but its data is ignored: the name is empty and the
    // numbers are 0 although the set is complete.
    model->updateDownloadProgressResponse(false, full);
    model->updateDownloadProgressResponse(true, full);
    // Missing numbers are reported as 0 while the name that was sent is kept, so a partial answer
    // is not treated as a failure.
    model->updateDownloadProgressResponse(
        true, DataSet::fromXML("<obj><att id=\"downloadFileName\"><val>b.txt</val></att></obj>"));
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_FALSE(progress[0].success);
    EXPECT_TRUE(progress[0].name.isEmpty());
    EXPECT_EQ(progress[0].files + progress[0].total + progress[0].done, 0);
    EXPECT_EQ(progress[1].name, "a.txt");
    EXPECT_EQ(progress[1].files, 4);
    EXPECT_EQ(progress[1].total, 6000000000LL);
    EXPECT_EQ(progress[1].done, 5000000000LL);
    EXPECT_EQ(progress[2].name, "b.txt");
    EXPECT_EQ(progress[2].files + progress[2].total + progress[2].done, 0);
}

TEST_F(ServiceControlerHubTest, PollsRefreshTheModelOnceTheStartupInformationIsIn) {
    int refreshes = 0;
    QObject::connect(model.get(), &serviceControler::updateWyxInfoResponseSignal, [&](bool) { ++refreshes; });
    agent->setStatusReport("<obj><att id=\"connected\"><val>NotAttached</val></att></obj>");
    // A refresh is signalled only after the start-up information has arrived, so one refresh
    // proves that both exchanges with the agent have taken place.
    ASSERT_TRUE(waitUntil([&] { return refreshes >= 1; }, 30000));
    EXPECT_TRUE(model->startupInfoReceived);
    EXPECT_EQ(model->startupUser, "root");
    EXPECT_EQ(model->currentState, serviceControler::wyxStatNotAttached);
    // Taking the agent away under a running model makes its next poll fail, which must lead to the
    // not-ready state without any call from the test.
    agent.reset();
    ASSERT_TRUE(waitUntil([&] { return model->currentState == serviceControler::wyxStatServiceNotReady; }, 30000));
    EXPECT_FALSE(model->startupInfoReceived);
    // A lost agent clears the start-up mark but not the stored values: the last report's word can
    // still be read.
    EXPECT_EQ(model->getParam("connected", false), "NotAttached");
}

}  // namespace
