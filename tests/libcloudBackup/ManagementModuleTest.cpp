// The management module on the real main loop: how connector states become
// the portal service state, when a settings change reconnects, what the
// sign-in answers of the test portal leave in the configuration and status,
// and the re-authentication timers and idle tick on the fake clock.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Password.h"
#include "libagent/ClientConnectionEventsManager.h"
#include "libagent/IPHelper.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/support/DataSetText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoggerTestSupport.h"

#include <memory>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// Tells the module of the network only when the test says so.
class ManualIPHelper : public IPHelper {
public:
    // One listener is held at a time; a later registration replaces the earlier one.
    void registerNetStatListener(NetStatusListener* listener) override { mListener = listener; }
    int getBestRoute(const sockaddr_storage&, RouteType&) override { return 0; }
    std::string getIfcMask(const std::string&) override { return ""; }
    std::string getLowestMac() override { return "02:00:00:00:00:01"; }
    // Calls the listener directly on the caller's stack, so a listener must have registered first:
    // the pointer starts as null and is used as it is.
    void setUp(bool up) {
        NetStatus status;
        status.up = up;
        mListener->networkStatusChange(status);
    }

private:
    NetStatusListener* mListener = nullptr;
};

// Both helpers paste their text in unescaped, so values must not contain XML special characters.
// att wraps its value as a plain scalar, which is why an answer holding a nested object, such as
// the template case further down, writes that attribute by hand.
std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}
using datasettest::text;

// The values a test varies in the services settings. An empty password, sharedSecret or deviceName
// means the attribute is not written, so whatever the defaults hold for it stays.
struct Settings {
    std::string user = "alice";
    std::string password;
    std::string sharedSecret;
    std::string deviceName;
    std::string server = "portal.test";
    int transient = 30;
};

// Tests drive the module from two sides. configure() commits settings for it to react to, and
// report() feeds it connector states by hand; online() is needed just where a real sign-in against
// the test portal is wanted. Results are read back from the configuration database through read()
// and state().
class ManagementModuleTest : public PortalConnectorFixture {
protected:
    // Listeners register before the configuration is loaded, as in the agent.
    void SetUp() override {
        // This is also the address that the sign-in test expects to find as connectedAddress.
        hosts.add("portal.test", "127.0.0.1");
        // The module gets plain pointers to the database, ip and events, so all three have to
        // outlive it.
        module = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip, &events},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The test portal's certificate is issued by its own CA, so the module's TLS context has
        // to know that CA before a connection can be verified.
        module->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        // Comes after initPersistent because the logger is built from the schema of the database.
        eventLog = std::make_unique<logtest::TestLogger>(LOG_SOURCE_AGENT, database.db->getSchema());
    }
    void TearDown() override {
        // The module goes first, while the database, ip and events it points to still exist; the
        // base fixture is torn down last.
        module.reset();
        eventLog.reset();
        PortalConnectorFixture::TearDown();
    }
    // Entries of that code in the event log, once everything queued before
    // a marker entry is stored.
    long long logged(int code) {
        // Static, so the number keeps rising across calls and tests in the process. Each marker
        // text is then unique and the wait cannot be satisfied by an earlier marker.
        static int marker = 0;
        const std::string details = "name:drain" + std::to_string(++marker) + " ip:0.0.0.0";
        eventLog->get()->Log(20021, "drain", details);
        EXPECT_TRUE(eventLog->waitFor("details = '" + details + "'", 1));
        // The marker is itself logged with code 20021, so its user name is filtered out. Without
        // that, logged(20021) would count the drain entries along with the module's own.
        return eventLog->count("code = " + std::to_string(code) + " AND username != 'drain'");
    }
    // The portal's SRV records and the network up.
    void online() {
        // The records are served before the network is reported up, so a lookup started by that
        // report already finds them.
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        ip.setUp(true);
    }
    DataSet settingsOf(const Settings& s) {
        // Starts from the defaults object and not from the stored settings, so nothing from an
        // earlier configure() carries over, for example a secret or an activation status.
        DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
        services.setAttribute("serverName", DataSet(s.server.c_str()));
        services.setAttribute("user", DataSet(s.user.c_str()));
        if (!s.password.empty()) services.setAttribute("password", DataSet(s.password.c_str()));
        if (!s.sharedSecret.empty()) services.setAttribute("sharedSecret", DataSet(s.sharedSecret.c_str()));
        if (!s.deviceName.empty()) services.setAttribute("deviceName", DataSet(s.deviceName.c_str()));
        services.setAttribute("transientErrorReconnectInterval", DataSet(s.transient));
        return services;
    }
    void configure(const Settings& s) {
        // Several tests check getConnector() straight after this call without pumping the loop, so
        // they rely on the module reacting within the commit. A failed ASSERT leaves this helper,
        // not the calling test.
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", settingsOf(s)));
    }
    void route(const std::string& path, int status, const std::string& body) {
        TestPortal::Route r;
        r.method = "POST";
        r.path = path;
        r.status = status;
        r.body = body;
        sPortal->route(r);
    }
    DataSet read(const std::string& path) { return database.db->get(path, nullptr, false, false); }
    std::string state() { return text(read(ManagementModule::kStatusPath), "connectionState"); }
    bool waitState(const std::string& wanted) {
        // Pumps the main loop while waiting, since the connector and the module make their
        // progress there. The result must be checked by the caller: false means the limit passed
        // without the state being seen.
        return pumpUntil([&] { return state() == wanted; }, 60000);
    }
    void report(eKolpConnectStatus status, const char* error = nullptr) {
        // Stands in for a connector: the zeroed address and empty server list are enough for the
        // state mapping, and no network is involved.
        sockaddr_storage address{};
        std::vector<DNSServiceInfo> servers;
        module->updateState(address, status, error, 0, 0, servers);
    }

    std::unique_ptr<logtest::TestLogger> eventLog;
    ManualIPHelper ip;
    ClientConnectionEventsManager events;
    std::unique_ptr<ManagementModule> module;
};

