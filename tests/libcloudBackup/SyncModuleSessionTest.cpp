// The cloud backup module's portal session against the test portal child:
// the management link's connected and disconnected reports, the module's
// own backup connection, the "addNewSession" request as the portal decodes
// it, the portal's answers (accepted, refused with or without a reason,
// closed, a refused handshake) and how each ends the waiting run; the
// readiness checks and the running-state protocol.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncDispatcher.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// The name the device signs in with. The session route and the filters on the portal's connections
// use it too, so they must agree on it.
const char kDevice[] = "session-dev";
// A refusal with this text makes the module recycle the management link if that link is up. The
// device name is written out here, so a change to kDevice has to be made here as well.
const char kStaleText[] = "Device session-dev is not connected to portal";

// Records how each run ended; runs may end on any thread.
class RecordingRun : public SyncCallback {
public:
    // The lock lets a run thread report its end while the test thread reads the list.
    void terminated(E_GenericRC rc, std::string message) override {
        std::lock_guard<std::mutex> lock(mLock);
        mEnds.emplace_back(rc, message);
    }
    // Returns a copy made under the lock, so the caller can compare it while another end is being
    // added.
    std::vector<std::pair<int, std::string>> ends() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEnds;
    }

private:
    std::mutex mLock;
    std::vector<std::pair<int, std::string>> mEnds;
};

// The module with the management module's link; runs are asked for as a
// backup or restore does, and the run thread's start is recorded.
class SessionModule : public SyncModule {
public:
    SessionModule(DB* db, ManagementModule* mgmt)
        : SyncModule(SyncModuleCollaborators{db, mgmt, &gModuleEncryptFactory}, nullptr,
                     SyncModuleSettings{"db.xml", "/tmp", false}) {}

    // A run that waits for the backup connection and its session.
    void askSession(bool backup, SyncCallback* run, SyncProgCallback* progress = nullptr) {
        // The callbacks and the waiting mark must be in place before connect(). The portal's
        // answer, or the loss of the link, is passed to the run that is marked as waiting; without
        // the mark an accepted session just opens and starts no run.
        setRunCallbacks(run, progress);
        (backup ? mBackupWaiting : mRestoreWaiting) = true;
        mBackupConnector->connect();
    }
    // The module clears the mark once the run has ended or its thread was asked for, which is what
    // settled() polls for.
    bool waiting() const { return mBackupWaiting || mRestoreWaiting; }
    // Takes the place of the real thread start and does not run a backup or restore. It notes the
    // kind of run and the state of the link at this moment. On success it stores the calling
    // thread's id as the run thread, so the module counts a run as present and refuses a second
    // one.
    bool startRunThread(bool backup) override {
        started.push_back(backup);
        startedOnALiveLink.push_back(linkTakesRequests());
        // Returning before mRunThread is set plays a thread that could not be created. The module
        // then ends the run with "Failed to create backup thread" or the restore's counterpart.
        if (!threadStarts) return false;
        mRunThread = pthread_self();
        return true;
    }
    // No real thread ends here to clear the id, so a test that starts several runs has to do it
    // between them. Otherwise the next one ends with "Backup/Restore thread is already set".
    void forgetRunThread() { mRunThread = ThreadId{}; }
    // Counts the calls and attaches nothing. Tests that need an initialised folder therefore call
    // init() on folder() themselves.
    int attachFolder() override { return ++attaches; }
    bool comparesAtEnd() const { return mSupportComparingFilesAtEndOfBackup; }
    bool idleDisconnectMark() const { return mIdleDisconnect; }
    // Sets the mark without a connection, so the readiness checks can be walked through with no
    // portal involved.
    void setLink(bool up) { mPortalLinkUp = up; }
    void makeCloudFS() { mCloudFS = std::make_unique<CloudFS>(nullptr, 1, nullptr, &gModuleEncryptFactory, 1); }
    CloudFolder& folder() { return *mBackupFolder; }

private:
    // A link takes requests when it has a dispatcher, the dispatcher is not closing, and waiting
    // for a reply is permitted. The last condition shows itself as an exception from
    // validateWaitForReplyState(), which is turned into false here so that it does not leave
    // startRunThread().
    bool linkTakesRequests() {
        SyncDispatcher* dispatcher = mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
        if (!dispatcher || dispatcher->getCloseFlag()) return false;
        try {
            dispatcher->validateWaitForReplyState();
            return true;
        } catch (const Exception&) {
            return false;
        }
    }

public:

