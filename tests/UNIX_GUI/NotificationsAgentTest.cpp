// The tray icon and a notification manager against the built zovra-agent.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

class NotificationsAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent.start();
        AAPITestClient ready;
        ASSERT_TRUE(agent.connect(ready)) << agent.output();
        Paths::setOverride(PathId::ApiSocket, agent.socketPath());
        setenv("ZOVRA_API_SOCKET", agent.socketPath().c_str(), 1);
        DataConnection::DataConnection_callback_closeSessioncallback();
        model = std::make_unique<serviceControler>(false, false);
        QObject::connect(model.get(), &serviceControler::updateWyxInfoResponseSignal,
                         [this](bool ok) { polled = polled || ok; });
        ASSERT_TRUE(waitUntil([this] { return polled; })) << agent.output();
    }
    void TearDown() override {
        model.reset();
        Paths::clearOverrides();
        unsetenv("ZOVRA_API_SOCKET");
    }
    // What "zovractl command show" prints for the path.
    std::string show(const std::string& path) {
        ChildProcess zovractl(std::vector<std::string>{builtPath(ZOVRACTL_BIN), "command", "show", path});
        std::string line;
        try {
            line = zovractl.readLine(60);
        } catch (const std::exception&) {
        }
        zovractl.waitExit(60000);
        return line;
    }

    TrayTestFolders folders;
    TempDir temp;
    agenttest::AgentProcess agent{temp};
    std::unique_ptr<serviceControler> model;
    bool polled = false;
};

// Nothing has gone wrong on a fresh installation: it waits for its set-up
// under the product's name.
TEST_F(NotificationsAgentTest, AFreshAgentShowsTheIdleIconAndNotAttached) {
    SettingsCache cache;
    MountDrives drives(model.get(), &cache);
    WYXTrayIcon icon(nullptr, &cache, &drives);
    icon.update(model->currentState, *model);
    EXPECT_EQ(model->getParam("productName", false), "Zovra");
    // A fresh agent has no server type, so it is in appliance mode, where
    // the report's connection word is the appliance link's: not attached
    // while no server is configured, which the set-up wizard takes up.
    EXPECT_EQ(model->currentState, serviceControler::wyxStatNotAttached);
    EXPECT_EQ(icon.currentIconId(), WYXTrayIcon::iconIdle);
    EXPECT_EQ(icon.toolTip().toStdString(),
              ("Zovra " + getShortAgentVer() + "\nConnection parameters are not configured").toStdString());
}

TEST_F(NotificationsAgentTest, DontShowSwitchesTheAgentSettingOff) {
    AAPITestClient client;
    AAPITestResponse response;
    ASSERT_TRUE(agent.connect(client));
    ASSERT_TRUE(client.request(AAPI_PUT, "/config/agent/showNotifyOnEnd", "<val>true</val>", response));
    ASSERT_EQ(show("/config/agent/showNotifyOnEnd"), "true");
    NotifierSeam seam;
    NotificationManager manager(model.get(), nullptr);
    emit seam.last()->dontShowClicked(OsNotifications::RunningModeEnd);
    EXPECT_TRUE(waitUntil([&] { return show("/config/agent/showNotifyOnEnd") == "false"; }, 60000));
}

}  // namespace
