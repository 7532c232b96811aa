// The sync engine's session against the test portal child, on the real main
// loop: the device signed in with the cloud-folders service, the engine's
// own sync connection, "addNewSessionMultiFolders" as the portal decodes it,
// the portal's answers (accepted, refused with or without a reason, a stale
// management link, closed), the start of the run once the portal's start
// delay has passed, and what signing out stops.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SyncEngineModule.h"

#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncDispatcher.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/support/FakeClock.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// The sign-in, the portal's folder list, the session route and the drop command all name the
// device through this constant. A route is bound to "/devices/sync-dev", so signing in under
// another name would miss the scripted answer.
const char kDevice[] = "sync-dev";

// The cloud backup module with its engine; the backup folder is not attached.
std::string text(const DataSet& data, const char* path) {
    // A null set reads as "<null>" and an empty value as "", so a failed comparison tells a
    // missing node from one that is there but empty.
    if (data == DataSet::NullDataSet) return "<null>";
    // Callers pass "" to read the value of the set itself, as with a task id node, and a member
    // name such as "status" to read one attribute of an object.
    const DataSet found = data.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

// Builds the object document the portal sends as a body: a single "msg" of "x" gives <obj><att
// id="msg"><val>x</val></att></obj>. Names and values go in as they are, so they must hold no XML
// special characters.
std::string answer(std::initializer_list<std::pair<const char*, const char*>> members) {
    std::string body = "<obj>";
    for (const auto& m : members) body += std::string("<att id=\"") + m.first + "\"><val>" + m.second + "</val></att>";
    return body + "</obj>";
}

// A test here first stores the configuration, then scripts the portal's folders and its session
// answer, takes a mark in the portal's log, and only then signs in. The order matters because the
// sign-in sets off the attach and the session request by itself; anything scripted or marked
// afterwards could come too late for them.
class CloudSyncSessionTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // Starts without scripted answers, so a session route set by an earlier test cannot answer
        // this one's request.
        sPortal->command({{"cmd", "clear_routes"}});
        root = files / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        // The cache root is redirected before the engine module is built, so the cache the engine
        // opens at sign-in lands among the test's own files.
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        // Management comes first because the engine module is given a plain pointer to it;
        // TearDown takes the two apart in the opposite order.
        management = makeDeviceManagement(database.db, &ip, "02:00:00:00:00:02", sPortal->caFile());
        module = std::make_unique<EngineModule>(database.db, management.get());
    }
    void TearDown() override {
        // The network's news for the management module was posted on the
        // loop: it reaches the module now, not the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        // The module goes before the management object it points to, and both go before the base
        // fixture's teardown, because both were built on its database.
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    CloudSync& engine() { return module->engine(); }
    DataSet read(const std::string& path) { return database.db->get(path, nullptr, false, false); }
    // ASSERT_TRUE returns from this helper only. A refused write marks the test as failed, but the
    // calling test carries on with its next line.
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }

    // The configuration loaded with sync on and these folders listed.
    void configureSync(std::vector<long long> ids) {
        // The store is loaded before the writes below, so that they change a configuration that is
        // already in place.
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        set("/config/cloudsync/path", DataSet(root.c_str()));
        DataSet list(DataSet::LIST, "id");
        // Id 2001 becomes an enabled folder "F2001" with the local path "F2001" under the sync
        // root. Only the settings are written here; the folder itself is not created on disk.
        for (long long id : ids) {
            DataSet folder(DataSet::OBJ);
            folder.setAttribute("id", DataSet(id));
            folder.setAttribute("name", DataSet(("F" + std::to_string(id)).c_str()));
            folder.setAttribute("localFolder", DataSet((root + "/F" + std::to_string(id)).c_str()));
            folder.setAttribute("isEnabled", DataSet(true));
            list.add(folder);
        }
        DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
        topic.setAttribute("foldersList", list);
        set("/config/cloudsync/multiFoldersListTopic", topic);
        set("/config/cloudsync/mode", DataSet("enabled"));
        DataSet none;
        // Comes last, when path, folder list and mode are all stored, so the engine finds the
        // complete configuration. The volume and share maps are empty because the sync root is an
        // ordinary directory of the test.
        engine().updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
    }
    // Signs the device in with the cloud-folders service and login members
    // of the test's own; returns once the engine has started.
    void signIn(JsonValue::Object login = {}) {
        TestPortal::Account account;
        account.login = std::move(login);
        // Assigned after the caller's members were moved in, so a "services" member passed to
        // signIn would be overwritten.
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
        DataSet services = signInSettings(kDevice, account);
        // Both intervals are part of the same set that is written in one transaction below, so
        // they hold from the first connection on.
        services.setAttribute("transientErrorReconnectInterval", DataSet(1));
        services.setAttribute("permanentErrorReconnectInterval", DataSet(0));
        set("/config/services/", services);
        // Two separate waits: first the management link must be up, then the engine must show a
        // status other than 0 and an open cache. Neither says that the sync session was answered
        // or that the run began; tests wait for those themselves.
        ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
        ASSERT_TRUE(pumpUntil([&] { return engine().getGlobalStatus() != 0 && engine().isCacheOpen(); }, 60000));
    }
    // The folders the portal has for the device: the engine's attach at
    // sign-in attaches these, then opens its sync connection.
    void portalFolders(std::vector<long long> ids) {
        JsonValue::Array folders;
        // The portal gets each id as a string, 2001 as "2001", which is also the form the
        // session's folder list is compared in.
        for (long long id : ids) folders.push_back(JsonValue::Object{{"folderID", std::to_string(id)}});
        sPortal->command({{"cmd", "sync_folders"}, {"device", kDevice}, {"folders", folders}});
    }
    // Scripts the answer to this one command on the device's path; other requests, the attach
    // among them, keep the portal's usual answers. Without a route the portal accepts the session,
    // which the start delay and dropped connection tests rely on.
    void sessionRoute(int status, const std::string& body, const std::string& action = "answer") {
        TestPortal::Route r;
        r.method = "POST";
        r.path = std::string("/devices/") + kDevice;
        r.status = status;
        r.body = body;
        r.action = action;
        sPortal->route(r, "addNewSessionMultiFolders");
    }
    // Keeps the sessions that came over the sync link, in the order of the portal's log, starting
    // at the given mark.
    std::vector<JsonValue> syncSessions(int since) {
        std::vector<JsonValue> out;
        for (const JsonValue& e : sPortal->log({{"kind", "session"}}, since))
            if (e["link"].asString() == "sync") out.push_back(e);
        return out;
    }
    // Looks at the portal's log and not at the engine. The request may be logged before the engine
    // has dealt with the answer, and it is logged even when the route closes the connection, so
    // callers pump again for the engine state they expect.
    bool answered(int since, size_t count = 1) {
        return pumpUntil([&] { return syncSessions(since).size() >= count; }, 60000);
    }
    int openSyncLinks() {
        int n = 0;
        const JsonValue connections = sPortal->command({{"cmd", "connections"}});
        // A connection may have no role, so null is ruled out before the role is read as a string.
        // Each open sync connection then adds one to the count.
        for (const JsonValue& conn : connections["connections"].asArray())
            n += conn["open"].asBool() && !conn["role"].isNull() && conn["role"].asString() == "sync";
        return n;
    }

    // Members are destroyed in reverse order. The management module holds the address of this
    // helper and the engine module holds a pointer to management, so the helper has to be declared
    // first and the engine module last.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string root;
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
};

