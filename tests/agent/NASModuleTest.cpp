// The NAS module and its attach handler on the fake clock against the test
// portal's NAS role: the reconnect delays, the login and its refusal or
// silence, the user's view at "/proc/agent", and the attach's progress,
// failures and certificate checks.
#include "agent/localBackup/BackupServerCommands.h"
#include "agent/serverAttach/NASModule.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/IPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/agent/ServerAttachSupport.h"
#include "tests/support/FakeClock.h"

#include <memory>
#include <string>

using namespace attachtest;
using aapitest::pumpUntil;

namespace {

// Stands in for the system's network watcher: it remembers the listener registered with it, and a
// test calls changed() to report the network as up. A listener must have registered before that
// call.
class ManualIPHelper : public IPHelper {
public:
    void registerNetStatListener(NetStatusListener* listener) override { mListener = listener; }
    int getBestRoute(const sockaddr_storage&, RouteType&) override { return 0; }
    std::string getIfcMask(const std::string&) override { return ""; }
    std::string getLowestMac() override { return "02:00:00:00:00:01"; }
    void changed() {
        NetStatus status;
        status.up = true;
        mListener->networkStatusChange(status);
    }

private:
    NetStatusListener* mListener = nullptr;
};

// Each test drives one NASModule through three views: its own getState(), the user's view at
// "/proc/agent", and the portal's log of what reached it. Time-outs and delays are crossed by
// pass(), while pumpUntil lets the real connections make progress.
class NASModuleTest : public ServerAttachFixture {
protected:
    void SetUp() override {
        ServerAttachFixture::SetUp();
        // The module is built before loadDB(), so it is already in place when the configuration
        // loads. The session comes last and is opened on the loaded database.
        nas = std::make_unique<NASModule>(ServiceDispatcher::instance(), database.db, &ip, nullptr);
        loadDB();
        session.reset(NASSession::generateSession(database.db, SessionPeer::internal("test"), "tester", PERM_FULL,
                                                  "local", "", 2, SessionFlags::standard()));
        sPortal->nasRole("nas", {{"login", "accept"}});
    }
    void TearDown() override {
        // The session and the module both use the database, so they go before the base fixture
        // takes it down.
        session.reset();
        nas.reset();
        ServerAttachFixture::TearDown();
    }
    static std::string unique(const std::string& base) {
        // The counter is static so that a listener name is not repeated by a later test in the
        // same process.
        static int n = 0;
        return base + "-" + std::to_string(++n);
    }
    // Moves the clock and lets the loop's idle tick run.
    void pass(long seconds) {
        clock.advance(seconds);
        ServiceDispatcher::instance()->runIdles();
        ServiceDispatcher::instance()->runIdles();
    }
    // Writing the login record is all it takes: the module reacts to the change in the database,
    // with no direct call from the test. A failed ASSERT leaves only this helper, and the calling
    // test goes on.
    void configure(const std::string& addr, const std::string& password = "secret") {
        DataSet login(DataSet::OBJ, "AgentLogin");
        login.setAttribute("addr", DataSet(addr.c_str()));
        login.setAttribute("username", DataSet("agent-7"));
        login.setAttribute("password", DataSet(password.c_str()));
        ASSERT_TRUE(database.db->setWithTransaction(NASModule::kLoginPath, login));
    }
    std::string connection(const char* item) { return text(read("/proc/agent"), (std::string("connection/") + item).c_str()); }
    bool waitState(NASModule::state wanted) {
        return pumpUntil([&] { return nas->getState() == wanted; }, 60000);
    }
    // Turns a command's exception into its message; an empty string means the command was
    // accepted.
    std::string failure(const std::string& command, DataSet params = DataSet::NullDataSet) {
        try {
            session->execute("/status/agent", NASSession::generateCmdDS(command, params, 1));
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "";
    }
    // Counts only the logins logged after the given mark, so earlier connections in the same test
    // do not disturb the number.
    int logins(int since) {
        return int(sPortal->log({{"kind", "request"}, {"path", "/login"}}, since).size());
    }
    int attachTask(DataSet params) {
        // The command answers with the path of a background task. The first 14 characters are the
        // path's fixed front part, and the rest is the task number.
        const DataSet path = session->execute("/status/agent", NASSession::generateCmdDS("attach", params, 1));
        int id = 0;
        EXPECT_TRUE(BgTaskMgr::parseProcId(std::string(path.value("")).substr(14), id)) << path.value("");
        return id;
    }
    static DataSet credentials(const char* server = "nas.test") {
        DataSet p(DataSet::OBJ);
        p.setAttribute("server", DataSet(server));
        p.setAttribute("username", DataSet("gina"));
        p.setAttribute("password", DataSet("pw"));
        return p;
    }
    DataSet task(int id) { return BgTaskMgr::instance()->GetTaskDataSet(id); }
    // The record of a task can still be read after it stops running, which is how the tests get
    // the final status and description.
    DataSet waitTask(int id) {
        EXPECT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 60000));
        return task(id);
    }

