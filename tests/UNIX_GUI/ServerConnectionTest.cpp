/*
 * Checks how the model's ServerConnection builds a login request, what its reset keeps and how it
 * stores a typed server. The model is pointed at a socket path without an agent, and the requests
 * it emits through dataRequestSignal are collected in a vector. A test fills the connection's
 * fields, calls one method, then reads the captured request or the fields themselves.
 */
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class ServerConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The override comes before the model is built and is cleared only after the model is
        // gone, so the model does not run on the real socket path.
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "no-agent");
        model = std::make_unique<serviceControler>(false, false);
        // A lambda connected without a context object runs directly inside the emit, so a request
        // is already in sent when login() returns.
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [this](RequestContainer request) { sent.push_back(request); });
    }
    void TearDown() override {
        model.reset();
        Paths::clearOverrides();
    }
    ServerConnection& connection() { return model->serverConnection; }
    void fill(int mode) {
        connection().m_mode = mode;
        // Mode 2 takes the server as host@realm; login() splits it, so "sso.example@CORP" becomes
        // server "sso.example" and realm "CORP".
        connection().m_server = mode == 2 ? "sso.example@CORP" : "portal.test";
        connection().m_userName = "alice";
        connection().m_password = "pw";
        connection().m_activationCode = "ACT";
    }

    TrayTestFolders folders;
    std::unique_ptr<serviceControler> model;
    std::vector<RequestContainer> sent;
};

// Compares the serialized text up to the closing tags, so a longer value with the same beginning
// does not match. The value must be given as it looks in the XML, already escaped.
bool has(const std::string& body, const std::string& name, const std::string& value) {
    return body.find("<att id=\"" + name + "\"><val>" + value + "</val></att>") != std::string::npos;
}

// Looks for the opening tag alone, so an attribute with an empty value still counts as present.
bool hasAttribute(const std::string& body, const std::string& name) {
    return body.find("<att id=\"" + name + "\">") != std::string::npos;
}

TEST_F(ServerConnectionTest, LoginBodyByModeDeviceAndReplacementSetting) {
    struct Case {
        int mode;
        QString device;
        bool skip;
        // Candidates are asked for only when the device is a null string and skip is off. A
        // QString("") is empty but not null: it turns the question off, yet names no device to
        // replace.
        bool candidates;
    } cases[] = {
        {0, QString(), false, true}, {3, QString(), false, true},  {3, QString(""), false, false},
        {3, "dev-7", false, false},  {3, QString(), true, false},  {1, QString(), false, true},
        {1, "dev-7", true, false},   {2, QString(), false, true},  {2, QString(""), true, false},
    };
    for (const Case& c : cases) {
        sent.clear();
        fill(c.mode);
        model->skipPcReplacement = c.skip;
        // The certificate flag is raised for mode 1 alone, so the loop sees the trustCertificate
        // attribute both sent and left out.
        connection().m_trustCertificate = c.mode == 1;
        connection().login(c.device);
        ASSERT_EQ(sent.size(), 1u);
        const RequestContainer& request = sent[0];
        const std::string what = "mode " + std::to_string(c.mode) + " device '" + c.device.toStdString() + "'";
        EXPECT_EQ(request.m_connection, RequestContainer::AapiConnection);
        EXPECT_EQ(request.m_operation, RequestContainer::PostOperation);
        EXPECT_EQ(request.m_path, "/status/agent");
        EXPECT_EQ(request.m_callbackName, "loginCallBack");
        const std::string body = DataSet::toXML(request.m_data);
        EXPECT_TRUE(has(body, "name", "attachServer")) << body;
        EXPECT_TRUE(has(body, "getReplacementCandidates", c.candidates ? "true" : "false")) << what << body;
        EXPECT_EQ(hasAttribute(body, "deviceToReplace"), !c.device.isEmpty()) << what << body;
        EXPECT_EQ(hasAttribute(body, "trustCertificate"), c.mode == 1) << what << body;
        switch (c.mode) {
            case 2:
                EXPECT_TRUE(has(body, "server", "sso.example") && has(body, "realm", "CORP")) << body;
                EXPECT_TRUE(has(body, "useUserCredentials", "true")) << body;
                // fill() sets a name and password in every mode, so their absence here shows that
                // login() leaves them out on purpose.
                EXPECT_FALSE(hasAttribute(body, "username") || hasAttribute(body, "password")) << body;
                break;
            case 1:
                EXPECT_TRUE(has(body, "server", "portal.test") && has(body, "activationCode", "ACT")) << body;
                EXPECT_FALSE(hasAttribute(body, "username") || hasAttribute(body, "password")) << body;
                break;
            default:
                EXPECT_TRUE(has(body, "username", "alice") && has(body, "password", "pw")) << body;
                EXPECT_FALSE(hasAttribute(body, "activationCode") || hasAttribute(body, "realm")) << body;
        }
    }
}

TEST_F(ServerConnectionTest, ResetKeepsOnlyTheSingleSignOnChoice) {
    // Mode 2 survives the reset with its server and user name; mode 3 falls back to 0 and loses
    // both.
    for (int mode : {2, 3}) {
        fill(mode);
        connection().m_replacementOffered = true;
        connection().m_loginCertificateError = "<obj/>";
        connection().m_trustCertificate = true;
        connection().m_reAuthenticationHandled = true;
        const QString state = connection().m_webSignInState;
        connection().reset();
        EXPECT_FALSE(connection().m_replacementOffered);
        EXPECT_TRUE(connection().m_loginCertificateError.isEmpty());
        EXPECT_FALSE(connection().m_trustCertificate);
        // The handled mark outlives a reset, unlike the certificate and replacement fields above.
        EXPECT_TRUE(connection().m_reAuthenticationHandled);
        EXPECT_EQ(connection().m_webSignInState, state);
        EXPECT_EQ(connection().m_mode, mode == 2 ? 2 : 0);
        EXPECT_EQ(connection().m_userName.isEmpty(), mode == 3);
        EXPECT_EQ(connection().m_server.isEmpty(), mode == 3);
    }
    EXPECT_EQ(connection().m_webSignInState.size(), 8);
}

TEST_F(ServerConnectionTest, TypedServerLosesOnlyTheLowerCaseScheme) {
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {{"https://portal.test", "portal.test"},
                 {"http://portal.test/x", "portal.test/x"},
                 {"HTTPS://portal.test", "HTTPS://portal.test"},
                 {"portal.test", "portal.test"}};
    for (const Case& c : cases) {
        connection().setServer(c.typed);
        EXPECT_EQ(connection().m_server, c.stored) << c.typed;
    }
}

}  // namespace
