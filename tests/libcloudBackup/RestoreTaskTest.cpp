// The "restorestart" command and the restore queue of the task control,
// with the module's restore recorded, and the shaping of a restore selection.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/Exception.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFilesIterator.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backupSets/SyncCallback.h"

#include <string>
#include <vector>

using namespace syncmoduletest;

namespace {

// Drives the restore commands as a client would, by class, command name and path, against a module
// that writes each restore down and does no copying. A recorded restore stays running until a test
// calls terminated() on its callback; the work posted by that call then has to run before the
// queue moves on. Results are read back from three places: the recorded requests, the status under
// kPath and the background task's own record. The application listing is called on the manager
// directly, and the last two tests call static functions of SyncModule with no fixture at all.
const char* const kClass = "SyncTaskStatus";
const char* const kPath = "/status/sync";

// A module whose restores are recorded and whose shares the test names.
class RestoreModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    // The strings are copies, but both pointers are kept without ownership. A test uses them to
    // play the module's part: progress to see a cancel arrive, callback to end the restore.
    struct Request {
        SyncCallback* callback;
        SyncProgCallback* progress;
        std::string snapshot;
        E_OverwriteMode overwrite;
        std::string root;
        std::string skip;
        bool xattr;
    };
    void restore(SyncCallback* callback, SyncProgCallback* progress, RestoreRequest request) override {
        // Nothing is reported back from here, so the caller sees a restore that has started and
        // not yet ended.
        requests.push_back({callback, progress, request.snapshot, request.overwrite, request.rootFolder,
                            request.skipPath, request.xattr});
    }
    // Stands in for the look at the real shares: "root" is the one name that exists. The first
    // other top-level name is put in missing and ends the search, so a tree holding "usb" gives
    // false with missing set to "usb".
    bool checkSharesExistInTree(DataSet& tree, std::string& missing) override {
        DataSet children = tree.getAttributeNoThrow("children");
        // A selection without children names no share, so none can be missing.
        if (children == DataSet::NullDataSet) return true;
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
            const std::string name = (*it).get("name").value("");
            if (name != "root") {
                missing = name;
                return false;
            }
        }
        return true;
    }
    // Fixed, and different from the snapshot the tests ask for by name, so a request shows whether
    // it fell back to the current one.
    std::string getCurrentSnapshot() override { return "1700000000000"; }
    // In order of start, not of command: a queued restore appears here when its turn comes. Adding
    // one may move the elements, so a reference into the vector must not be used after the next
    // restore starts.
    std::vector<Request> requests;
};

// A listing of the "Applications" folder: the tree file with its time.
class AppFolder : public CloudFilesIterator {
public:
    explicit AppFolder(long long time) : mTime(time) {}
    // Gives one file and then ends. mDone is not set back, so an object serves a single listing
    // and the tests make a new one for each call.
    bool nextImpl() override {
        if (mDone) return false;
        mDone = true;
        mFile->mName = "restore_tree.xml";
        mFile->mFileInfo.type = FSUtils::FILE_TYPE;
        // The time is what tells an unchanged tree from a newer one: with 1000 given again the
        // tree is not read a second time, with 2000 it is.
        mFile->mFileInfo.writeTime = mTime;
        return true;
    }

private:
    long long mTime;
    bool mDone = false;
};

// A null included or children leaves the attribute out altogether. An absent mark differs from a
// false one, and the test of the missing marks depends on that difference.
DataSet entry(const char* cls, const char* name, DataSet included, DataSet children = DataSet::NullDataSet) {
    DataSet out(DataSet::OBJ, cls);
    out.setAttribute("name", DataSet(name));
    if (included != DataSet::NullDataSet) out.setAttribute("isIncluded", included);
    if (children != DataSet::NullDataSet) out.setAttribute("children", children);
    return out;
}

DataSet list(std::initializer_list<DataSet> items) {
    DataSet out(DataSet::LIST);
    for (const DataSet& item : items) out.add(item);
    return out;
}