    // Links and name look-ups need the loop's own time; waits are skipped by advancing.
    FakeClock clock = FakeClock::followingSystem();
    ManualIPHelper ip;
    std::unique_ptr<NASModule> nas;
    std::unique_ptr<NASSession> session;
};

TEST_F(NASModuleTest, WithoutAnAddressTheModuleIsDisabled) {
    EXPECT_EQ(NASModule::Disabled, nas->getState());
    EXPECT_EQ("NotAttached", connection("state"));
    EXPECT_EQ("Connection parameters are not configured", connection("description"));
    EXPECT_EQ("0", connection("timeToReconnect"));
    EXPECT_EQ("You need to attach first", failure("connect"));
}

TEST_F(NASModuleTest, FailedConnectsWaitLongerUntilALoginSucceeds) {
    defaultPort(sPortal->refusingPort(unique("refusing")));
    configure("nas.test");
    // The delay grows from 60 to 180 to 600 seconds and then stays at 600, hence the repeated last
    // value.
    for (int wait : {60, 180, 600, 600}) {
        // Matching the full remaining time tells a new wait from the one just used up, even when
        // both last 600 seconds.
        ASSERT_TRUE(pumpUntil([&] {
            return nas->getState() == NASModule::WaitNextConnect && connection("timeToReconnect") == std::to_string(wait);
        }, 60000)) << wait;
        EXPECT_EQ("WaitNextRetry", connection("state"));
        // Stop one second short: after 59 of 60 seconds the module must still be waiting with "1"
        // left, and the next second starts the attempt.
        pass(wait - 1);
        EXPECT_EQ(NASModule::WaitNextConnect, nas->getState()) << wait;
        EXPECT_EQ("1", connection("timeToReconnect"));
        pass(1);
    }
    // The NAS comes back: the next attempt signs in and the delays start over.
    ASSERT_TRUE(pumpUntil([&] { return connection("timeToReconnect") == "600"; }, 60000));
    // The working port is set while the fifth wait is still running, so the attempt at its end is
    // the one that succeeds.
    defaultPort(sNasPort);
    pass(600);
    ASSERT_TRUE(waitState(NASModule::Connected));
    EXPECT_EQ("Connected", connection("state"));
    EXPECT_EQ("Connected to server nas.test", connection("description"));
    EXPECT_EQ("true", text(read("/status/agent/internalStatus"), "connected"));
    // The port must refuse before the link is closed, because a dropped link is retried at once.
    // That retry fails, and the wait after it is 60 and not 600, which shows that the login reset
    // the delays.
    defaultPort(sPortal->refusingPort(unique("refusing")));
    sPortal->closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return connection("timeToReconnect") == "60"; }, 60000));
    EXPECT_EQ("false", text(read("/status/agent/internalStatus"), "connected"));
}

TEST_F(NASModuleTest, ADroppedLinkAndNewParametersReconnectAtOnce) {
    defaultPort(sNasPort);
    int since = sPortal->mark();
    configure("nas.test");
    ASSERT_TRUE(waitState(NASModule::Connected));
    EXPECT_EQ(1, logins(since));

    since = sPortal->mark();
    sPortal->closeConnection();
    // The state alone is not enough: it can still read Connected from the old link until the loop
    // notices the drop. The new login in the log proves a second connection.
    ASSERT_TRUE(pumpUntil([&] { return logins(since) == 1 && nas->getState() == NASModule::Connected; }, 60000));

    since = sPortal->mark();
    // The address stays the same and only the password differs, which is enough to make the module
    // sign in again with the new record.
    configure("nas.test", "new-secret");
    ASSERT_TRUE(pumpUntil([&] { return logins(since) == 1 && nas->getState() == NASModule::Connected; }, 60000));
    const auto sent = sPortal->log({{"kind", "request"}, {"path", "/login"}}, since);
    EXPECT_EQ("new-secret", text(DataSet::fromXML(sent[0]["body"].asString()), "password"));
}

