// The backup run of the cloud backup module without a portal: its refusals
// before anything starts, the run's summary texts from the thread
// manager's counters, the single-share backup set, and the password-free
// copy of the configuration that a run backs up.
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"
#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

using namespace syncmoduletest;

namespace {

// Keeps the ends in the order they are reported, so a test can check their number as well as the
// code and text. There is no lock, so it fits runs that report their end on the test's own thread.
class RecordingEnd : public SyncCallback {
public:
    void terminated(E_GenericRC rc, std::string message) override { ends.emplace_back(rc, message); }
    std::vector<std::pair<int, std::string>> ends;
};

// The defaults describe a run with files beyond the system ones, 5 against 1. The summary test
// sets both to 1 to reach the configuration-only text.
class Progress : public SyncProgCallback {
public:
    int getTotalFiles() override { return total; }
    int getSystemFiles() override { return system; }
    int total = 5;
    int system = 1;
};

// The second collaborator, the management module, is null, so a run started through backup() finds
// no portal link. The using-declaration makes summarize() callable from the tests.
class RunModule : public SyncModule {
public:
    RunModule(DB* db, const std::string& folder)
        : SyncModule(SyncModuleCollaborators{db, nullptr, &gModuleEncryptFactory}, nullptr,
                     SyncModuleSettings{folder + "/db.xml", folder + "/", true}) {}
    using SyncModule::summarize;
    // Leaves the module closed: a later startBackup() throws "Backup module in closed state".
    void close() { stop("closing"); }
    // A run of one share: it goes straight to the run without reading the
    // backup sets.
    void targetShare(const std::string& path, const std::string& name) {
        mTargetSharePath = path;
        mTargetShareName = name;
    }
};

// A progress record whose first report throws what the test gives it, as a
// failure inside the run would; it keeps what the run records.
class ThrowingProgress : public SyncProgCallback {
public:
    explicit ThrowingProgress(std::function<void()> thrower) : mThrower(std::move(thrower)) {}
    // The exception leaves through this call, so the run meets it at the point where it reports
    // its totals. The return is reached only when the thrower itself returns.
    int updateTotal(const std::string&, int, long long, E_BgTaskInternalStatus) override {
        mThrower();
        return 0;
    }
    // Stores the code and text as they come in and leaves rc untouched. A second call overwrites
    // the first, so a test sees the last status the run recorded.
    void setSyncStatus(eRSSyncStatus, const std::string&, const std::string& error, int& rc, E_BgTaskInternalStatus,
                       bool) override {
        recorded = {rc, error};
    }
    // Hands back the recorded text, so code that asks the progress record for its message gets
    // what setSyncStatus() was given.
    std::string getMsg() override { return recorded.second; }
    std::pair<int, std::string> recorded;

private:
    std::function<void()> mThrower;
};

class SyncModuleRunTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        // Sends the configuration copy into the test's own directory. The directory is created
        // here, and the copy test expects its file at devconf/db.xml below it.
        Paths::setOverride(PathId::DeviceConfigCacheDir, files / "devconf");
        ::mkdir((files / "devconf").c_str(), 0700);
        module = std::make_unique<RunModule>(database.db, files.path());
        startDatabase();
    }
    void TearDown() override {
        // The module was given the fixture's database as a plain pointer, so it has to go before
        // the base class takes down what it owns.
        module.reset();
        SyncModuleFixture::TearDown();
    }
    std::unique_ptr<RunModule> module;
};

TEST_F(SyncModuleRunTest, ABackupWithoutPortalEndsAtOnceAsTransient) {
    RecordingEnd end;
    // The end is read straight after the call with no waiting, so backup() must report it before
    // it returns.
    module->backup(&end, nullptr, false, false, "", "");
    ASSERT_EQ(end.ends.size(), 1u);
    EXPECT_EQ(end.ends[0], std::make_pair(2, std::string("Cannot start backup (no connection to portal)")));
    EXPECT_FALSE(module->isRunning());
}