TEST_F(CloudSyncSessionTest, TheAcceptedSessionStartsTheRunAndSigningOutEndsIt) {
    configureSync({2001, 2002});
    // The device lists 2001 and 2002 but the portal only knows 2001. The session must therefore
    // name 2001 alone, which shows that its list comes from the attached folders and not from the
    // configuration.
    portalFolders({2001});
    sessionRoute(200, answer({{"shouldPortalWinInConflict", "true"},
                              {"shouldPortalWinInFolderConflict", "true"},
                              {"supportMultipleUploads", "true"},
                              {"shouldPortalAlwaysWin", "true"},
                              {"supportGetByGUID", "true"},
                              {"sharingFolderName", "Shared with me"}}));
    const int since = sPortal->mark();
    signIn();
    ASSERT_TRUE(answered(since));
    // The attach went first, on the management link, before the session.
    const std::vector<JsonValue> attaches = sPortal->log({{"kind", "request"}}, since);
    bool attachSeen = false;
    for (const JsonValue& e : attaches)
        attachSeen |= e.has("body") && e["body"].asString().find("attachMultiFolders") != std::string::npos;
    EXPECT_TRUE(attachSeen);
    // Taking the first element is fine here because answered() has already seen at least one
    // session since the mark.
    const JsonValue session = syncSessions(since)[0];
    EXPECT_EQ(session["device"].asString(), kDevice);
    const JsonValue& param = session["param"];
    // Stops the test on a wrong size, since the next line reads element 0.
    ASSERT_EQ(param["folders"].asArray().size(), 1u) << "only the attached folder";
    EXPECT_EQ(param["folders"].asArray()[0].asString(), "2001");
    EXPECT_EQ(param["deviceSyncUUID"].asString(), engine().getDeviceUuid());
    // Two empty ids would also compare equal on the line above, so the id is separately required
    // to have a value.
    EXPECT_FALSE(engine().getDeviceUuid().empty());
    EXPECT_EQ(param["backupSessionID"].asString(), std::string("session-") + kDevice);
    // The server name is the address that SetUp maps "portal.test" to, while the "portalName" read
    // from the proc node further down is the host name.
    EXPECT_EQ(param["serverName"].asString(), "127.0.0.1");
    // These flags belong to the request as the portal decoded it. The engine's getters, checked
    // once the run is on, show what it holds after the portal's answer.
    for (const char* flag :
         {"shouldPortalWinInConflict", "shouldPortalAlwaysWin", "shouldPortalWinInFolderConflict",
          "supportMultipleUploads"})
        EXPECT_EQ(param[flag].asString(), "true") << flag;

    // The login's delay is 0: the run starts at the first tick a second on.
    ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
    EXPECT_FALSE(engine().isStartPending());
    EXPECT_EQ(openSyncLinks(), 1);
    EXPECT_TRUE(engine().shouldPortalWinInConflict());
    EXPECT_TRUE(engine().shouldPortalWinInFolderConflict());
    EXPECT_TRUE(engine().isPortalSupportMultipleUploads());
    EXPECT_TRUE(engine().isPortalSupportGetByGuid());
    EXPECT_EQ(engine().getSharingFolderName(), "Shared with me");
    // Read through the class and not through the engine object: the flag is static, so it is
    // shared by every engine in the process.
    EXPECT_TRUE(CloudSync::mShouldPortalAlwaysWin);
    EXPECT_EQ(text(read("/config/cloudsync/shouldPortalAlwaysWin"), ""), "true") << "a changed value is stored";
    // An ASSERT, because the following lines dereference the pointer.
    ASSERT_NE(engine().getCloudFS(), nullptr);
    EXPECT_EQ(engine().getCloudFS()->getMaxBufferedRequests(), 100);
    EXPECT_TRUE(engine().getCloudFS()->isSyncDispatcher());
    EXPECT_TRUE(engine().getCloudFS()->downloadByGuid());
    EXPECT_EQ(engine().getCloudFS()->getDirectStorageMode(), CLOUD_STORAGE_BLOCK_LIST);
    EXPECT_NE(engine().getFileSync(), nullptr);

    // Both the id and its path are kept now, because the engine's task id goes back to 0 at the
    // stop while the task's entry can still be read for its final status.
    const int taskId = engine().getTaskID();
    ASSERT_NE(taskId, 0);
    EXPECT_EQ(text(read("/status/sync/SyncTaskId"), ""), std::to_string(taskId));
    const std::string taskPath = "/proc/bgtasks/" + std::to_string(taskId);
    EXPECT_EQ(text(read(taskPath), "name"), "Cloud Sync");
    EXPECT_EQ(text(read(taskPath), "status"), "running");
    // The preparation pass and the first scan end in "Synced".
    ASSERT_TRUE(pumpUntil([&] { return text(read("/proc/cloudsync/serviceStatus/id"), "") == "Synced"; }, 60000))
        << text(read("/proc/cloudsync/serviceStatus/id"), "");
    EXPECT_EQ(engine().getTaskData().getProgString(), "Synced");
    EXPECT_EQ(text(read("/proc/cloudsync"), "portalName"), "portal.test");
    EXPECT_EQ(text(read("/proc/cloudsync"), "supportAddFolders"), "true");

    // The sampler reads the sync connection's byte counters: the session
    // went out and came back on it. Nine samples make a history point.
    // One sample is its bytes over six seconds.
    SyncSpeedHandler& speed = engine().getSpeedHandler();
    // Valid only while the run is on. Signing out takes the sync connection away, so this pointer
    // must not be used after that.
    SyncDispatcher* link = engine().getSyncConnector()->getSyncDispatcher();
    // The counters are read on both sides of the sample because traffic may still arrive in
    // between. After the clear the first sample counts from zero, so the average must lie between
    // the two totals divided by six: 1200 before and 1260 after allow 200 to 210.
    const long long inBefore = link->getConnectionInput()->getCounter();
    const long long outBefore = link->getConnectionOutput()->getCounter();
    speed.clearHistorySpeed();
    speed.IdleHandler();
    const long long inAfter = link->getConnectionInput()->getCounter();
    const long long outAfter = link->getConnectionOutput()->getCounter();
    // With totals of zero the bounds below would hold for a sampler that reads nothing, so some
    // traffic is required first.
    EXPECT_GT(inAfter, 0);
    EXPECT_GT(outAfter, 0);
    EXPECT_GE(speed.getInAverage(), static_cast<uint64_t>(inBefore / 6));
    EXPECT_LE(speed.getInAverage(), static_cast<uint64_t>(inAfter / 6));
    EXPECT_GE(speed.getOutAverage(), static_cast<uint64_t>(outBefore / 6));
    EXPECT_LE(speed.getOutAverage(), static_cast<uint64_t>(outAfter / 6));
    // One sample was already taken above, so the loop starts at 1 and adds eight more to reach the
    // nine that make a single history point.
    for (int i = 1; i < 9; ++i) speed.IdleHandler();
    const DataSet throughput = read("/proc/cloudsync/throughput");
    EXPECT_TRUE(throughput.getAttributeNoThrow("upKbps").listLenEquals(1)) << "the engine's own sampler";
    EXPECT_TRUE(throughput.getAttributeNoThrow("downKbps").listLenEquals(1));

    // Signing out stops the run: the task ends stopped, the folder objects
    // and the sync connection go, the cache closes.
    CloudFS* cloudFS = engine().getCloudFS();
    set("/config/services/", DataSet::NullDataSet);
    ASSERT_TRUE(pumpUntil([&] { return !engine().isCloudSyncRunning(); }, 60000));
    EXPECT_EQ(text(read(taskPath), "status"), "stopped");
    EXPECT_EQ(engine().getTaskID(), 0);
    EXPECT_TRUE(engine().getFolderDataMap().empty());
    EXPECT_FALSE(engine().isCacheOpen());
    EXPECT_EQ(engine().getCloudFS(), cloudFS) << "kept for the next run";
    EXPECT_FALSE(engine().getCloudFS()->isSyncDispatcher());
    // This one is waited for because the portal sees the connection close on its own side,
    // possibly after the engine has already stopped.
    EXPECT_TRUE(pumpUntil([&] { return openSyncLinks() == 0; }, 60000));
    // A sampler still bound to the connection would show its whole byte count in the first sample
    // after a clear, as it did above; zero in both directions shows that it has let go.
    speed.clearHistorySpeed();
    speed.IdleHandler();
    EXPECT_EQ(speed.getOutAverage(), 0u) << "unbound at the stop";
    EXPECT_EQ(speed.getInAverage(), 0u);
}