// Swaps the fixture's module for the recording one and gives the tests short ways to send a
// command, let posted work run and read the state of a task.
class RestoreTaskTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        restorer = new RestoreModule(database.db, true);
        // The module pointer owns the object from here on; restorer is a second, typed view of it
        // and lasts no longer than module does.
        module.reset(restorer);
        module->schedule = database.db->construct("Schedule");
        startDatabase();
    }
    // The command takes a pointer it may write through, so it gets a local copy, or nullptr when
    // there are no parameters. An accepted restore answers with the null data set; a bad path
    // comes out as an exception, and a missing volume as a result object.
    DataSet run(const char* command, DataSet params = DataSet::NullDataSet) {
        DataSet p = params;
        return manager().execute(kClass, command, kPath, params == DataSet::NullDataSet ? nullptr : &p, nullptr);
    }
    // A null root leaves the attribute out, which the module later sees as "/". The files
    // attribute is set even when it is the null data set.
    static DataSet restoreParams(const char* root, DataSet files = DataSet::NullDataSet) {
        DataSet out(DataSet::OBJ);
        if (root) out.setAttribute("restoreRootFolder", DataSet(root));
        out.setAttribute("files", files);
        return out;
    }
    // The end is posted to the loop; the idle tick walks the queue as well.
    void tick() {
        loop();
        pass(1);
        pass(1);
    }
    // The null data set means that no restore is running; a waiting one does not show here.
    DataSet restoreTaskId() { return read(kPath).getAttributeNoThrow("restoreTaskId"); }
    // The task keeps its status as the name of an enum value, so it is turned into its number for
    // comparing. The tests meet 1 while a restore runs, 5 after it completed and 6 after it
    // failed.
    int bgStatus(int id) {
        return enumOrdinal("TaskRunningStatus", BgTaskMgr::instance()->GetTaskDataSet(id).get("status").value(""));
    }

    RestoreModule* restorer = nullptr;
};

TEST_F(RestoreTaskTest, ARequestReachesTheModuleWithItsTargetModeAndSnapshot) {
    DataSet params = restoreParams("/root/restored", list({entry("DirEntry", "root", DataSet::NullDataSet)}));
    params.setAttribute("overwrite", DataSet("never"));
    params.setAttribute("restoreSkipPath", DataSet("/root/docs"));
    params.setAttribute("restoreXAttr", DataSet(true));
    EXPECT_EQ(DataSet::NullDataSet, run("restorestart", params));
    ASSERT_EQ(1u, restorer->requests.size());
    const RestoreModule::Request& request = restorer->requests[0];
    EXPECT_EQ("1700000000000", request.snapshot);
    // The target loses its leading slash on the way, "/root/restored" becoming "root/restored",
    // while the skip path below keeps its own.
    EXPECT_EQ("root/restored", request.root);
    // The word "never" arrives as mode 2.
    EXPECT_EQ(2, request.overwrite);
    EXPECT_EQ("/root/docs", request.skip);
    EXPECT_TRUE(request.xattr);

    DataSet byId = restoreParams(nullptr);
    byId.setAttribute("snapshotID", DataSet("1690000000000"));
    // The first restore has not ended, so this one only joins the queue and requests still has one
    // element.
    run("restorestart", byId);
    // The reference taken above is still good here, as the second restore is recorded only in the
    // tick that follows.
    request.callback->terminated(0, "Completed successfully");
    tick();
    ASSERT_EQ(2u, restorer->requests.size());
    EXPECT_EQ("1690000000000", restorer->requests[1].snapshot);
    EXPECT_EQ("/", restorer->requests[1].root);
}

TEST_F(RestoreTaskTest, UnsafeTargetsAndSkipPathsAreRefused) {
    // A "." or ".." step is refused wherever it stands and wherever the path would lead:
    // "/root/a/.." comes out at "/root" and is refused all the same.
    for (const char* root : {"/root/../../tmp", "root/./x", "/root/a/.."}) {
        try {
            run("restorestart", restoreParams(root));
            // Reached only when the command did not throw. FAIL leaves the test function, so the
            // remaining paths are not tried.
            FAIL() << root;
        } catch (const Exception& e) {
            EXPECT_STREQ("Invalid restore path", e.what());
        }
    }
    DataSet params = restoreParams("/root/restored");
    params.setAttribute("restoreSkipPath", DataSet("/root/../.."));
    EXPECT_THROW(run("restorestart", params), Exception);
    // Counts for all four refusals: each came before the module was asked to restore.
    EXPECT_TRUE(restorer->requests.empty());
}