    // One entry for each thread start the module asked for: true for a backup, false for a
    // restore. A failed start is entered too, because the entry is made before threadStarts is
    // looked at.
    std::vector<bool> started;
    // Whether the backup link could carry each run when its thread started.
    std::vector<bool> startedOnALiveLink;
    bool threadStarts = true;
    int attaches = 0;
};

class SyncModuleSessionTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // Removes answers set up earlier, so a test that routes nothing gets the portal's default
        // answer to its session request.
        sPortal->command({{"cmd", "clear_routes"}});
        management = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The portal child's certificate authority has to be known to this context before the
        // first link is opened, or the handshake could not verify the portal.
        management->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        // Built after the management module because it is given a pointer to it. TearDown()
        // destroys the two in the opposite order for the same reason.
        module = std::make_unique<SessionModule>(database.db, management.get());
    }
    // Loads the configuration, as the agent does once every module exists;
    // the module counts as initialised from then on.
    void loadConfiguration() {
        // configureBackup() and signIn() both call this. The store marks the configuration as
        // loaded, so a second call does not load it again over settings already made.
        if (store) return;
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
    }
    void TearDown() override {
        // The network's news for the management module was posted on the
        // loop: it reaches the module now, not the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    // Backup settings of the test's own.
    void configureBackup(int window = 0) {
        loadConfiguration();
        DataSet settings = database.db->constructFromPath("/config/cloudbackup");
        // With 0 the setting is left out, and the module is expected to fall back to a window of
        // 100 requests.
        if (window > 0) settings.setAttribute("maxBufferedCloudReq", DataSet(window));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    }
    // Signs the device in (the backup service subscribed); the management
    // link reconnects after that many seconds, never with 0.
    void signIn(int reconnectSeconds = 0) {
        loadConfiguration();
        TestPortal::Account account;
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud Backup"});
        DataSet services = signInSettings(kDevice, account);
        // The default of 0 keeps a lost management link down, which the tests of a missing link
        // depend on. A test that needs the link back passes a number of seconds.
        services.setAttribute("transientErrorReconnectInterval", DataSet(reconnectSeconds));
        services.setAttribute("permanentErrorReconnectInterval", DataSet(0));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        ASSERT_TRUE(linkUp());
    }
    bool linkUp() {
        // Runs the event loop while it waits, since the sign-in makes progress only when its
        // events are handled. The result is false if the limit passes first.
        return pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000);
    }
    void sessionRoute(int status, const std::string& body, const std::string& action = "answer") {
        // Sets how the portal treats this device's next session requests. "answer" sends status
        // and body, "close" drops the link instead, and "no_answer" leaves the request open. A
        // later call takes over from an earlier one, so a loop can change the answer from case to
        // case.
        TestPortal::Route r;
        r.method = "POST";
        r.path = std::string("/devices/") + kDevice;
        r.status = status;
        r.body = body;
        r.action = action;
        sPortal->route(r, "addNewSession");
    }
    // Waits until the waiting run has heard of its end or its thread started.
    bool settled() {
        return pumpUntil([&] { return !module->waiting(); }, 60000);
    }
    // The portal's ids of the device's open management links.
    std::set<int> managementLinks() {
        std::set<int> ids;
        const JsonValue connections = sPortal->command({{"cmd", "connections"}});
        // The null test stands before asString(), because a connection in the list may have no
        // device. Backup links of the same device are left out by their role.
        for (const JsonValue& conn : connections["connections"].asArray())
            if (conn["open"].asBool() && !conn["device"].isNull() && conn["device"].asString() == kDevice &&
                conn["role"].asString() == "management")
                ids.insert(conn["id"].asInt());
        return ids;
    }
    // Waits until the management link that was up has been replaced by a new one.
    bool recycled(const std::set<int>& before) {
        // Looking at the service state alone is not enough, since it may still read connected
        // before the old link goes down. If the link was 3, the sets {3} and {3, 4} both give
        // false, and {4} gives true once the service is connected again.
        return pumpUntil(
            [&] {
                const std::set<int> now = managementLinks();
                for (int id : before)
                    if (now.count(id)) return false;
                return !now.empty() && management->getServiceState() == eServicesConnected;
            },
            60000);
    }

    // Declared before the management module that holds its address, so it is destroyed after it.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<SessionModule> module;
};

