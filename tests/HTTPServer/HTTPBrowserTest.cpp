#include "tests/support/HTTPTestHarness.h"
#include "tests/support/SourceTree.h"

#include <fstream>

using namespace httptest;

namespace {
bool installed(const char* path) { return access(path, X_OK) == 0; }
}  // namespace

// The pages in a real browser, against the server with the normal map over
// the stand-in database, the session handed over in the query as the tray
// does.
TEST(HTTPBrowserTest, StatusPageShowsBridgeValuesAndSettingsSave) {
    if (!installed("/usr/bin/chromium") || !installed("/usr/bin/chromedriver"))
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    TempDir tmp;
    std::string webRoot = tmp / "www";
    ASSERT_NO_FATAL_FAILURE(unpackGui(webRoot));
    GuiServer gui(webRoot);
    int status = -1;

    // The DOM after a virtual-time budget, straight from the browser.
    // XDG_CONFIG_HOME: its crash database would go to ~/.config whatever the profile.
    std::string dom = run({"env", "XDG_CONFIG_HOME=" + tmp.path(), "chromium", "--headless=new", "--no-sandbox",
                           "--disable-gpu", "--no-first-run", "--user-data-dir=" + tmp / "profile-dump",
                           "--virtual-time-budget=5000", "--dump-dom",
                           gui.base + "/admingui/main-agent.html?_zovraSessionId_=" + gui.id.toStr()},
                          &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, dom.find("<td id=\"version\">6.0.687.2</td>")) << dom;
    EXPECT_NE(std::string::npos, dom.find("<td id=\"hostname\">TEST-HOST</td>"));
    EXPECT_NE(std::string::npos, dom.find("<td id=\"httpPort\">8123</td>"));

    std::string script = sourcePath("tests/HTTPServer/gui_check.py");
    std::string out = run({"/usr/bin/python3", script, gui.base, gui.id.toStr(), tmp / "profile", tmp / "admin-status.png"}, &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("\"statusState\": \"\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"version\": \"6.0.687.2\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"httpPort\": \"8123\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"keepDaysBefore\": \"10\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"saveState\": \"Saved\"")) << out;
    EXPECT_NE(std::string::npos, out.find("\"consoleErrors\": []")) << out;
    EXPECT_EQ("21", gui.config.valueAt("config/logging/general/LogKeepPeriod"));
    std::ifstream png(tmp / "admin-status.png", std::ios::binary);
    char magic[4] = {};
    png.read(magic, 4);
    EXPECT_EQ(std::string("\x89PNG", 4), std::string(magic, 4));
}