TEST_F(RestoreTaskTest, InPlaceWithAMissingVolumeIsRefusedWithItsName) {
    // The target "/" means restoring in place, which is when the shares are checked. The refusal
    // is an ordinary answer and not an exception, so that it can carry the volume's name.
    DataSet answer = run("restorestart", restoreParams("/", list({entry("DirEntry", "usb", DataSet(true))})));
    ASSERT_NE(DataSet::NullDataSet, answer);
    EXPECT_STREQ("StartRestoreResult", answer.getClass());
    EXPECT_EQ(1, answer.get("rc").intValue());
    EXPECT_STREQ("volumeMissing", answer.get("restoreResult").value(""));
    EXPECT_STREQ("usb", answer.get("volume").value(""));
    EXPECT_TRUE(restorer->requests.empty());
    EXPECT_EQ(1, logged(20020));
    // Into another folder the shares are not checked.
    EXPECT_EQ(DataSet::NullDataSet,
              run("restorestart", restoreParams("/root/x", list({entry("DirEntry", "usb", DataSet(true))}))));
    // The same selection with the same unknown share now reaches the module, and it is the first
    // request recorded.
    EXPECT_EQ(1u, restorer->requests.size());
}

TEST_F(RestoreTaskTest, ASecondRestoreWaitsForTheFirstAndTheTaskIdFollowsTheRunningOne) {
    run("restorestart", restoreParams("/root/a"));
    run("restorestart", restoreParams("/root/b"));
    ASSERT_EQ(1u, restorer->requests.size());
    const DataSet firstId = restoreTaskId();
    ASSERT_NE(DataSet::NullDataSet, firstId);
    EXPECT_EQ(1, bgStatus(firstId.intValue()));
    // A tick with nothing ended must not let the second restore past the first.
    tick();
    EXPECT_EQ(1u, restorer->requests.size());

    restorer->requests[0].callback->terminated(0, "Completed successfully");
    tick();
    ASSERT_EQ(2u, restorer->requests.size());
    EXPECT_EQ("root/b", restorer->requests[1].root);
    const DataSet secondId = restoreTaskId();
    ASSERT_NE(DataSet::NullDataSet, secondId);
    EXPECT_NE(firstId.intValue(), secondId.intValue());
    // The first task's record can still be read after its id has left the status, and it shows 5
    // for a completed run.
    EXPECT_EQ(5, bgStatus(firstId.intValue()));

    restorer->requests[1].callback->terminated(0, "Completed successfully");
    tick();
    EXPECT_EQ(DataSet::NullDataSet, restoreTaskId());
    EXPECT_EQ("Completed successfully",
              std::string(module->getRestoreHistory().get("syncLastStatus").get("lastSyncResult").value("")));
}

// A status reader waits for the id to go: the end alone must clear it and
// start the next restore, with no idle tick between.
TEST_F(RestoreTaskTest, AnEndedRestoreLeavesTheQueueWithoutAnIdleTick) {
    run("restorestart", restoreParams("/root/a"));
    run("restorestart", restoreParams("/root/b"));
    ASSERT_EQ(1u, restorer->requests.size());
    const DataSet firstId = restoreTaskId();
    ASSERT_NE(DataSet::NullDataSet, firstId);

    restorer->requests[0].callback->terminated(0, "Completed successfully");
    ServiceDispatcher::instance()->execDeferred();
    ASSERT_EQ(2u, restorer->requests.size());
    const DataSet secondId = restoreTaskId();
    ASSERT_NE(DataSet::NullDataSet, secondId);
    EXPECT_NE(firstId.intValue(), secondId.intValue());

    // Result 3 still ends the task as completed, status 5, with its own message in the history;
    // result 1 in the cancel test ends it as failed.
    restorer->requests[1].callback->terminated(3, "Some files were not restored");
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(DataSet::NullDataSet, restoreTaskId());
    EXPECT_EQ(5, bgStatus(secondId.intValue()));
    EXPECT_EQ("Some files were not restored",
              std::string(module->getRestoreHistory().get("syncLastStatus").get("lastSyncResult").value("")));
}

