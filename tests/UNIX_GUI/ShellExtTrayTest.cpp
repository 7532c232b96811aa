// The file-manager protocol end to end: the built zovra-tray in tray mode
// under Xvfb with trayer, the fake agent in state 12, and FX as the
// file manager's extension, finding the tray through the port file.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "db/DataSet.h"
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/ShellExtFx.h"

#include <algorithm>
#include <filesystem>

namespace {

class ShellExtTrayTest : public TrayDesktopFixture {
protected:
    // FX's messages on a connection once there are at least n.
    std::vector<ShellExtFx::Message> waitMessages(ShellExtFx& fx, const std::string& name, size_t n) {
        std::vector<ShellExtFx::Message> messages;
        waitFor([&] {
            messages = fx.inbox(name).messages;
            return messages.size() >= n;
        });
        return messages;
    }
};

TEST_F(ShellExtTrayTest, TheExtensionFindsTheTrayAndGetsTheAgentsStateOfAFile) {
    startTrayer();
    startAgent(getShortAgentVer(), {{"showIconOverlay", "true"}});
    agent->script(AAPI_POST, "/config/backup/local",
                  {{200, "<obj><att id=\"FileOverlayIcon\"><val>FileIconIncluded</val></att></obj>"}},
                  "getFileStatus");
    startTray();
    const std::string portFile = folders.home() + "/.zovraShell/port";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(portFile); }));

    ShellExtFx fx(folders.home());
    EXPECT_GT(fx.portFile().first, 0);
    fx.connect("finder");
    fx.identify("finder", ShellExtFx::Identification::Right);
    // The filter, the five overlay pictures and the context menu's icon.
    auto messages = waitMessages(fx, "finder", 7);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0].json["command"].asString(), "setFilterPaths");
    std::vector<std::string> rest;
    for (size_t i = 1; i < 7; ++i) rest.push_back(messages[i].json["command"].asString());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "registerIconWithId"), 5);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "registerContextMenuIcon"), 1);

    const std::string path = folders.dir() / "docs/a.txt";
    std::filesystem::create_directories(folders.dir() / "docs");
    // Overlays come on at the first pass that sees the setting; until then
    // the answer is "FileIconNone" and a repaint follows.
    std::string state;
    ASSERT_TRUE(waitFor([&] {
        const size_t seen = fx.inbox("finder").messages.size();
        fx.send("finder", {R"({"command":"getFileIconId","value":")" + path + "\"}\n"});
        for (const auto& m : waitMessages(fx, "finder", seen + 1))
            if (m.json["command"].asString() == "setFileIcons") state = m.json["value"][path].asString();
        return state == "FileIconIncluded";
    })) << state;
    bool asked = false;
    for (const FakeAgentRequest& r : agent->requests())
        if (r.method == AAPI_POST && r.body.find("getFileStatus") != std::string::npos)
            asked = asked || DataSet::fromXML(r.body).get("param/path").value() ==
                                 AgentUtils::nativePathToBackend(QString::fromStdString(path)).toStdString();
    EXPECT_TRUE(asked) << "the agent was asked for the file's state";
}

}  // namespace