TEST_F(SyncModuleSessionTest, ConnectedMakesTheClientsAndTheIdleBackupLink) {
    configureBackup();
    signIn();
    EXPECT_EQ(module->attaches, 1);
    ASSERT_NE(module->getCloudFS(), nullptr);
    ASSERT_NE(module->getFileSync(), nullptr);
    EXPECT_EQ(module->getCloudFS()->getMaxBufferedRequests(), 100) << "no maxBufferedCloudReq";
    EXPECT_TRUE(module->getCloudFS()->isSyncDispatcher());
    ASSERT_NE(module->getBackupKOLPConnector(), nullptr);
    // Signing in creates the connector but does not open it, so a device that runs no backup holds
    // one portal link and not two.
    EXPECT_EQ(module->getBackupKOLPConnector()->getState(), eKolpIdle) << "opened only when a run asks";
    EXPECT_EQ(module->getBackupKOLPConnector()->getTrafficType(), eKolpTrafficTransfer);
    EXPECT_FALSE(module->isBackupConnected());
    EXPECT_EQ(module->getBackupCloudFS(), nullptr);

    // A second connected (a reconnect, or the listener reattaching) keeps both clients.
    CloudFS* cloudFS = module->getCloudFS();
    FileSync* fileSync = module->getFileSync();
    KOLPConnector* backupLink = module->getBackupKOLPConnector();
    KOLPConnector* link = management->getConnector();
    DNSServiceInfo server = link->getCurrentServer();
    // Repeats by hand the report the management link made at sign-in, with the same session,
    // server and dispatcher. The pointers taken above must still match afterwards, because a run
    // could be using these clients.
    module->connected(management->getSSLCtx(), management->getSession(), link->getServerName(), &server,
                      link->getSyncDispatcher());
    EXPECT_EQ(module->getCloudFS(), cloudFS);
    EXPECT_EQ(module->getFileSync(), fileSync);
    EXPECT_EQ(module->getBackupKOLPConnector(), backupLink);
    // The folder is attached again on each connected report, unlike the clients, which are kept.
    EXPECT_EQ(module->attaches, 2);
}

TEST_F(SyncModuleSessionTest, RequestWindowComesFromTheSettings) {
    configureBackup(7);
    signIn();
    ASSERT_NE(module->getCloudFS(), nullptr);
    // The 7 written by configureBackup() must reach the client in place of the default 100.
    EXPECT_EQ(module->getCloudFS()->getMaxBufferedRequests(), 7);
}

TEST_F(SyncModuleSessionTest, SessionRequestCarriesTheSignInSession) {
    configureBackup();
    signIn();
    // Marks the place in the portal's log before the run asks, so the entries read below belong to
    // this request alone.
    const int since = sPortal->mark();
    RecordingRun run;
    module->askSession(true, &run);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(run.ends().empty());
    EXPECT_EQ(module->started, std::vector<bool>{true});
    EXPECT_TRUE(module->isSessionOpen());
    EXPECT_TRUE(module->isBackupConnected());
    // Comparing at the end takes both sides: the request offers it, as checked below, and the
    // answer has to offer it too.
    EXPECT_FALSE(module->comparesAtEnd()) << "the default answer does not offer it";
    ASSERT_NE(module->getBackupCloudFS(), nullptr);
    EXPECT_EQ(module->getBackupCloudFS()->getMaxBufferedRequests(), 100);
    EXPECT_NE(module->getBackupFileSync(), nullptr);

    const std::vector<JsonValue> sessions = sPortal->log({{"kind", "session"}}, since);
    ASSERT_EQ(sessions.size(), 1u);
    const JsonValue& session = sessions[0];
    EXPECT_EQ(session["device"].asString(), kDevice);
    EXPECT_TRUE(session["accepted"].asBool());
    const JsonValue& param = session["param"];
    EXPECT_EQ(param["serverName"].asString(), "127.0.0.1");
    EXPECT_EQ(param["backupSessionID"].asString(), std::string("session-") + kDevice);
    EXPECT_EQ(param["supportComparingFilesAtEndOfBackup"].asString(), "true");
    // A backup session belongs to no synchronised folder, so neither of these may be in its
    // parameters.
    EXPECT_FALSE(param.has("cloudsync"));
    EXPECT_FALSE(param.has("folderID"));

    // The session runs on a connection of its own.
    int backupConns = 0;
    int managementConns = 0;
    const JsonValue connections = sPortal->command({{"cmd", "connections"}});
    for (const JsonValue& conn : connections["connections"].asArray()) {
        if (!conn["open"].asBool() || conn["device"].isNull() || conn["device"].asString() != kDevice) continue;
        // Each comparison counts as 0 or 1, so the sums are the numbers of open links by role.
        backupConns += conn["role"].asString() == "backup";
        managementConns += conn["role"].asString() == "management";
    }
    EXPECT_EQ(backupConns, 1);
    EXPECT_EQ(managementConns, 1);

    // The module is ready for a backup now.
    module->folder().init(1001, false, false, nullptr, MockFilesOff, FolderChunking{false, 0, 0}, 0, "");
    EXPECT_NO_THROW(module->checkBackupModuleUp());
}