TEST_F(NASModuleTest, ARefusedLoginWaitsForANetworkChange) {
    defaultPort(sNasPort);
    sPortal->nasRole("nas", {{"login", "refuse"}});
    int since = sPortal->mark();
    configure("nas.test");
    ASSERT_TRUE(waitState(NASModule::LoginError));
    EXPECT_EQ("Login failed", connection("description"));
    EXPECT_EQ("NotAttached", connection("state"));
    // Even the longest retry delay brings no second login, since a refusal, unlike a failed
    // connection, starts no retry timer.
    pass(600);
    EXPECT_EQ(1, logins(since));
    EXPECT_EQ("You need to attach first", failure("connect"));

    sPortal->nasRole("nas", {{"login", "accept"}});
    // Accepting logins again changes nothing by itself; the reported network change is what starts
    // the new attempt. The two logins counted below are the refused one and this one.
    ip.changed();
    ASSERT_TRUE(waitState(NASModule::Connected));
    EXPECT_EQ(2, logins(since));
}

TEST_F(NASModuleTest, ASilentLoginMovesOnAfterTwentySeconds) {
    defaultPort(sNasPort);
    sPortal->nasRole("nas", {{"login", "silence"}});
    const int since = sPortal->mark();
    configure("nas.test");
    // The request must have reached the portal before the clock moves, so that the 20 seconds are
    // measured against a login that is really pending.
    ASSERT_TRUE(logged({{"kind", "request"}, {"path", "/login"}}, since));
    ASSERT_TRUE(waitState(NASModule::Login));
    EXPECT_EQ("Logging in...", connection("description"));
    // 19 seconds leave the login pending and the twentieth ends it.
    pass(19);
    EXPECT_EQ(NASModule::Login, nas->getState());
    pass(1);
    // A single address: no further server, so the module waits to retry.
    ASSERT_TRUE(waitState(NASModule::WaitNextConnect));
    EXPECT_EQ(1, logins(since));
}

TEST_F(NASModuleTest, ConnectStartsAWaitingRetryAtOnce) {
    defaultPort(sPortal->refusingPort(unique("refusing")));
    configure("nas.test");
    ASSERT_TRUE(pumpUntil([&] { return connection("timeToReconnect") == "60"; }, 60000));
    defaultPort(sNasPort);
    // The port already works and the test does not advance the clock, so it is the command that
    // ends the 60-second wait.
    EXPECT_EQ("", failure("connect"));
    ASSERT_TRUE(waitState(NASModule::Connected));
}

TEST_F(NASModuleTest, AttachProgressRunsThroughItsSteps) {
    nasRecord();
    // A port that never answers holds the attach at its connecting step, so the 33 percent stays
    // visible long enough to check.
    record("KOLP", "slow.test", "nas.test", sPortal->silentPort(unique("silent")));
    const int connecting = attachTask(credentials("slow.test"));
    // Read straight after the command, before the loop has run, so this is the task's starting
    // value.
    EXPECT_EQ("20", text(task(connecting), "percentage"));
    ASSERT_TRUE(pumpUntil([&] { return text(task(connecting), "percentage") == "33"; }));
    EXPECT_EQ("Attach is already in progress", failure("attach", credentials()));
    // Destroying the module also ends the attach it was running, so no task is left marked as
    // running without an owner.
    nas.reset();
    EXPECT_FALSE(BgTaskMgr::instance()->isRunning(connecting));

    // Only one attach may run at a time, so the later step is checked on a new module. This time
    // the NAS is reached but leaves the attach request unanswered, which holds the task at 66
    // percent.
    nas = std::make_unique<NASModule>(ServiceDispatcher::instance(), database.db, &ip, nullptr);
    sPortal->nasRole("nas", {{"attach", "silence"}});
    const int attaching = attachTask(credentials());
    ASSERT_TRUE(pumpUntil([&] { return text(task(attaching), "percentage") == "66"; }));
    EXPECT_EQ("Creating the account on the server...", text(task(attaching), "description"));
}

TEST_F(NASModuleTest, ASilentNasEndsTheAttachAfterTwentySeconds) {
    nasRecord();
    sPortal->nasRole("nas", {{"attach", "silence"}});
    const int since = sPortal->mark();
    const int id = attachTask(credentials());
    // Wait for the attach request itself to arrive, as the time limit checked here is the one on
    // the NAS's answer.
    ASSERT_TRUE(logged({{"kind", "request"}, {"path", "/config/cbck"}}, since));
    pass(19);
    EXPECT_TRUE(BgTaskMgr::instance()->isRunning(id));
    pass(1);
    const DataSet ended = waitTask(id);
    EXPECT_EQ("failed", text(ended, "status"));
    // No address is left, and the client, which had reached the NAS, has nothing newer to say.
    EXPECT_EQ("Request timed out", text(ended, "description"));
    EXPECT_EQ(DataSet::NullDataSet, read(NASModule::kLoginPath));
}

