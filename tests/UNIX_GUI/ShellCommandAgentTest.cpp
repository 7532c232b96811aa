// Shell commands of the built zovra-tray against the built zovra-agent,
// signed in to the test portal with one synced folder: the commands'
// effects are read from outside, in the agent's configuration, at the
// browser (a recording xdg-open first on PATH) and on the X clipboard kept
// by the real xclip after the command ended.
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include "db/DataSet.h"

#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::eventually;
using datasettest::text;

// The account's device and the portal commands that follow all use this one name, so the commands
// reach the agent that signed in.
const char kDevice[] = "menu-pc";
// One id ties four places together: the sync_folders command, the portal's folder details, the
// agent's foldersList and the sync_upload command. It goes out as text in the first three and as a
// number in the last; if one differed, the portal and the agent would talk about different
// folders.
constexpr int kFolder = 4101;

// SetUp brings the whole chain up to a folder that has demonstrably synced, so each test only runs
// one command with run(), waits for its exit and reads the effect from outside. The waits between
// the steps matter: a command run earlier could meet an agent that does not know the folder yet.
class ShellCommandAgentTest : public TrayDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        std::filesystem::create_directories(bin());
        // The script writes its first argument without a newline and renames the finished file, so
        // recorded() finds either nothing or the full address. The stream is a temporary, closed
        // at the end of this statement, so the script is complete before it can be run.
        std::ofstream(bin() + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > " << bin() << "/xdg-open.tmp && mv "
                                           << bin() << "/xdg-open.tmp " << bin() << "/xdg-open.out\n";
        // Without the execute bit the PATH search would pass over this script and go on to a real
        // xdg-open.
        std::filesystem::permissions(bin() + "/xdg-open", std::filesystem::perms::owner_all);

        link = std::make_unique<AgentPortal>(portal);
        realAgent.usePortal(*link);
        realAgent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}});
        ASSERT_TRUE(realAgent.connect(client)) << realAgent.output();
        TestPortal::Account account;
        account.user = "menu-user";
        account.password = "menu password";
        account.device = kDevice;
        account.secret = "menu-secret";
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
        // The account and its folder are registered before the sign-in below, so the portal can
        // already answer for both when the agent logs in.
        portal.account(account);
        portal.command({{"cmd", "sync_folders"},
                        {"device", kDevice},
                        {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(kFolder)}}}}});
        ASSERT_EQ(agenttest::signIn(client, account.user, account.password), 200);
        // The 200 above only answers the sign-in request; the connection to the portal comes up on
        // its own time and is polled for here.
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << realAgent.output();

        // The folders only once connected: the engine attaches what it
        // finds then.
        root = temp / "Sync";
        docs = root + "/Docs";
        std::filesystem::create_directories(docs + "/Drafts");
        std::ofstream(docs + "/report.txt") << "quarterly figures\n";
        // The portal's details of the folder give its address in the portal.
        TestPortal::Route details;
        // The cumuloUrl given here is what the view-online test sees again: "/Docs" plus
        // "/report.txt" becomes %2FDocs%2Freport.txt in the opened address.
        details.method = "POST";
        details.path = "";
        details.body = "<obj><att id=\"updatedFolders\"><list><obj><att id=\"rc\"><val>0</val></att><att id=\"id\"><val>" +
                       std::to_string(kFolder) + "</val></att><att id=\"cumuloUrl\"><val>/Docs</val></att>"
                       "<att id=\"folderEntry\"><obj><att id=\"name\"><val>Docs</val></att></obj></att></obj></list></att>"
                       "</obj>";
        portal.route(details, "getUpdatedFoldersList");
        // The root path and the folder list are stored first and the mode is enabled last, so sync
        // starts with its whole configuration in place.
        ASSERT_EQ(apiPut(client, "/config/cloudsync/path", "<val>" + root + "</val>"), 200) << realAgent.output();
        const std::string list =
            "<obj class=\"MultiFoldersListTopic\"><att id=\"foldersList\"><list><obj><att id=\"id\"><val>" +
            std::to_string(kFolder) + "</val></att><att id=\"name\"><val>Docs</val></att><att id=\"isEnabled\">"
            "<val>true</val></att><att id=\"localFolder\"><val>" + docs + "</val></att></obj></list></att></obj>";
        ASSERT_EQ(apiPut(client, "/config/cloudsync/multiFoldersListTopic", list), 200) << realAgent.output();
        ASSERT_EQ(apiPut(client, "/config/cloudsync/mode", "<val>enabled</val>"), 200) << realAgent.output();
        // The portal pulls the folder's changes as its sync role does, once
        // the engine opened its sync connection: the sub-folder reaches it.
        ASSERT_TRUE(eventually([&] {
            // The command throws as long as the portal cannot carry it out. Turning that into
            // false lets eventually() try again, where an escaping exception would end the set-up.
            try {
                portal.command({{"cmd", "sync_upload"}, {"device", kDevice}, {"folders", JsonValue::Array{kFolder}}});
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        })) << realAgent.output();
        // Drafts showing up in the portal's log proves that the engine has scanned the folder and
        // reported it, which a 200 on the configuration alone would not.
        ASSERT_TRUE(eventually([&] {
            for (const JsonValue& e : portal.log({{"kind", "sync_change"}}))
                if (e["name"].asString() == "Drafts") return true;
            return false;
        })) << text(apiGet(client, "/proc/cloudsync/serviceStatus"), "id") << "\n" << portalLog() << realAgent.output();
        startNotificationServer();
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed, so it must cope with a half-built
    // state. The command goes first, while its agent still runs, and a portal that refuses to stop
    // the upload must not keep the agent from being terminated.
    void TearDown() override {
        tray.reset();
        try {
            portal.command({{"cmd", "sync_upload"}, {"device", kDevice}, {"on", false}});
        } catch (const std::runtime_error&) {
        }
        client.disconnect();
        realAgent.terminate();
        TrayDesktopFixture::TearDown();
    }
    // For failure messages: one entry per line, without the "request" and "frame" entries.
    std::string portalLog() {
        std::string out;
        for (const JsonValue& e : portal.log())
            if (e["kind"].asString() != "request" && e["kind"].asString() != "frame") out += e.dump() + "\n";
        return out;
    }
    std::string bin() const { return folders.dir() / "bin"; }
    // A file that was never written reads as an empty string, so a browser that was not started
    // shows up as a failed comparison in the test.
    std::string recorded(const std::string& name) const {
        std::ifstream in(bin() + "/" + name + ".out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The command as a user or script starts it, on the agent's socket.
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) {
        // The arguments follow SHELLEXTCMD in the order given: run({"12", path}) starts the tray
        // binary with SHELLEXTCMD, 12 and the path.
        ChildProcess::Launch launch = trayLaunch();
        launch.argv = {builtPath(ZOVRA_TRAY_BIN), "SHELLEXTCMD"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.setEnv["ZOVRA_API_SOCKET"] = realAgent.socketPath();
        // The recording script's directory comes first and the rest of PATH stays, since the
        // command still needs tools such as xclip. The check for an unset PATH is needed because a
        // null pointer must not be made into a string.
        launch.setEnv["PATH"] = bin() + ":" + (getenv("PATH") ? getenv("PATH") : "");
        return std::make_unique<ChildProcess>(launch);
    }
    std::string trayErrors() const { return agenttest::slurp(folders.dir() / "tray.err"); }

    // The order of these members counts: temp and portal are built before the agent and the link
    // that are handed them, and destroyed after them.
    TempDir temp;
    TestPortal portal;
    std::unique_ptr<AgentPortal> link;
    agenttest::AgentProcess realAgent{temp};
    AAPITestClient client;
    std::string root;
    std::string docs;
};

// The command gets an absolute path, yet the configuration must hold just "Drafts", the name
// relative to the synced folder. Looking at the first list entry is enough, as SetUp configures a
// single folder.
TEST_F(ShellCommandAgentTest, ExcludingASubfolderWritesItIntoTheFoldersConfiguration) {
    tray = run({"12", docs + "/Drafts"});
    EXPECT_EQ(tray->waitExit(120000), 0) << trayErrors() << realAgent.output();
    const DataSet list = apiGet(client, "/config/cloudsync/multiFoldersListTopic/foldersList");
    ASSERT_NE(list, DataSet::NullDataSet) << realAgent.output();
    const DataSet excluded = (*list.begin()).getAttributeNoThrow("excludeFolders");
    ASSERT_NE(excluded, DataSet::NullDataSet) << DataSet::toXML(list);
    std::vector<std::string> names;
    // Collecting every entry makes the comparison fail on a duplicate or an extra exclusion too,
    // not only on a missing one.
    for (auto it = excluded.begin(); !it.atEnd(); ++it) names.push_back((*it).value(""));
    EXPECT_EQ(names, std::vector<std::string>{"Drafts"}) << DataSet::toXML(list);
    EXPECT_NE(monitored().find("Drafts is now excluded from your synced folders."), std::string::npos) << monitored();
}

// Both routes carry the same address, so the test holds whichever request the agent makes. The
// local link hides the fixture's member of that name.
TEST_F(ShellCommandAgentTest, ACopiedLinkStaysOnTheClipboardAfterTheCommandEnded) {
    const std::string link = "https://portal.test/s/Q7x";
    // The agent asks with "createShare" or, for an older portal, with
    // "copyLink", whose answer it passes on as it came.
    TestPortal::Route share;
    share.method = "POST";
    share.path = "";
    share.body = "<obj><att id=\"rc\"><val>0</val></att><att id=\"publicLink\"><val>" + link + "</val></att></obj>";
    portal.route(share, "createShare");
    share.body = "<obj class=\"CopyLinkResult\"><att id=\"rc\"><val>Ok</val></att><att id=\"linkUrl\"><val>" + link +
                 "</val></att></obj>";
    portal.route(share, "copyLink");
    // Marked before the command starts, so the requests SetUp caused are not taken for the
    // command's own.
    const int since = portal.mark();
    tray = run({"10", docs + "/report.txt"});
    EXPECT_EQ(tray->waitExit(120000), 0) << trayErrors() << realAgent.output();
    const std::vector<JsonValue> asked = portal.log({{"kind", "request"}, {"method", "POST"}, {"path", ""}}, since);
    ASSERT_FALSE(asked.empty()) << portalLog();
    const std::string request = asked.back()["body"].asString();
    EXPECT_NE(request.find("report.txt"), std::string::npos) << request;
    // The real xclip keeps the text for the display once the command is gone.
    EXPECT_EQ(output("xclip -o -selection clipboard"), link);
    EXPECT_NE(monitored().find("report.txt"), std::string::npos) << monitored();
}

TEST_F(ShellCommandAgentTest, ViewOnlineOfAFileOpensItsPortalAddress) {
    tray = run({"4", docs + "/report.txt"});
    EXPECT_EQ(tray->waitExit(120000), 0) << trayErrors() << realAgent.output();
    const std::string opened = recorded("xdg-open");
    // An administrator's browser gets a ticket page that posts the address.
    if (opened.rfind("file://", 0) == 0) {
        const std::string page = agenttest::slurp(QUrl(QString::fromStdString(opened)).toLocalFile().toStdString());
        EXPECT_NE(page.find("action=\"https://portal.test/Portalia/sso\""), std::string::npos) << page;
        // The same target as in the direct case below, but inside an HTML attribute, where & is
        // written as &amp;.
        EXPECT_NE(page.find("value=\"/Portalia?GUI_openFmFolder=%2FDocs%2Freport.txt&amp;GUI_fmPreview=true\""),
                  std::string::npos)
            << page;
    } else {
        EXPECT_EQ(opened, "https://portal.test/Portalia?GUI_openFmFolder=%2FDocs%2Freport.txt&GUI_fmPreview=true");
    }
}

}  // namespace
