/*
 * Runs the built tray program as a child process on a desktop and judges it from outside, by its
 * windows, exit codes, notices and the files that helper scripts leave behind. A test sets up its
 * agent first, if it wants one, then launches the program with SHELLEXTCMD, a command number and
 * arguments, finds the window, acts on it and waits for the end. The child under test is kept in
 * `tray`, which the key helper polls, so it must be set before keys are sent. The shell command
 * tests also script the answers to /config/cloudsync and count the requests that arrive there.
 */
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

namespace {

// `size` describes the screen to run on, while `width` and `height` are the window expected there,
// not the screen's own: a 1280x800 screen expects a window of 1180 by 600.
struct Screen {
    const char* size;
    int width;
    int height;
};

class CommandDesktopFixture : public TrayDesktopFixture {
protected:
    // `type` goes in as the argument after command 32. Assigning to `tray` drops a child held from
    // before, so a test that needs two at once must keep one elsewhere.
    void startCommand(const std::string& type) {
        ChildProcess::Launch launch = trayLaunch();
        launch.argv = {builtPath(ZOVRA_TRAY_BIN), "SHELLEXTCMD", "32", type};
        tray = std::make_unique<ChildProcess>(launch);
    }
    // Keys reach a window only once it has taken them: sent again until the
    // command ends; its exit code.
    int pressUntilEnded(const std::string& window, const std::string& key) {
        // Sixty tries of up to 2000 ms each give the command about two minutes. An exit code of -1
        // is read as still running, and is also what the caller gets when no try succeeded.
        for (int attempt = 0; attempt < 60; ++attempt) {
            output("xdotool key --window " + window + " " + key);
            const int code = tray->waitExit(2000);
            if (code != -1) return code;
        }
        return -1;
    }
};

class SettingsWindowDesktopTest : public CommandDesktopFixture, public ::testing::WithParamInterface<Screen> {
protected:
    // Set in the constructor because googletest calls SetUp after it, so the base fixture's setup
    // already finds the size of this parameter.
    SettingsWindowDesktopTest() { screenSize = GetParam().size; }
};

TEST_P(SettingsWindowDesktopTest, TheWindowFitsTheScreenAndClosingItEndsTheCommand) {
    startAgent("1.0.0");
    startCommand("0");
    const std::string window = waitForWindow("Acme Settings");
    ASSERT_FALSE(window.empty());
    // Gives "1180x600" for the first parameter, the form xdotool prints after "Geometry: ".
    const std::string size = std::to_string(GetParam().width) + "x" + std::to_string(GetParam().height);
    EXPECT_NE(output("xdotool getwindowgeometry " + window).find("Geometry: " + size), std::string::npos);
    // The minimum size the window announces to the window manager must equal its actual size, so
    // it opens at the smallest size it asks to be given.
    const std::string hints = output("xprop -id " + window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: " + std::to_string(GetParam().width) + " by " +
                         std::to_string(GetParam().height)),
              std::string::npos)
        << hints;
    screenshot(std::string("SettingsWindow.") + GetParam().size);
    EXPECT_EQ(pressUntilEnded(window, "Escape"), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, SettingsWindowDesktopTest,
                         ::testing::Values(Screen{"1280x800x24", 1180, 600}, Screen{"1920x1080x24", 1200, 600}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             // Test names may hold letters, digits and underscores, so the part
                             // from the last x on is cut and the rest appended: "1280x800x24"
                             // becomes "Screen1280x800".
                             const std::string size = info.param.size;
                             return "Screen" + size.substr(0, size.rfind('x'));
                         });

using CommandDesktopTest = CommandDesktopFixture;

// No agent is started here, so the first window the program shows must be its failure box, and the
// exit code turns from 0 to 1.
TEST_F(CommandDesktopTest, WithoutTheAgentOneBoxSaysSoAndTheCommandFails) {
    startCommand("0");
    std::string box;
    // The lambda writes to `box` by reference, so the poll that succeeds leaves the window id
    // there for the key presses below.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> windows = trayWindows();
        box = windows.empty() ? std::string() : windows.front();
        return !box.empty();
    }));
    screenshot("CommandDesktopTest.AgentServiceMightBeDown");
    EXPECT_EQ(pressUntilEnded(box, "Return"), 1);
}