TEST_F(ManagementModuleTest, ConnectorStatesMapToServiceStates) {
    // After eKolpConnected the result depends on the credentials. A secret gives Authenticating
    // even if a password is stored too, a password alone gives Attaching, and neither gives
    // Authenticating. An inactive device in simplified mode gives Attaching with or without a
    // secret.
    const struct {
        eKolpConnectStatus status;
        bool secret;
        bool password;
        bool simplifiedInactive;
        const char* expected;
    } cases[] = {
        {eKolpResolvingSrv, false, false, false, "ResolvingServers"},
        {eKolpResolvingAddress, true, false, false, "ResolvingServers"},
        {eKolpConnecting, true, false, false, "Connecting"},
        {eKolpConnected, true, false, false, "Authenticating"},
        {eKolpConnected, true, true, false, "Authenticating"},
        {eKolpConnected, false, true, false, "Attaching"},
        {eKolpConnected, false, false, false, "Authenticating"},
        {eKolpConnected, true, false, true, "Attaching"},
        {eKolpConnected, false, false, true, "Attaching"},
        {eKolpWaitingRetry, true, false, false, "Disconnected"},
        {eKolpIdle, true, false, false, "Disconnected"},
        {eKolpFailedSelfSigned, true, false, false, "Disconnected"},
        {eKolpFailedNameMismatch, true, false, false, "Disconnected"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.sharedSecret = c.secret ? "secret" : "";
        s.password = c.password ? "pw" : "";
        s.deviceName = "dev-map";
        DataSet services = settingsOf(s);
        // Needs no reset for the other rows, because settingsOf() builds the object anew from the
        // defaults each time.
        if (c.simplifiedInactive) services.setAttribute("activationStatus", DataSet("inactive"));
        // Unlike the services, this object is read back from the database, so the mode has to be
        // written in both directions; otherwise a true from one row would leak into the next.
        DataSet gui = read("/config/gui");
        gui.setAttribute("simplifiedPortalConnectMode", DataSet(c.simplifiedInactive));
        gui.setAttribute("defaultPortalAddress", DataSet("portal.test"));
        // Committed before the services, so the mode and default address are already in place when
        // the module handles the new settings.
        ASSERT_TRUE(database.db->setWithTransaction("/config/gui", gui));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        report(c.status);
        EXPECT_EQ(c.expected, state()) << "state " << c.status << " secret " << c.secret << " password "
                                       << c.password << " inactive " << c.simplifiedInactive;
    }
}

TEST_F(ManagementModuleTest, AuthenticationRequiredShowsUntilTheNextLookup) {
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    // The requirement is kept as a stored flag together with the server it applies to. While it is
    // set, a lost connection shows as AuthenticationRequired and not as Disconnected.
    module->callBackAuthenticationRequired();
    EXPECT_EQ("true", text(read("/config/cloudsync/reAuthenticationRequiredMode"), "authenticationRequired"));
    EXPECT_EQ("portal.test", text(read("/config/cloudsync/reAuthenticationRequiredMode"), "serverName"));
    report(eKolpWaitingRetry, "lost");
    EXPECT_EQ("AuthenticationRequired", state());
    // Looking up the servers starts a new attempt and clears the flag, so the same
    // eKolpWaitingRetry report afterwards maps to plain Disconnected.
    report(eKolpResolvingSrv);
    EXPECT_EQ("ResolvingServers", state());
    EXPECT_EQ("false", text(read("/config/cloudsync/reAuthenticationRequiredMode"), "authenticationRequired"));
    report(eKolpWaitingRetry, "lost");
    EXPECT_EQ("Disconnected", state());
}

TEST_F(ManagementModuleTest, OnlyAChangeOfServerUserOrPasswordReconnectsAConnectedDevice) {
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    report(eKolpConnected);
    std::vector<DNSServiceInfo> none;
    // eKolpConnected alone maps to Authenticating; this second update makes the device count as
    // connected. That matters because a disconnected device reconnects even on unchanged settings,
    // as the next test shows.
    module->updateState(sockaddr_storage{}, eServicesConnected, nullptr, 0, 0, none);
    // Kept for comparing addresses. Do not dereference it after a reconnect, as the module may
    // have let go of that connector.
    KOLPConnector* first = module->getConnector();
    ASSERT_NE(nullptr, first);

    s.transient = 99;
    configure(s);
    EXPECT_EQ(first, module->getConnector()) << "an interval alone must not reconnect";

    // The interval of 99 is already stored by now, so the user is the one difference in this
    // commit.
    s.user = "bob";
    configure(s);
    EXPECT_NE(first, module->getConnector());
    EXPECT_EQ("portal.test", module->getConnector()->getServerName());
}

TEST_F(ManagementModuleTest, SameSettingsReconnectWhileDisconnected) {
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    // Puts the module into Disconnected, where committing settings serves as a request to try
    // again now, even though no value differs.
    report(eKolpWaitingRetry, "gone");
    ASSERT_EQ("Disconnected", state());
    KOLPConnector* first = module->getConnector();
    configure(s);
    EXPECT_NE(first, module->getConnector());
}

TEST_F(ManagementModuleTest, NewServerFillsLocalTopicsFromTheTemplateAndReconnects) {
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    DataSet local = read("/config/cloudbackup");
    // overrideTemplate marks this topic as the device's own choice. Its 8 has to survive although
    // the template below carries 64 for the same value.
    DataSet ownThrottling = DataSet::fromXML(
        "<obj class=\"BackupThrottlingTopic\"><att id=\"overrideTemplate\"><val>true</val></att>"
        "<att id=\"throttling\"><obj class=\"BackupThrottling\"><att id=\"kbitsPerSecond\"><val>8</val></att>"
        "</obj></att></obj>");
    local.setAttribute("throttlingTopic", ownThrottling);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", local));
    // The applications topic has no override on the device, so its externalDBBackup is taken from
    // here. The template is applied when the server changes, not when it is stored.
    ASSERT_TRUE(database.db->setWithTransaction(
        "/config/template",
        DataSet::fromXML("<obj class=\"ConfigTemplate\"><att id=\"backup\"><obj class=\"BackupTemplate\">"
                         "<att id=\"applicationsTopic\"><obj class=\"BackupApplicationsTopic\">"
                         "<att id=\"externalDBBackup\"><val>true</val></att></obj></att>"
                         "<att id=\"throttlingTopic\"><obj class=\"BackupThrottlingTopic\">"
                         "<att id=\"throttling\"><obj class=\"BackupThrottling\"><att id=\"kbitsPerSecond\">"
                         "<val>64</val></att></obj></att></obj></att></obj></att></obj>")));
    KOLPConnector* first = module->getConnector();

    s.server = "other.test";
    configure(s);
    EXPECT_NE(first, module->getConnector());
    EXPECT_EQ("other.test", module->getConnector()->getServerName());
    const DataSet after = read("/config/cloudbackup");
    EXPECT_EQ("true", text(after, "applicationsTopic/externalDBBackup"));
    EXPECT_EQ("8", text(after, "throttlingTopic/throttling/kbitsPerSecond")) << "the device's own topic overrides";
    // The template is used up by being applied, so it cannot be applied a second time by a later
    // change.
    EXPECT_EQ(DataSet::NullDataSet, read("/config/template"));
}

TEST_F(ManagementModuleTest, SimplifiedSignOutParksTheSettings) {
    DataSet gui = read("/config/gui");
    gui.setAttribute("simplifiedPortalConnectMode", DataSet(true));
    gui.setAttribute("defaultPortalAddress", DataSet("default.portal.test"));
    ASSERT_TRUE(database.db->setWithTransaction("/config/gui", gui));
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    // In simplified mode the default portal address replaces the configured portal.test when the
    // settings are committed.
    EXPECT_EQ("default.portal.test", text(read("/config/services/"), "serverName"));
    // In simplified mode the settings object stays, with a placeholder user, the server kept and
    // the secret dropped. In the normal mode, tested next, the whole object is removed.
    module->disconnectPermanently();
    const DataSet parked = read("/config/services/");
    EXPECT_EQ("parking", text(parked, "user"));
    EXPECT_EQ("default.portal.test", text(parked, "serverName"));
    EXPECT_EQ("<null>", text(parked, "sharedSecret"));
}

TEST_F(ManagementModuleTest, SignOutResetsStatusAndForgetsTheConnector) {
    Settings s;
    s.sharedSecret = "secret";
    configure(s);
    report(eKolpConnecting);
    module->disconnectPermanently();
    EXPECT_EQ(nullptr, module->getConnector());
    EXPECT_EQ(DataSet::NullDataSet, read("/config/services/"));
    EXPECT_EQ("Disconnected", state());
    // Signing out again, now with neither settings nor connector, must be harmless and must not
    // bring a settings object back.
    module->disconnectPermanently();
    EXPECT_EQ(DataSet::NullDataSet, read("/config/services/"));
}

// The first sign-in: attach with the password, then login with the secret.
TEST_F(ManagementModuleTest, AttachThenLoginSignsTheDeviceIn) {
    // The device name in this answer decides the path of the second request, so it has to match
    // the route below.
    route("/users/carol", 200, obj(att("sharedSecret", "carol-secret") + att("deviceName", "carol-dev") +
                                   att("deviceUID", "77")));
    route("/devices/carol-dev", 200,
          obj(att("services", "") + att("portalVersion", "9.1") + att("userDisplayName", "Carol C") +
              att("kolpKeepAliveInterval", "30") + att("backupDelayInterval", "12")));
    // Taken before the network comes up, so the log excerpt covers the complete sign-in.
    const int since = sPortal->mark();
    online();
    Settings s;
    s.user = "carol";
    // A password without a shared secret is what makes the module attach first.
    s.password = "carol password";
    configure(s);
    ASSERT_TRUE(waitState("Connected")) << state();
    std::vector<JsonValue> requests = sPortal->log({{"kind", "request"}, {"method", "POST"}}, since);
    // Exactly two: the login follows on from the attach with the new secret, without a repeated
    // attach or login.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/users/carol", requests[0]["path"].asString());
    EXPECT_EQ("attachDevice", text(DataSet::fromXML(requests[0]["body"].asString()), "name"));
    EXPECT_EQ("carol password", text(DataSet::fromXML(requests[0]["body"].asString()), "param/password"));
    EXPECT_EQ("/devices/carol-dev", requests[1]["path"].asString());
    EXPECT_EQ("loginDevice", text(DataSet::fromXML(requests[1]["body"].asString()), "name"));
    EXPECT_EQ("carol-secret", text(DataSet::fromXML(requests[1]["body"].asString()), "param/sharedSecret"));

    const DataSet services = read("/config/services/");
    // The secret is stored in encoded form, so it is compared through Password; the next check
    // makes sure the raw text differs.
    EXPECT_EQ("carol-secret", Password(text(services, "sharedSecret")).getClear());
    EXPECT_NE("carol-secret", text(services, "sharedSecret")) << "stored in clear";
    EXPECT_EQ("77", text(services, "deviceUID"));
    EXPECT_EQ("9.1", text(read("/status/services/"), "portalVersion"));
    EXPECT_EQ("Carol C", module->getUserDisplayName());
    // The login answer does not mention supportProjects, so this is the value used when the portal
    // is silent. An explicit false is covered by the dev-wins case below.
    EXPECT_EQ("true", text(read("/status/services/"), "supportProjects"));
    EXPECT_EQ(12, module->getBackupDelayInterval());
    const DataSet status = read(ManagementModule::kStatusPath);
    EXPECT_EQ("127.0.0.1", text(status, "connectedAddress"));
    EXPECT_NE("<null>", text(status, "establishedTime"));
    EXPECT_EQ("portal.test", text(status, "serverList/0/name")) << "the list of the last connect stays";
    EXPECT_EQ(1, logged(20021));
}

// Starts with a secret and device name already stored, so the attach step is skipped and the login
// answer alone decides the outcome.
class LoginAnswerTest : public ManagementModuleTest {
protected:
    // Signs in with a stored secret against a login route answering body.
    void signIn(const std::string& device, int status, const std::string& body) {
        route("/devices/" + device, status, body);
        online();
        Settings s;
        // Using the device name as the user gives each case a changed user, which makes an already
        // connected module reconnect. Without it, the second case in a loop would never send its
        // login.
        s.user = device;
        s.sharedSecret = "secret";
        s.deviceName = device;
        configure(s);
    }
    // Plants a quota and a template, so a test can tell a value that was kept from one that was
    // replaced or erased.
    void seedStatus() {
        DataSet sla = read("/status/services/sla");
        sla.setAttribute("calculatedQuota", DataSet("5 GB"));
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla", sla));
        ASSERT_TRUE(database.db->setWithTransaction("/config/template",
                                                    DataSet::fromXML("<obj class=\"ConfigTemplate\"/>")));
    }
};

TEST_F(LoginAnswerTest, EmptyAcceptanceConnectsAndKeepsWhatWasStored) {
    seedStatus();
    // An empty body is a valid acceptance. It carries no fields to apply, so the seeded quota and
    // template stay.
    signIn("dev-empty", 200, "");
    ASSERT_TRUE(waitState("Connected"));
    EXPECT_EQ(0, module->getConnector()->getFailureCount());
    EXPECT_EQ("5 GB", text(read("/status/services/sla"), "calculatedQuota"));
    EXPECT_NE(DataSet::NullDataSet, read("/config/template"));
}

TEST_F(LoginAnswerTest, AnswerFieldsReachStatusAndTemplate) {
    // In dev-erase the quota of 9 GB replaces the seeded 5 GB and the template goes. In dev-wins
    // the answer both erases and delivers a template, and the delivered one remains. Its body has
    // no quota, which clears the seeded value, unlike the wholly empty body above.
    const struct {
        const char* device;
        std::string body;
        const char* supportProjects;
        const char* quota;
        bool templateLeft;
    } cases[] = {
        {"dev-erase", obj(att("eraseTemplate", "true") + att("quota", "9 GB")), "true", "9 GB", false},
        {"dev-wins",
         obj(att("eraseTemplate", "true") + att("supportProjects", "false") +
             "<att id=\"template\"><obj class=\"ConfigTemplate\"/></att>"),
         "false", "<null>", true},
    };
    for (const auto& c : cases) {
        seedStatus();
        signIn(c.device, 200, c.body);
        ASSERT_TRUE(waitState("Connected")) << c.device;
        EXPECT_EQ(c.supportProjects, text(read("/status/services/"), "supportProjects")) << c.device;
        EXPECT_EQ(c.quota, text(read("/status/services/sla"), "calculatedQuota")) << c.device;
        EXPECT_EQ(c.templateLeft, read("/config/template") != DataSet::NullDataSet) << c.device;
    }
}

TEST_F(LoginAnswerTest, RefusalWithRc2SignsOutAtTheNextTick) {
    signIn("dev-rc2", 403, obj(att("rc", "2") + att("msg", "device removed")));
    // The sign-out is carried out from the main loop and not inside the answer's handling, so the
    // test has to pump until the settings are gone.
    ASSERT_TRUE(pumpUntil([&] { return read("/config/services/") == DataSet::NullDataSet; }, 60000));
    EXPECT_EQ(nullptr, module->getConnector());
}

TEST_F(LoginAnswerTest, RefusalWithRc1RetriesLater) {
    signIn("dev-rc1", 403, obj(att("rc", "1") + att("msg", "try later")));
    // Waits for the portal's message and not for Disconnected, since that state alone would not
    // show that the refusal had arrived.
    ASSERT_TRUE(pumpUntil([&] { return text(read(ManagementModule::kStatusPath), "failedConnectionError") == "try later"; },
                          60000));
    const DataSet status = read(ManagementModule::kStatusPath);
    EXPECT_EQ("Disconnected", text(status, "connectionState"));
    EXPECT_NE("<null>", text(status, "nextConnectionRetry"));
    EXPECT_NE(DataSet::NullDataSet, read("/config/services/"));
    // At least one, because the module keeps retrying and further refusals may be logged while the
    // loop runs.
    EXPECT_GE(logged(20023), 1);
}

TEST_F(ManagementModuleTest, AttachWithoutSecretChangesNothing) {
    route("/users/dave", 200, obj(att("deviceName", "dave-dev")));
    online();
    Settings s;
    s.user = "dave";
    s.password = "pw";
    configure(s);
    // Taken after the commit but before the loop is pumped, so it holds the settings as they were
    // before the portal's answer. The comparison also proves that the device name from the
    // incomplete answer was not stored.
    const std::string before = DataSet::toXML(read("/config/services/"));
    ASSERT_TRUE(pumpUntil(
        [&] { return text(read(ManagementModule::kStatusPath), "failedConnectionError") == "Failed to get shared secret"; },
        60000));
    EXPECT_EQ(before, DataSet::toXML(read("/config/services/")));
}

TEST_F(ManagementModuleTest, RefusedAttachCarriesThePortalsWord) {
    route("/users/erin", 401, obj(att("msg", "Locked")));
    online();
    Settings s;
    s.user = "erin";
    s.password = "pw";
    configure(s);
    ASSERT_TRUE(pumpUntil(
        [&] { return text(read(ManagementModule::kStatusPath), "failedConnectionError") == "attach failedLocked"; },
        60000))
        << text(read(ManagementModule::kStatusPath), "failedConnectionError");
}

TEST_F(ManagementModuleTest, ActivationStoresTheSecretAndLogsIn) {
    route("/devices/frank-dev", 200, "");
    online();
    Settings s;
    s.user = "frank";
    configure(s);
    // With neither password nor secret the connection is made but no attach or login can be sent,
    // so the module waits here for activateDevice().
    ASSERT_TRUE(waitState("Authenticating")) << state();
    // Set after that wait, so a login found in the log must have been caused by the activation.
    const int since = sPortal->mark();
    DataSet params(DataSet::OBJ);
    params.setAttribute("sharedSecret", DataSet("activated-secret"));
    params.setAttribute("deviceName", DataSet("frank-dev"));
    // The parameter is spelled deviceUid, while the stored attribute checked below is deviceUID.
    params.setAttribute("deviceUid", DataSet("5"));
    DataSet answer = module->activateDevice(&params);
    EXPECT_EQ("0", text(answer, "rc"));
    EXPECT_EQ("OK", text(answer, "msg"));
    EXPECT_EQ("activated-secret", Password(text(read("/config/services/"), "sharedSecret")).getClear());
    EXPECT_EQ("active", text(read("/config/services/"), "activationStatus"));
    EXPECT_EQ("5", text(read("/config/services/"), "deviceUID"));
    EXPECT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "request"}, {"path", "/devices/frank-dev"}}, since).empty(); },
                          60000));
    ASSERT_TRUE(waitState("Connected"));

    // A secret without a device name is refused as a whole: the answer has rc 1 and the earlier
    // secret is still stored, not x.
    DataSet missing(DataSet::OBJ);
    missing.setAttribute("sharedSecret", DataSet("x"));
    DataSet refused = module->activateDevice(&missing);
    EXPECT_EQ("1", text(refused, "rc"));
    EXPECT_EQ("Failed to get device name", text(refused, "msg"));
    EXPECT_EQ("activated-secret", Password(text(read("/config/services/"), "sharedSecret")).getClear());
}