TEST_F(CloudSyncSessionTest, TheRunWaitsForThePortalsStartDelay) {
    // Put in place before the sign-in, so the start time is worked out and checked on the same
    // clock that is moved later.
    FakeClock clock = FakeClock::followingSystem();
    configureSync({2001});
    portalFolders({2001});
    const int since = sPortal->mark();
    // The delay travels in the portal's login answer, as a string, and not in the session's
    // answer.
    signIn({{"cloudSyncDelayInterval", "30"}});
    ASSERT_TRUE(answered(since));
    ASSERT_TRUE(pumpUntil([&] { return engine().isStartPending(); }, 60000));
    // Three ticks later the delay still holds the run back.
    const unsigned start = rs_uptime();
    // The result is not checked, because the pump is only there to keep the loop turning: from an
    // uptime of 100 it runs until 103, giving the engine several chances to start too early.
    pumpUntil([&] { return rs_uptime() >= start + 3; }, 60000);
    EXPECT_FALSE(engine().isCloudSyncRunning());
    EXPECT_TRUE(engine().isStartPending());
    // Moves the wall clock alone, by one second more than the delay of 30, so the start is due
    // whatever time the pumping above took.
    clock.jumpWall(31);
    ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
    EXPECT_FALSE(engine().isStartPending());
}

