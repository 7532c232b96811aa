// The shell commands in process, against the fake agent's API and web side:
// the requests each sends, the boxes it shows with their texts, the page or
// clipboard it ends with.
#include "UNIX_GUI/shellExt/commands/CmdAccessToStubFolder.h"
#include "UNIX_GUI/shellExt/commands/CmdCopyLink.h"
#include "UNIX_GUI/shellExt/commands/CmdSyncFolder.h"
#include "UNIX_GUI/shellExt/commands/CmdSyncedFileVersions.h"
#include "UNIX_GUI/shellExt/commands/CmdViewOnline.h"
#include "UNIX_GUI/shellExt/commands/WYXMessage.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/ModalDriver.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

// Values go in as raw XML in the order given, so a caller escapes markup itself: the versions test
// writes "&amp;" to get "&" into its url.
std::string object(const std::vector<std::pair<const char*, std::string>>& members) {
    std::string xml = "<obj>";
    for (const auto& m : members) xml += std::string("<att id=\"") + m.first + "\"><val>" + m.second + "</val></att>";
    return xml + "</obj>";
}

// The agent's list of cloud folders not synced here.
std::string folderList(const std::vector<std::pair<const char*, const char*>>& idsAndUrls) {
    // Each entry is an object whose one "folderEntry" attribute holds a second object with the id
    // and the address. Neither text is escaped.
    std::string xml = "<list>";
    for (const auto& f : idsAndUrls)
        xml += std::string("<obj><att id=\"folderEntry\"><obj><att id=\"id\"><val>") + f.first +
               "</val></att><att id=\"cumuloUrl\"><val>" + f.second + "</val></att></obj></att></obj>";
    return xml + "</list>";
}

// Closes any modal box it finds, counting them: for runs that must show none.
class NoBoxExpected {
public:
    // The timer fires in whatever event loop is running, a modal box's own loop included, so a box
    // that blocks the code under test is still closed. The connection ends with the timer, which
    // is a member, so the captured this cannot outlive the guard.
    NoBoxExpected() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                ++shown;
                box->close();
            }
        });
        timer.start(50);
    }
    // Counts closings, one per tick: a box that survived close() would be counted again 50 ms
    // later. Tests compare it with zero, where that makes no difference.
    int shown = 0;

private:
    QTimer timer;
};

class ShellCommandsTest : public WebViewFixture {
protected:
    void SetUp() override {
        WebViewFixture::SetUp();
        stopModelConnection();
        // Commands look for the agent's socket under this path, so the override has to stand
        // before a test builds one.
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        report({});
        QDir().mkpath(sync() + "/Team");
    }
    // Starts from kConnectedPortalReport on each call, so values from an earlier call's more are
    // not kept. The test's port, server name and sync root go on first and more goes on last.
    void report(const ReportValues& more) {
        agent->setStatusReport(statusReport(withValues(withValues(kConnectedPortalReport,
                                                                  {{"httpSrvPort", port()},
                                                                   {"serverName", "portal.test"},
                                                                   {"CloudSyncPath", sync()}}),
                                                       more))
                                   .toStdString());
    }
    QString sync() const { return QString::fromStdString(folders.dir() / "Sync"); }
    // Several commands share this one path; the command's name keeps their scripts apart, so a
    // test can script the folder list and the start of syncing side by side. Answers are listed in
    // the order the requests should meet them.
    void cloudSync(const char* command, std::vector<FakeAgentAnswer> answers) {
        agent->script(AAPI_POST, "/config/cloudsync", std::move(answers), command);
    }
    // Looks for the name as a complete <val> element, so a longer command that merely contains it
    // is not counted.
    size_t cloudSyncRequests(const std::string& command) const {
        size_t n = 0;
        for (const FakeAgentRequest& r : agent->requests())
            if (r.path == "/config/cloudsync" && r.body.find("<val>" + command + "</val>") != std::string::npos) ++n;
        return n;
    }
    // The next box's title and text, closed with the button given.
    void readBox(const QString& button, QString& title, QString& text, int& boxes) {
        // The callback runs later, from the event loop, and writes through the caller's
        // references, so title, text and boxes must live until the box has been answered. A failed
        // ASSERT_NE leaves only the callback: boxes stays 0 and the caller's wait then fails the
        // test.
        ModalDriver::answerNext(button, [&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            ASSERT_NE(box, nullptr);
            ++boxes;
            title = box->windowTitle();
            text = box->text();
        }, 60000);
    }

    UrlRecorder urls{{"https"}};
    // Tests call last() only after building a command, since the notifier they want is the one
    // belonging to that command.
    NotifierSeam seam;
};