// Works without online(): the timers are driven by client and server events and by the fake clock,
// and the stored settings exist so that a sign-out can be seen by their removal.
class ReAuthenticationTest : public ManagementModuleTest {
protected:
    void SetUp() override {
        ManagementModuleTest::SetUp();
        Settings s;
        s.sharedSecret = "secret";
        configure(s);
    }
    void setTimer(const char* name, int seconds) {
        ASSERT_TRUE(database.db->setWithTransaction(std::string("/config/cloudsync/timeouts/") + name,
                                                    DataSet(seconds)));
    }
    // Moves the clock and lets the loop's idle tick run.
    void pass(long seconds) {
        // The clock jumps in one step, so a timer that fell due anywhere within the span is
        // noticed at the ticks that follow, not at its exact second.
        clock.advance(seconds);
        // The timers' tick, then the module's.
        ServiceDispatcher::instance()->runIdles();
        ServiceDispatcher::instance()->runIdles();
    }
    bool signedOut() { return read("/config/services/") == DataSet::NullDataSet; }

    // As a member it is constructed before SetUp runs, so the module is created with the fake
    // clock already in place.
    FakeClock clock;
};

TEST_F(ReAuthenticationTest, SignOutTimerRunsFromTheLastClientLogout) {
    setTimer("reAuthSignOutTimer", 600);
    events.notificationOfClientLogoutEvent();
    pass(599);
    EXPECT_FALSE(signedOut());
    // The first pass reaches 599 + 1 = 600 seconds, when the timer is due. The second gives the
    // loop another round of ticks to complete the sign-out.
    pass(1);
    pass(1);
    EXPECT_TRUE(signedOut());
    // A sign-out by timer also sets the flag that the user has to authenticate again.
    EXPECT_EQ("true", text(read("/config/cloudsync/reAuthenticationRequiredMode"), "authenticationRequired"));
}