TEST_F(CloudSyncSessionTest, RefusedSessionsSetTheErrorAndStartNothing) {
    configureSync({2001});
    portalFolders({2001});
    // Each row gives the portal's status and body and the error the engine must end up with: the
    // portal's "msg" if there is one, otherwise the general text, whether the body is an empty
    // object or missing.
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {"refused with a reason", 404, answer({{"msg", "Folder 2001 is not attached"}}), "Folder 2001 is not attached"},
        {"refused without a reason", 403, "<obj/>", "Create a new session to portal failed"},
        {"refused without a body", 500, "", "Create a new session to portal failed"},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sessionRoute(c.status, c.body);
        // A new mark for each row, so that answered() cannot be satisfied by the session of the
        // row before.
        const int since = sPortal->mark();
        if (first) {
            signIn();
            first = false;
        } else {
            // Later rows stay signed in. Only the sync connection is taken down and opened again,
            // which makes the engine send a new session request that meets the new route.
            engine().getSyncConnector()->disconnect(nullptr, eKolpTransient);
            engine().connectSyncConnection();
        }
        ASSERT_TRUE(answered(since));
        ASSERT_TRUE(pumpUntil([&] { return engine().getSyncError() == c.error; }, 60000)) << engine().getSyncError();
        EXPECT_EQ(engine().getGlobalStatus(), 7);
        EXPECT_EQ(text(read("/proc/cloudsync/serviceStatus/id"), ""), "InternalFailure");
        EXPECT_FALSE(engine().isStartPending());
        EXPECT_FALSE(engine().isCloudSyncRunning());
        EXPECT_EQ(management->getServiceState(), eServicesConnected) << "the management link stays";
    }
}