TEST_F(SyncModuleSessionTest, SessionAnswersEndTheWaitingRun) {
    configureBackup();
    // A closed backup link recycles the management link, which comes back.
    signIn(1);
    // An empty "ends" stands for a run whose thread started. A portal that says no ends the run
    // with 1, using its own text if the answer has a "msg" and a general one if not, while a
    // closed link ends it with 2. An accepted session whose thread does not start ends with 1 as
    // well.
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string action;
        bool backup;
        bool threadStarts;
        std::vector<std::pair<int, std::string>> ends;
        bool comparesAtEnd;
    } cases[] = {
        {"accepted, comparing offered", 200, "<obj><att id=\"supportComparingFilesAtEndOfBackup\"><val>true</val></att></obj>",
         "answer", true, true, {}, true},
        {"restore accepted", 200, "", "answer", false, true, {}, false},
        {"refused with a reason", 403, "<obj><att id=\"msg\"><val>Quota exceeded</val></att></obj>", "answer", true,
         true, {{1, "Quota exceeded"}}, false},
        {"refused without a reason", 403, "<obj/>", "answer", false, true,
         {{1, "Create a new session to portal failed"}}, false},
        {"refused without a body", 500, "", "answer", true, true, {{1, "Create a new session to portal failed"}},
         false},
        {"closed", 200, "", "close", true, true, {{2, "Failed to connect to the Portal for backup"}}, false},
        {"closed under a restore", 200, "", "close", false, true, {{2, "Failed to connect to the Portal for restore"}},
         false},
        {"accepted, no thread", 200, "", "answer", true, false, {{1, "Failed to create backup thread"}}, false},
        {"restore accepted, no thread", 200, "", "answer", false, false, {{1, "Failed to create restore thread"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionRoute(c.status, c.body, c.action);
        module->threadStarts = c.threadStarts;
        // An accepted case leaves its thread id behind, and the next case would be refused for
        // that alone.
        module->forgetRunThread();
        // Taken before the run asks, because a closed backup link brings the management link down
        // and recycled() needs the ids from before.
        const std::set<int> links = managementLinks();
        RecordingRun run;
        module->askSession(c.backup, &run);
        ASSERT_TRUE(settled());
        EXPECT_EQ(run.ends(), c.ends);
        // The recycle comes after the run has heard of the close: the next
        // case starts on the new link, not while the old one goes down.
        if (c.action == "close") {
            ASSERT_TRUE(recycled(links));
        }
        ASSERT_TRUE(linkUp());
        if (c.ends.empty()) {
            EXPECT_TRUE(module->isSessionOpen());
            if (c.backup) {
                // Compared for accepted backups only; for a restore the table's value has no
                // meaning.
                EXPECT_EQ(module->comparesAtEnd(), c.comparesAtEnd);
            }
        }
    }
}

// The portal closes the backup link before it answers the session while
// the management link is down already and not coming back: nothing recycles
// a link then, yet the waiting run hears at once that its link is gone,
// not when the session request's own timer ends it.
TEST_F(SyncModuleSessionTest, ABackupLinkClosedWhileTheManagementLinkIsDownEndsTheWaitingRun) {
    configureBackup();
    signIn();
    // signIn() without an argument has set the reconnect interval to 0, so the link stays down for
    // the rest of the test even though the reason is transient.
    management->getConnector()->disconnect("Taken down by the test", eKolpTransient);
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() != eServicesConnected; }, 60000));
    sessionRoute(200, "", "close");
    RecordingRun run;
    module->askSession(true, &run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(run.ends(), (std::vector<std::pair<int, std::string>>{{2, "Failed to connect to the Portal for backup"}}));
    EXPECT_FALSE(module->isSessionOpen());
}