TEST_F(NASModuleTest, AttachFailuresStoreNothing) {
    nasRecord();
    // The first answer lacks the nasName that a completed attach carries, and the second is a
    // refusal whose own message is passed on to the user.
    const struct {
        JsonValue attach;
        const char* description;
    } cases[] = {
        {JsonValue::Object{{"agentId", "a"}, {"sharedSecret", "s"}}, "Unexpected error: "},
        {JsonValue::Object{{"msg", "Too many devices"}, {"status", 403}}, "Too many devices"},
    };
    for (const auto& c : cases) {
        sPortal->nasRole("nas", {{"attach", c.attach}});
        const DataSet ended = waitTask(attachTask(credentials()));
        EXPECT_EQ("failed", text(ended, "status"));
        // Only the start is compared, because "Unexpected error: " is followed by details that the
        // test does not fix.
        EXPECT_EQ(0u, text(ended, "description").find(c.description)) << text(ended, "description");
        EXPECT_EQ(DataSet::NullDataSet, read(NASModule::kLoginPath));
    }
    // With no password the command itself throws, so the message comes from failure() and there is
    // no task to wait for.
    EXPECT_EQ("No valid credentials were supplied", failure("attach", [] {
                  DataSet p(DataSet::OBJ);
                  p.setAttribute("server", DataSet("nas.test"));
                  p.setAttribute("username", DataSet("gina"));
                  return p;
              }()));
}

TEST_F(NASModuleTest, AnUntrustedNasIsNeverSentThePassword) {
    // This listener presents a self-signed certificate, so the attach has to stop at the
    // certificate check.
    const int port = sPortal->listen(TestPortal::Cert::SelfSigned);
    record("KOLP", "rogue.test", "portal.test", port);
    sPortal->nasRole("cert-1", {{"attach", JsonValue::Object{{"nasName", "Rogue"}, {"agentId", "a"}}}});
    const int since = sPortal->mark();
    const DataSet ended = waitTask(attachTask(credentials("rogue.test")));
    EXPECT_EQ("failed", text(ended, "status"));
    // No request of any kind may be logged, which is stronger than finding no attach: the password
    // cannot have gone out in another call either.
    EXPECT_TRUE(sPortal->log({{"kind", "request"}}, since).empty());
    // The certificate is kept as base64 of its DER form on one line, so -w0 stops base64 from
    // wrapping its output and the two strings can be compared exactly.
    const std::string der = TestCertificates::run("openssl x509 -outform DER -in " +
                                                  sPortal->certificates().pem("selfsigned") + " | base64 -w0");
    EXPECT_EQ(der, text(read("/config/untrustedCertificate"), "certificate"));
    EXPECT_EQ(DataSet::NullDataSet, read(NASModule::kLoginPath));
}

TEST_F(NASModuleTest, ANasThatChangedItsCertificateGetsNoLogin) {
    defaultPort(sNasPort);
    sPortal->nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"}, {"agentId", "agent-7"},
                                                         {"sharedSecret", "s"}}}});
    // There is no configure() call here: a completed attach stores the login by itself, and the
    // module connects with it.
    ASSERT_EQ("completed", text(waitTask(attachTask(credentials())), "status"));
    ASSERT_TRUE(waitState(NASModule::Connected));

    const std::string other = unique("nas-other");
    // From now on the same name leads to a listener with another certificate. Its role accepts
    // logins, so only the certificate can keep the module from signing in.
    defaultPort(sPortal->listen(other, sNasOtherPem));
    sPortal->nasRole(other, {{"login", "accept"}});
    const int since = sPortal->mark();
    sPortal->closeConnection();
    // The handshake in the log proves that the new listener was reached; without it, zero logins
    // could just mean that no attempt had been made yet.
    ASSERT_TRUE(logged({{"kind", "handshake"}, {"listener", other}}, since));
    ASSERT_TRUE(pumpUntil([&] { return nas->getState() == NASModule::WaitNextConnect; }, 60000));
    EXPECT_EQ(0, logins(since));
}

}  // namespace

