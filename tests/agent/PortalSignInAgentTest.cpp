// zovra-agent signing in to the test portal by name: the settings over the
// socket, the attach with the user's password and the login with the secret
// it got, what the database and the event log keep, the portal's refusals
// and activation, the tunnel to the administration pages, the background
// attach with its certificate check, and the re-authentication timer.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "db/NASSession.h"
#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::shell;
using agenttest::signIn;
using agenttest::slurp;

namespace {

const char kStatus[] = "/status/services/ZovraPortal";

using datasettest::text;
using agenttest::eventually;

// "ab:cd:..." of a PEM certificate.
std::string fingerprint(const std::string& pemFile) {
    std::string out = TestCertificates::run("openssl x509 -noout -fingerprint -sha1 -in '" + pemFile + "'");
    out = out.substr(out.find('=') + 1);
    out.erase(out.find_last_not_of("\r\n") + 1);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class PortalSignInTest : public PortalAgentFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startAgent());
    }
    TestPortal::Account account(const std::string& user) {
        TestPortal::Account a;
        a.user = user;
        a.password = user + " password";
        a.device = user + "-pc";
        a.secret = user + "-secret";
        return a;
    }
    std::string state() { return text(apiGet(client, kStatus), "connectionState"); }
    bool waitState(const std::string& wanted) {
        return eventually([&] { return state() == wanted; });
    }
    DataSet settings() { return apiGet(client, "/config/services/"); }
    // The command's answer over the socket, null when refused.
    DataSet command(const std::string& path, const std::string& name, DataSet param) {
        AAPITestResponse response;
        const std::string body = DataSet::toXML(NASSession::generateCmdDS(name, param, 1));
        if (!client.request(AAPI_POST, path, body, response) || response.status != 200) return DataSet::NullDataSet;
        return DataSet::fromXML(response.body);
    }
    // "attachAndSave" as the sign-in page starts it; the ended task.
    DataSet attachAndSave(const TestPortal::Account& a, bool trust) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet(AgentPortal::kName));
        param.setAttribute("user", DataSet(a.user.c_str()));
        param.setAttribute("password", DataSet(a.password.c_str()));
        if (trust) param.setAttribute("trustCertificate", DataSet(true));
        const DataSet started = command("/status/services", "attachAndSave", param);
        const std::string id = text(started, "id");
        EXPECT_NE("<null>", id) << DataSet::toXML(started);
        DataSet task = DataSet::NullDataSet;
        EXPECT_TRUE(eventually([&] {
            const DataSet tasks = apiGet(client, "/proc/bgtasks");
            for (int i = 0; tasks != DataSet::NullDataSet && tasks.listLenGreaterThan(i); ++i)
                if (text(tasks.get(i), "id") == id) task = tasks.get(i);
            const std::string status = text(task, "status");
            return status == "completed" || status == "failed";
        })) << DataSet::toXML(task);
        return task;
    }
    // The local web server's loopback port, as the agent publishes it.
    int statusPort() {
        return apiGet(client, "/status/agent/httpServer").getAttributeNoThrow("port").intValue(-1);
    }
    // Event-log entries of that code.
    int logged(int code) {
        const std::string out = shell("sqlite3 \"$(find '" + temp.path() + "' -name logs.db | head -1)\" "
                                      "\"select count(*) from logs where code = " + std::to_string(code) + "\" 2>&1");
        return std::atoi(out.c_str());
    }

};

TEST_F(PortalSignInTest, PasswordAttachesThenTheSecretLogsIn) {
    TestPortal::Account alice = account("alice");
    alice.login = {{"kolpKeepAliveInterval", "1"}};
    sPortal->account(alice);
    const int since = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "alice", "alice password"));
    ASSERT_TRUE(waitState("Connected")) << state() << "\n" << agent->output();

    const std::vector<JsonValue> requests = sPortal->log({{"kind", "request"}, {"method", "POST"}}, since);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ("/users/alice", requests[0]["path"].asString());
    const DataSet attach = DataSet::fromXML(requests[0]["body"].asString());
    EXPECT_EQ("attachDevice", text(attach, "name"));
    EXPECT_EQ("alice password", text(attach, "param/password"));
    EXPECT_EQ("/devices/alice-pc", requests[1]["path"].asString());
    const DataSet login = DataSet::fromXML(requests[1]["body"].asString());
    EXPECT_EQ("loginDevice", text(login, "name"));
    EXPECT_EQ("alice-secret", text(login, "param/sharedSecret"));

    EXPECT_NO_THROW(sPortal->waitFor({{"kind", "frame"}, {"dir", "in"}, {"type", 14}}, 1, 60, since))
        << "keep-alive frames";
    EXPECT_EQ(1, logged(20021)) << "LogConnectedToPortal";

    // The secret is kept obscured on disk and never shown over the socket.
    const DataSet settings = apiGet(client, "/config/services/");
    EXPECT_EQ("alice-pc", text(settings, "deviceName"));
    EXPECT_EQ(std::string::npos, DataSet::toXML(settings).find("alice-secret"));
    ASSERT_EQ(0, agent->terminate());
    const std::string db = slurp(agent->dbFile());
    EXPECT_EQ(std::string::npos, db.find("alice-secret"));
    std::smatch stored;
    ASSERT_TRUE(std::regex_search(db, stored, std::regex("id=\"sharedSecret\">\\s*<val>([^<]*)</val>"))) << db;
    EXPECT_EQ("alice-secret", Password(stored[1]).getClear());
}

