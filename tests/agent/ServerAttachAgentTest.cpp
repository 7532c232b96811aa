// zovra-agent attaching through its server command switch, end to end: to
// the test portal by name, and to a NAS (the test portal's NAS role) found
// by its "._KOLP._tcp." record, whose certificate is checked before the
// password goes out and pinned for every later login; detaching; and the
// edit-online command the switch declines.
#include "tests/agent/NasAgentFixture.h"
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"
#include "common/StringUtils.h"
#include "db/NASSession.h"
#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

using agenttest::apiGet;

namespace {

using datasettest::text;
using agenttest::eventually;

// Starts the agent afresh for each test and gives the NAS listener an attach answer and a login
// that is accepted. A test that needs another answer sets the role again before it attaches.
class ServerAttachAgentTest : public NasAgentFixture {
protected:
    void SetUp() override {
        // A fatal failure inside a helper leaves just the helper, so the macro is needed to stop
        // the setup here when the agent does not start.
        ASSERT_NO_FATAL_FAILURE(startNasAgent());
        // The identity in this answer, agent-7 with nas-secret, is what the agent must use for its
        // later logins. With newAttachment false the answer reports an attachment the NAS already
        // knows.
        sPortal->nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"},
                                                             {"agentId", "agent-7"},
                                                             {"sharedSecret", "nas-secret"},
                                                             {"newAttachment", false}}},
                                 {"login", "accept_body"}});
    }
};

TEST_F(ServerAttachAgentTest, AttachingToAPortalSignsTheDeviceIn) {
    TestPortal::Account alice;
    alice.user = "alice";
    alice.password = "alice password";
    alice.device = "alice-pc";
    alice.secret = "alice-secret";
    sPortal->account(alice);
    const DataSet task = attachServer(AgentPortal::kName, "alice", "alice password");
    EXPECT_EQ("completed", text(task, "status")) << DataSet::toXML(task);
    EXPECT_EQ("AttachOK", text(task, "result/rc"));
    const DataSet type = apiGet(client, "/config/agent/serverType");
    EXPECT_EQ("portal", text(type, "serverType"));
    EXPECT_EQ("portal.test", text(type, "serverName"));
    const DataSet login = apiGet(client, "/config/agent/serverLogin");
    EXPECT_EQ("portal.test", text(login, "srvname"));
    EXPECT_EQ("alice", text(login, "username"));
    // The finished task does not promise a link that is already up, so the connection state is
    // polled instead of read once.
    EXPECT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
}

TEST_F(ServerAttachAgentTest, AttachingToANasCreatesTheAccountAndLogsIn) {
    // Log searches from this mark leave out requests made before the attach, which would upset the
    // count of one below.
    const int since = sPortal->mark();
    const DataSet task = attachServer("nas.test", "gina", "pw");
    EXPECT_EQ("completed", text(task, "status")) << DataSet::toXML(task);
    // The NAS is recognised without being asked for its server type over HTTP; such a request
    // would appear in the log here.
    EXPECT_TRUE(requests("/config/serverType", since).empty());

    const auto attached = requests("/config/cbck", since);
    // Exactly one account request may go out, so a repeated one fails the test. The assertion is
    // fatal because the next lines index the first entry.
    ASSERT_EQ(1u, attached.size());
    EXPECT_EQ("POST", attached[0]["method"].asString());
    const DataSet sent = DataSet::fromXML(attached[0]["body"].asString());
    EXPECT_EQ("gina", text(sent, "param/username"));
    EXPECT_EQ("pw", text(sent, "param/password"));
    EXPECT_NE("<null>", text(sent, "param/hostname"));
    EXPECT_NE(DataSet::NullDataSet, sent.getPathNoThrow("param/details"));

    const DataSet login = apiGet(client, "/config/agent/login");
    EXPECT_EQ("agent-7", text(login, "username"));
    // The listener's own certificate in DER form, encoded as base64, must equal the stored text.
    // This shows that the certificate seen during the attach is the one kept.
    const std::string der = sPortal->certificates().der("nas");
    EXPECT_EQ(StringUtils::base64Encode(der.data(), unsigned(der.size())), text(login, "serverCertificate"));

    ASSERT_TRUE(attachedToNas()) << agent->output();
    const auto logins = requests("/login", since);
    ASSERT_FALSE(logins.empty());
    // The login carries the agent id and shared secret from the attach answer, not gina and pw,
    // which served to create the account.
    const DataSet body = DataSet::fromXML(logins[0]["body"].asString());
    EXPECT_EQ("BackupClient", text(body, "source"));
    EXPECT_EQ("agent-7", text(body, "username"));
    EXPECT_EQ("nas-secret", text(body, "password"));
    EXPECT_EQ("Connected", text(apiGet(client, "/proc/agent"), "connection/state"));
    EXPECT_EQ("true", text(apiGet(client, "/status/agent/internalStatus"), "connected"));
}

