/*
 * Drives the manager that downloads portal files into local copies and uploads their edits,
 * against a test portal and a clock that the tests move by hand. A typical test starts the
 * manager, opens a file through open(), rewrites the copy with edit() and lets scanUntil() advance
 * the clock until a recorded event shows the outcome. Results are read from those events, from the
 * portal's files and request log, and from the manager's files table. One manager instance exists
 * at a time, so TearDown stops it before it destroys the recorder and the clock.
 */
#include "EditOnlineTestSupport.h"

#include "agent/reports/EditFilesManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServerEventRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using editonline::EditOnlineFixture;
using editonline::runLoopAfterAdvance;

namespace {

constexpr auto kLimit = std::chrono::seconds(120);

// A path that is not there gives 0, which matches none of the modes the tests expect. Because of
// lstat, a link reports its own mode and not its target's.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// With lstat a symbolic link counts as present whatever its target is, so the restore test can
// tell that the link itself was removed.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string readAll(const std::string& path) { return agenttest::readAll(path); }

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The stamp of "<folder>/<base> - Conflict On YYYY_MM_DD HH_MM_SS<extension>", else empty.
std::string conflictStamp(const std::string& path, const std::string& base, const std::string& extension) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::string head = base + " - Conflict On ";
    // The stamp is 19 characters long: 10 for the date, a space and 8 for the time. Checking the
    // total length first keeps the later compare and substr calls within the name.
    if (name.size() != head.size() + 19 + extension.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return "";
    std::string stamp = name.substr(head.size(), 19);
    for (size_t i = 0; i < stamp.size(); ++i) {
        // Builds the expected shape of the stamp by position: underscores at 4, 7, 13 and 16, a
        // space at 10, and '0' standing for any digit elsewhere.
        char expected = i == 4 || i == 7 || i == 13 || i == 16 ? '_' : i == 10 ? ' ' : '0';
        if (expected == '0' ? !isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != expected) return "";
    }
    return stamp;
}

// Rewrites the copy as an editor would, with a modification time clearly
// after the one the manager recorded.
void edit(const std::string& path, const std::string& data, time_t after) {
    // Without O_CREAT the copy must already exist, and it keeps its mode and owner, as only its
    // content is replaced.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    // The time is set after the write, which would otherwise stamp the file with the present. With
    // after = 1000 the copy ends up at 1010, and tests rely on this exact offset of 10 seconds.
    timespec times[2] = {{after + 10, 0}, {after + 10, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

}  // namespace

class EditFilesManagerTest : public EditOnlineFixture {
protected:
    void SetUp() override {
        EditOnlineFixture::SetUp();
        // Starts at the real time and from then on moves only when a test moves it.
        clock = std::make_unique<FakeClock>(time(nullptr));
        ASSERT_EQ(mkdir(workDir().c_str(), 0755), 0);
        // Must be in the database before startManager, as the copies are expected in EditFiles
        // below this folder. EditFiles itself is not made here: in most tests the manager has to
        // create it.
        ASSERT_TRUE(db->setWithTransaction("/status/agent/env/workingDir", DataSet((workDir() + "/").c_str())));
        recorder.reset(new ServerEventRecorder({"startDownload", "downloadFailed", "editFile", "viewFile",
                                                "uploadStart", "uploadEnd", "uploadWillRetry", "uploadFailed",
                                                "uploadPermissionDenied", "progress"}));
    }

    void TearDown() override {
        stopManager();
        recorder.reset();
        clock.reset();
        EditOnlineFixture::TearDown();
    }

    std::string workDir() const { return mTemp / "work"; }
    std::string editFolder() const { return workDir() + "/EditFiles"; }

    EditFilesManager* startManager() {
        manager = EditFilesManager::createInstnace();
        return manager;
    }

    // Does nothing when no manager runs, so a test may stop it itself and TearDown can still call
    // this. Termination is not immediate: first the instance has to disappear, then the running
    // transfers have to end. The manager member is not cleared, so call startManager again before
    // using it.
    void stopManager() {
        if (!EditFilesManager::getInstnace()) return;
        EditFilesManager::terminate();
        ASSERT_TRUE(agenttest::eventually([] { return EditFilesManager::getInstnace() == nullptr; }))
            << "the manager did not stop";
        // The limit counts on the test's clock, which stands still here.
        ASSERT_TRUE(agenttest::eventually([] { return AsyncTask::waitForRunningTasks(std::chrono::milliseconds(0)); }))
            << "a transfer did not end";
    }

    // The events so far as (id, filePath).
    std::vector<std::pair<std::string, std::string>> events() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& event : recorder->events())
            out.emplace_back(event.first, event.second.getAttributeNoThrow("filePath").value(""));
        return out;
    }

    int count(const std::string& id) {
        int n = 0;
        for (const auto& event : events()) n += event.first == id;
        return n;
    }

    // The path of the latest event with this id, or empty when none was recorded.
    std::string lastPath(const std::string& id) {
        std::string path;
        for (const auto& event : events())
            if (event.first == id) path = event.second;
        return path;
    }

    // n counts from the start of the test, not from this call: to wait for a second event, pass 2.
    bool waitEvent(const std::string& id, int n = 1) {
        return runLoopUntil([&] { return count(id) >= n; }, kLimit);
    }

    // Opens a portal file and waits for the copy; its local path.
    std::string open(const std::string& href, const std::string& data, bool readOnly = false) {
        web->putFile(href, data, "", readOnly);
        const char* ready = readOnly ? "viewFile" : "editFile";
        // Counted before the request, so that the event of an earlier opening is not taken for
        // this one.
        int before = count(ready);
        manager->addFile(href, "folder-uid");
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_TRUE(waitEvent(ready, before + 1)) << href;
        return lastPath(ready);
    }

    // Moves the clock a second at a time (the scan follows a change notice
    // by one second of the manager's clock) until done holds.
    bool scanUntil(const std::function<bool()>& done) {
        // Up to 120 steps of one clock second, each with at most 1.5 s for the loop to bring done
        // about; a condition that never holds therefore costs about three minutes.
        for (int i = 0; i < 120; ++i)
            if (runLoopAfterAdvance(*clock, 1, done, std::chrono::milliseconds(1500))) return true;
        return false;
    }

    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<ServerEventRecorder> recorder;
    // Not owned by the fixture; it is valid from startManager until stopManager.
    EditFilesManager* manager = nullptr;
};

TEST_F(EditFilesManagerTest, OpeningDownloadsIntoAPerFileFolderThenReusesTheCopy) {
    startManager();
    std::string path = open("/Cloud/My Docs/Report.docx", "version 1");
    ASSERT_EQ(path.rfind(editFolder() + "/", 0), 0u) << path;
    // What remains is "<digits>/Report.docx": each copy has a numbered folder of its own, so files
    // with the same name from different portal folders do not collide.
    std::string inside = path.substr(editFolder().size() + 1);
    EXPECT_TRUE(allDigits(inside.substr(0, inside.find('/')))) << path;
    EXPECT_EQ(inside.substr(inside.find('/')), "/Report.docx");
    EXPECT_EQ(readAll(path), "version 1");
    EXPECT_EQ(modeOf(path), 0774u);
    EXPECT_EQ(modeOf(editFolder()), 0755u);
    EXPECT_EQ(lastPath("startDownload"), path);
    // The copy's metadata lies beside it in its folder; a restarted manager rebuilds its table
    // from it.
    EXPECT_TRUE(exists(path.substr(0, path.rfind('/')) + "/.wyx"));

    manager->addFile("/Cloud/My Docs/Report.docx", "folder-uid");
    ASSERT_TRUE(waitEvent("editFile", 2));
    EXPECT_EQ(lastPath("editFile"), path);
    EXPECT_EQ(count("startDownload"), 1) << "same eTag: the copy is opened again";
    EXPECT_EQ(web->requests({{"route", "download"}}).size(), 1u);

    std::string readOnly = open("/Cloud/Shared/Plan.xlsx", "plan", true);
    EXPECT_EQ(modeOf(readOnly), 0444u);
    auto number = [](const std::string& copy) {
        std::string folder = copy.substr(0, copy.rfind('/'));
        return std::stol(folder.substr(folder.rfind('/') + 1));
    };
    // Nothing moves the clock between the two openings, so the second copy has to take the next
    // free number, such as 1001 after 1000.
    EXPECT_EQ(number(readOnly), number(path) + 1) << "opened within the same second";

    std::string lastProgress;
    // The loop keeps overwriting the value, so what remains is the last progress reported for this
    // copy.
    for (const auto& event : recorder->events())
        if (event.first == "progress" && std::string(event.second.getAttributeNoThrow("filePath").value("")) == path)
            lastProgress = event.second.getAttributeNoThrow("value").value("");
    EXPECT_EQ(lastProgress, "100");
}

TEST_F(EditFilesManagerTest, FailedOpeningsRaiseDownloadFailed) {
    startManager();
    manager->addFile("/Cloud/none.txt", "u");
    ASSERT_TRUE(waitEvent("downloadFailed"));
    // The event names the portal path here, not a local one as the upload events do.
    EXPECT_EQ(lastPath("downloadFailed"), "/Cloud/none.txt");

    web->putFile("/Cloud/f.txt", "data");
    web->route("download", {{"drop", "middle"}});
    manager->addFile("/Cloud/f.txt", "u");
    ASSERT_TRUE(waitEvent("downloadFailed", 2));
    EXPECT_EQ(lastPath("downloadFailed"), "/Cloud/f.txt");
    // Only the interrupted transfer got as far as startDownload; the file missing from the portal
    // failed before it.
    EXPECT_EQ(count("startDownload"), 1);
    // startDownload carries the local path, which is the only way to learn which folder the failed
    // copy had used.
    std::string path = lastPath("startDownload");
    EXPECT_FALSE(exists(path.substr(0, path.rfind('/')))) << "nothing of the failed copy stays";
}

TEST_F(EditFilesManagerTest, AnEditIsUploadedOnceAfterTheScanDelay) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    time_t lastWrite = manager->filesTable().getLastWrite(path);
    int mark = portal->mark();
    edit(path, "version 2", lastWrite);
    ASSERT_TRUE(scanUntil([&] { return count("uploadEnd") == 1; }));
    EXPECT_EQ(lastPath("uploadStart"), path);
    EXPECT_EQ(lastPath("uploadEnd"), path);
    EXPECT_EQ(web->file("/Cloud/Docs/Report.docx").data, "version 2");
    EXPECT_EQ(web->requests({{"route", "upload"}}, mark).size(), 1u);
    // The folder uid handed to addFile in open() travels with the upload, followed by a semicolon.
    EXPECT_EQ(web->waitFor({{"route", "upload"}}, 1, 60, mark)[0]["folder"].asString(), "folder-uid;");