TEST_F(SyncModuleSessionTest, SecondRunWhileTheThreadIsSetIsRefused) {
    configureBackup();
    signIn();
    RecordingRun first;
    // The accepted run stores the thread id and nothing clears it, so the second request meets a
    // run that is still present.
    module->askSession(true, &first);
    ASSERT_TRUE(settled());
    RecordingRun second;
    module->askSession(true, &second);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(first.ends().empty());
    EXPECT_EQ(second.ends(), (std::vector<std::pair<int, std::string>>{{1, "Backup/Restore thread is already set"}}));
    // Still one entry: the second run is refused before the module asks for a thread, and the
    // first hears nothing of it.
    EXPECT_EQ(module->started.size(), 1u);
}

TEST_F(SyncModuleSessionTest, StaleManagementLinkIsRecycledOnlyWhileUp) {
    configureBackup();
    signIn();
    sessionRoute(403, std::string("<obj><att id=\"msg\"><val>") + kStaleText + "</val></att></obj>");
    RecordingRun upRun;
    module->askSession(true, &upRun);
    ASSERT_TRUE(settled());
    // The code is 2 while the management link is up, since a new link may mend the matter and the
    // run can be tried again.
    EXPECT_EQ(upRun.ends(), (std::vector<std::pair<int, std::string>>{{2, kStaleText}}));
    // The management module closes its link at its next tick.
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() != eServicesConnected; }, 60000));
    const DataSet status = database.db->get(ManagementModule::kStatusPath, nullptr, false, false);
    // The reason in the stored status shows that the module took the link down on purpose and that
    // it was not lost by chance.
    EXPECT_STREQ(status.getAttributeNoThrow("failedConnectionError").value(""),
                 "Disconnect after backup/sync disconnection");
    EXPECT_NE(management->getConnector()->getState(), eKolpConnected);

    // The same answer with the management link down: there is nothing to recycle, so the text
    // counts as an ordinary refusal and the run ends with 1 instead of 2.
    RecordingRun downRun;
    module->askSession(true, &downRun);
    ASSERT_TRUE(settled());
    EXPECT_EQ(downRun.ends(), (std::vector<std::pair<int, std::string>>{{1, kStaleText}}));
}