TEST_F(CommandDesktopTest, TheSettingsWindowShowsTheRealAgentsPage) {
    TempDir root;
    agenttest::AgentProcess realAgent{root};
    realAgent.start();
    AAPITestClient ready;
    // Launching waits for a client to have connected, so a slow agent start is not mistaken for a
    // failure of the command.
    ASSERT_TRUE(realAgent.connect(ready)) << realAgent.output();
    ChildProcess::Launch launch = trayLaunch();
    launch.argv = {builtPath(ZOVRA_TRAY_BIN), "SHELLEXTCMD", "32", "0"};
    // Directs the child to the real agent's socket; the fake agent is not started in this test.
    launch.setEnv["ZOVRA_API_SOCKET"] = realAgent.socketPath();
    tray = std::make_unique<ChildProcess>(launch);

    // Anchored at the end because the text before " Settings" is the product name the agent
    // reports.
    const std::string window = waitForWindow(" Settings$");
    ASSERT_FALSE(window.empty()) << realAgent.output();
    const std::string title = output("xdotool getwindowname " + window);
    // "<productName> Settings"; a fresh agent reports no product name.
    EXPECT_EQ(title.substr(title.find(" Settings")), " Settings\n") << title;
    // The title can be there before the page has drawn, so the screenshot waits until the window
    // is no longer plain.
    EXPECT_TRUE(waitFor([&] { return !isPlain(window); }));
    screenshot("CommandDesktopTest.RealAgentSettings");
    EXPECT_EQ(pressUntilEnded(window, "Escape"), 0);
    EXPECT_EQ(realAgent.terminate(), 0);
}

}  // namespace