    // The files table keeps the tag with its quotes, while the test portal gives it without them.
    std::string newTag = "\"" + web->file("/Cloud/Docs/Report.docx").etag + "\"";
    ASSERT_TRUE(runLoopUntil([&] { return manager->filesTable().getFileEtag(path) == newTag; }, kLimit))
        << "the version after the upload is the copy's base";
    // edit() stamped the copy with lastWrite + 10, so the table now holds the time of the uploaded
    // bytes.
    EXPECT_EQ(manager->filesTable().getLastWrite(path), lastWrite + 10);
}

TEST_F(EditFilesManagerTest, AMovedPortalVersionGetsAConflictCopy) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    time_t lastWrite = manager->filesTable().getLastWrite(path);
    // A new tag on the portal means the copy's base version is no longer the current one, which is
    // what turns the coming upload into a conflict.
    web->putFile("/Cloud/Docs/Report.docx", "someone else's", "moved");
    edit(path, "mine", lastWrite);
    ASSERT_TRUE(scanUntil([&] { return count("uploadEnd") == 1; }));
    // The event names the conflict copy and not the path that was opened; the edited file has been
    // moved to that new name.
    std::string conflict = lastPath("uploadEnd");
    std::string stamp = conflictStamp(conflict, "Report", ".docx");
    ASSERT_FALSE(stamp.empty()) << conflict;
    EXPECT_EQ(readAll(conflict), "mine");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(web->file("/Cloud/Docs/Report - Conflict On " + stamp + ".docx").data, "mine");
    EXPECT_EQ(web->file("/Cloud/Docs/Report.docx").data, "someone else's");
}