TEST_F(SyncModuleSessionTest, RefusedHandshakeEndsTheWaitingRun) {
    configureBackup();
    signIn();
    // Set up after the sign-in and for a single handshake, so it meets the backup link and leaves
    // the management link alone. The run ends as it does when the portal closes the link.
    sPortal->command({{"cmd", "refuse_handshakes"}, {"name", "cert-0"}, {"count", 1}});
    RecordingRun run;
    module->askSession(true, &run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(run.ends(), (std::vector<std::pair<int, std::string>>{{2, "Failed to connect to the Portal for backup"}}));
    EXPECT_FALSE(module->isSessionOpen());
}

TEST_F(SyncModuleSessionTest, AcceptedWithoutAWaitingRunOnlyOpensTheSession) {
    configureBackup();
    signIn();
    // Connects without askSession(), so no run is marked as waiting when the session is accepted,
    // and no thread may be started for it.
    module->getBackupKOLPConnector()->connect();
    ASSERT_TRUE(pumpUntil([&] { return module->isSessionOpen(); }, 60000));
    EXPECT_TRUE(module->started.empty());
    EXPECT_NE(module->getBackupCloudFS(), nullptr);
    EXPECT_NE(module->getBackupFileSync(), nullptr);
    CloudFS* backupFS = module->getBackupCloudFS();

    // A reconnect asks for a new session and keeps the clients.
    module->getBackupKOLPConnector()->connect();
    // Read before the event loop runs again, so connect() itself must drop the old session.
    // Otherwise a run could use a session that belongs to the previous connection.
    EXPECT_FALSE(module->isSessionOpen());
    ASSERT_TRUE(pumpUntil([&] { return module->isSessionOpen(); }, 60000));
    EXPECT_EQ(module->getBackupCloudFS(), backupFS);
}

// A cancel stops the waits of the run's link and leaves the link open; a run
// started after it must not inherit the stop, on either way a run stops.
TEST_F(SyncModuleSessionTest, ARunAfterACancelledOneStartsOnALinkThatTakesRequests) {
    const struct {
        const char* name;
        // A pointer to the member function lets one loop try both ways of stopping the waits.
        void (SyncDispatcher::*stop)();
    } cases[] = {{"stopped waiting", &SyncDispatcher::stopWaiting},
                 {"waits cancelled", &SyncDispatcher::cancelWaitForReply}};
    configureBackup();
    signIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records and the thread id of the previous case are cleared, so the single entry
        // expected below comes from this case's run.
        module->started.clear();
        module->startedOnALiveLink.clear();
        module->forgetRunThread();
        module->getBackupKOLPConnector()->connect();
        ASSERT_TRUE(pumpUntil([&] { return module->isSessionOpen(); }, 60000));
        (module->getBackupKOLPConnector()->getSyncDispatcher()->*c.stop)();

        RecordingRun run;
        // Goes through backup() and not askSession(), because the module's own start has to notice
        // the stopped link and provide one that takes requests before the thread starts.
        module->backup(&run, nullptr, false, false, "", "");
        ASSERT_TRUE(settled());
        EXPECT_EQ(module->startedOnALiveLink, std::vector<bool>{true});
        EXPECT_TRUE(run.ends().empty());
        EXPECT_TRUE(module->isSessionOpen());
    }
    // The stored id is that of the test's own thread, which is no run thread, so it is taken away
    // before the module is torn down.
    module->forgetRunThread();
}

TEST_F(SyncModuleSessionTest, ReadinessChecksInTheirOrder) {
    // The rows build on each other, so their order matters. The full check looks at the
    // initialisation first and reports it even with the link down, while the check of the link
    // alone wants the link and then the clients. After the configuration is loaded, the full check
    // still fails until the folder is initialised.
    const struct {
        const char* step;
        bool linkOnly;
        const char* expected;  // "" returns normally
    } steps[] = {
        {"not loaded", false, "Backup module is not initialized"},
        {"not loaded", true, "Failed to connect to the Portal"},
        {"link up", true, "Backup module is currently stopped"},
        {"clients", true, ""},
        {"clients", false, "Backup module is not initialized"},
        {"configured", false, "Backup failed: "},
        {"attached", false, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.step) + (s.linkOnly ? " link only" : " full"));
        const std::string step = s.step;
        if (step == "link up") module->setLink(true);
        if (step == "clients") module->makeCloudFS();
        if (step == "configured") loadConfiguration();
        if (step == "attached")
            module->folder().init(1001, false, false, nullptr, MockFilesOff, FolderChunking{false, 0, 0}, 0, "");
        std::string got;
        try {
            module->checkModuleUp(s.linkOnly);
        } catch (const Exception& e) {
            got = e.getMessage();
        }
        // In the "configured" step the message ends with the module's current status text, so that
        // part is asked from the module and not written into the table.
        const std::string expected =
            std::string(s.expected) + (step == "configured" ? module->getStatusText() : std::string());
        EXPECT_EQ(got, expected);
    }
    // The backup folder needs the full check; only then the backup link.
    EXPECT_NO_THROW(module->checkModuleUp(-1LL));
    try {
        module->checkBackupModuleUp();
        ADD_FAILURE() << "no backup link yet";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Failed to start a backup session");
    }
}

