#pragma once
// What a person's journeys through the built zovra-tray on the desktop share:
// the real agent on the test portal behind the tray, the texts a person must
// never read, the notices as the notification server received them, the
// tray's menu walked with the keys, zovractl's answers read from outside,
// and what a failure needs to be understood.
#include "tests/UNIX_GUI/RealAgentDesktopFixture.h"
#include "tests/UNIX_GUI/UnreadableTexts.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

class JourneyTrayFixture : public RealAgentDesktopFixture {
protected:
    // The first thing in the text that a person must never read.
    static std::string unreadable(const std::string& text) {
        static const std::regex faults(kUnreadableTexts);
        std::smatch found;
        return std::regex_search(text, found, faults) ? found.str() : std::string();
    }
    std::string trayLog() const { return agenttest::slurp(folders.dataLocation() + "/trayicon.txt"); }
    std::string whatWasShown(const std::string& step) {
        screenshot(journeyName() + ".Failed");
        return "at " + step + "; windows on the desktop: " + std::to_string(windowsOnTheDesktop().size()) + "; " +
               programsState() + "\ntray log:\n" + trayLog() + "\ntray errors:\n" +
               agenttest::slurp(folders.dir() / "tray.err") + "\nagent:\n" + realAgent->output();
    }
    // The standard output of zovractl run with these arguments (shell words,
    // quoted by the caller) on the agent's socket, as a person reads it.
    std::string zovractl(const std::string& arguments) {
        return agenttest::shell("ZOVRA_API_SOCKET=" + shellQuoted(realAgent->socketPath()) + " " +
                                shellQuoted(builtPath(ZOVRACTL_BIN)) + " " + arguments + " 2>/dev/null");
    }
    // The notices' titles and texts as dbus-monitor recorded them.
    std::vector<std::string> notices() const {
        std::vector<std::string> strings;
        for (const std::string& line : lines(monitored())) {
            const size_t at = line.find("string \"");
            if (at != std::string::npos) strings.push_back(line.substr(at + 8, line.rfind('"') - at - 8));
        }
        return strings;
    }
    bool noticed(const std::string& title, const std::string& text) const {
        const std::vector<std::string> shown = notices();
        for (size_t i = 0; i + 1 < shown.size(); ++i)
            if (shown[i] == title && shown[i + 1] == text) return true;
        return false;
    }
    // Opens the icon's menu and takes an entry with the keys until what the
    // entry brings about is seen: the entries are enabled only once the tray
    // has read the agent's state, so keys that came earlier leave the menu
    // open or take no entry. A menu left open is closed with an Escape sent
    // to the menu itself.
    static bool pickUntil(const std::string& icon, const std::string& keys, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (!clickUntil(icon, 8, 8, 3, [] { return !trayWindowsOfType("POPUP_MENU").empty(); })) continue;
            const std::vector<std::string> menus = trayWindowsOfType("POPUP_MENU");
            if (menus.empty()) continue;
            output("xdotool key --window " + menus.front() + " " + keys);
            if (waitFor(done, 30)) return true;
            for (const std::string& menu : trayWindowsOfType("POPUP_MENU"))
                output("xdotool key --window " + menu + " Escape");
        }
        return false;
    }

private:
    static std::string journeyName() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(test->test_suite_name()) + "." + test->name();
    }
};