// The text goes in before the last dot: archive.tar.gz splits into "archive.tar" and ".gz", while
// .profile is all extension and leaves an empty base, hence the leading space.
TEST(EditFilesManagerNameTest, ConflictNames) {
    const struct {
        const char* href;
        const char* name;
    } cases[] = {
        {"/a/Report.docx", "Report - Conflict On 2026_03_05 14_07_09.docx"},
        {"/a/notes", "notes - Conflict On 2026_03_05 14_07_09"},
        {"/a/.profile", " - Conflict On 2026_03_05 14_07_09.profile"},
        {"/a/archive.tar.gz", "archive.tar - Conflict On 2026_03_05 14_07_09.gz"},
    };
    // The stamp is in local time, so the zone is fixed: 1772719629 is 14:07:09 on 5 March 2026 in
    // UTC. The tzset call makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const auto& c : cases) EXPECT_EQ(EditFilesManager::conflictName(c.href, 1772719629), c.name) << c.href;
    unsetenv("TZ");
    tzset();
}

TEST_F(EditFilesManagerTest, ARefusedUploadKeepsTheEditReadOnlyAndIsNotRetried) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    web->route("upload", {{"rc", 3}});
    edit(path, "my edit", manager->filesTable().getLastWrite(path));
    ASSERT_TRUE(scanUntil([&] { return count("uploadPermissionDenied") == 1; }));
    EXPECT_EQ(lastPath("uploadPermissionDenied"), path);
    EXPECT_EQ(readAll(path), "my edit");
    // The mode falls from 0774 to 0444, so the user can still read the refused edit but an editor
    // running without root rights cannot go on writing to it.
    EXPECT_EQ(modeOf(path), 0444u);
    int uploads = int(web->requests({{"route", "upload"}}).size());
    // Scans directly, without the delay that follows a change notice, so a retry would have its
    // chance right here.
    manager->scanForChanges();
    EXPECT_EQ(manager->filesTable().getNumOfuploadTries(path), 0u) << "a refused copy is not tried again";
    EXPECT_EQ(int(web->requests({{"route", "upload"}}).size()), uploads);
}