TEST_F(ShellCommandsTest, ViewOnlineOfAFolderIdOpensItsAddress) {
    // The wanted id comes second, so taking the first entry instead of matching the id would open
    // "/folders/7".
    cloudSync("getNotSyncedFoldersList", {{200, folderList({{"7", "/folders/7"}, {"123", "/folders/123"}})}});
    CmdViewOnline command("123");
    ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); }, 60000));
    // The host is the report's serverName and the listed address becomes a query value, so each
    // "/" in "/folders/123" is sent as "%2F".
    EXPECT_EQ(urls.opened[0].toString(QUrl::FullyEncoded).toStdString(),
              "https://portal.test?GUI_openFmFolder=%2Ffolders%2F123&GUI_fmPreview=true");
}

TEST_F(ShellCommandsTest, ViewOnlineOfAnUnlistedFolderIdSaysSo) {
    cloudSync("getNotSyncedFoldersList", {{200, folderList({{"7", "/folders/7"}, {"123", "/folders/123"}})}});
    int boxes = 0;
    QString title, text;
    // Armed before the command is built, so that a box shown while the constructor is still
    // running is answered too.
    readBox("OK", title, text, boxes);
    CmdViewOnline command("124");
    ASSERT_TRUE(waitUntil([&] { return boxes == 1; }, 60000));
    EXPECT_EQ(title, "");
    EXPECT_EQ(text, ": Browse online failed (folderID 124)");
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(ShellCommandsTest, VersionsAlwaysAddTheirSuffix) {
    // Parsing the XML turns "&amp;" into "&", so the command receives "?GUI_openFmFile=%2Fa&x=1".
    // That already is a query, and the suffix must join it with "&" while "%2F" stays encoded
    // once.
    cloudSync("getCumuloUrl", {{200, object({{"rc", "Ok"}, {"url", "?GUI_openFmFile=%2Fa&amp;x=1"}})}});
    CmdSyncedFileVersions command(sync() + "/Team");
    ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); }, 60000));
    EXPECT_EQ(urls.opened[0].toString(QUrl::FullyEncoded).toStdString(),
              "https://portal.test?GUI_openFmFile=%2Fa&x=1&GUI_fmVersions=true");
}

TEST_F(ShellCommandsTest, StoppingInTheCachingRootAsksAndRetriesWhileFilesAreInUse) {
    report({{"isCachingModeEnabled", "true"}});
    // The first request is told that files are open and the second succeeds, so the test can
    // finish only if the alert's button sends the request again.
    cloudSync("removeFromCloudSync",
              {{200, object({{"RemoveCumuloRC", "FolderHasOpenFiles"}})}, {200, object({{"RemoveCumuloRC", "OK"}})}});
    QString page;
    // The answer for the alert is armed from inside the question's callback, so it cannot catch
    // the question itself and is waiting when the alert appears. Both callbacks add their page's
    // name to page, which records the order.
    ModalDriver::answerNext("pushButtonYesStopSyncingQuestion", [&](QWidget* box) {
        page = qobject_cast<WYXMessage*>(box)->form()->stackedWidget->currentWidget()->objectName();
        ModalDriver::answerNext("pushButtonTryAgainAlert", [&](QWidget* alert) {
            page += " " + qobject_cast<WYXMessage*>(alert)->form()->stackedWidget->currentWidget()->objectName();
        }, 120000);
    }, 120000);
    CmdSyncFolder command(false, sync() + "/Team");
    RecordingOsNotifications* notifier = seam.last();
    ASSERT_NE(notifier, nullptr);
    // The limit is longer than the 120 seconds allowed for each box. On a timeout page tells how
    // far the dialogue got: empty, the question only, or both.
    ASSERT_TRUE(waitUntil([&] { return !notifier->shown.empty(); }, 180000)) << page.toStdString();
    EXPECT_EQ(page, "pageStopSyncingQuestion pageStopSyncingAlert");
    EXPECT_EQ(cloudSyncRequests("removeFromCloudSync"), 2u);
    // The refused first attempt must not notify; only the final success does.
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].title, "Stopped syncing");
    EXPECT_EQ(notifier->shown[0].text, sync() + "/Team was removed from your synced folders list.");
}

TEST_F(ShellCommandsTest, OutsideTheCachingRootThereIsNoQuestion) {
    report({{"isCachingModeEnabled", "true"}});
    cloudSync("removeFromCloudSync", {{200, object({{"RemoveCumuloRC", "OK"}})}});
    // Created before the command so that a box shown during construction is counted as well.
    NoBoxExpected guard;
    // A sibling whose name only starts like the root is outside it.
    const QString sibling = sync() + "2/Team";
    CmdSyncFolder command(false, sibling);
    RecordingOsNotifications* notifier = seam.last();
    ASSERT_TRUE(waitUntil([&] { return !notifier->shown.empty(); }, 60000));
    // The wait above kept the event loop running until the notification, which is what gave the
    // guard's timer its chance to see a box.
    EXPECT_EQ(guard.shown, 0);
    EXPECT_EQ(cloudSyncRequests("removeFromCloudSync"), 1u);
}

