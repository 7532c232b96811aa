/*
 * Checks DataConnection against a fake agent from both ends: what its slots put on the wire, and
 * which signal a scripted answer turns into. Two tables drive the sending side; slots in the first
 * have sent their request by the time they return, while those in the second use the web port and
 * have to be waited for. The answer tests queue replies with agent->script(), call the slots and
 * compare what the signals delivered. Failures that emit nothing are looked for in the log file,
 * which SetUp turns on.
 */
#include "UNIX_GUI/tray/GuiLogger.h"
#include "tests/UNIX_GUI/DataConnectionFixture.h"

#include <QFile>

#include <functional>
#include <string>
#include <vector>

namespace {

// Adds the GUI log, written to a file at trace level so that tests can search it, and a way to see
// only the requests sent after a given point.
class DataConnectionCatalogueTest : public DataConnectionFixture {
protected:
    void SetUp() override {
        DataConnectionFixture::SetUp();
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityTrace;
        GuiLogger::GetInstance().setWriteToFile();
    }
    void TearDown() override {
        // The logger is one object shared by the whole process, so the file is closed and the
        // level put to Error here, or the next test would start with this one's settings. The file
        // lies under the fixture's folders, so it is closed before the base tears down.
        GuiLogger::GetInstance().closeLogFile();
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityError;
        DataConnectionFixture::TearDown();
    }
    QString log() const {
        QFile file(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
        // Reads the file anew on each call, so it can be polled. A file that cannot be opened
        // gives an empty text, in which a search finds nothing.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The requests recorded since the mark.
    std::vector<FakeAgentRequest> since(size_t mark) const {
        // Works on one copy of the list, so that both iterators belong to the same vector. A mark
        // past the end is cut to the size: with 3 requests and a mark of 5 the result is empty.
        const auto all = agent->requests();
        return std::vector<FakeAgentRequest>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
    }
};

// One row of either table. slot is only the label shown on failure. An empty list of body texts
// means two things: the first table's test then requires an empty body, the second's checks
// nothing about it.
struct SentCase {
    const char* slot;
    std::function<void(DataConnection&)> invoke;
    int method;
    const char* path;
    std::vector<const char*> body;  // texts the body holds
    bool thenStatus = false;        // the status is read again at once
};

TEST_F(DataConnectionCatalogueTest, AapiSlotsSendTheirMethodPathAndBody) {
    // In a session: a status poll then asks for nothing more.
    ASSERT_FALSE(openSession().isEmpty());
    // Paths are compared exactly, so a trailing slash matters: startStopBackupRequest and
    // setSuspendRequest use /status/agent/, connectNowRequest and logoutRequest go without it.
    // Suspending Cumulo is sent as the mode "disabled", so true asks for disabled and false for
    // enabled. Rows whose last field is true expect a status request straight after their own.
    const SentCase cases[] = {
        {"startStopBackupRequest(true)", [](DataConnection& c) { c.startStopBackupRequest(true); }, AAPI_POST,
         "/status/agent/", {"<val>startBackup</val>"}, true},
        {"startStopBackupRequest(false)", [](DataConnection& c) { c.startStopBackupRequest(false); }, AAPI_POST,
         "/status/agent/", {"<val>stopBackup</val>"}, true},
        {"startStopBMBackupRequest(true)", [](DataConnection& c) { c.startStopBMBackupRequest(true); }, AAPI_POST,
         "/config/backup/bareMetal", {"<val>startBM</val>"}, true},
        {"startStopBMBackupRequest(false)", [](DataConnection& c) { c.startStopBMBackupRequest(false); }, AAPI_POST,
         "/config/backup/bareMetal", {"<val>stopBM</val>"}, true},
        {"createFolderRequest", [](DataConnection& c) { c.createFolderRequest(eSecretKeyEncryption, "s3cret"); },
         AAPI_POST, "/status/services", {"<val>createFolderAndSave</val>", "SecretKeyEncryption", "<val>s3cret</val>"}},
        {"attachFolderRequest", [](DataConnection& c) { c.attachFolderRequest("pass"); }, AAPI_POST,
         "/status/services", {"<val>attachFolderAndSave</val>", "<val>pass</val>"}},
        {"connectNowRequest", [](DataConnection& c) { c.connectNowRequest(); }, AAPI_POST, "/status/agent",
         {"<val>connectServer</val>"}},
        {"checkAttachFolderStatusRequest", [](DataConnection& c) { c.checkAttachFolderStatusRequest("/proc/task/7"); },
         AAPI_GET, "/proc/task/7", {}},
        {"setSuspendRequest(true)", [](DataConnection& c) { c.setSuspendRequest(true); }, AAPI_POST,
         "/status/agent/", {"<val>suspendBackup</val>", "<val>true</val>"}},
        {"setSuspendRequest(false)", [](DataConnection& c) { c.setSuspendRequest(false); }, AAPI_POST,
         "/status/agent/", {"<val>false</val>"}},
        {"setSuspendCumuloRequest(true)", [](DataConnection& c) { c.setSuspendCumuloRequest(true); }, AAPI_PUT,
         "/config/cloudsync/mode", {"<val>disabled</val>"}},
        {"setSuspendCumuloRequest(false)", [](DataConnection& c) { c.setSuspendCumuloRequest(false); }, AAPI_PUT,
         "/config/cloudsync/mode", {"<val>enabled</val>"}},
        {"updateStartupInfoRequest", [](DataConnection& c) { c.updateStartupInfoRequest(); }, AAPI_POST,
         "/status/uiStatusReport", {"<val>getStartupInfo</val>"}},
        {"getProxyRequest", [](DataConnection& c) { c.getProxyRequest(); }, AAPI_GET, "/config/network/proxy", {}},
        {"setSetupWizardStatusRequest", [](DataConnection& c) { c.setSetupWizardStatusRequest("finished"); },
         AAPI_PUT, "/config/agent/setupWizardStatus", {"<val>finished</val>"}},
        {"logoutRequest", [](DataConnection& c) { c.logoutRequest(); }, AAPI_POST, "/status/agent",
         {"<val>dettachServer</val>"}},
        {"getFoldersForRefreshRequest", [](DataConnection& c) { c.getFoldersForRefreshRequest(); }, AAPI_POST,
         "/config/cloudsync", {"<val>getUpdatedFolders</val>"}},
        {"getCurrentLogLevelRequest", [](DataConnection& c) { c.getCurrentLogLevelRequest(); }, AAPI_POST,
         "/config/device", {"<val>getCurrentLogLevel</val>"}},
        {"updateDownloadProgressRequest", [](DataConnection& c) { c.updateDownloadProgressRequest(); }, AAPI_POST,
         "/config/cloudsync", {"<val>getCurrDownloadingProgress</val>"}},
        {"getBackupServerParamsRequest", [](DataConnection& c) { c.getBackupServerParamsRequest(); }, AAPI_POST,
         "/config/backup/local", {"<val>getBackupServerParams</val>"}},
        {"addToBackupRequest", [](DataConnection& c) { c.addToBackupRequest({"/a/f.txt"}, {"/a/dir"}); }, AAPI_POST,
         "/config/backup/local", {"<val>add</val>", "<val>/a/f.txt</val>", "<val>/a/dir</val>"}},
        {"removeFromBackupRequest", [](DataConnection& c) { c.removeFromBackupRequest({"/a/f.txt"}, {}); },
         AAPI_POST, "/config/backup/local", {"<val>exclude</val>", "<val>/a/f.txt</val>"}},
        {"sendWriteToLog", [](DataConnection& c) { c.sendWriteToLog(QString::fromUtf8("d\xc3\xa9tails")); },
         AAPI_POST, "/config/device", {"d\xc3\xa9tails"}},
    };
    for (const SentCase& c : cases) {
        const size_t mark = agent->requests().size();
        c.invoke(*connection);
        // No wait here: the slot must have sent its request before it returns.
        const auto sent = since(mark);
        // An exact count, so a request too many fails as well as one missing.
        // startStopBackupRequest expects 2, its own and the status; connectNowRequest expects 1.
        ASSERT_EQ(sent.size(), c.thenStatus ? 2u : 1u) << c.slot;
        if (c.thenStatus) {
            EXPECT_EQ(sent[1].path, kStatusPath) << c.slot;
        }
        EXPECT_EQ(sent[0].method, c.method) << c.slot;
        EXPECT_EQ(sent[0].path, c.path) << c.slot;
        EXPECT_FALSE(sent[0].web) << c.slot;
        for (const char* text : c.body) EXPECT_NE(sent[0].body.find(text), std::string::npos) << c.slot << ": " << sent[0].body;
        // A search for no texts would pass on any body, so rows without texts are checked for an
        // empty one.
        if (c.body.empty()) {
            EXPECT_EQ(sent[0].body, "") << c.slot;
        }
    }
}

TEST_F(DataConnectionCatalogueTest, WebSlotsSendTheirOperationPathAndBodyWithTheTokenOnlyOnPost) {
    const QString id = openSession();
    // The token is read from the class, not from the connection object. It must not be empty, or
    // the header comparison below would also pass for a blank header.
    const std::string token = DataConnection::guiToken().toStdString();
    ASSERT_FALSE(token.empty());
    const SentCase cases[] = {
        {"getScheduleInfoRequest", [](DataConnection& c) { c.getScheduleInfoRequest(); }, AAPI_POST, "/",
         {"<val>get-multi</val>", "<val>/config/cloudbackup</val>"}},
        {"getSelectFoldersForBackupRequest", [](DataConnection& c) { c.getSelectFoldersForBackupRequest(); },
         AAPI_GET, "/proc/backup/quotaData", {}},
        {"getSsoServerRequest", [](DataConnection& c) { c.getSsoServerRequest(); }, AAPI_GET,
         "/status/agent/ssoServer", {}},
        {"getQuotaDataRequest", [](DataConnection& c) { c.getQuotaDataRequest(); }, AAPI_POST, "/status/services",
         {}},
        {"setLanguageRequest", [](DataConnection& c) { c.setLanguageRequest("de"); }, AAPI_PUT,
         "/config/gui/language", {"<val>de</val>"}},
        {"syncFolderRequest(true)", [](DataConnection& c) { c.syncFolderRequest(true, "/home/u/Docs"); }, AAPI_POST,
         "/config/cloudsync", {"<val>addToCloudSync</val>", "<val>/home/u/Docs</val>"}},
        {"syncFolderRequest(false)", [](DataConnection& c) { c.syncFolderRequest(false, "/home/u/Docs"); },
         AAPI_POST, "/config/cloudsync", {"<val>removeFromCloudSync</val>"}},
        {"includeInSyncRequest(true)", [](DataConnection& c) { c.includeInSyncRequest(true, "/s/x"); }, AAPI_POST,
         "/config/cloudsync", {"<val>includeFolder</val>", "<val>/s/x</val>"}},
        {"includeInSyncRequest(false)", [](DataConnection& c) { c.includeInSyncRequest(false, "/s/x"); }, AAPI_POST,
         "/config/cloudsync", {"<val>excludeFolder</val>"}},
        {"viewOnlineRequest", [](DataConnection& c) { c.viewOnlineRequest("/s/x"); }, AAPI_POST, "/config/cloudsync",
         {"<val>getCumuloUrl</val>"}},
        {"shareThisRequest", [](DataConnection& c) { c.shareThisRequest("/s/x"); }, AAPI_POST, "/config/cloudsync",
         {"<val>getCumuloInviteUrl</val>"}},
    };
    for (const SentCase& c : cases) {
        const size_t mark = agent->requests().size();
        c.invoke(*connection);
        // A web request may reach the agent after the slot has returned, so the row waits for it
        // before counting.
        ASSERT_TRUE(waitUntil([&] { return agent->requests().size() > mark; })) << c.slot;
        const auto sent = since(mark);
        ASSERT_EQ(sent.size(), 1u) << c.slot;
        const FakeAgentRequest& r = sent[0];
        EXPECT_TRUE(r.web) << c.slot;
        EXPECT_TRUE(r.inSession) << c.slot;
        EXPECT_EQ(r.method, c.method) << c.slot;
        EXPECT_EQ(r.path, c.path) << c.slot;
        for (const char* text : c.body) EXPECT_NE(r.body.find(text), std::string::npos) << c.slot << ": " << r.body;
        // The count() check turns a missing Host into an empty text, which fails the comparison
        // under the row's name instead of throwing from at().
        EXPECT_EQ(r.headers.count("Host") ? r.headers.at("Host") : "",
                  "localhost:" + std::to_string(agent->webPort()))
            << c.slot;
        const auto header = r.headers.find("X-ZOVRA-TOKEN");
        // PUT is treated like POST here: both must carry the token and the XML content type. A
        // GET, such as getSsoServerRequest, must not have the token header at all.
        if (c.method == AAPI_POST || c.method == AAPI_PUT) {
            ASSERT_NE(header, r.headers.end()) << c.slot;
            EXPECT_EQ(header->second, token) << c.slot;
            EXPECT_EQ(r.headers.at("Content-Type"), "text/xml; charset=UTF-8") << c.slot;
        } else {
            EXPECT_EQ(header, r.headers.end()) << c.slot;
        }
    }
    EXPECT_EQ(DataConnection::guiSession(), id.toUtf8());
}

TEST_F(DataConnectionCatalogueTest, PostBeforeAnyTokenCarriesAnEmptyHeader) {
    connection->updateWyxInfoRequest();
    connection->getQuotaDataRequest();
    ASSERT_TRUE(waitUntil([this] { return !requestsTo("/status/services").empty(); }));
    const auto post = requestsTo("/status/services")[0];
    // A missing header and an empty one are different results, so presence is checked first; that
    // also keeps at() from throwing.
    ASSERT_TRUE(post.headers.count("X-ZOVRA-TOKEN"));
    EXPECT_EQ(post.headers.at("X-ZOVRA-TOKEN"), "");
}

TEST_F(DataConnectionCatalogueTest, CreateAndAttachFolderAnswers) {
    std::vector<std::pair<bool, QString>> created;
    QObject::connect(connection.get(), &DataConnection::createFolderResponseSignal,
                     [&](bool ok, QString text) { created.emplace_back(ok, text); });
    // The last argument ties the script to one operation, as attachFolderAndSave is posted to the
    // same path. The three replies are used in order, one for each turn of the loop below.
    agent->script(AAPI_POST, "/status/services",
                  {{200, "<val>ignored</val>"},
                   {500, "<obj class=\"ErrorReport\"><att id=\"msg\"><val>No &amp; quota</val></att></obj>"},
                   {500, ""}},
                  "createFolderAndSave");
    for (int i = 0; i < 3; ++i) connection->createFolderRequest(eRecoverableKeyEncryption, QString());
    ASSERT_EQ(created.size(), 3u);
    // A success carries no text, even though the reply had a body.
    EXPECT_EQ(created[0], std::make_pair(true, QString()));
    // On failure the msg of the ErrorReport is passed on with its escaped ampersand decoded. A
    // failure with an empty body, the third reply, gives an empty text.
    EXPECT_EQ(created[1], std::make_pair(false, QString("No & quota")));
    EXPECT_EQ(created[2], std::make_pair(false, QString()));

    // The url is the text of the first val element, wherever it stands: the second row has two and
    // gives /p. If the opening or the closing tag is missing the url is empty, yet the answer
    // still counts as a success, because that follows the HTTP status. A 404 gives no url even
    // when the body holds one.
    struct Case {
        FakeAgentAnswer answer;
        bool success;
        const char* url;
    } cases[] = {
        {{200, "<val>/proc/tasks/7</val>"}, true, "/proc/tasks/7"},
        {{200, "text<obj><val>/p</val><val>/q</val></obj>"}, true, "/p"},
        {{200, "<val>/p"}, true, ""},
        {{200, "/p</val>"}, true, ""},
        {{404, "<val>/p</val>"}, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<bool, QString>> attached;
        QMetaObject::Connection link =
            QObject::connect(connection.get(), &DataConnection::attachFolderResponseSignal,
                             [&](bool ok, QString url) { attached.emplace_back(ok, url); });
        agent->script(AAPI_POST, "/status/services", {c.answer}, "attachFolderAndSave");
        connection->attachFolderRequest("x");
        // The handler refers to this turn's list, so it must be disconnected before the list goes
        // out of scope; otherwise the next turn's signal would write to a dead object.
        QObject::disconnect(link);
        ASSERT_EQ(attached.size(), 1u) << c.answer.body;
        EXPECT_EQ(attached[0].first, c.success) << c.answer.body;
        EXPECT_EQ(attached[0].second.toStdString(), c.url) << c.answer.body;
    }
}

TEST_F(DataConnectionCatalogueTest, AttachStatusReadsTheResultInsideItsText) {
    std::vector<std::vector<QString>> answers;
    QObject::connect(connection.get(), &DataConnection::checkAttachFolderStatusResponseSignal,
                     [&](bool ok, QString status, QString rc) { answers.push_back({ok ? "true" : "false", status, rc}); });
    // This object is turned into XML and then stored as the text of the task's result member. The
    // reader therefore has to parse twice to reach 12: first the task, then the text inside it.
    DataSet result(DataSet::OBJ);
    result.set("attachFolderRC", DataSet("12"));
    DataSet task(DataSet::OBJ, "BgTaskStatus");
    task.set("status", DataSet("done"));
    task.set("result", DataSet(DataSet::toXML(result).c_str()));
    agent->script(AAPI_GET, "/proc/tasks/7", {{200, DataSet::toXML(task)}, {404, ""}});

    const size_t before = agent->requests().size();
    // An empty path puts nothing on the wire but still answers with a failure, so whoever waits
    // for the signal gets one. That makes three answers for the two requests sent.
    connection->checkAttachFolderStatusRequest(QString());
    EXPECT_EQ(agent->requests().size(), before) << "an empty path sends nothing";
    connection->checkAttachFolderStatusRequest("/proc/tasks/7");
    connection->checkAttachFolderStatusRequest("/proc/tasks/7");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], (std::vector<QString>{"false", "", ""}));
    EXPECT_EQ(answers[1], (std::vector<QString>{"true", "done", "12"}));
    EXPECT_EQ(answers[2], (std::vector<QString>{"false", "", ""}));
}

TEST_F(DataConnectionCatalogueTest, ProxyAndFolderListsAnswerInBothOutcomes) {
    std::vector<QStringList> proxies;
    QObject::connect(connection.get(), &DataConnection::proxyRequestSignal,
                     [&](QString a, QString p, QString u, QString w, QString m) { proxies.push_back({a, p, u, w, m}); });
    // Only three members are set, so the third and fourth values of the signal have nothing to
    // read and come out as empty texts.
    DataSet proxy(DataSet::OBJ, "Proxy");
    proxy.set("address", DataSet("10.0.0.1"));
    proxy.set("port", DataSet("3128"));
    proxy.set("configurationMode", DataSet("manual"));
    agent->script(AAPI_GET, "/config/network/proxy", {{200, DataSet::toXML(proxy)}, {404, ""}});
    connection->getProxyRequest();
    connection->getProxyRequest();
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0], (QStringList{"10.0.0.1", "3128", "", "", "manual"}));
    // A failure is emitted too, with all five values empty, besides being logged.
    EXPECT_EQ(proxies[1], (QStringList{"", "", "", "", ""}));
    EXPECT_TRUE(log().contains("Failed to get proxy parameters"));