TEST_F(EditFilesManagerTest, ElevenFailedTriesFollowTheDelayTable) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    // The manager asks for the portal's version before it sends anything, so with this request
    // failing each try ends before an upload begins.
    web->route("propfind", {{"status", 500}, {"body", "down"}});
    int mark = portal->mark();
    // Each try makes one version check, so the number of checks is the number of tries.
    auto checks = [&] { return int(web->requests({{"route", "propfind"}}, mark).size()); };
    edit(path, "my edit", manager->filesTable().getLastWrite(path));
    ASSERT_TRUE(scanUntil([&] { return count("uploadWillRetry") == 1; }));
    ASSERT_EQ(checks(), 1);
    // After failed try number n the manager waits entry n of the table. The first try comes from
    // the scan and this loop brings on tries 2 to 11, which makes 10 uploadWillRetry events and
    // then one uploadFailed.
    for (int tries = 1; tries < 11; ++tries) {
        ASSERT_TRUE(runLoopUntil([&] { return count("uploadWillRetry") == tries; }, kLimit)) << tries;
        int delay = EditFilesManager::UPLOAD_RETIES_DELAY_TABLE[tries];
        // The condition never holds, so the loop runs for the full 1.2 s and a try that starts a
        // second too early would be seen. The one second added below must then set it off.
        runLoopAfterAdvance(*clock, delay - 1, [] { return false; }, std::chrono::milliseconds(1200));
        EXPECT_EQ(checks(), tries) << "try " << tries + 1 << " came before " << delay << " s";
        ASSERT_TRUE(runLoopAfterAdvance(*clock, 1, [&] { return checks() == tries + 1; })) << tries;
    }
    ASSERT_TRUE(waitEvent("uploadFailed"));
    EXPECT_EQ(lastPath("uploadFailed"), path);
    EXPECT_EQ(count("uploadWillRetry"), 10);
    EXPECT_EQ(manager->filesTable().getNumOfuploadTries(path), 0u);
    EXPECT_EQ(readAll(path), "my edit");
    EXPECT_TRUE(web->requests({{"route", "upload"}}, mark).empty());
}

