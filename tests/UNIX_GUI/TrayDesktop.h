#pragma once
// The built zovra-tray in tray mode on a private X display (Xvfb) with
// trayer as the system tray, against the fake agent: the display, the tray
// host, a session bus of the test's own and the tray run as children; X
// tools run through the shell on the test's display; screenshots of what a
// user sees are kept as test artefacts, named after the test.
#include "UNIX_GUI/tray/AgentVer.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/UNIX_GUI/XServerQueries.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class TrayDesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Display numbers from one of the process's own: the lowest free
        // one (-displayfd) can be that of another test's server still
        // ending, which answers for a moment and is gone.
        for (int number = 100 + getpid() % 800, tries = 0; !xvfb && tries < 50; ++number, ++tries)
            startDisplay(number);
        ASSERT_TRUE(xvfb) << "no display of our own";
        setenv("DISPLAY", display.c_str(), 1);
        // Xvfb has no GPU: without this every window loads Mesa's software
        // driver, which is unloaded at exit with an allocation of its own
        // still held, and LeakSanitizer ends the tray with it.
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        install = makeTrayInstall(folders.dir());
        std::filesystem::create_directories(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0");
        std::ofstream(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    }
    void TearDown() override {
        for (const std::string& name : screenshots) {
            const std::string xwd = folders.dir() / (name + ".xwd");
            output("convert " + shellQuoted("xwd:" + xwd) + " " +
                   shellQuoted(builtPath(ZOVRA_ARTEFACTS_DIR) + "/" + name + ".png"));
        }
        tray.reset();
        dunst.reset();
        monitor.reset();
        connection.reset();
        // Qt keeps a named connection for the process: the next test's
        // would otherwise be this one, to a bus that is gone.
        QDBusConnection::disconnectFromBus(kConnectionName);
        trayer.reset();
        agent.reset();
        bus.reset();
        xvfb.reset();
        unsetenv("DISPLAY");
        unsetenv("QT_XCB_GL_INTEGRATION");
    }
    // Xvfb on that display, kept when it holds the display's lock and
    // answers. The screen is a file (XWD) that a screenshot copies at once.
    // Only the abstract socket listens: a socket file in /tmp/.X11-unix can
    // be unlinked by another server as it ends. No reset when the last
    // client leaves (our own checks are such clients): a client that comes
    // while the server resets is refused. No key repeat: on a loaded machine
    // the release of a key sent to one window can come late, and the repeats
    // go to the window that has the focus next (an Escape that closed one
    // window closed the next one too).
    void startDisplay(int number) {
        ChildProcess::Launch x;
        const std::string candidate = ":" + std::to_string(number);
        x.argv = {"Xvfb", candidate, "-screen", "0", screenSize, "-fbdir", folders.dir().path(),
                  "-nolisten", "tcp", "-nolisten", "unix", "-noreset", "-r"};
        x.endWithParent = true;
        x.outputFile = folders.dir() / "xvfb.log";
        auto server = std::make_unique<ChildProcess>(x);
        const auto ours = [&] {
            std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
            pid_t holder = 0;
            return lock >> holder && holder == server->pid() && displayAnswers(candidate);
        };
        if (!waitFor([&] { return server->waitExit(0) != -1 || ours(); }) || server->waitExit(0) != -1) return;
        xvfb = std::move(server);
        display = candidate;
    }
    // A command's standard output, run with the test's display.
    static std::string output(const std::string& command) {
        std::string out;
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
        return out;
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) result.push_back(line);
        return result;
    }
    // The desktop's waits are whole seconds: X tools and pictures are slow to settle.
    static bool waitFor(const std::function<bool()>& done, int seconds = 60) {
        return agenttest::eventually(done, seconds * 1000);
    }

    void startTrayer() {
        ChildProcess::Launch t;
        t.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"};
        t.outputFile = folders.dir() / "trayer.log";
        trayer = std::make_unique<ChildProcess>(t);
        ASSERT_TRUE(waitFor([&] { return hasSystemTrayManager(display); }))
            << std::ifstream(folders.dir() / "trayer.log").rdbuf() << "\nXvfb on " << display
            << (xvfb->waitExit(0) == -1 ? " runs" : " ended with " + std::to_string(xvfb->waitExit(0)))
            << (displayAnswers(display) ? ", answers" : ", does not answer") << ":\n"
            << std::ifstream(folders.dir() / "xvfb.log").rdbuf();
    }
    // Whether the desktop's own programs still run, for a failure's
    // message: a tray, tray host or display that has ended explains a
    // click that brought nothing.
    std::string programsState() {
        const auto state = [](const std::unique_ptr<ChildProcess>& child) {
            if (!child) return std::string("not started");
            const int code = child->waitExit(0);
            return code == -1 ? std::string("runs") : "ended with " + std::to_string(code);
        };
        return "tray " + state(tray) + ", trayer " + state(trayer) + ", Xvfb " + state(xvfb) +
               (displayAnswers(display) ? " and answers" : " and does not answer");
    }
    // A session bus for the tray; without one the tray gets an address
    // that leads nowhere.
    void startSessionBus() {
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        busAddress = bus->readLine(30);
    }
    // dunst, a real notification server, on a bus of the test's own, with
    // dbus-monitor recording every "Notify" call.
    void startNotificationServer() {
        startSessionBus();
        connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(busAddress), kConnectionName));
        ChildProcess::Launch m;
        m.argv = {"dbus-monitor", "--address", busAddress,
                  "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"};
        m.outputFile = folders.dir() / "dbus-monitor.txt";
        monitor = std::make_unique<ChildProcess>(m);
        // The monitor has become one once the bus took its name back.
        ASSERT_TRUE(waitFor([&] { return monitored().find("member=NameLost") != std::string::npos; }));

        ChildProcess::Launch d;
        d.argv = {"dunst"};
        d.setEnv = {{"DBUS_SESSION_BUS_ADDRESS", busAddress}};
        d.outputFile = folders.dir() / "dunst.log";
        dunst = std::make_unique<ChildProcess>(d);
        ASSERT_TRUE(waitUntil(
            [&] { return connection->interface()->isServiceRegistered("org.freedesktop.Notifications").value(); },
            60000));
    }
    std::string monitored() const {
        std::ifstream in(folders.dir() / "dbus-monitor.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The fake agent in state 12 on a portal, an administrator signed in,
    // Cumulo enabled in the test's folder; more values on top.
    void startAgent(const QString& version, const ReportValues& more = {}) {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api", true, pageFolder);
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        // The server-event listener's check that the daemon is up.
        agent->script(AAPI_GET, "/status/agent", {{200, "<obj class=\"AgentStatus\"/>"}});
        QDir().mkpath(cumulo());
        ReportValues values = withValues(kConnectedPortalReport, {{"CloudSyncPath", cumulo()},
                                                                  {"CloudFolderService", "Enabled"},
                                                                  {"CloudFolderShortcutsShow", "true"},
                                                                  {"productName", "Acme"},
                                                                  {"serviceVersion", version},
                                                                  {"httpSrvPort", QString::number(agent->webPort())}});
        agent->setStatusReport(statusReport(withValues(values, more)).toStdString());
    }
    QString cumulo() const { return QString::fromStdString(folders.dir() / "Cumulo"); }
    ChildProcess::Launch trayLaunch() const {
        ChildProcess::Launch t;
        t.argv = {builtPath(ZOVRA_TRAY_BIN)};
        t.setEnv = {{"QT_QPA_PLATFORM", "xcb"},
                    {"ZOVRA_INSTALLDIR", install},
                    {"ZOVRA_API_SOCKET", folders.dir() / "api"},
                    {"DBUS_SESSION_BUS_ADDRESS",
                     busAddress.empty() ? "unix:path=" + folders.dir() / "no-bus" : busAddress}};
        t.errorFile = folders.dir() / "tray.err";
        return t;
    }
    void startTray() { tray = std::make_unique<ChildProcess>(trayLaunch()); }
    std::string bookmarks() const {
        std::ifstream in(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The tray's windows that are on screen.
    static std::vector<std::string> trayWindows() { return lines(output("xdotool search --onlyvisible --class zovra")); }
    // Those of them whose window type (_NET_WM_WINDOW_TYPE_...) is the one
    // given: "POPUP_MENU" for a menu, "TOOLTIP" for a balloon.
    static std::vector<std::string> trayWindowsOfType(const std::string& type) {
        std::vector<std::string> found;
        for (const std::string& window : trayWindows())
            if (output("xprop -id " + window + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_" + type) !=
                std::string::npos)
                found.push_back(window);
        return found;
    }
    // A visible window whose name matches the pattern, once mapped.
    static std::string waitForWindow(const std::string& name) {
        std::string window;
        waitFor([&] {
            const std::vector<std::string> found = lines(output("xdotool search --onlyvisible --name " + shellQuoted(name)));
            window = found.empty() ? std::string() : found.front();
            return !window.empty();
        });
        return window;
    }
    // Whether the window shows one colour only (a page not drawn yet).
    bool isPlain(const std::string& window) const {
        const std::string geometry =
            output("xwininfo -id " + window + " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} "
                   "/Width/{w=$2} /Height/{h=$2} END{print w \"x\" h \"+\" x \"+\" y}'");
        const std::string colours = output("convert " + shellQuoted("xwd:" + folders.dir() / "Xvfb_screen0") +
                                           " -crop " + geometry.substr(0, geometry.find('\n')) +
                                           " -format %k info:");
        return colours.empty() || std::stoi(colours) <= 1;
    }
    // The tray icon's window once trayer has taken it in: before that it
    // can be a window of its own on the root.
    std::string waitForTrayIcon() const {
        std::string icon;
        waitFor([&] {
            const std::vector<std::string> windows = trayWindows();
            icon = windows.empty() ? std::string() : windows.front();
            return !icon.empty() && isEmbedded(icon);
        });
        return icon;
    }
    static bool isEmbedded(const std::string& window) {
        for (const std::string& line : lines(output("xwininfo -tree -id " + window)))
            if (line.find("Parent window id:") != std::string::npos)
                return line.find("(the root window)") == std::string::npos;
        return false;
    }
    // Clicks a window at (x, y) until what the click should bring about is
    // seen: trayer moves its icons while it lays itself out again, so a
    // click can land where the window no longer is.
    static bool clickUntil(const std::string& window, int x, int y, int button, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                   " click " + std::to_string(button));
            if (waitFor(done, 15)) return true;
        }
        return false;
    }
    // What a user reads in the window: its page selected with the mouse from
    // corner to corner, read back from the X primary selection.
    static std::string readWindow(const std::string& window) {
        const std::array<int, 4> place = placeOf(window);
        const int x = place[0], y = place[1], width = place[2], height = place[3];
        if (width == 0) return "";
        output("xdotool mousemove " + std::to_string(x + 4) + " " + std::to_string(y + 4) + " mousedown 1 mousemove " +
               std::to_string(x + width / 2) + " " + std::to_string(y + height / 2) + " mousemove " +
               std::to_string(x + width - 4) + " " + std::to_string(y + height - 4) + " mouseup 1");
        const std::string text = output("timeout 10 xclip -o -selection primary");
        // A click where the drag ended, beside the page's content, clears it.
        output("xdotool click 1");
        return text;
    }
    // Waits until the window's text holds every one of these and no value
    // is still loading (a "…" outside them: a label whose "…" tells of a
    // dialog, such as "Add a folder…", is asked for as it reads); the last
    // text read.
    static std::string waitForText(const std::string& window, const std::vector<std::string>& wanted) {
        std::string text;
        waitFor([&] {
            text = readWindow(window);
            std::string rest = text;
            for (const std::string& w : wanted) {
                if (text.find(w) == std::string::npos) return false;
                for (size_t at; (at = rest.find(w)) != std::string::npos;) rest.erase(at, w.size());
            }
            return rest.find("…") == std::string::npos;
        });
        return text;
    }
    // The window's place on screen: x, y, width, height.
    static std::array<int, 4> placeOf(const std::string& window) {
        std::istringstream in(output("xwininfo -id " + window +
                                     " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} "
                                     "/Width/{w=$2} /Height/{h=$2} END{print x, y, w, h}'"));
        std::array<int, 4> place{-1, -1, 0, 0};
        in >> place[0] >> place[1] >> place[2] >> place[3];
        return place;
    }
    // The tray's windows on screen outside the system tray: the wizard and,
    // while one is open, its modal.
    static std::vector<std::string> windowsOnTheDesktop() {
        std::vector<std::string> found;
        for (const std::string& window : trayWindows())
            if (!isEmbedded(window)) found.push_back(window);
        return found;
    }
    // A window of the tray outside the system tray, once it is on screen
    // at that size; empty when none comes within the seconds.
    static std::string waitForDesktopWindow(int width, int height, int seconds = 60) {
        std::string found;
        waitFor([&] {
            for (const std::string& window : windowsOnTheDesktop()) {
                const std::array<int, 4> place = placeOf(window);
                if (place[2] == width && place[3] == height) found = window;
            }
            return !found.empty();
        }, seconds);
        return found;
    }
    // A digest of what the window shows in that rectangle of its own.
    std::string picture(const std::string& window, int x, int y, int w, int h) const {
        const std::array<int, 4> place = placeOf(window);
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(place[0] + x) +
                                 "+" + std::to_string(place[1] + y);
        return output("convert " + shellQuoted("xwd:" + folders.dir() / "Xvfb_screen0") + " -crop " + crop +
                      " -format %# info:");
    }
    // How many pixels of that rectangle of the window show the colour
    // ("#rrggbb"), give or take the shades of smoothed text.
    int pixelsOf(const std::string& window, int x, int y, int w, int h, const std::string& colour) const {
        const std::array<int, 4> place = placeOf(window);
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(place[0] + x) +
                                 "+" + std::to_string(place[1] + y);
        const std::string count = output("convert " + shellQuoted("xwd:" + folders.dir() / "Xvfb_screen0") +
                                         " -crop " + crop + " +repage -alpha off -fuzz 10% -fill black +opaque " +
                                         shellQuoted(colour) + " -fill white -opaque " + shellQuoted(colour) +
                                         " -format '%[fx:round(mean*w*h)]' info:");
        return count.empty() ? -1 : std::stoi(count);
    }
    // A left click at that point of the window, with the pointer there.
    static void clickAt(const std::string& window, int x, int y) {
        output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1");
    }
    // Typed as keys on the keyboard.
    static void type(const std::string& text) { output("xdotool type --delay 20 " + shellQuoted(text)); }
    static void key(const std::string& name) { output("xdotool key " + name); }
    // Notices stay on screen for seconds only: the screen is copied now
    // and made a PNG when the test ends.
    void screenshot(const std::string& name) {
        std::filesystem::copy_file(folders.dir() / "Xvfb_screen0", folders.dir() / (name + ".xwd"),
                                   std::filesystem::copy_options::overwrite_existing);
        screenshots.push_back(name);
    }

    // Set by a test's constructor for another screen.
    std::string screenSize = "1280x800x24";
    // The agent's web pages; a test may serve its own.
    std::string pageFolder = sourcePath("tests/fixtures/admingui");
    TrayTestFolders folders;
    std::unique_ptr<ChildProcess> xvfb, trayer, bus, tray, monitor, dunst;
    static constexpr const char* kConnectionName = "tray-desktop-test";
    std::unique_ptr<QDBusConnection> connection;
    std::unique_ptr<FakeAgent> agent;
    std::string display;
    std::string busAddress;
    std::string install;
    std::vector<std::string> screenshots;
};