    std::vector<QStringList> folders;
    QObject::connect(connection.get(), &DataConnection::getFoldersForRefreshResponseSignal,
                     [&](QStringList list) { folders.push_back(list); });
    // The folder member appears twice, with /b ahead of /a, so the list has to keep both members
    // and the order of the reply. The second name also checks entity decoding and UTF-8.
    agent->script(AAPI_POST, "/config/cloudsync",
                  {{200, "<obj><att id=\"folder\"><val>/b</val></att><att id=\"folder\"><val>/a &amp; \xc3\xa9</val>"
                         "</att></obj>"},
                   {404, ""}},
                  "getUpdatedFolders");
    connection->getFoldersForRefreshRequest();
    connection->getFoldersForRefreshRequest();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], (QStringList{"/b", QString::fromUtf8("/a & \xc3\xa9")}));
    // The 404 still emits, with an empty list; the signal has no flag to mark it as a failure.
    EXPECT_TRUE(folders[1].isEmpty());
}

TEST_F(DataConnectionCatalogueTest, DataSetAnswersAreEmittedOnlyOnSuccess) {
    std::vector<DataSet> levels;
    QObject::connect(connection.get(), &DataConnection::getCurrentLogLevelResponseSignal,
                     [&](DataSet level) { levels.push_back(level); });
    std::vector<DataSet> params;
    QObject::connect(connection.get(), &DataConnection::getBackupServerParamsResponseSignal,
                     [&](DataSet p) { params.push_back(p); });
    agent->script(AAPI_POST, "/config/device", {{200, "<obj><att id=\"level\"><val>3</val></att></obj>"}, {404, ""}},
                  "getCurrentLogLevel");
    // The status is 200 but the XML breaks off, which leads to the same result as a refused
    // request: no signal and a line in the log.
    agent->script(AAPI_POST, "/config/backup/local", {{200, "<obj><att id=\"a\">"}}, "getBackupServerParams");
    connection->getCurrentLogLevelRequest();
    connection->getCurrentLogLevelRequest();
    connection->getBackupServerParamsRequest();
    // One level for two requests: this signal has no success flag, so the failure shows only as
    // silence and a log line.
    ASSERT_EQ(levels.size(), 1u);
    // The default of -1 keeps a missing or unreadable level apart from a real 3.
    EXPECT_EQ(levels[0].get("level").intValue(-1), 3);
    EXPECT_TRUE(params.empty()) << "an unreadable answer counts as failed";
    const QString text = log();
    EXPECT_TRUE(text.contains("Failed to send kolp request for function getCurrentLogLevel")) << text.toStdString();
    EXPECT_TRUE(text.contains("Failed to send kolp request for function getBackupServerParamsRequest"));
    EXPECT_TRUE(text.contains("getCurrentLogLevelRequest"));
}