TEST_F(EditFilesManagerTest, EditsMadeWhileThePortalIsDownAreUploadedWhenItReturns) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    // The connection goes down before the edit, so a change notice cannot start an upload first.
    manager->handleUserConnStateChange(false);
    edit(path, "offline edit", manager->filesTable().getLastWrite(path));
    manager->scanForChanges();
    EXPECT_EQ(manager->filesTable().getNumOfuploadTries(path), 0u) << "no scan while the portal is away";
    // Neither the clock nor a scan is touched after this, so the return of the connection alone
    // has to set off the upload.
    manager->handleUserConnStateChange(true);
    ASSERT_TRUE(waitEvent("uploadEnd"));
    EXPECT_EQ(web->file("/Cloud/Docs/Report.docx").data, "offline edit");
}

TEST_F(EditFilesManagerTest, TheDailyCleanDropsOnlyCopiesThePortalHasWhole) {
    startManager();
    std::string kept = open("/Cloud/a.txt", "a");
    std::string dropped = open("/Cloud/b.txt", "b");
    manager->handleUserConnStateChange(false);
    // Both copies are equally old; the unsent edit is the only difference between them, and it
    // must keep this one from being dropped.
    edit(kept, "unsent", manager->filesTable().getLastWrite(kept));
    // The first jump ends 100 s short of the keeping time and the second, of 200 s, ends 100 s
    // past it, so the two calls of clean() fall on either side of the limit.
    clock->jumpWall(EditFilesManager::KEEP_SECONDS - 100);
    manager->clean();
    EXPECT_TRUE(exists(dropped)) << "not a day old yet";
    clock->jumpWall(200);
    manager->clean();
    EXPECT_FALSE(exists(dropped.substr(0, dropped.rfind('/'))));
    EXPECT_FALSE(manager->filesTable().isEntryExist(dropped));
    EXPECT_EQ(readAll(kept), "unsent");
    EXPECT_TRUE(manager->filesTable().isEntryExist(kept));
}

TEST_F(EditFilesManagerTest, StopKeepsTheCopiesAndARestartRebuildsThem) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    time_t lastWrite = manager->filesTable().getLastWrite(path);
    stopManager();
    EXPECT_EQ(readAll(path), "version 1");

    startManager();
    // The table is rebuilt while the loop runs, so it has to be polled and is not complete when
    // startManager returns.
    ASSERT_TRUE(runLoopUntil([&] { return manager->filesTable().getLastWrite(path) == lastWrite; }, kLimit));
    EXPECT_EQ(manager->filesTable().getServerFilePath(path), "/Cloud/Docs/Report.docx");
    EXPECT_EQ(manager->filesTable().getFolderUid(path), "folder-uid");
}

