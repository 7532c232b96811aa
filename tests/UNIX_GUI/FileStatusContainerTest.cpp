// The overlay state cache: when it asks the agent, what it keeps and for
// how long (on the fake clock), and the two requests as the fake agent
// receives them.
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/tray/AgentUtils.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/FakeClock.h"

#include <QDir>

#include <memory>

namespace {

// An empty list still gives a valid object, only without attributes, which the sync test uses as
// its unreadable answer.
DataSet answerWith(const std::vector<std::pair<const char*, const char*>>& members) {
    std::string xml = "<obj class=\"FileStatusResult\">";
    for (const auto& m : members) xml += std::string("<att id=\"") + m.first + "\"><val>" + m.second + "</val></att>";
    return DataSet::fromXML(xml + "</obj>");
}

ResponseContainer response(const DataSet& data) {
    ResponseContainer r;
    r.m_data = data;
    return r;
}

// Requests are recorded, not sent; the test answers them through the slots.
class FileStatusContainerTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        // Takes all receivers off the signal, so no request leaves the model. It has to come
        // before the connect below, which it would otherwise undo as well.
        QObject::disconnect(model.get(), &serviceControler::dataRequestSignal, nullptr, nullptr);
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) {
                             // The model sends requests of its own through the same signal. Only
                             // those that name the cache as receiver count, so the tests can
                             // compare exact numbers.
                             if (request.m_receiver == &cache) sent.push_back(request);
                         });
        QObject::connect(&cache, &FileStatusContainer::getResponseSignal,
                         [this](QString path, QString status) { signals_.emplace_back(path, status); });
        QObject::connect(&cache, &FileStatusContainer::fileStatusClearSignal, [this] { ++clears; });
        // On a NAS the first answer is final. With a portal, an answer of FileIconNone leads to a
        // second request, so tests that need this set the type themselves.
        model->params["serverType"] = "nas";
        // Without a session the cache stores no record, as the first test shows.
        model->guiSession = "session-1";
        // Status answers reach the model's signal only after the start-up information.
        model->startupInfoReceived = true;
    }
    // Answers the last request sent.
    void answerLast(const DataSet& data) {
        ASSERT_FALSE(sent.empty());
        // A copy, not a reference: the slot may send the second request, and the push_back that
        // records it can move the vector's elements.
        const RequestContainer request = sent.back();
        // The request's callback name tells which of the two questions it was. After a first
        // answer that leads on to the sync question, the last request is the new one, so calling
        // this twice walks through both steps.
        if (request.m_callbackName == "getFileStatusResponse")
            cache.getFileStatusResponse(response(data), request);
        else
            cache.getFileSyncedResponse(response(data), request);
    }
    // A record of the state, made through a request and its answer.
    void cached(const QString& path, const char* state) {
        // One answer is enough only where it is final: for any state on a NAS, and on a portal for
        // a state such as FileIconIncluded.
        cache.getRequest(path);
        answerLast(answerWith({{"FileOverlayIcon", state}}));
    }

    // Declared before cache, so the fake time is in place when the cache is constructed and
    // outlives it.
    FakeClock clock;
    FileStatusContainer cache{model.get()};
    std::vector<RequestContainer> sent;
    std::vector<std::pair<QString, QString>> signals_;
    int clears = 0;
};

// With no session, a portal and an unknown server type get FileIconNone at once and no request is
// sent. A NAS is still asked, so no signal comes before its answer. None of the cases leaves a
// record, so a later session does not start with a stale FileIconNone.
TEST_F(FileStatusContainerTest, WithoutASessionOnlyANasIsAsked) {
    model->guiSession.clear();
    const struct {
        const char* serverType;
        size_t requests;
        std::vector<std::pair<QString, QString>> answered;
    } cases[] = {{"portal", 0, {{"/a", "FileIconNone"}}}, {"", 0, {{"/a", "FileIconNone"}}}, {"nas", 1, {}}};
    for (const auto& c : cases) {
        sent.clear();
        signals_.clear();
        model->params["serverType"] = c.serverType;
        cache.getRequest("/a");
        EXPECT_EQ(sent.size(), c.requests) << c.serverType;
        EXPECT_EQ(signals_, c.answered) << c.serverType;
        EXPECT_EQ(cache.size(), 0u) << c.serverType;
    }
}