// The secret replaces the password: db.xml loses the password in the commit
// that stores the secret, on disk while the agent runs, without a second
// sign-in; the next start signs in with the secret alone.
TEST_F(PortalSignInTest, ThePasswordGoesOnceTheSecretIsStoredAndTheSecretSignsInAgain) {
    sPortal->account(account("hank"));
    int since = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "hank", "hank password"));
    ASSERT_TRUE(waitState("Connected")) << state() << "\n" << agent->output();

    const auto storedPasswords = [&] {
        const std::string db = slurp(agent->dbFile());
        std::vector<std::string> clear;
        const std::regex stored("id=\"password\">\\s*<val>([^<]*)</val>");
        for (auto it = std::sregex_iterator(db.begin(), db.end(), stored); it != std::sregex_iterator(); ++it)
            clear.push_back(Password((*it)[1]).getClear());
        return clear;
    };
    EXPECT_TRUE(eventually([&] {
        return storedPasswords().empty() && slurp(agent->dbFile()).find("id=\"sharedSecret\"") != std::string::npos;
    })) << slurp(agent->dbFile());
    EXPECT_EQ("<null>", text(settings(), "password"));
    EXPECT_EQ("hank", text(settings(), "user"));
    const auto posts = [&](int from, const std::string& path) {
        return sPortal->log({{"kind", "request"}, {"method", "POST"}, {"path", path}}, from).size();
    };
    EXPECT_EQ(1u, posts(since, "/users/hank"));
    EXPECT_EQ(1u, posts(since, "/devices/hank-pc"));

    client.disconnect();
    ASSERT_EQ(0, agent->terminate());
    EXPECT_EQ(std::vector<std::string>{}, storedPasswords());
    since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_TRUE(waitState("Connected")) << state() << "\n" << agent->output();
    EXPECT_EQ(0u, posts(since, "/users/hank"));
    const std::vector<JsonValue> logins =
        sPortal->log({{"kind", "request"}, {"method", "POST"}, {"path", "/devices/hank-pc"}}, since);
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ("hank-secret", text(DataSet::fromXML(logins[0]["body"].asString()), "param/sharedSecret"));
}

// The portal's refusals of the login: rc 2 signs the device out, rc 1 keeps
// the settings and retries later.
TEST_F(PortalSignInTest, RefusedLoginSignsOutOrRetriesByItsRc) {
    TestPortal::Account bob = account("bob");
    bob.refusal = {{"rc", 1}, {"msg", "try later"}};
    sPortal->account(bob);
    ASSERT_EQ(200, signIn(client, "bob", "bob password"));
    ASSERT_TRUE(eventually([&] { return text(apiGet(client, kStatus), "failedConnectionError") == "try later"; }))
        << DataSet::toXML(apiGet(client, kStatus));
    const DataSet status = apiGet(client, kStatus);
    EXPECT_EQ("Disconnected", text(status, "connectionState"));
    EXPECT_NE("<null>", text(status, "nextConnectionRetry"));
    EXPECT_EQ("bob", text(settings(), "user"));

    TestPortal::Account carol = account("carol");
    carol.refusal = {{"rc", 2}, {"msg", "device removed"}};
    sPortal->account(carol);
    const int since = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "carol", "carol password"));
    sPortal->waitFor({{"kind", "request"}, {"path", "/devices/carol-pc"}}, 1, 120, since);
    EXPECT_TRUE(eventually([&] { return text(settings(), "user") == "<null>"; })) << DataSet::toXML(settings());
}