TEST_F(SyncModuleSessionTest, ConnectedBackupLinkWithoutSessionIsNotAvailable) {
    configureBackup();
    signIn();
    // With the folder initialised the full check passes, so the missing session is what the call
    // below reports.
    module->folder().init(1001, false, false, nullptr, MockFilesOff, FolderChunking{false, 0, 0}, 0, "");
    sessionRoute(200, "", "no_answer");
    module->getBackupKOLPConnector()->connect();
    // Waits for the connection and not for the session, which never opens here because the portal
    // leaves the request unanswered.
    ASSERT_TRUE(pumpUntil([&] { return module->isBackupConnected(); }, 60000));
    try {
        module->checkBackupModuleUp();
        ADD_FAILURE() << "the session was not accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Backup module is currently not available");
    }
}

// A run on a thread of its own, as the backup thread does: it waits until
// its progress says stop, reports its end and frees the module.
class StoppableRun {
public:
    StoppableRun(SessionModule& module, DB* db) : mModule(module), mProgress(nullptr, db, &mData, nullptr, nullptr, false) {
        // The mark and the callbacks are set before the thread starts, so the module counts as
        // running when the constructor returns and the thread finds its progress record in place.
        mModule.trySetIsRunning(true);
        mModule.setRunCallbacks(&mRun, &mProgress);
        mThread = std::thread([this] {
            // Polls every 5 milliseconds. The loop ends when the module puts another status into
            // the progress record, as a stop does, or when end() releases it.
            while (mProgress.getSyncStatus() == RS_SYNC_OK && !mRelease)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            E_GenericRC rc = 0;
            // Turns the status into the final code and text. After a stop both come from the
            // progress record; after a plain release the status is still RS_SYNC_OK and the result
            // is 0 with "Completed successfully".
            const std::string text = mModule.getFinalRC(mProgress.getSyncStatus(), "ended", rc);
            mModule.threadTerminated(rc, text);
            // Cleared last, so whoever waits for the module to be free finds the end already
            // reported.
            mModule.setIsRunning(false);
        });
    }
    ~StoppableRun() { end(); }
    // Releases the run and waits for its thread. The joinable() test makes a second call harmless,
    // which happens when a test calls end() and the destructor follows.
    void end() {
        mRelease = true;
        if (mThread.joinable()) mThread.join();
    }
    RecordingRun& run() { return mRun; }
    SyncProgCallback& progress() { return mProgress; }

private:
    SessionModule& mModule;
    RecordingRun mRun;
    // Declared before mProgress, which is constructed with its address.
    SyncTaskData mData;
    SyncTaskProgCallback mProgress;
    std::atomic<bool> mRelease{false};
    std::thread mThread;
};

TEST_F(SyncModuleSessionTest, DisconnectedForGoodEndsTheRun) {
    configureBackup();
    signIn();
    StoppableRun run(*module, database.db);
    EXPECT_THROW(module->trySetIsRunning(false), Exception) << "one run at a time";
    // The end is read right after this call, so disconnected(true) must stop the run and wait
    // until it has finished.
    module->disconnected(true);
    EXPECT_EQ(run.run().ends(), (std::vector<std::pair<int, std::string>>{{2, "Disconnected from portal"}}));
    EXPECT_FALSE(module->isRunning());
    EXPECT_TRUE(module->idleDisconnectMark());
    // The client object stays, but it loses the dispatcher of the link that is gone.
    EXPECT_FALSE(module->getCloudFS()->isSyncDispatcher());
    EXPECT_THROW(module->checkModuleUp(true), Exception);
}

TEST_F(SyncModuleSessionTest, DisconnectedForNowKeepsTheRun) {
    configureBackup();
    signIn();
    StoppableRun run(*module, database.db);
    // The link may come back, so the run's status is left alone and the client keeps its
    // dispatcher. New work is still refused, because checkModuleUp() sees the link as down.
    module->disconnected(false);
    EXPECT_TRUE(module->isRunning());
    EXPECT_EQ(run.progress().getSyncStatus(), RS_SYNC_OK);
    EXPECT_TRUE(module->getCloudFS()->isSyncDispatcher());
    try {
        module->checkModuleUp(true);
        ADD_FAILURE() << "the link is down";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Failed to connect to the Portal");
    }
    // Nothing stopped the run, so its release gives the normal end with code 0.
    run.end();
    EXPECT_EQ(run.run().ends(), (std::vector<std::pair<int, std::string>>{{0, "Completed successfully"}}));
    EXPECT_FALSE(module->isRunning());
}