TEST_F(FileStatusContainerTest, ARecordIsReusedForFourSecondsAndReturnedDirectlyForFive) {
    const struct {
        long age;
        bool reused;  // by getRequest
        bool direct;  // by getDirect
    } cases[] = {{0, true, true}, {4, true, true}, {5, false, true}, {6, false, false}};
    for (const auto& c : cases) {
        cache.clearAll(false);
        cached("/a", "FileIconIncluded");
        // Ages count in whole seconds, so each is tested at its last millisecond: 4 becomes 4999
        // ms and is still reused, 5 becomes 5999 ms and is still returned directly. The 6 is
        // tested at exactly 6000 ms, the first moment at which it is too old.
        clock.advanceMs(c.age * 1000 + 999 * (c.age < 6));
        sent.clear();
        signals_.clear();
        // Asked before getRequest, and the returned pointer is used up before the next call into
        // the cache.
        const FileStatus* direct = cache.getDirect("/a");
        EXPECT_EQ(direct != nullptr, c.direct) << c.age;
        if (direct) {
            EXPECT_EQ(direct->status, "FileIconIncluded");
        }
        // When getDirect has nothing fresh enough it returns null but sends a request itself, so
        // that a later call can succeed.
        EXPECT_EQ(sent.size(), c.direct ? 0u : 1u) << c.age;
        sent.clear();
        cache.getRequest("/a");
        // At age 5 the two differ: getDirect still hands out the record while getRequest asks
        // again. At age 6 getRequest sends its own request even though getDirect has just sent
        // one.
        EXPECT_EQ(sent.size(), c.reused ? 0u : 1u) << c.age;
        if (c.reused) {
            // A reused record is answered through the same signal as a fresh one, so the receiver
            // need not know the difference.
            EXPECT_EQ(signals_, (std::vector<std::pair<QString, QString>>{{"/a", "FileIconIncluded"}}));
        }
    }
}

TEST_F(FileStatusContainerTest, TheWallClockSetBackChangesNoAge) {
    cached("/a", "FileIconIncluded");
    // By the wall clock the record would now come from the future, with an age of 5 - 3600 = -3595
    // seconds, and would look fresh for an hour.
    clock.jumpWall(-3600);
    clock.advance(5);
    sent.clear();
    cache.getRequest("/a");
    EXPECT_EQ(sent.size(), 1u) << "five seconds old by the monotonic clock";
    cached("/b", "FileIconIncluded");
    clock.jumpWall(3600);
    sent.clear();
    cache.getRequest("/b");
    EXPECT_TRUE(sent.empty()) << "a wall clock set forward ages nothing either";
}

TEST_F(FileStatusContainerTest, MoreThanAThousandRecordsAreAllDroppedWithoutSignal) {
    // The fake clock stands still meanwhile, so the first record is as fresh as the last and only
    // the count can cause a drop.
    for (int i = 0; i < FileStatusContainer::kMaxRecords; ++i) cached("/f" + QString::number(i), "FileIconIncluded");
    cache.getRequest("/f0");
    EXPECT_EQ(cache.size(), 1000u) << "a thousand are kept";
    // The limit is checked at the start of a request. Here it finds 1000 records, which is
    // allowed, and the answer then adds number 1001.
    cached("/one-more", "FileIconIncluded");
    ASSERT_EQ(cache.size(), 1001u);
    sent.clear();
    // Now the check finds 1001 and drops them all, the wanted one included. That is why a record
    // of age zero has to be asked for again. No clear signal goes out, so receivers are not told
    // to ask for everything anew.
    cache.getRequest("/f0");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(clears, 0);
}