// Each entry is wrong in one way: a stray file, 100 without metadata, 101 naming a missing file,
// 102 with a name that leads out of the folder, 103 with metadata of another owner, 104 with a
// link as its copy, and 106 a link itself. Only 105 is sound and must survive.
TEST_F(EditFilesManagerTest, RestoreRemovesWhatItCannotTrustAndTouchesNothingOutside) {
    ASSERT_EQ(mkdir(editFolder().c_str(), 0755), 0);
    mTemp.writeFile("outside.txt", "keep");
    ASSERT_EQ(mkdir((mTemp / "outsideDir").c_str(), 0755), 0);
    mTemp.writeFile("outsideDir/inner.txt", "keep");
    // Builds the metadata file of a copy; the name is put in as it is, so a test can also pass a
    // path.
    auto wyx = [](const std::string& name) {
        return "<obj><att id=\"name\"><val>" + name +
               "</val></att><att id=\"href\"><val>/Cloud/x</val></att><att id=\"parentUid\"><val>u</val></att>"
               "<att id=\"eTag\"><val>e</val></att><att id=\"lastWrite\"><val>5</val></att></obj>";
    };
    auto put = [&](const std::string& relative, const std::string& data) {
        mTemp.writeFile("work/EditFiles/" + relative, data);
    };
    const std::vector<std::string> folders = {"100", "101", "102", "103", "104", "105"};
    for (const auto& folder : folders) ASSERT_EQ(mkdir((editFolder() + "/" + folder).c_str(), 0777), 0);
    put("stray.txt", "x");
    put("100/f.txt", "no metadata");
    put("101/.wyx", wyx("gone.txt"));
    // Taken from folder 102, the three steps up lead through EditFiles and work to the temporary
    // folder, where outside.txt lies.
    put("102/.wyx", wyx("../../../outside.txt"));
    put("103/f.txt", "copy");
    put("103/.wyx", wyx("f.txt"));
    // Gives the file to another user, which needs root rights, so this test has to run as root.
    ASSERT_EQ(chown((editFolder() + "/103/.wyx").c_str(), 65534, 65534), 0);
    put("104/.wyx", wyx("f.txt"));
    ASSERT_EQ(symlink((mTemp / "outside.txt").c_str(), (editFolder() + "/104/f.txt").c_str()), 0);
    put("105/f.txt", "good copy");
    put("105/.wyx", wyx("f.txt"));
    // Removing this entry must remove the link alone; following it would delete inner.txt, which
    // is checked at the end.
    ASSERT_EQ(symlink((mTemp / "outsideDir").c_str(), (editFolder() + "/106").c_str()), 0);

    startManager();
    // The folder is restored in directory order: wait for every entry, not only the last one seen.
    const std::vector<std::string> untrusted = {"stray.txt", "100", "101", "102", "103", "104", "106"};
    auto untrustedLeft = [&] {
        std::vector<std::string> left;
        for (const auto& name : untrusted)
            if (exists(editFolder() + "/" + name)) left.push_back(name);
        return left;
    };
    EXPECT_TRUE(runLoopUntil([&] { return untrustedLeft().empty(); }, kLimit)) << testing::PrintToString(untrustedLeft());
    ASSERT_TRUE(runLoopUntil([&] { return manager->filesTable().isEntryExist(editFolder() + "/105/f.txt"); }, kLimit));
    EXPECT_EQ(readAll(editFolder() + "/105/f.txt"), "good copy");
    // The 5 comes from the metadata written above; the file's own modification time is that of
    // this test run.
    EXPECT_EQ(manager->filesTable().getLastWrite(editFolder() + "/105/f.txt"), 5);
    EXPECT_EQ(readAll(mTemp / "outside.txt"), "keep");
    EXPECT_EQ(readAll(mTemp / "outsideDir/inner.txt"), "keep");
}

TEST_F(EditFilesManagerTest, AnotherEditWhileATryWaitsStartsAFreshTryAtOnce) {
    startManager();
    std::string path = open("/Cloud/Docs/Report.docx", "version 1");
    time_t lastWrite = manager->filesTable().getLastWrite(path);
    web->route("propfind", {{"status", 500}, {"body", "down"}});
    edit(path, "first edit", lastWrite);
    ASSERT_TRUE(scanUntil([&] { return count("uploadWillRetry") == 1; }));
    // Lifts the failure, so the next version check is answered normally again.
    web->route("propfind", {});
    // Stamps the copy with lastWrite + 15, later than the first edit's + 10, so the scan sees a
    // further change.
    edit(path, "second edit", lastWrite + 5);
    // The clock is not advanced, so the delay of the waiting try cannot run out; an upload now can
    // only come from this scan.
    manager->scanForChanges();
    ASSERT_TRUE(waitEvent("uploadEnd")) << "the waiting try was aborted and a first try started";
    EXPECT_EQ(web->file("/Cloud/Docs/Report.docx").data, "second edit");
    EXPECT_EQ(count("uploadWillRetry"), 1);
}
