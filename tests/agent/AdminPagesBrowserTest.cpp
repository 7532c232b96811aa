// The administration pages of the built zovra-agent in headless Chromium,
// walked as a user does: from the address the agent prints to the sign-in
// form, signed in with a system account of the group `zovra` (PAM through
// pam_wrapper, users and groups through nss_wrapper), the agent's state
// read, a setting saved, signed out; on a fresh agent and on one attached to
// a portal. What the pages showed comes back as
// JSON from tests/agent/admin_pages_check.py; screenshots of each step go to
// Testing/artefacts.
#include "common/AgentVersion.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/JsonValue.h"
#include "tests/support/PamWrapper.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using agenttest::apiGet;

bool installed(const char* path) { return access(path, X_OK) == 0; }

// Blanks, "&", "%" and "+" must reach PAM unchanged.
const char kPassword[] = "open sesame & 100%+";

TEST(AdminPagesBrowserTest, SignInSeeStateSaveASettingSignOut) {
    if (!installed("/usr/bin/chromium") || !installed("/usr/bin/chromedriver"))
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    if (!pamwrapper::usable()) GTEST_SKIP() << "pam_wrapper or nss_wrapper is not usable";
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    std::ofstream(agent.path("passwd")) << "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001::/:/bin/sh\n";
    std::ofstream(agent.path("group")) << "root:x:0:\nalice:x:1001:\nzovra:x:4242:alice\n";
    pamwrapper::writeService(temp.path(), "zovra-agent", std::string("alice:") + kPassword + ":zovra-agent\n");
    agent.start({}, pamwrapper::environment(temp.path()));
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    const std::string port = apiGet(client, "/status/agent/httpServer/port").value("0");
    ASSERT_NE(port, "0") << agent.output();
    const std::string shots = builtPath(ZOVRA_ARTEFACTS_DIR);
    std::filesystem::create_directories(shots);

    // A fresh agent, then one attached to a portal, whose pages send a
    // browser without a session to the sign-in page by redirects.
    const struct {
        const char* name;
        const char* serverType;
        const char* days;
        const char* daysBefore;
        const char* mainAfterSignOut;
        const char* mainAfterSignOutText;  // how it begins
    } cases[] = {
        {"Fresh", nullptr, "21", "10", "/admingui/main-agent.html", "Not signed in. Sign in"},
        {"Attached", "portal", "22", "21", "/admingui/login-agent.html?target=/admingui/main-agent.html",
         "Sign in to the Zovra agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serverType) {
            ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/serverType",
                                             std::string("<obj><att id=\"serverType\"><val>") + c.serverType +
                                                 "</val></att></obj>"));
        }
        int status = -1;
        const std::string out = StringUtils::execCommand(
            {"/usr/bin/python3", sourcePath("tests/agent/admin_pages_check.py"), "http://127.0.0.1:" + port, "alice",
             kPassword, c.days, temp / (std::string("profile-") + c.name), shots, c.name},
            &status);
        ASSERT_EQ(status, 0) << out << agent.output();
        const JsonValue seen = JsonValue::parse(out.substr(out.find('{')));
        const auto shown = [&](const char* name) { return seen[name].asString(); };

        EXPECT_EQ(shown("startPage"), "/admingui/login-agent.html?target=/admingui/main-agent.html");
        EXPECT_EQ(shown("wrongPassword"), "Wrong username or password");
        EXPECT_EQ(shown("wrongPasswordClass"), "error");

        EXPECT_EQ(shown("afterSignIn"), "/admingui/main-agent.html");
        EXPECT_EQ(shown("who"), "Signed in as alice");
        EXPECT_EQ(shown("version"), getVersionStr());
        EXPECT_NE(shown("hostname"), "");
        EXPECT_EQ(shown("hostname"), apiGet(client, "/status/agent/hostname").value(""));
        EXPECT_EQ(shown("httpPort"), port);
        EXPECT_EQ(shown("portal"), "Not attached to a portal");
        EXPECT_EQ(shown("connection"), "Not connected");
        for (const char* field : {"backup", "lastBackup", "nextBackup"}) {
            EXPECT_NE(shown(field), "") << field;
            EXPECT_EQ(shown(field).find("…"), std::string::npos) << field;
        }
        EXPECT_EQ(shown("statusError"), "");

        EXPECT_EQ(shown("keepDaysBefore"), c.daysBefore);
        EXPECT_EQ(shown("saveState"), "Saved");
        EXPECT_EQ(shown("saveStateClass"), "ok");
        EXPECT_EQ(apiGet(client, "/config/logging/general/LogKeepPeriod").value(""), std::string(c.days));
        EXPECT_EQ(shown("languageReopened"), "Deutsch");
        EXPECT_TRUE(seen["notifyStartReopened"].asBool());
        EXPECT_EQ(shown("keepDaysReopened"), c.days);
        EXPECT_EQ(apiGet(client, "/config/gui/language").value(""), std::string("de"));
        EXPECT_EQ(apiGet(client, "/config/agent/showNotifyOnStart").value(""), std::string("true"));

        EXPECT_EQ(shown("afterSignOut"), "/admingui/login-agent.html");
        EXPECT_EQ(shown("mainAfterSignOut"), c.mainAfterSignOut);
        EXPECT_EQ(shown("mainAfterSignOutText").rfind(c.mainAfterSignOutText, 0), 0u) << shown("mainAfterSignOutText");
        EXPECT_EQ(seen["consoleErrors"].dump(), "[]");
    }
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

}  // namespace