namespace {

// Shell commands of the built program on the desktop, against the fake
// agent serving the agent's own tray pages: the browser and the clipboard
// keeper are recording stand-ins first on PATH, notices go to dunst.
class ShellCommandDesktopTest : public CommandDesktopFixture {
protected:
    // The base setup comes first because bin() lies under its folders, and the directory must
    // exist before record() can write scripts into it.
    void SetUp() override {
        CommandDesktopFixture::SetUp();
        pageFolder = sourcePath("res/www-src/admingui");
        std::filesystem::create_directories(bin());
        // Each writes what it got, then renames, so a reader never sees half.
        record("xdg-open", "printf '%s' \"$1\" > " + bin() + "/xdg-open.tmp && mv " + bin() + "/xdg-open.tmp " +
                               bin() + "/xdg-open.out");
        // The link is piped in, so this script saves its standard input, whereas the xdg-open one
        // saves its first argument without adding a line break. Both can therefore be compared
        // exactly.
        record("xclip", "cat > " + bin() + "/xclip.tmp && mv " + bin() + "/xclip.tmp " + bin() + "/xclip.out");
    }
    std::string bin() const { return folders.dir() / "bin"; }
    void record(const std::string& name, const std::string& body) {
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete before it is made executable and run.
        std::ofstream(bin() + "/" + name) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(bin() + "/" + name, std::filesystem::perms::owner_all);
    }
    // A file that does not exist reads as an empty string, so "" means that the program has not
    // been called, or was given nothing.
    std::string recorded(const std::string& name) const {
        std::ifstream in(bin() + "/" + name + ".out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void startAgentWith(const ReportValues& more = {}) {
        startAgent("1.0.0", withValues({{"serverName", "portal.test"}}, more));
    }
    void cloudSync(const char* command, std::vector<FakeAgentAnswer> answers) {
        agent->script(AAPI_POST, "/config/cloudsync", std::move(answers), command);
    }
    // Several commands share this path, so a request is told apart by its body. Matching the name
    // with its surrounding tags keeps a longer command name from being counted.
    size_t cloudSyncRequests(const std::string& command) const {
        size_t n = 0;
        for (const FakeAgentRequest& r : agent->requests())
            if (r.path == "/config/cloudsync" && r.body.find("<val>" + command + "</val>") != std::string::npos) ++n;
        return n;
    }
    // Returns the child instead of storing it in `tray`, so that a test can run two side by side.
    // The folder of recording scripts goes before the inherited PATH, and an unset PATH is
    // replaced by "" because a null pointer must not be added to a string.
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) {
        ChildProcess::Launch launch = trayLaunch();
        launch.argv = {builtPath(ZOVRA_TRAY_BIN), "SHELLEXTCMD"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.setEnv["PATH"] = bin() + ":" + (getenv("PATH") ? getenv("PATH") : "");
        return std::make_unique<ChildProcess>(launch);
    }
    // The values go into the XML unescaped, so they must not contain characters such as & or <.
    static std::string folderList(const std::string& id, const std::string& url) {
        return "<list><obj><att id=\"folderEntry\"><obj><att id=\"id\"><val>" + id +
               "</val></att><att id=\"cumuloUrl\"><val>" + url + "</val></att></obj></att></obj></list>";
    }
    // Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice
    // in "aaa".
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

// Folder 123 is in the scripted list, so its address "/folders/123" is opened percent-encoded as
// %2Ffolders%2F123. Folder 124 is not in it, which must end in a box, exit code 1 and no browser
// call.
TEST_F(ShellCommandDesktopTest, ViewOnlineOfAFolderIdOpensThePortalOrEndsWithOne) {
    startAgentWith();
    cloudSync("getNotSyncedFoldersList", {{200, folderList("123", "/folders/123")}});
    tray = run({"4", "123"});
    EXPECT_EQ(tray->waitExit(120000), 0);
    EXPECT_EQ(recorded("xdg-open"), "https://portal.test?GUI_openFmFolder=%2Ffolders%2F123&GUI_fmPreview=true");

    // Without this the address recorded for folder 123 would still be there and the last check for
    // "" would fail.
    std::filesystem::remove(bin() + "/xdg-open.out");
    tray = run({"4", "124"});
    // The failure box, the command's one window.
    const std::string search = "xdotool search --onlyvisible --pid " + std::to_string(tray->pid());
    ASSERT_TRUE(waitFor([&] { return !lines(output(search)).empty(); }));
    screenshot("ShellCommandDesktopTest.BrowseOnlineFailed");
    const std::string box = lines(output(search)).front();
    EXPECT_EQ(pressUntilEnded(box, "Return"), 1);
    EXPECT_EQ(recorded("xdg-open"), "");
}

TEST_F(ShellCommandDesktopTest, VersionsOpenTheVersionPage) {
    startAgentWith();
    cloudSync("getCumuloUrl", {{200, "<obj><att id=\"rc\"><val>Ok</val></att><att id=\"url\"><val>?GUI_openFmFile=%2Fa"
                                     "</val></att></obj>"}});
    // The argument is a local path, and the address comes from the agent: its
    // "?GUI_openFmFile=%2Fa" is put behind the portal's host, then the versions flag is added.
    tray = run({"13", cumulo().toStdString() + "/a.txt"});
    EXPECT_EQ(tray->waitExit(120000), 0);
    EXPECT_EQ(recorded("xdg-open"), "https://portal.test?GUI_openFmFile=%2Fa&GUI_fmVersions=true");
}

TEST_F(ShellCommandDesktopTest, StoppingInTheCachingRootAsksThenRetriesAndTellsOnce) {
    startNotificationServer();
    startAgentWith({{"isCachingModeEnabled", "true"}});
    const std::string team = cumulo().toStdString() + "/Team";
    std::filesystem::create_directories(team);
    // The answers are used in order: the first attempt is refused for open files, which brings up
    // the alert, and the retry succeeds.
    cloudSync("removeFromCloudSync", {{200, "<obj><att id=\"RemoveCumuloRC\"><val>FolderHasOpenFiles</val></att></obj>"},
                                      {200, "<obj><att id=\"RemoveCumuloRC\"><val>OK</val></att></obj>"}});
    tray = run({"7", team});
    const std::string question = waitForWindow("Access to cloud folder");
    ASSERT_FALSE(question.empty());
    screenshot("ShellCommandDesktopTest.StopSyncingQuestion");
    // "Yes, stop syncing".
    ASSERT_TRUE(clickUntil(question, 325, 191, 1, [&] { return cloudSyncRequests("removeFromCloudSync") == 1; }));
    std::string alert;
    // The alert has the same title as the question, so it is recognised by a window id that
    // differs from the question's.
    ASSERT_TRUE(waitFor([&] {
        const auto found = lines(output("xdotool search --onlyvisible --name 'Access to cloud folder'"));
        alert = found.empty() ? std::string() : found.front();
        return !alert.empty() && alert != question;
    }));
    screenshot("ShellCommandDesktopTest.StopSyncingAlert");
    // "Try Again".
    ASSERT_TRUE(clickUntil(alert, 455, 191, 1, [&] { return cloudSyncRequests("removeFromCloudSync") == 2; }));
    ASSERT_TRUE(waitFor([&] { return monitored().find("Stopped syncing") != std::string::npos; })) << monitored();
    EXPECT_EQ(tray->waitExit(120000), 0);
    // Counted after the command has ended, and with the quotes, so that a second notice with this
    // title would show up as 2.
    EXPECT_EQ(count(monitored(), "string \"Stopped syncing\""), 1u) << monitored();
}

// "Other" lies beside the caching root rather than in it. Nothing here clicks, so an exit code of
// 0 already shows that no question was waiting for an answer.
TEST_F(ShellCommandDesktopTest, StoppingOutsideTheCachingRootAsksNothing) {
    startNotificationServer();
    startAgentWith({{"isCachingModeEnabled", "true"}});
    const std::string other = folders.dir() / "Other";
    std::filesystem::create_directories(other);
    cloudSync("removeFromCloudSync", {{200, "<obj><att id=\"RemoveCumuloRC\"><val>OK</val></att></obj>"}});
    tray = run({"7", other});
    EXPECT_EQ(tray->waitExit(120000), 0);
    EXPECT_EQ(cloudSyncRequests("removeFromCloudSync"), 1u);
    EXPECT_EQ(count(monitored(), "string \"Stopped syncing\""), 1u) << monitored();
}

TEST_F(ShellCommandDesktopTest, ACopiedLinkIsOnTheClipboardAndTheNoticeNamesTheFile) {
    startNotificationServer();
    startAgentWith();
    // The page's answer comes late enough for its window to be seen.
    cloudSync("copyLink", {{200,
                            "<obj class=\"CopyLinkResult\"><att id=\"rc\"><val>Ok</val></att>"
                            "<att id=\"linkUrl\"><val>https://l/x</val></att></obj>",
                            2}});
    tray = run({"10", cumulo().toStdString() + "/a.txt"});
    ASSERT_FALSE(waitForWindow("Copy link").empty());
    screenshot("ShellCommandDesktopTest.CopyLinkPage");
    // The script renames its finished file into place, so as soon as the text is not empty it is
    // complete and can be compared.
    ASSERT_TRUE(waitFor([&] { return !recorded("xclip").empty(); }, 120));
    EXPECT_EQ(recorded("xclip"), "https://l/x");
    ASSERT_TRUE(waitFor([&] { return monitored().find("A public link for a.txt has been copied") != std::string::npos; }))
        << monitored();
    EXPECT_EQ(tray->waitExit(120000), 0);
}

TEST_F(ShellCommandDesktopTest, TheStartSyncPageShowsInItsWindow) {
    startAgentWith();
    tray = run({"6", cumulo().toStdString() + "/Team"});
    ASSERT_FALSE(waitForWindow("Start syncing").empty());
    // The page has drawn its buttons once the window's name is set and it is mapped.
    ASSERT_TRUE(waitFor([&] { return agent->requests().size() > 2; }));
    screenshot("ShellCommandDesktopTest.AddToCloudSyncPage");
}

TEST_F(ShellCommandDesktopTest, OneStubFolderCommandPerFolderAtATime) {
    startAgentWith();
    tray = run({"16", "5"});
    const std::string box = waitForWindow("Access to cloud folder");
    ASSERT_FALSE(box.empty());
    screenshot("ShellCommandDesktopTest.NotYetSynced");
    // Held in its own variable because `tray` must keep the first command, whose box is still
    // open, alive.
    auto second = run({"16", "5"});
    EXPECT_EQ(second->waitExit(120000), 0);
    EXPECT_EQ(lines(output("xdotool search --onlyvisible --name 'Access to cloud folder'")).size(), 1u);
    // The close button ends the first without syncing.
    ASSERT_TRUE(clickUntil(box, 515, 14, 1, [&] { return tray->waitExit(100) != -1; }));
    EXPECT_EQ(cloudSyncRequests("getNotSyncedFoldersList"), 0u);
}

}  // namespace