TEST_F(SyncModuleSessionTest, ConnectedDuringARunKeepsTheFolderAndReconnectsAtOnce) {
    configureBackup();
    signIn();
    module->folder().init(1001, false, false, nullptr, MockFilesOff, FolderChunking{false, 0, 0}, 0, "");
    StoppableRun run(*module, database.db);
    KOLPConnector* link = management->getConnector();
    DNSServiceInfo server = link->getCurrentServer();
    // The report comes while the run holds the running mark. The folder must not be attached
    // afresh under it, and the backup link is opened without waiting for a new request.
    module->connected(management->getSSLCtx(), management->getSession(), link->getServerName(), &server,
                      link->getSyncDispatcher());
    EXPECT_TRUE(module->folder().isInitialized()) << "the run still uses the folder";
    EXPECT_NE(module->getBackupKOLPConnector()->getState(), eKolpIdle) << "reconnected at once";
    ASSERT_TRUE(pumpUntil([&] { return module->isSessionOpen(); }, 60000));
    run.end();

    // Without a run the folder is attached afresh and the link waits.
    module->getBackupKOLPConnector()->disconnect(nullptr, eKolpTransient);
    module->connected(management->getSSLCtx(), management->getSession(), link->getServerName(), &server,
                      link->getSyncDispatcher());
    // The earlier initialisation is dropped, and the overridden attachFolder() puts none in its
    // place.
    EXPECT_FALSE(module->folder().isInitialized());
    EXPECT_EQ(module->getBackupKOLPConnector()->getState(), eKolpIdle);
}

TEST_F(SyncModuleSessionTest, FinalResultOfARun) {
    loadConfiguration();
    SyncTaskData data;
    SyncTaskProgCallback progress(nullptr, database.db, &data, nullptr, nullptr, false);
    RecordingRun run;
    module->setRunCallbacks(&run, &progress);
    int stopRC = 1;
    // Puts a code of 1 and the cancel text into the progress record, from which getFinalRC() takes
    // part of its answers. The code is passed by reference, so it needs a variable.
    progress.setSyncStatus(RS_SYNC_CANCELLED, "stop", "Canceled by user", stopRC, 15, true);
    // Cancelled, paused and timed-out runs take code and text from the progress record. A failed
    // run takes the code from there but keeps the given text. The local file failure has a fixed
    // 3, and a status outside the named ones gives 2.
    const struct {
        eRSSyncStatus status;
        int rc;
        const char* text;
    } cases[] = {
        {RS_SYNC_OK, 0, "Completed successfully"},   {RS_SYNC_CANCELLED, 1, "Canceled by user"},
        {RS_SYNC_PAUSED, 1, "Canceled by user"},     {RS_SYNC_TIMED_OUT, 1, "Canceled by user"},
        {RS_SYNC_FAILED, 1, "given"},                {RS_SYNC_FAILED_LOCAL_FILE, 3, "given"},
        {static_cast<eRSSyncStatus>(6), 2, "given"},
    };
    for (const auto& c : cases) {
        // Starts at -1, which no row expects, so a status that leaves the code unset is noticed.
        E_GenericRC rc = -1;
        EXPECT_EQ(module->getFinalRC(c.status, "given", rc), c.text) << c.status;
        EXPECT_EQ(rc, c.rc) << c.status;
    }
    // A recorded code of 0 would make a failed run look successful, so getFinalRC() has to replace
    // it.
    int noRC = 0;
    progress.setSyncStatus(RS_SYNC_FAILED, "", "", noRC, 0, true);
    E_GenericRC rc = -1;
    module->getFinalRC(RS_SYNC_FAILED, "given", rc);
    EXPECT_EQ(rc, 2) << "a failure without a code is transient";

    // The end forgets the progress callback but keeps the task's.
    module->threadTerminated(3, "done");
    EXPECT_EQ(run.ends(), (std::vector<std::pair<int, std::string>>{{3, "done"}}));
    EXPECT_EQ(module->getSyncProgCallback(), nullptr);
    // With no run in progress this has to return and must not wait for an end that never comes.
    module->termBackup("nothing runs", false);
    EXPECT_FALSE(module->isRunning());
}

}  // namespace