TEST_F(SyncModuleRunTest, RefusalsBeforeTheRunStartsReportNothing) {
    RecordingEnd end;
    Progress progress;
    DataSet tree = SyncModule::getEmptyBackupSet(true, "");
    DataSet none = DataSet::NullDataSet;
    BackupShares shares;
    // Turns the outcome of a start into a text. "no exception" matches none of the expected texts,
    // so a start that goes through fails the comparison.
    auto start = [&](DataSet include, DataSet exclude) {
        BackupSelection selection{{include, exclude}, none, none, {}};
        try {
            module->startBackup(selection, shares, &end, &progress, false, false);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return std::string("no exception");
    };
    // One missing tree is enough for the refusal, whichever of the two it is, and neither attempt
    // may leave the module marked as running.
    EXPECT_EQ(start(none, tree), "Configuration error: no backup sets configured");
    EXPECT_EQ(start(tree, none), "Configuration error: no backup sets configured");
    EXPECT_FALSE(module->isRunning());

    // Takes the running mark by hand, so the refusal can be checked without a run thread. The mark
    // is given back before the closed state is tried, because that case needs a different refusal.
    module->trySetIsRunning(false);
    EXPECT_EQ(start(tree, tree), "Already in status running. Wait to finish backup");
    module->setIsRunning(false);

    module->close();
    EXPECT_EQ(start(tree, tree), "Backup module in closed state");
    module->setIsRunning(false);
    // The caller learns of these refusals from the exception. The end callback must stay silent,
    // or the same failure would be told twice.
    EXPECT_TRUE(end.ends.empty());
}

TEST_F(SyncModuleRunTest, TheSummaryComesFromTheCountersInTheirOrder) {
    // The rows show which counter wins. One failed file beside 2 skipped files and 1 skipped
    // folder still gives the failed text alone with status 3, while 2 skipped files and 1 folder
    // without a failure are named together with status 4. With the counters at zero, a total equal
    // to the system files gives the configuration-only text.
    struct Case {
        unsigned failed, skippedFiles, skippedFolders;
        int total, system;
        const char* text;
        int status;
    } cases[] = {
        {1, 2, 1, 5, 1, "One file was not backed up", 3},
        {3, 0, 0, 5, 1, "3 files were not backed up", 3},
        {0, 2, 1, 5, 1, "2 files and 1 folder were skipped", 4},
        {0, 1, 3, 5, 1, "1 file and 3 folders were skipped", 4},
        {0, 1, 0, 5, 1, "One file was skipped", 4},
        {0, 4, 0, 5, 1, "4 files were skipped", 4},
        {0, 0, 1, 5, 1, "One folder was skipped", 4},
        {0, 0, 2, 5, 1, "2 folders were skipped", 4},
        {0, 0, 0, 1, 1, "No files selected for backup. Backed up configuration only.", 4},
        {0, 0, 0, 5, 1, "Backup failed: unknown error", 0},
    };
    for (const Case& c : cases) {
        // A new manager for each row starts its counters at zero, so the increments below are
        // exactly the numbers of the row.
        BackupThreadManager manager(nullptr, nullptr, nullptr, nullptr, "", nullptr, nullptr);
        for (unsigned i = 0; i < c.failed; ++i) manager.incrementFailedFiles();
        for (unsigned i = 0; i < c.skippedFiles; ++i) manager.incrementSkippedFiles();
        for (unsigned i = 0; i < c.skippedFolders; ++i) manager.incrementSkippedFolders();
        CloudTransaction transaction(TransactionShares{ShareMap(), VolumeMap(), nullptr, true},
                                     SelectionTrees{DataSet::NullDataSet, DataSet::NullDataSet}, nullptr, nullptr, true,
                                     false, "", false, false);
        Progress progress;
        progress.total = c.total;
        progress.system = c.system;
        // Both values go in as defaults and are changed in place. The last row, with zero counters
        // and 5 files of which 1 is a system file, matches no summary and must leave text and
        // status as they are here.
        std::string text = "Backup failed: unknown error";
        int status = 0;
        module->summarize(manager, transaction, &progress, text, status);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(status, c.status) << c.text;
    }
}

TEST_F(SyncModuleRunTest, TheSingleShareSetSelectsThatShareOnly) {
    // The root itself stays unselected and its child "Docs" carries the true, so other children of
    // the root do not become part of the backup.
    EXPECT_EQ(datasettest::text(SyncModule::getEmptyBackupSet(true, "Docs"), "isIncluded"), "false");
    const DataSet set = SyncModule::getEmptyBackupSet(true, "Docs");
    EXPECT_STREQ(set.getClass(), "BackupSet");
    EXPECT_EQ(datasettest::text(set, "name"), "root");
    EXPECT_EQ(datasettest::text(set, "children/Docs/isIncluded"), "true");
    const DataSet empty = SyncModule::getEmptyBackupSet(false, "");
    EXPECT_EQ(datasettest::text(empty, "isIncluded"), "false");
    // Without a share name the set has an empty list of children, so nothing below the unselected
    // root is selected.
    EXPECT_TRUE(empty.get("children").begin().atEnd());
}

// Whatever fails inside the run is recorded in the progress record and ends
// the run through its callback with the result code of its family; the run
// thread's texts are those of the handlers it always had.
TEST_F(SyncModuleRunTest, AFailureInsideTheRunEndsItByItsFamily) {
    // "recorded" is what the progress record receives and "end" what the callback receives. The
    // codes agree in each row, but two texts differ: the broken link records "link lost" and ends
    // with the connection text, and the refusal adds its second line only at the end. The
    // exception's own number is not the result code: 1004 ends as 1 and 1007 as 2.
    const struct {
        const char* name;
        std::function<void()> thrower;
        std::pair<int, std::string> recorded;
        std::pair<int, std::string> end;
    } cases[] = {
        {"broken link", [] { throw IOException("link lost", "read failed"); }, {2, "link lost"},
         {2, "Connection to the Portal was lost"}},
        {"permanent refusal", [] { throw PermanentBackupFailureEx(1004, "refused", "by the portal"); }, {1, "refused"},
         {1, "refused\nby the portal"}},
        {"canceled", [] { throw CancelRequetException("stop"); }, {3, "Canceled by user"}, {3, "Canceled by user"}},
        {"time-out", [] { throw TimeoutIOException("slow"); }, {2, "slow"}, {2, "slow"}},
        {"coded failure", [] { throw MsgException(1007, "out of space"); }, {2, "out of space"},
         {2, "out of space"}},
        {"lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         {2, "Internal error - locking problem"}, {2, "Internal error - locking problem"}},
        {"no Exception", [] { throw std::runtime_error("other"); }, {2, "Internal error - general exception"},
         {2, "Internal error - general exception"}},
    };
    module->targetShare(files.path(), "Docs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEnd end;
        ThrowingProgress progress(c.thrower);
        // Set again for each case, because both objects are locals of the loop body and are gone
        // before the next case begins.
        module->setRunCallbacks(&end, &progress);
        // Called as a plain function, so the run takes place on the test's thread and its results
        // can be read once the call returns.
        SyncModule::threadBackup(module.get());
        EXPECT_EQ(progress.recorded, c.recorded);
        ASSERT_EQ(end.ends.size(), 1u);
        EXPECT_EQ(end.ends[0], c.end);
        EXPECT_FALSE(module->isRunning());
    }
}

// A restore ends every failure inside it as an error; only a broken link
// gets a text of its own.
TEST_F(SyncModuleRunTest, AFailureInsideARestoreEndsItWithItsText) {
    // The throwers largely match those of the backup test, but the texts do not: a cancel keeps
    // its own "stop" instead of "Canceled by user", and a time-out with a second text gives both,
    // joined by a line break.
    const struct {
        const char* name;
        std::function<void()> thrower;
        std::string end;
    } cases[] = {
        {"broken link", [] { throw IOException("link lost", "read failed"); }, "Connection to portal was terminated"},
        {"permanent refusal", [] { throw PermanentBackupFailureEx(1004, "refused", "by the portal"); },
         "refused\nby the portal"},
        {"canceled", [] { throw CancelRequetException("stop"); }, "stop"},
        {"time-out", [] { throw TimeoutIOException("slow", "no answer"); }, "slow\nno answer"},
        {"lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         "Internal error - locking problem"},
        {"no Exception", [] { throw std::runtime_error("other"); }, "Internal error - general exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEnd end;
        ThrowingProgress progress(c.thrower);
        module->setRunCallbacks(&end, &progress);
        SyncModule::threadRestore(module.get());
        ASSERT_EQ(end.ends.size(), 1u);
        // The code is 1 in each row, where a backup gives 1, 2 or 3 for these failures.
        EXPECT_EQ(end.ends[0], std::make_pair(1, c.end));
        EXPECT_FALSE(module->isRunning());
    }
}

// The device's configuration goes to the portal without the values the
// schema types as passwords, owner-only, and is rewritten only on change.
TEST_F(SyncModuleRunTest, TheConfigurationCopyHoldsNoPasswordAndChangesOnlyWithTheConfiguration) {
    DataSet settings = database.db->constructFromPath("/config/cloudbackup");
    settings.setAttribute("passPhrase", DataSet("Very#Secret42"));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    const std::string path = module->writeConfigurationCopy();
    ASSERT_EQ(path, files / "devconf/db.xml");
    std::stringstream copy;
    copy << std::ifstream(path).rdbuf();
    // Shows that the copy really holds the settings. Without this, an empty file would pass the
    // check for the missing password.
    EXPECT_NE(copy.str().find("CloudBackupSettings"), std::string::npos);
    EXPECT_EQ(copy.str().find("Very#Secret42"), std::string::npos);
    // Reads the value in the form the database keeps it, so the check needs no knowledge of how
    // the password is obscured.
    const DataSet stored = database.db->get("/config/cloudbackup/passPhrase", nullptr, false, false);
    EXPECT_EQ(copy.str().find(stored.value("")), std::string::npos) << "the obscured form stays too";
    struct stat first {};
    ASSERT_EQ(0, ::stat(path.c_str(), &first));
    // The mask drops the file type bits from st_mode and leaves the permissions, which must be
    // read and write for the owner alone.
    EXPECT_EQ(first.st_mode & 0777, 0600u);

    ASSERT_EQ(module->writeConfigurationCopy(), path);
    struct stat again {};
    ASSERT_EQ(0, ::stat(path.c_str(), &again));
    // The same inode number means that the second call left the file in place and did not put a
    // new one at the path.
    EXPECT_EQ(again.st_ino, first.st_ino) << "an unchanged configuration is not rewritten";
}

}  // namespace