TEST_F(ShellCommandsTest, AnUnknownResultFailsWithTheFoldersName) {
    // "Busy" is neither "OK" nor "FolderHasOpenFiles": it must end in the failure box, without a
    // retry alert. The answer carries no further text, so the message stops after the colon.
    cloudSync("removeFromCloudSync", {{200, object({{"RemoveCumuloRC", "Busy"}})}});
    int boxes = 0;
    QString title, text;
    readBox("OK", title, text, boxes);
    CmdSyncFolder command(false, sync() + "/Team");
    ASSERT_TRUE(waitUntil([&] { return boxes == 1; }, 60000));
    EXPECT_EQ(title, "Stop syncing");
    EXPECT_EQ(text, "Failed to stop syncing " + sync() + "/Team: ");
}

TEST_F(ShellCommandsTest, AStubFolderTheAgentDoesNotListFails) {
    cloudSync("getNotSyncedFoldersList", {{200, folderList({{"7", "/folders/7"}})}});
    int boxes = 0;
    QString title, text;
    // Two boxes follow each other: the confirmation, then the failure. The reader for "OK" is
    // armed only once the confirmation is up, so it picks up the second one.
    ModalDriver::answerNext("pushButtonSyncOk", [&](QWidget*) { readBox("OK", title, text, boxes); }, 60000);
    CmdAccessToStubFolder command(5);
    ASSERT_TRUE(waitUntil([&] { return boxes == 1; }, 60000));
    EXPECT_EQ(title, "Sync cloud folder");
    EXPECT_EQ(text, "Failed Syncing folder: Internal Error in the service - Unable to find folder id:5");
    // The lookup in the list failed first, so no request to start syncing may have gone out.
    EXPECT_EQ(cloudSyncRequests("startSyncingFolder"), 0u);
}

TEST_F(ShellCommandsTest, AnExistingLocalFolderGoesToTheMergePageAsItIsHere) {
    // Both commands are scripted because the second request depends on the first: the entry found
    // for id 5 is sent back to the agent when syncing starts.
    cloudSync("getNotSyncedFoldersList", {{200, folderList({{"5", "/folders/5"}})}});
    cloudSync("startSyncingFolder",
              {{200, object({{"startSyncingFolderRC", "FolderAlreadyExists"}, {"localFolder", "/home/u/Team"}})}});
    ModalDriver::answerNext("pushButtonSyncOk", {}, 60000);
    CmdAccessToStubFolder command(5);
    // The path is taken from the answer's "localFolder", so this wait also shows that the
    // "FolderAlreadyExists" answer has been handled.
    ASSERT_TRUE(waitUntil([&] { return command.getPath() == "/home/u/Team"; }, 60000));
    EXPECT_TRUE(command.getFolderIsCaching());
    const std::vector<FakeAgentRequest> requests = agent->requests();
    bool sentEntry = false;
    // Searches for the listed address in the start request's body. With several such requests the
    // last one decides.
    for (const FakeAgentRequest& r : requests)
        if (r.body.find("startSyncingFolder") != std::string::npos)
            sentEntry = r.body.find("/folders/5") != std::string::npos;
    EXPECT_TRUE(sentEntry);
}

TEST_F(ShellCommandsTest, ACopiedLinkReachesTheClipboardKeeperWithoutALineEnd) {
    const std::string bin = folders.dir() / "bin";
    std::filesystem::create_directories(bin);
    {
        // The inner block closes the stream, so the script is completely written before it is made
        // executable and run.
        std::ofstream script(bin + "/xclip");
        // The arguments are saved one per line. Standard input goes to a temporary file that is
        // then renamed, so xclip.in never exists half written.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << bin << "/xclip.args\ncat > " << bin << "/xclip.tmp && mv "
               << bin << "/xclip.tmp " << bin << "/xclip.in\n";
    }
    chmod((bin + "/xclip").c_str(), 0755);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The folder goes in front of the old PATH, so this xclip is found first while the script
    // still finds cat and mv.
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    {
        // The block ends the command's life before PATH is put back.
        CmdCopyLink command(sync() + "/Team/a b.txt");
        EXPECT_EQ(command.getResourceName(), "a b.txt");
        command.close(WYXCommandInterface::CloseReasonOk, "https://l/x");
        RecordingOsNotifications* notifier = seam.last();
        ASSERT_EQ(notifier->shown.size(), 1u);
        EXPECT_EQ(notifier->shown[0].title, "Public link copied");
        EXPECT_EQ(notifier->shown[0].text,
                  "A public link for a b.txt has been copied to your clipboard and can now be shared with others.");
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://l/x");
    std::ifstream in(bin + "/xclip.in"), args(bin + "/xclip.args");
    // Compares the whole input, so a trailing line end would fail here. A file that was never
    // written reads as empty and fails too.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://l/x");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}), "-selection\nclipboard\n");
    // A path ending in the separator names nothing.
    CmdCopyLink folder(sync() + "/Team/");
    EXPECT_EQ(folder.getResourceName(), "");
}

}  // namespace