TEST_F(FileStatusContainerTest, TheSyncAnswerGivesTheErrorTypeAndTheFlags) {
    model->params["serverType"] = "portal";
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> answer;
        QString state;
        E_SyncErrorType error;
        bool readOnly, rootFolder, invitations, collaboration, underCumulo;
    } cases[] = {
        {"out of quota", {{"FileOverlayIcon", "FileIconSyncError"}, {"errorID", "OutOfQuota"}},
         "FileIconSyncError", SYNC_ERROR_OUT_OF_QUOTA, false, false, false, false, false},
        {"read only", {{"FileOverlayIcon", "FileIconSyncError"}, {"errorID", "FailedFilesInReadOnlyFolder"}},
         "FileIconSyncError", SYNC_ERROR_READ_ONLY, false, false, false, false, false},
        {"policy", {{"FileOverlayIcon", "FileIconSyncError"}, {"errorID", "RejectedByPolicy"}},
         "FileIconSyncError", SYNC_ERROR_REJECTED_BY_POLICY, false, false, false, false, false},
        {"other id", {{"FileOverlayIcon", "FileIconSyncError"}, {"errorID", "Else"}},
         "FileIconSyncError", SYNC_ERROR_NONE, false, false, false, false, false},
        {"no id", {{"FileOverlayIcon", "FileIconSyncError"}}, "FileIconSyncError", SYNC_ERROR_NONE,
         false, false, false, false, false},
        {"id with another state", {{"FileOverlayIcon", "FileIconSynced"}, {"errorID", "OutOfQuota"}},
         "FileIconSynced", SYNC_ERROR_NONE, false, false, false, false, false},
        {"flags",
         {{"FileOverlayIcon", "FileIconSynced"}, {"readOnly", "true"}, {"rootFolder", "true"},
          {"invitationsAllowed", "true"}, {"collaborationAllowed", "true"}, {"underCumulo", "true"}},
         "FileIconSynced", SYNC_ERROR_NONE, true, true, true, true, true},
        {"some flags", {{"FileOverlayIcon", "FileIconNotSynced"}, {"rootFolder", "true"}, {"readOnly", "false"}},
         "FileIconNotSynced", SYNC_ERROR_NONE, false, true, false, false, false},
        {"unreadable", {}, "FileIconNone", SYNC_ERROR_NONE, false, false, false, false, false},
    };
    // The error id counts only together with FileIconSyncError: OutOfQuota beside FileIconSynced
    // gives no error type, and neither does an unknown or missing id. A flag is set by the text
    // true, while false or a missing attribute leaves it off. The answer without attributes is
    // kept as FileIconNone.
    for (const auto& c : cases) {
        cache.clearAll(false);
        sent.clear();
        signals_.clear();
        cache.getRequest("/c/x");
        // FileIconNone from the local backup is not final on a portal. It must send the second
        // request and signal nothing, or the receiver would see two states for one question.
        answerLast(answerWith({{"FileOverlayIcon", "FileIconNone"}}));
        ASSERT_EQ(sent.size(), 2u) << c.name;
        EXPECT_TRUE(signals_.empty()) << c.name;
        // The last request is now the sync one, so this answer goes to the other slot and ends the
        // exchange with a single signal.
        answerLast(answerWith(c.answer));
        EXPECT_EQ(signals_, (std::vector<std::pair<QString, QString>>{{"/c/x", c.state}})) << c.name;
        const FileStatus* record = cache.getDirect("/c/x");
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->status, c.state) << c.name;
        EXPECT_EQ(record->syncErrorType, c.error) << c.name;
        EXPECT_EQ(record->readOnly, c.readOnly) << c.name;
        EXPECT_EQ(record->rootFolder, c.rootFolder) << c.name;
        EXPECT_EQ(record->invitationsAllowed, c.invitations) << c.name;
        EXPECT_EQ(record->collaborationAllowed, c.collaboration) << c.name;
        EXPECT_EQ(record->underCumulo, c.underCumulo) << c.name;
    }
}

TEST_F(FileStatusContainerTest, ALocalBackupAnswerIsKeptAsItCameOffAPortal) {
    const struct {
        const char* serverType;
        const char* state;  // null: an empty, failed answer
        size_t requests;
        QString cachedState;
    } cases[] = {{"portal", "FileIconIncluded", 1, "FileIconIncluded"},
                 {"nas", "FileIconNone", 1, "FileIconNone"},
                 {"nas", nullptr, 1, "FileIconNone"},
                 {"portal", nullptr, 2, ""},
                 {"nas", "SomeNewState", 1, "SomeNewState"}};
    // Only a portal has a second question to fall back on. A failed answer there sends it and
    // leaves no record until it is answered, while on a NAS the failure is kept as FileIconNone. A
    // state the cache does not know, such as SomeNewState, is stored unchanged.
    for (const auto& c : cases) {
        cache.clearAll(false);
        sent.clear();
        model->params["serverType"] = c.serverType;
        cache.getRequest("/d");
        answerLast(c.state ? answerWith({{"FileOverlayIcon", c.state}}) : DataSet());
        EXPECT_EQ(sent.size(), c.requests) << c.serverType << c.state;
        EXPECT_EQ(cache.size(), c.cachedState.isEmpty() ? 0u : 1u);
        // An empty expected state means that no record may exist yet. A record made from the local
        // backup answer carries neither flags nor an error type.
        if (!c.cachedState.isEmpty()) {
            const FileStatus* record = cache.getDirect("/d");
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->status, c.cachedState);
            EXPECT_FALSE(record->readOnly);
            EXPECT_EQ(record->syncErrorType, SYNC_ERROR_NONE);
        }
    }
}

TEST_F(FileStatusContainerTest, ClearingDropsEverythingAndSignalsOnlyWhenAsked) {
    cached("/a", "FileIconIncluded");
    cache.clearAll(false);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(clears, 0);
    // The signal follows the argument and not the contents: the cache is already empty here, and
    // both calls still signal.
    cache.clearAll(true);
    cache.clearAll(true);
    EXPECT_EQ(clears, 2);
}