TEST_F(ServerAttachAgentTest, ANewAttachmentResetsTheLocalBackupTask) {
    // Gives "<null>" for a missing task and the plain value otherwise, so that a missing task and
    // an empty one stay distinguishable.
    auto taskId = [&] {
        const DataSet id = apiGet(client, "/status/backup/task");
        return id == DataSet::NullDataSet ? std::string("<null>") : std::string(id.value(""));
    };
    const std::string before = taskId();
    EXPECT_NE("<null>", before);
    // Replaces the role from the setup before attaching. The changes are a new agent id and
    // newAttachment set to true, which is what makes the agent register its backup task again.
    sPortal->nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"},
                                                         {"agentId", "agent-8"},
                                                         {"sharedSecret", "nas-secret"},
                                                         {"newAttachment", true}}},
                             {"login", "accept_body"}});
    EXPECT_EQ("completed", text(attachServer("nas.test", "gina", "pw"), "status"));
    EXPECT_TRUE(eventually([&] { return taskId() != before; }))
        << "the backup task is registered anew: " << before;
}

// The first attach pins the certificate of the "nas" listener. The same name then leads to a
// listener with a different certificate, and the agent must stop before it sends its login.
TEST_F(ServerAttachAgentTest, ANasThatChangedItsCertificateGetsNoLogin) {
    ASSERT_EQ("completed", text(attachServer("nas.test", "gina", "pw"), "status"));
    ASSERT_TRUE(attachedToNas()) << agent->output();
    link->serveNas("nas.test", port("nas-renewed"));
    // This listener would accept a login, so the absence of one in the log is the agent's decision
    // and not a refusal by the server.
    sPortal->nasRole("nas-renewed", {{"login", "accept"}});
    // The mark comes after the first attach, whose own login would otherwise be found by the last
    // check. Closing the connection then makes the agent connect again, this time to the renewed
    // listener.
    const int since = sPortal->mark();
    sPortal->closeConnection();
    // Waiting for the handshake proves that the agent did reach the new listener. Without it, an
    // empty login log could just mean that no attempt had been made yet.
    EXPECT_TRUE(eventually([&] {
        return !sPortal->log({{"kind", "handshake"}, {"listener", "nas-renewed"}}, since).empty();
    }));
    EXPECT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/agent/internalStatus"), "connected") == "false";
    }));
    EXPECT_TRUE(requests("/login", since).empty());
}

TEST_F(ServerAttachAgentTest, AnUntrustedNasIsNeverSentThePassword) {
    link->serveNas("nas.test", port("nas-untrusted"));
    const int since = sPortal->mark();
    const DataSet task = attachServer("nas.test", "gina", "pw");
    EXPECT_EQ("failed", text(task, "status"));
    // The search names no path because the password travels in the attach request, not in the
    // login: no HTTP request of any kind may follow the handshake.
    EXPECT_TRUE(sPortal->log({{"kind", "request"}}, since).empty());
    // Converts the listener's PEM certificate to DER and then to base64 without line breaks, the
    // form in which the agent reports the certificate it turned down.
    const std::string der = TestCertificates::run("openssl x509 -outform DER -in " +
                                                  sPortal->certificates().pem("nas-untrusted") + " | base64 -w0");
    EXPECT_EQ(der, text(apiGet(client, "/config/untrustedCertificate"), "certificate"));
    EXPECT_EQ("<null>", text(apiGet(client, "/config/agent"), "login/addr"));
}

TEST_F(ServerAttachAgentTest, DetachingErasesThePortalSettingsAndTheNasAddress) {
    ASSERT_EQ("completed", text(attachServer("nas.test", "gina", "pw"), "status"));
    ASSERT_TRUE(attachedToNas()) << agent->output();
    // Portal settings are written on top of the NAS attachment, so that the detach has both kinds
    // of server to forget.
    DataSet services(DataSet::OBJ, "ServicesSettings");
    services.setAttribute("serverName", DataSet("portal.test"));
    services.setAttribute("user", DataSet("nobody"));
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/services/", DataSet::toXML(services)));
    // The settings are read straight after the command, so they must be gone when it returns. The
    // connection state may follow later and is polled.
    command("/status/agent", "dettachServer", DataSet::NullDataSet);
    EXPECT_EQ(DataSet::NullDataSet, apiGet(client, "/config/services/"));
    EXPECT_EQ("<null>", text(apiGet(client, "/config/agent"), "login/addr"));
    EXPECT_EQ("<null>", text(apiGet(client, "/config/agent"), "serverType"));
    EXPECT_TRUE(eventually([&] {
        return text(apiGet(client, "/proc/agent"), "connection/state") == "NotAttached";
    }));
}

// No module of the daemon creates the edit-online manager: the file is
// declined and no edit folder appears.
TEST_F(ServerAttachAgentTest, EditFileIsDeclinedWithoutAnEditFolder) {
    DataSet param(DataSet::OBJ);
    param.setAttribute("fileHref", DataSet("/webdav/Report.docx"));
    param.setAttribute("folderUid", DataSet("7"));
    const DataSet answer = command("/status/agent", "editFile", param);
    EXPECT_EQ("false", text(answer, "handled")) << DataSet::toXML(answer);
    // The search covers the test's whole temporary folder, so an edit folder at any depth would be
    // printed and make the output differ from the empty string.
    EXPECT_EQ("", agenttest::shell("find '" + temp.path() + "' -name EditFiles")) << agent->output();
}

}  // namespace