// Signed in with sync on but no sync root (no session user to give one): the
// settings the sign-in stores are applied before the link counts as up, and
// what stays must be the missing root, never "not connected".
TEST_F(CloudSyncSessionTest, WithoutASyncRootTheConnectedEngineSaysThePathIsMissing) {
    // configureSync is not used because it stores a sync path, and a missing path is the point of
    // this test.
    store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
    logtest::loadAfterTheEventLog(*database.db, *store);
    set("/config/cloudsync/mode", DataSet("enabled"));
    DataSet none;
    engine().updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
    TestPortal::Account account;
    account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
    set("/config/services/", signInSettings(kDevice, account));
    // signIn is not used either, since it also waits for an open cache, and there is no sync root
    // here to build on.
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
    // Status 8 goes with "SettingsNotConfigured", where a refused session gives 7 and
    // "InternalFailure".
    ASSERT_TRUE(pumpUntil([&] { return engine().getGlobalStatus() == 8; }, 60000)) << engine().getGlobalStatus();
    EXPECT_EQ(text(read("/proc/cloudsync/serviceStatus/id"), ""), "SettingsNotConfigured");
    EXPECT_EQ(engine().getSyncError(), "Path is not configured");
}

TEST_F(CloudSyncSessionTest, AStaleManagementLinkIsRecycled) {
    configureSync({2001});
    portalFolders({2001});
    const std::string stale = std::string("Device ") + kDevice + " is not connected to portal";
    // A 403 by itself leaves the management link up, as the refused sessions show. Here the reason
    // text says that the portal no longer has the device connected, and that is what makes the
    // engine recycle the link.
    sessionRoute(403, answer({{"msg", stale.c_str()}}));
    const int since = sPortal->mark();
    signIn();
    ASSERT_TRUE(answered(since));
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() != eServicesConnected; }, 60000));
    EXPECT_EQ(text(read(ManagementModule::kStatusPath), "failedConnectionError"),
              "Disconnect after backup/sync disconnection");
    EXPECT_FALSE(engine().isCloudSyncRunning());
}