// The local backup's start and end reach the NAS as the portal decodes them;
// nothing goes out while the link is down. The commands go through the
// process's module, made before the configuration loads as the agent makes it.
class BackupServerCommandsTest : public ServerAttachFixture {
protected:
    void SetUp() override {
        ServerAttachFixture::SetUp();
        // The module belongs to the process here and not to the fixture, so each init needs the
        // matching term in TearDown, made while the database still exists.
        NASMODULE_init(ServiceDispatcher::instance(), database.db, &ip, nullptr);
        loadDB();
        sPortal->nasRole("nas", {{"login", "accept"}, {"clientscmd", JsonValue::Object{}}});
    }
    void TearDown() override {
        NASMODULE_term();
        ServerAttachFixture::TearDown();
    }
    // The fixture holds no pointer to the module, so the state is read through the user's view.
    bool connected() { return text(read("/proc/agent"), "connection/state") == "Connected"; }

    FakeClock clock = FakeClock::followingSystem();
    ManualIPHelper ip;
};

TEST_F(BackupServerCommandsTest, StartAndEndGoOverTheLinkOnlyWhileItIsUp) {
    const int since = sPortal->mark();
    // Sent with no link, so it must be dropped and not queued. Its type is "files" while the later
    // start says "baremetal", which shows which of the two arrived.
    BackupServerCommands::sendMarkStart("files");
    defaultPort(sNasPort);
    DataSet login(DataSet::OBJ, "AgentLogin");
    login.setAttribute("addr", DataSet("nas.test"));
    login.setAttribute("username", DataSet("agent-7"));
    login.setAttribute("password", DataSet("secret"));
    ASSERT_TRUE(database.db->setWithTransaction(NASModule::kLoginPath, login));
    ASSERT_TRUE(pumpUntil([&] { return connected(); }, 60000));
    BackupServerCommands::sendMarkStart("baremetal");
    BackupServerCommands::EndParam end;
    end.backupType = "files";
    end.resultCode = "RC_OK";
    end.resultMsg = "Completed successfully";
    end.totalFiles = 12;
    // The size is larger than 32 bits can hold, so a cut-off on the way to the portal would show
    // up in the text compared below.
    end.totalSize = 5000000000LL;
    end.transferredFiles = 3;
    end.transferredSize = 4096;
    end.resultDisplayMsg = "Done";
    BackupServerCommands::sendMarkEnd(end);
    // Waiting for at least two lets an unexpected third command fail the exact count below instead
    // of running into the time limit.
    ASSERT_TRUE(pumpUntil([&] { return sPortal->log({{"kind", "clientscmd"}}, since).size() >= 2; }, 60000));
    const auto sent = sPortal->log({{"kind", "clientscmd"}}, since);
    ASSERT_EQ(2u, sent.size()) << "the start sent while the link was down never went";
    EXPECT_EQ("markStart", sent[0]["name"].asString());
    EXPECT_EQ("user-defined", sent[0]["type"].asString());
    EXPECT_EQ("baremetal", sent[0]["param"]["backupType"].asString());
    const JsonValue& param = sent[1]["param"];
    EXPECT_EQ("markEnd", sent[1]["name"].asString());
    EXPECT_EQ("CbckEndParam", param["_class"].asString());
    EXPECT_EQ("files", param["backupType"].asString());
    EXPECT_EQ("RC_OK", param["resultCode"].asString());
    EXPECT_EQ("Completed successfully", param["resultMsg"].asString());
    EXPECT_EQ("Done", param["resultDisplayMsg"].asString());
    // The numbers are compared as text because the portal's decoded command holds them as strings.
    EXPECT_EQ("12", param["totalFiles"].asString());
    EXPECT_EQ("5000000000", param["totalSize"].asString());
    EXPECT_EQ("3", param["transferredFiles"].asString());
    EXPECT_EQ("4096", param["transferredSize"].asString());
}

TEST(BackupServerCommandTextTest, TheBaremetalEndCarriesNoDisplayMessageAndTheStatusRequestNoParam) {
    BackupServerCommands::EndParam end;
    end.backupType = "baremetal";
    // The message is filled in on purpose: for "baremetal" it must be left out even when the
    // caller sets it.
    end.resultDisplayMsg = "unused";
    DataSet markEnd = BackupServerCommands::markEnd(end);
    EXPECT_FALSE(markEnd.get("param").isExist("resultDisplayMsg"));
    DataSet status = BackupServerCommands::getPersStatus();
    EXPECT_EQ("getPersStatus", std::string(status.get("name").value("")));
    EXPECT_FALSE(status.isExist("param"));
    EXPECT_EQ(std::string::npos, BackupServerCommands::body(status).find('\n')) << "compact";
}