TEST_F(DataConnectionCatalogueTest, DownloadProgressAndLogWritesReportTheirFailures) {
    std::vector<std::pair<bool, DataSet>> progress;
    QObject::connect(connection.get(), &DataConnection::updateDownloadProgressResponseSignal,
                     [&](bool ok, DataSet data) { progress.emplace_back(ok, data); });
    agent->script(AAPI_POST, "/config/cloudsync",
                  {{200, "<obj><att id=\"percent\"><val>40</val></att></obj>"},
                   {500, "<obj class=\"ErrorReport\"><att id=\"msg\"><val>no download</val></att></obj>"}},
                  "getCurrDownloadingProgress");
    connection->updateDownloadProgressRequest();
    connection->updateDownloadProgressRequest();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_TRUE(progress[0].first);
    EXPECT_EQ(progress[0].second.get("percent").intValue(-1), 40);
    // Here a failure does emit, with false and the null data set in place of the error report.
    EXPECT_FALSE(progress[1].first);
    EXPECT_TRUE(progress[1].second == DataSet::NullDataSet);

    agent->script(AAPI_POST, "/config/device", {{500, "<val>refused</val>"}}, "writeToLog");
    connection->sendWriteToLog("x");
    const QString text = log();
    // The two failures are logged differently: this one shows just the msg taken from the
    // ErrorReport, while the log write below has the raw body of the reply straight after the
    // function name.
    EXPECT_TRUE(text.contains("getCurrDownloadingProgress request failed (no download)")) << text.toStdString();
    EXPECT_TRUE(text.contains("Failed to send kolp request for function sendWriteToLog<val>refused</val>"))
        << text.toStdString();
}