TEST_F(ReAuthenticationTest, ClientLoginStopsTheSignOutTimer) {
    setTimer("reAuthSignOutTimer", 600);
    events.notificationOfClientLogoutEvent();
    pass(300);
    events.notificationOfClientLoginEvent();
    // Brings the clock to 300 + 600 = 900 seconds after the logout, well past the original
    // deadline of 600, so a timer still running would have fired.
    pass(600);
    EXPECT_FALSE(signedOut());
}

TEST_F(ReAuthenticationTest, GeneralZeroFiresAtTheServerLogin) {
    // Zero means no waiting time once the event comes, not an immediate sign-out: the tick before
    // the login event leaves the settings alone.
    setTimer("reAuthGeneralTimer", 0);
    pass(1);
    EXPECT_FALSE(signedOut());
    events.notificationOfServerLoginEvent();
    pass(1);
    EXPECT_TRUE(signedOut());
}

TEST_F(ReAuthenticationTest, NegativeTimeOutStopsARunningTimer) {
    setTimer("reAuthNetworkLostTimer", 100);
    events.notificationOfServerNetworkLostEvent();
    pass(50);
    // Set at 50 of 100 seconds. At 150 the old deadline has passed without a sign-out, and the
    // second network loss shows that a negative value also keeps the timer from starting.
    setTimer("reAuthNetworkLostTimer", -1);
    pass(100);
    events.notificationOfServerNetworkLostEvent();
    pass(200);
    EXPECT_FALSE(signedOut());
}