TEST_F(RestoreTaskTest, ARestoreWaitsWhileABackupHoldsTheSlot) {
    // Takes the running slot as a backup would. It is held until doneRunning() gives it back, and
    // the restore stays queued through the tick in between.
    ASSERT_TRUE(manager().askToRun());
    run("restorestart", restoreParams("/root/a"));
    tick();
    EXPECT_TRUE(restorer->requests.empty());
    manager().doneRunning();
    tick();
    EXPECT_EQ(1u, restorer->requests.size());
}

TEST_F(RestoreTaskTest, CancelStopsTheRunningRestoreAndAFailureEndsItsTaskAsFailed) {
    run("restorestart", restoreParams("/root/a"));
    ASSERT_EQ(1u, restorer->requests.size());
    const int id = restoreTaskId().intValue();
    // Cancelling marks the progress object and ends nothing by itself. The restore is over when
    // the module calls terminated(), as it does below with result 1.
    run("restorecancel");
    SyncProgCallback* progress = restorer->requests[0].progress;
    EXPECT_EQ(RS_SYNC_CANCELLED, progress->getSyncStatus());
    EXPECT_EQ("Canceled by user", progress->getMsg());
    restorer->requests[0].callback->terminated(1, "Some files were not restored");
    loop();
    const DataSet task = BgTaskMgr::instance()->GetTaskDataSet(id);
    EXPECT_EQ(6, enumOrdinal("TaskRunningStatus", task.get("status").value("")));
    EXPECT_EQ(1, logged(20020));
}

TEST_F(RestoreTaskTest, TheApplicationTreeIsListedLevelByLevelAndReadOnlyWhenItChanged) {
    std::string tree =
        "<list><obj class=\"AppEntry\"><att id=\"name\"><val>db</val></att>"
        "<att id=\"displayName\"><val>Database</val></att><att id=\"children\"><list>"
        "<obj class=\"AppEntry\"><att id=\"name\"><val>main</val></att></obj>"
        "</list></att></obj>"
        "<obj class=\"AppEntry\"><att id=\"name\"><val>mail</val></att></obj></list>";
    // Counts attempts, not successes, since the reader adds one before it may throw: 1 after the
    // first listing, 2 after the failed read, 3 after the retry.
    int reads = 0;
    const auto reader = [&] {
        ++reads;
        // An empty text plays the tree file that cannot be opened.
        if (tree.empty()) throw Exception("open file failed");
        return tree;
    };
    const std::string top = "/Applications/snapshots";  // 23 characters
    AppFolder first(1000);
    DataSet answer = manager().applicationList(top, &first, reader);
    std::vector<std::string> seen;
    for (DataSet::Iterator it = answer.begin(); !it.atEnd(); ++it) {
        DataSet folder = *it;
        EXPECT_STREQ("application", folder.get("type").value(""));
        seen.push_back(std::string(folder.get("name").value("")) + "|" + folder.get("fullpath").value("") + "|" +
                       (folder.isExist("hasSubfolders") ? "sub" : "-") + "|" +
                       (folder.isExist("displayName") ? folder.get("displayName").value("") : ""));
    }
    // The full path is "/root", the listed folder and the entry's name. "db" has a child and so
    // reports subfolders; "mail" has none and carries neither optional attribute.
    EXPECT_EQ((std::vector<std::string>{"db|/root/Applications/snapshots/db|sub|Database",
                                        "mail|/root/Applications/snapshots/mail|-|"}),
              seen);

    // One level down, from the tree already read.
    AppFolder same(1000);
    answer = manager().applicationList(top + "/db", &same, reader);
    std::vector<std::string> names;
    for (DataSet::Iterator it = answer.begin(); !it.atEnd(); ++it) names.push_back((*it).get("name").value(""));
    EXPECT_EQ((std::vector<std::string>{"main"}), names);
    // Going down into "db" with the time still at 1000 was answered from the tree in memory.
    EXPECT_EQ(1, reads);
    // An entry without children has nothing below it.
    AppFolder again(1000);
    EXPECT_TRUE(manager().applicationList(top + "/mail", &again, reader).isEmptyList());

    // A newer tree file is read again; a failed read is tried again later.
    const std::string kept = tree;
    tree.clear();
    AppFolder newer(2000);
    EXPECT_THROW(manager().applicationList(top, &newer, reader), Exception);
    tree = "<list><obj class=\"AppEntry\"><att id=\"name\"><val>files</val></att></obj></list>";
    // Carries the same time as the listing whose read failed. It is read again, so a failed read
    // must not leave 2000 noted as the time of the tree in memory.
    AppFolder retried(2000);
    answer = manager().applicationList(top, &retried, reader);
    EXPECT_EQ(3, reads);
    ASSERT_FALSE(answer.isEmptyList());
    EXPECT_STREQ("files", (*answer.begin()).get("name").value(""));
}