TEST_F(CloudSyncSessionTest, AClosedSessionRequestRecyclesTheManagementLinkAndNeverRuns) {
    configureSync({2001});
    portalFolders({2001});
    // The action closes the connection in place of an answer, so the 200 given here never amounts
    // to an accepted session.
    sessionRoute(200, "", "close");
    const int since = sPortal->mark();
    signIn();
    ASSERT_TRUE(answered(since));
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() != eServicesConnected; }, 60000));
    EXPECT_FALSE(engine().isCloudSyncRunning());
    EXPECT_FALSE(engine().isStartPending());
}

TEST_F(CloudSyncSessionTest, AnAbortedSessionRequestIsTheSyncError) {
    configureSync({2001});
    // The callback object is driven by hand, without a sign-in or a portal, so the error can only
    // come from the abort itself.
    CloudSync::SyncSessionAAPICback channel(&engine());
    channel.abortResponse(nullptr);
    // The trailing space is part of the text and has to stay in the comparison.
    EXPECT_EQ(engine().getSyncError(), "SyncModule BackupSessionAAPICback - Request ABORTED ");
    EXPECT_EQ(engine().getGlobalStatus(), 7) << "sync is on";
}

TEST_F(CloudSyncSessionTest, ADroppedSyncConnectionRecyclesTheManagementLink) {
    configureSync({2001});
    portalFolders({2001});
    const int since = sPortal->mark();
    signIn();
    ASSERT_TRUE(answered(since));
    // The drop must hit a session that is already in use, so the run has to be on before the
    // command is sent.
    ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
    // Names the role so that only the sync connection is cut. The management link goes down
    // afterwards because the engine recycles it, with the same error text as for a stale link.
    sPortal->command({{"cmd", "drop"}, {"device", kDevice}, {"role", "sync"}});
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() != eServicesConnected; }, 60000));
    EXPECT_EQ(text(read(ManagementModule::kStatusPath), "failedConnectionError"),
              "Disconnect after backup/sync disconnection");
}

}  // namespace
