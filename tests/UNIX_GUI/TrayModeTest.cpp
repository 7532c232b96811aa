// The built zovra-tray in tray mode on a private X display (Xvfb) with
// trayer as the system tray, against the fake agent.
#include "UNIX_GUI/tray/AgentVer.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeAgent.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// A command's standard output, with the display of the test.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

class TrayModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ChildProcess::Launch x;
        x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        x.endWithParent = true;
        xvfb = std::make_unique<ChildProcess>(x);
        display = ":" + xvfb->readLine(30);
        setenv("DISPLAY", display.c_str(), 1);
        install = makeTrayInstall(folders.dir());
        std::filesystem::create_directories(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0");
        std::ofstream(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        std::filesystem::create_directories(ZOVRA_ARTEFACTS_DIR);
    }
    void TearDown() override {
        tray.reset();
        trayer.reset();
        agent.reset();
        xvfb.reset();
        unsetenv("DISPLAY");
    }
    void startTrayer() {
        ChildProcess::Launch t;
        t.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"};
        t.outputFile = folders.dir() / "trayer.log";
        trayer = std::make_unique<ChildProcess>(t);
    }
    void startAgent(const QString& version) {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        const QString cumulo = QString::fromStdString(folders.dir() / "Cumulo");
        QDir().mkpath(cumulo);
        agent->setStatusReport(statusReport(withValues(kConnectedPortalReport,
                                                       {{"CloudSyncPath", cumulo},
                                                        {"CloudFolderService", "Enabled"},
                                                        {"CloudFolderShortcutsShow", "true"},
                                                        {"productName", "Acme"},
                                                        {"serviceVersion", version},
                                                        {"httpSrvPort", QString::number(agent->webPort())}}))
                                   .toStdString());
    }
    ChildProcess::Launch trayLaunch() const {
        ChildProcess::Launch t;
        t.argv = {ZOVRA_TRAY_BIN};
        t.setEnv = {{"QT_QPA_PLATFORM", "xcb"},
                    {"ZOVRA_INSTALLDIR", install},
                    {"ZOVRA_API_SOCKET", folders.dir() / "api"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folders.dir() / "no-bus"}};
        t.errorFile = folders.dir() / "tray.err";
        return t;
    }
    std::string bookmarks() const {
        std::ifstream in(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool waitFor(const std::function<bool()>& done, int seconds = 60) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    void screenshot(const std::string& name) const {
        output("import -window root " + shellQuoted(std::string(ZOVRA_ARTEFACTS_DIR) + "/" + name + ".png"));
    }

    TrayTestFolders folders;
    std::unique_ptr<ChildProcess> xvfb, trayer, tray;
    std::unique_ptr<FakeAgent> agent;
    std::string display;
    std::string install;
};

TEST_F(TrayModeTest, TheIconAppearsOnceAndSigtermEndsTheTrayCleanly) {
    startTrayer();
    startAgent(getShortAgentVer());
    tray = std::make_unique<ChildProcess>(trayLaunch());
    ASSERT_TRUE(waitFor([&] { return bookmarks().find("Cumulo") != std::string::npos; }));
    ASSERT_TRUE(waitFor([&] { return !output("xdotool search --class zovra").empty(); }));
    screenshot("TrayModeTest.TheIconAppears");

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ZOVRA_INSTALLDIR", install.c_str(), 1);
    setenv("ZOVRA_API_SOCKET", (folders.dir() / "api").c_str(), 1);
    const TrayRun second = runTray({});
    unsetenv("ZOVRA_INSTALLDIR");
    unsetenv("ZOVRA_API_SOCKET");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(second.out, "Agent already exists.\n");
    EXPECT_EQ(second.exit, 1);

    tray->signal(SIGTERM);
    EXPECT_EQ(tray->waitExit(60000), 0);
    EXPECT_EQ(bookmarks().find("Cumulo"), std::string::npos);
}

TEST_F(TrayModeTest, AnotherAgentVersionEndsTheTray) {
    startTrayer();
    startAgent("99.0.1");
    tray = std::make_unique<ChildProcess>(trayLaunch());
    EXPECT_EQ(tray->waitExit(60000), 0);
}

TEST_F(TrayModeTest, WithoutATrayTheUserIsToldAndTheTrayEnds) {
    startAgent(getShortAgentVer());
    tray = std::make_unique<ChildProcess>(trayLaunch());
    std::string box;
    ASSERT_TRUE(waitFor([&] {
        box = output("xdotool search --name 'Backup Agent'");
        return !box.empty();
    }));
    box = box.substr(0, box.find('\n'));
    screenshot("TrayModeTest.NoSystemTray");
    output("xdotool key --window " + box + " Return");
    EXPECT_EQ(tray->waitExit(60000), 1);
}

}  // namespace