TEST_F(ReAuthenticationTest, NotConnectedAlertAtMostOncePerDay) {
    // Asks for an alert after one hour without a connection.
    DataSet alerts = DataSet::fromXML("<obj class=\"SpecificAlerts\"><att id=\"CloudConnectFailHours\"><val>1</val>"
                                      "</att><att id=\"CloudConnectFailAlert\"><val>true</val></att></obj>");
    ASSERT_TRUE(database.db->setWithTransaction("/config/logging/alert/specificAlerts", alerts));
    report(eKolpWaitingRetry, "down");
    pass(3 * 3600);
    EXPECT_EQ(1, logged(20050));
    // Two more hours bring the outage to five. The threshold is long exceeded, but the first alert
    // is less than a day old, so the count stays at 1 until the following 86400 seconds have
    // passed.
    pass(3600);
    pass(3600);
    EXPECT_EQ(1, logged(20050));
    pass(86400);
    EXPECT_EQ(2, logged(20050));

    std::vector<DNSServiceInfo> none;
    // Ends the outage. Two further days would otherwise be enough for another alert.
    module->updateState(sockaddr_storage{}, eServicesConnected, nullptr, 0, 0, none);
    pass(2 * 86400);
    EXPECT_EQ(2, logged(20050)) << "never while connected";
}

}  // namespace