TEST_F(DataConnectionCatalogueTest, StartupInfoAnswersTheWholeTextEitherWay) {
    std::vector<std::pair<bool, QString>> infos;
    QObject::connect(connection.get(), &DataConnection::updateStartupInfoResponseSignal,
                     [&](bool ok, QString text) { infos.emplace_back(ok, text); });
    agent->setStartupInfo("<obj><att id=\"user\"><val>alice</val></att></obj>");
    connection->updateStartupInfoRequest();
    // Scripted only after the first request, so that the first gets the startup info set above and
    // the second gets the 500.
    agent->script(AAPI_POST, "/status/uiStatusReport", {{500, "<val>busy</val>"}}, "getStartupInfo");
    connection->updateStartupInfoRequest();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], std::make_pair(true, QString("<obj><att id=\"user\"><val>alice</val></att></obj>")));
    // The body is handed over as it came, markup included, unlike a failed createFolderRequest,
    // which picks out the msg.
    EXPECT_EQ(infos[1], std::make_pair(false, QString("<val>busy</val>")));
}

TEST_F(DataConnectionCatalogueTest, WebAnswersReachTheirSignalAndAnUnhandledReplyIsLogged) {
    openSession();
    std::vector<DataSet> sso;
    QObject::connect(connection.get(), &DataConnection::getSsoServerResponseSignal,
                     [&](DataSet data) { sso.push_back(data); });
    agent->script(AAPI_GET, "/status/agent/ssoServer", {{200, "<val>sso.example</val>"}});
    agent->script(AAPI_PUT, "/config/gui/language", {{200, ""}});
    connection->getSsoServerRequest();
    ASSERT_TRUE(waitUntil([&] { return !sso.empty(); }));
    EXPECT_STREQ(sso[0].value(), "sso.example");

    // The test has no signal to wait for with this reply, so the log line is what shows that it
    // arrived.
    connection->setLanguageRequest("fr");
    ASSERT_TRUE(waitUntil([&] { return log().contains("Unrecognized reply"); }));
}

TEST_F(DataConnectionCatalogueTest, AnnouncementRepeatsUntilAcceptedAndItsChannelEndsTheSession) {
    openSession();
    agent->script(AAPI_POST, "/status/agent", {{404, ""}, {200, ""}}, "createServiceForUser");
    connection->announceImHere();
    // The 404 makes the announcement repeat by itself, without a second call, so the wait is given
    // a limit of its own.
    ASSERT_TRUE(waitUntil([this] { return requestsTo("/status/agent").size() >= 2; }, 30000));
    const auto sent = requestsTo("/status/agent");
    EXPECT_NE(sent[0].body.find("<val>createServiceForUser</val>"), std::string::npos) << sent[0].body;
    EXPECT_NE(sent[0].connection, sent[1].connection) << "each announcement opens a channel of its own";
    EXPECT_TRUE(DataConnection::guiSession().isEmpty()) << "closing the announcement's channel ends the session";
}

TEST_F(DataConnectionCatalogueTest, NamedChannelStillReachesTheAgent) {
    connection->setBackupConnChannelName("alice");
    connection->updateWyxInfoRequest();
    // Read without a wait, so the status poll has to be finished when the slot returns.
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_TRUE(polls[0].success);
}

}  // namespace