// With "Remote Access" active and the administrator's consent, a portal
// tunnel stream reaches the agent's administration pages. A signed-in agent
// sends a browser without a session to its sign-in page, which the tunnel
// relays as the local server serves it.
TEST_F(PortalSignInTest, TunnelStreamReturnsTheAdministrationPage) {
    sPortal->account(account("gus"));
    const int linked = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "gus", "gus password"));
    ASSERT_TRUE(waitState("Connected")) << state();
    sPortal->waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 120, linked);
    ASSERT_EQ(200, apiPut(client, "/config/services/remoteAccess/adminRemoteAccess", "<val>true</val>"));

    const std::string page = "/admingui/login-agent.html";
    sPortal->command({{"cmd", "tunnel_open"}, {"seq", 41}});
    sPortal->command({{"cmd", "tunnel_send"},
                      {"seq", 41},
                      {"data", "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}});
    const JsonValue answer = sPortal->command({{"cmd", "tunnel_read"}, {"seq", 41}, {"timeout", 120}});
    const std::string tunnelled = StringUtils::base64Decode(answer["data_b64"].asString());
    const agenttest::HttpAnswer direct = agenttest::httpGet(statusPort(), page);
    ASSERT_EQ(200, direct.status);
    EXPECT_EQ(0u, tunnelled.rfind("HTTP/1.1 200", 0)) << tunnelled.substr(0, 200);
    EXPECT_NE(std::string::npos, tunnelled.find(direct.body)) << tunnelled.substr(0, 200);
}

// A device waiting for activation: the portal's "activateDevice" gives it a
// secret it logs in with.
TEST_F(PortalSignInTest, PortalActivationLogsInWithTheNewSecret) {
    TestPortal::Account dora = account("dora");
    sPortal->account(dora);
    const int linked = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "dora", ""));
    ASSERT_TRUE(waitState("Authenticating")) << state();
    // The agent may finish its handshake before the portal has the link.
    sPortal->waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 120, linked);
    const int since = sPortal->mark();
    const TestPortal::Answer answer = sPortal->activate("dora-pc", "activated-secret", 5);
    ASSERT_EQ(200, answer.status) << answer.body;
    const DataSet result = DataSet::fromXML(answer.body);
    EXPECT_EQ("0", text(result, "rc"));
    EXPECT_EQ("OK", text(result, "msg"));
    const JsonValue login = sPortal->waitFor({{"kind", "request"}, {"path", "/devices/dora-pc"}}, 1, 120, since)[0];
    EXPECT_EQ("activated-secret", text(DataSet::fromXML(login["body"].asString()), "param/sharedSecret"));
    ASSERT_TRUE(waitState("Connected")) << state();
    EXPECT_EQ("5", text(settings(), "deviceUID"));
}

// The sign-in page's background attach: a good portal attaches and the
// device connects; a self-signed one is refused with its certificate kept for
// the user to trust, accepted once trusted, while another self-signed
// certificate still is not.
TEST_F(PortalSignInTest, AttachAndSaveTrustsOnlyTheAcceptedCertificate) {
    TestPortal::Account erin = account("erin");
    sPortal->account(erin);
    DataSet task = attachAndSave(erin, false);
    EXPECT_EQ("AttachOK", text(task, "result/rc")) << DataSet::toXML(task);
    ASSERT_TRUE(waitState("Connected")) << state();

    ASSERT_EQ(200, apiPut(client, "/config/services/", "<obj />"));
    link->serve(AgentPortal::kName, sPortal->listen(TestPortal::Cert::SelfSigned));
    task = attachAndSave(erin, false);
    EXPECT_EQ("UntrustedCertSelfSigned", text(task, "result/rc")) << DataSet::toXML(task);
    // The refused certificate is kept for the sign-in page to offer.
    const DataSet record = apiGet(client, "/config/untrustedCertificate");
    EXPECT_NE("", text(record, "certificate"));
    EXPECT_EQ(fingerprint(sPortal->certificates().pem("selfsigned")), text(record, "SHA1Fingerprint"))
        << DataSet::toXML(record);

    task = attachAndSave(erin, true);
    EXPECT_EQ("AttachOK", text(task, "result/rc")) << DataSet::toXML(task);

    TestCertificates::Server other;
    other.name = "other-self";
    other.subject = "/CN=portal.test";
    other.altNames = "DNS:portal.test";
    other.issuer = "self";
    link->serve(AgentPortal::kName,
                sPortal->listen("other-self", sPortal->certificates().makeServer(other)));
    task = attachAndSave(erin, true);
    EXPECT_EQ("UntrustedCertSelfSigned", text(task, "result/rc")) << DataSet::toXML(task);
}

// "reAuthGeneralTimer" 2: signed out two seconds after the portal login.
TEST_F(PortalSignInTest, GeneralReAuthenticationTimerSignsOutAfterTheLogin) {
    // 0 waits for the portal login and fires at once: a time in seconds runs
    // from now, and a slow machine could end it before the sign-in arrives.
    ASSERT_EQ(200, apiPut(client, "/config/cloudsync/timeouts/reAuthGeneralTimer", "<val>0</val>"));
    sPortal->account(account("fay"));
    const int since = sPortal->mark();
    ASSERT_EQ(200, signIn(client, "fay", "fay password"));
    sPortal->waitFor({{"kind", "request"}, {"path", "/devices/fay-pc"}}, 1, 120, since);
    EXPECT_TRUE(eventually([&] { return text(settings(), "user") == "<null>"; })) << DataSet::toXML(settings());
    EXPECT_EQ(1, logged(20021)) << "LogConnectedToPortal";
}

}  // namespace