TEST_F(FileStatusContainerTest, ReadinessIsAnnouncedPerSessionAndOnceForANas) {
    int initiated = 0;
    QObject::connect(&cache, &FileStatusContainer::fileStatusContainerInitiated, [&] { ++initiated; });
    // On a NAS, which needs no session, the first status answer announces readiness and the second
    // must not repeat it. After that only a successful session response announces it again.
    poll({{"serverType", "nas"}});
    poll({{"serverType", "nas"}});
    EXPECT_EQ(initiated, 1);
    emit model->getSessionResponseSignal(false);
    EXPECT_EQ(initiated, 1);
    emit model->getSessionResponseSignal(true);
    EXPECT_EQ(initiated, 2);

    // A second container on the same model starts with its own first status answer, which is the
    // portal one below. On a portal readiness waits for a session, and a later report that says
    // nas does not change that.
    FileStatusContainer portal(model.get());
    int portalInitiated = 0;
    QObject::connect(&portal, &FileStatusContainer::fileStatusContainerInitiated, [&] { ++portalInitiated; });
    poll({{"serverType", "portal"}});
    poll({{"serverType", "nas"}});
    EXPECT_EQ(portalInitiated, 0) << "only the first status answer counts";
}

// The two requests as the agent receives them, and the answers' way back.
TEST(FileStatusContainerAgentTest, AnUnselectedPathOnAPortalIsAskedOnceOfEachAndAnsweredOnce) {
    TrayTestFolders folders;
    FakeAgent agent(folders.dir() / "api", true);
    // Set before the model is constructed, so that its first requests already go to the fake
    // agent.
    Paths::setOverride(PathId::ApiSocket, agent.socketPath());
    agent.script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
    agent.setStatusReport(statusReport({{"serverType", "portal"},
                                        {"connected", "Connected"},
                                        {"httpSrvPort", QString::number(agent.webPort())}})
                              .toStdString());
    // Not selected for local backup, so each path goes on to the cloud sync question scripted
    // below.
    agent.script(AAPI_POST, "/config/backup/local",
                 {{200, "<obj><att id=\"FileOverlayIcon\"><val>FileIconNone</val></att></obj>"}}, "getFileStatus");
    agent.script(AAPI_POST, "/config/cloudsync",
                 {{200, "<obj><att id=\"FileOverlayIcon\"><val>FileIconSynced</val></att>"
                        "<att id=\"rootFolder\"><val>true</val></att></obj>"}},
                 "getFileSynced");
    const std::string folder = folders.dir() / "home/u";
    // Only the folder is created. The text file never exists and is expected to be reported as no
    // directory.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    const QString paths[] = {QString::fromStdString(folder + "/a.txt"), QString::fromStdString(folder)};
    {
        // The scope destroys the cache and then the model before the recorded requests are read
        // below.
        serviceControler model(false, false);
        FileStatusContainer cache(&model);
        std::vector<std::pair<QString, QString>> answers;
        QObject::connect(&cache, &FileStatusContainer::getResponseSignal,
                         [&](QString path, QString status) { answers.emplace_back(path, status); });
        // Asking too early would take another route: with no session and no known server type the
        // cache answers FileIconNone without asking the agent.
        ASSERT_TRUE(waitUntil([&] { return cache.isReady() && model.getParam("serverType", false) == "portal"; }));
        for (const QString& path : paths) cache.getRequest(path);
        ASSERT_TRUE(waitUntil([&] { return answers.size() >= 2; }));
        EXPECT_EQ(answers,
                  (std::vector<std::pair<QString, QString>>{{paths[0], "FileIconSynced"}, {paths[1], "FileIconSynced"}}));
        EXPECT_TRUE(cache.getDirect(paths[1])->rootFolder);
    }
    std::vector<std::string> fileStatus, fileSynced;
    for (const auto& r : agent.requests()) {
        if (r.method != AAPI_POST) continue;
        const DataSet body = DataSet::fromXML(r.body);
        // Other requests of the model are in the list too, and one whose body has no name must be
        // skipped rather than throw.
        const std::string name = body.getAttributeNoThrow("name").value("");
        if (name == "getFileStatus") fileStatus.push_back(body.get("param/path").value());
        if (name == "getFileSynced")
            fileSynced.push_back(std::string(body.get("param/path").value()) + " " +
                                 body.get("param/isDirectory").value());
    }
    const std::string backend = AgentUtils::nativePathToBackend(QString::fromStdString(folder)).toStdString();
    EXPECT_EQ(fileStatus, (std::vector<std::string>{backend + "\\a.txt", backend}));
    EXPECT_EQ(fileSynced, (std::vector<std::string>{folder + "/a.txt false", folder + " true"}));
    EXPECT_EQ(AgentUtils::nativePathToBackend("/home/u/a.txt"), "root\\home\\u\\a.txt");
    // The override is shared by the whole process, and this test has no fixture that would remove
    // it for the tests that follow.
    Paths::clearOverrides();
}

}  // namespace