// An entry without a mark becomes included if it is a file or a folder without children, and not
// included if it has children, because then the children decide. Marks already given stay, as
// "sub" keeps its false.
TEST(RestoreSelectionTest, MissingMarksAreCompletedFoldersWithChildrenStayOpen) {
    DataSet children = list({entry("DirEntry", "docs", DataSet::NullDataSet,
                                   list({entry("FileEntry", "a.txt", DataSet::NullDataSet),
                                         entry("DirEntry", "sub", DataSet(false))})),
                             entry("DirEntry", "empty", DataSet::NullDataSet),
                             entry("FileEntry", "b.txt", DataSet::NullDataSet)});
    // Works in place on the list, down through the children, so the same object is inspected
    // below.
    SyncModule::normalizeRestoreTree(&children);
    std::vector<std::pair<std::string, bool>> marks;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it)
        marks.emplace_back((*it).get("name").value(""), (*it).get("isIncluded").boolValue(false));
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"docs", false}, {"empty", true}, {"b.txt", true}}), marks);
    DataSet docsChildren = (*children.begin()).get("children");
    DataSet::Iterator inner = docsChildren.begin();
    // The defaults here and below are the opposite of what is expected, so a mark that is still
    // absent fails the check.
    EXPECT_TRUE((*inner).get("isIncluded").boolValue(false));
    ++inner;
    EXPECT_FALSE((*inner).get("isIncluded").boolValue(true));
}

// A folder selected in full goes to folders. Selected files, and the folders passed through to
// reach a selection, go to files, each folder after its contents. Names are joined from the top
// and all end in a slash, files too: "root/mixed/one.txt/" comes before "root/mixed/".
TEST(RestoreSelectionTest, ASelectionBecomesTheFolderAndFileListsOfTheListing) {
    std::vector<std::string> folders, files;
    DataSet tree = list({entry("DirEntry", "root", DataSet(false),
                               list({entry("DirEntry", "docs", DataSet(true)),
                                     entry("DirEntry", "mixed", DataSet(false),
                                           list({entry("FileEntry", "one.txt", DataSet(true))})),
                                     entry("FileEntry", "top.txt", DataSet(true))}))});
    EXPECT_FALSE(SyncModule::fillDirectoriesAndFiles(folders, files, "", tree));
    EXPECT_EQ((std::vector<std::string>{"root/docs/"}), folders);
    EXPECT_EQ((std::vector<std::string>{"root/mixed/one.txt/", "root/mixed/", "root/top.txt/", "root/"}), files);

    // Emptied so that the second call's result can be compared on its own.
    folders.clear();
    files.clear();
    // A name pattern at the top turns the listing into one of the whole root: folders gets "/",
    // files stays empty, and the result is true where the plain selection gave false.
    EXPECT_TRUE(SyncModule::fillDirectoriesAndFiles(folders, files, "",
                                                    list({entry("FileEntry", "*.txt", DataSet(true))})));
    EXPECT_EQ((std::vector<std::string>{"/"}), folders);
    EXPECT_TRUE(files.empty());
}

}  // namespace
