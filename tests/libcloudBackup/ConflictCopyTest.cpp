// Conflict copies: their names, the rename, copy and check strategies over a
// real folder and sync cache, and the last check before a download is put
// in place.
#include "common/Exception.h"
#include "common/File.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/DownloadConflictServices.h"
#include "libcloudBackup/syncTransfer/PendingFileConflictHandler.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"
#include "tests/libcloudBackup/FolderTestEngine.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/SourceTree.h"
#include "tests/support/FolderNames.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// 31 January 2024 14:05:09 UTC.
constexpr int kConflictTime = 1706709909;
// The files' GVSN device is compared with this one: a file carrying it gets "Admin's Conflict" in
// its name, one from "otherDevice" plain "Conflict".
const char* const kDevice = "thisDevice";

// Conflict names and the copies' file times come from the write time inside this serialized
// string. The size is a fixed 5 whatever the real file holds, so no test should rely on it.
std::string attributesAt(int writeTime, FSUtils::fileType type = FSUtils::FILE_TYPE) {
    FSUtils::FileInfo info;
    info.type = type;
    info.size = 5;
    info.writeTime = writeTime;
    return CloudUtils::syncToString(info, "", false);
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An existing file is replaced by the new text, and an empty text empties it. A missing folder is
// not made and the failure goes unreported, so make the folder first.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// The download task's side, recorded.
class RecordingTask : public DownloadConflictServices {
public:
    // Keeps what the caller passed, then hands back the prepared answers. The exceptions pointer
    // and the two flags are recorded because the check strategy has to choose them itself.
    int handleConflicts(const ConflictCheck& check, SyncKnowledge&, ExceptionsRangeMap* exceptions, bool skipStubCheck,
                        ConflictVerdict& verdict) override {
        checkedFolder = check.folderId;
        checkedName = check.portalFile->mName;
        sawExceptions = exceptions != nullptr;
        sawParentRetrieval = check.parentRetrieval;
        sawSkipStubCheck = skipStubCheck;
        verdict.handleIt = answerHandleIt;
        verdict.conflictText = answerText;
        verdict.foundLocally = true;
        verdict.localFile = answerLocal;
        return answerResult;
    }
    bool deleteLocalFile(CloudFile* file, LocalFS*, long long folderId, SyncKnowledge&, bool updateKnowledge) override {
        deleted.push_back(file->getRelativeName() + "@" + std::to_string(folderId) + (updateKnowledge ? "+k" : ""));
        return deleteAnswer;
    }
    bool shouldPortalAlwaysWin() override { return portalAlwaysWins; }

    int answerResult = 0;
    bool answerHandleIt = true;
    std::string answerText;
    CloudFile answerLocal;
    bool deleteAnswer = true;
    bool portalAlwaysWins = false;
    long long checkedFolder = 0;
    std::string checkedName;
    // These three flags start at the opposite of what the first check in the test expects, so a
    // call that never reaches the task cannot pass by accident.
    bool sawExceptions = true;
    bool sawParentRetrieval = true;
    bool sawSkipStubCheck = false;
    std::vector<std::string> deleted;
};

// Makes a folder immutable (ext4's attribute, honoured even for root) for
// its lifetime, so that nothing can be renamed into or out of it.
class ImmutableFolder {
public:
    // Any failure here leaves mSet false instead of throwing, since the attribute needs both
    // privilege and a file system that supports it. Tests ask isSet() and skip when it was
    // refused.
    explicit ImmutableFolder(const std::string& path) : mPath(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // The bit is added to the flags just read, because the set call replaces the whole
            // word and would otherwise drop the folder's other attributes.
            flags |= FS_IMMUTABLE_FL;
            mSet = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    // The attribute has to come off again, or the entries in the folder could not be removed when
    // the temporary tree is cleaned up. Nothing is touched if the constructor did not set it.
    ~ImmutableFolder() {
        if (!mSet) return;
        const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Only the immutable bit is cleared, from freshly read flags, so other attributes stay
            // as they are.
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool isSet() const { return mSet; }

private:
    std::string mPath;
    bool mSet = false;
};

// Gives each test a synced folder with a "docs" subfolder, a recording task and a handler on top
// of it. The clock zone is fixed to UTC so that expected names can be written out in full.
class ConflictCopyTest : public foldertest::FolderFixture {
protected:
    // The order matters: the base sets up the paths, and mkdir makes one level only, so the root
    // has to exist before "docs".
    void SetUp() override {
        FolderFixture::SetUp();
        makeFolder();
        ::mkdir(root.c_str(), 0755);
        ::mkdir(full("docs").c_str(), 0755);
    }

    // A local file on disk with its record in the cache, its GVSN in the
    // knowledge's exceptions.
    CloudFile localFile(const std::string& path, const std::string& name, const std::string& text,
                        const std::string& gvsnDevice = kDevice) {
        // A file in the root has no leading slash: an empty path and "x.txt" give "x.txt", while
        // "docs" and "x.txt" give "docs/x.txt".
        const std::string rel = path.empty() ? name : path + "/" + name;
        // The file has to be on disk before the cache row is written below, because the row takes
        // its unique id from the real file.
        writeFile(full(rel), text);
        CloudFile file;
        file.mPath = path;
        file.mName = name;
        file.mGuid.device = gvsnDevice;
        file.mGuid.version = 3;
        file.mGvsn.device = gvsnDevice;
        file.mGvsn.version = 9;
        // The recorded time is kConflictTime, while the file on disk keeps the time at which it
        // was just written. A conflict copy that shows kConflictTime on disk must therefore have
        // had it set from the record.
        file.mAttributes = attributesAt(kConflictTime);
        file.mModifiedDate = kConflictTime;
        folder->insertFileToLocalSync(path, name, FSUtils::getFileUniqueID(full(rel).c_str()), file.mAttributes,
                                      kConflictTime, writer.get(), false);
        // The device and version 9 are the same pair as in mGvsn above. If they drift apart,
        // inExceptions() looks for a version that was never entered.
        knowledge.updateCloudSyncKnowledgeFailure(ExceptionsTypes::VersionConflict, {gvsnDevice, 9});
        return file;
    }
    // True while the file's version is still held as an exception. A handled conflict is expected
    // to clear it, a failed one to keep it.
    bool inExceptions(const CloudFile& file) {
        return knowledge.getExceptions().isExists(file.mGvsn.device, file.mGvsn.version);
    }

    // Conflict names use local time, so without this zone the expected "14_05_09" would depend on
    // the machine running the test.
    ScopedTimeZone zone{"UTC"};
    RecordingTask task;
    // This handler has no cache writer. Tests that expect a cache row to be written build their
    // own handler with writer.get(). It calls back into the task, which is therefore declared
    // before it and outlives it.
    CloudSyncConflictHandler handler{&task, "Admin", nullptr, kDevice};
    SyncKnowledge knowledge;
};

TEST_F(ConflictCopyTest, NamesSayWhenAndByWhomAndTakeTheNextFreeNumber) {
    CloudSyncConflictHandler named(&task, "Admin", writer.get(), kDevice);
    // The name is split at its last dot and the mark goes in between, so "a.tar.gz" gives "a.tar -
    // Conflict On ....gz". ".bashrc" has nothing before its dot and its new name starts with the
    // space of the mark.
    struct Case {
        const char* name;
        const char* device;
        const char* user;
        // These names are put on disk first and force the search onwards. With the marked "-2" and
        // "-3" both taken, a file already named "-2" counts up from its own number and ends at
        // "-4".
        std::vector<std::string> taken;
        const char* expected;
    } cases[] = {
        {"report.docx", kDevice, "Admin", {}, "report - Admin's Conflict On 2024_01_31 14_05_09.docx"},
        {"report.docx", "otherDevice", "Admin", {}, "report - Conflict On 2024_01_31 14_05_09.docx"},
        {"report.docx", kDevice, "", {}, "report - Conflict On 2024_01_31 14_05_09.docx"},
        {"README", "otherDevice", "Admin", {}, "README - Conflict On 2024_01_31 14_05_09"},
        {".bashrc", "otherDevice", "Admin", {}, " - Conflict On 2024_01_31 14_05_09.bashrc"},
        {"a.tar.gz", "otherDevice", "Admin", {}, "a.tar - Conflict On 2024_01_31 14_05_09.gz"},
        {"report.docx",
         "otherDevice",
         "Admin",
         {"report - Conflict On 2024_01_31 14_05_09.docx"},
         "report - Conflict On 2024_01_31 14_05_09-1.docx"},
        {"report.docx",
         "otherDevice",
         "Admin",
         {"report - Conflict On 2024_01_31 14_05_09.docx", "report - Conflict On 2024_01_31 14_05_09-1.docx"},
         "report - Conflict On 2024_01_31 14_05_09-2.docx"},
        // A conflict copy in conflict in its own folder: the next number, no
        // second mark.
        {"report - Conflict On 2024_01_31 14_05_09.docx",
         "otherDevice",
         "Admin",
         {"report - Conflict On 2024_01_31 14_05_09.docx"},
         "report - Conflict On 2024_01_31 14_05_09-1.docx"},
        {"report - Conflict On 2024_01_31 14_05_09-2.docx",
         "otherDevice",
         "Admin",
         {"report - Conflict On 2024_01_31 14_05_09-2.docx"},
         "report - Conflict On 2024_01_31 14_05_09-3.docx"},
        {"report - Conflict On 2024_01_31 14_05_09-2.docx",
         "otherDevice",
         "Admin",
         {"report - Conflict On 2024_01_31 14_05_09-2.docx", "report - Conflict On 2024_01_31 14_05_09-3.docx"},
         "report - Conflict On 2024_01_31 14_05_09-4.docx"},
    };
    // Every case gets a folder of its own, so that names taken for one case cannot push up the
    // number of another.
    int round = 0;
    for (const Case& c : cases) {
        const std::string dir = "case" + std::to_string(round++);
        ::mkdir(full(dir).c_str(), 0755);
        for (const std::string& taken : c.taken) writeFile(full(dir + "/" + taken), "x");
        // Only the record is filled in. The file itself exists just where the case lists its name
        // as taken, as the call finds a name and moves nothing.
        CloudFile file;
        file.mName = c.name;
        file.mGvsn.device = c.device;
        file.mAttributes = attributesAt(kConflictTime);
        EXPECT_EQ(ConflictCopy::findNewNameForFile(kDevice, c.user, &file, dir, folder.get(),
                                                   *named.getConflictNameRegex(),
                                                   CloudSyncConflictHandler::CONFLICT_NAME_FORMAT),
                  c.expected)
            << c.name << " with " << c.taken.size() << " taken";
    }
}

TEST_F(ConflictCopyTest, TheTimeIsTheRecordedModificationTimeInLocalTime) {
    // This replaces the fixture's UTC for the length of the test. Berlin is one hour ahead in
    // January, so 14:05:09 UTC has to come out as 15_05_09.
    ScopedTimeZone berlin(kBerlinZone);
    CloudFile file;
    file.mName = "r.txt";
    // mModifiedDate is left unset on purpose, which shows that the time is read from the
    // attributes string.
    file.mAttributes = attributesAt(kConflictTime);
    EXPECT_EQ(ConflictCopy::getConflictTimeString(&file), "2024_01_31 15_05_09");
    EXPECT_TRUE(CloudSyncConflictHandler::isConflictCopyName("r - Conflict On 2024_01_31 15_05_09.txt"));
}

TEST_F(ConflictCopyTest, RenameMovesTheLocalVersionAsideAndRecordsItOnceItExists) {
    CloudFile file = localFile("docs", "report.docx", "local words");
    // The identity is taken before the move. A rename keeps the inode, so the new row must carry
    // the same id, which a copy followed by a deletion would not give.
    const FileUniqueId identity = FSUtils::getFileUniqueID(full("docs/report.docx").c_str());
    CloudSyncConflictHandler withCache(&task, "Admin", writer.get(), kDevice);
    withCache.getRenameHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
    const std::string copy = "docs/report - Admin's Conflict On 2024_01_31 14_05_09.docx";
    EXPECT_FALSE(FSUtils::fileExists(full("docs/report.docx").c_str()));
    EXPECT_EQ(readAll(full(copy)), "local words");
    struct stat info;
    ASSERT_EQ(0, ::lstat(full(copy).c_str(), &info));
    // The file was written moments ago, so this time can only come from the record.
    EXPECT_EQ(info.st_mtime, kConflictTime);
    CloudFile row;
    // The row is looked up under the new name, as the rename strategy itself records the moved
    // file in the cache.
    ASSERT_TRUE(reader->getLocalFile(kFolder, "docs", "report - Admin's Conflict On 2024_01_31 14_05_09.docx", row));
    EXPECT_TRUE(row.mUniqueId == identity);
    EXPECT_FALSE(inExceptions(file));
}

TEST_F(ConflictCopyTest, MissingFoldersAreMadeWithPlainModesAndTheRootsOwner) {
    // The agent runs as root; the synced folder belongs to someone else.
    if (::geteuid() != 0) GTEST_SKIP() << "giving the folder away needs root";
    // Only the root is given away. "docs" was already made by the test's own user and serves as
    // the counterexample at the end.
    ASSERT_EQ(0, ::chown(root.c_str(), 4321, 4322));
    CloudFile file = localFile("docs", "a.txt", "x", "otherDevice");
    CloudSyncConflictHandler withCache(&task, "Admin", writer.get(), kDevice);
    // Neither level exists yet, so both "new" and "new/deeper" have to be made and given to the
    // root's owner.
    withCache.getRenameHandler()->createConflictedFile(file, folder.get(), "new/deeper", &knowledge);
    EXPECT_TRUE(FSUtils::fileExists(full("new/deeper/a - Conflict On 2024_01_31 14_05_09.txt").c_str()));
    CloudFile kept = localFile("docs", "b.txt", "y", "otherDevice");
    // The copy strategy goes through the same test, this time with one missing level below a
    // folder that the rename has just made.
    withCache.getCopyHandler()->createConflictedFile(kept, folder.get(), "new/other", &knowledge);
    EXPECT_TRUE(FSUtils::fileExists(full("new/other/b - Conflict On 2024_01_31 14_05_09.txt").c_str()));
    for (const char* made : {"new", "new/deeper", "new/other"}) {
        SCOPED_TRACE(made);
        struct stat info;
        ASSERT_EQ(0, ::stat(full(made).c_str(), &info));
        // The mask covers the setuid, setgid and sticky bits too, so the mode must be exactly 0755
        // with nothing extra.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
    struct stat existing;
    ASSERT_EQ(0, ::stat(full("docs").c_str(), &existing));
    EXPECT_EQ(existing.st_uid, ::geteuid()) << "a folder that was there is left as it is";
}

TEST_F(ConflictCopyTest, AFailedRenameFailsTheChangeAndLeavesFileAndCacheAlone) {
    CloudFile file = localFile("docs", "report.docx", "unsynced work");
    // Taken after the file is registered, so its row is part of the state that must survive the
    // failure.
    const auto rowsBefore = places();
    CloudSyncConflictHandler withCache(&task, "Admin", writer.get(), kDevice);
    // Must come after localFile(), which could no longer create its file in a frozen folder. It
    // thaws when the test body ends, also on the skip below.
    ImmutableFolder frozen(full("docs"));
    if (!frozen.isSet()) GTEST_SKIP() << "the file system refuses the immutable attribute";
    try {
        withCache.getRenameHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
        // FAIL() leaves the test at once, so the checks below run only after the exception was
        // caught.
        FAIL() << "no failure";
    } catch (const MsgException& failure) {
        // The same code is expected of a rename, a copy or a folder sync that fails. Paths that
        // are refused outright give 1009 instead.
        EXPECT_EQ(failure.getCode(), 1010);
    }
    EXPECT_EQ(readAll(full("docs/report.docx")), "unsynced work");
    EXPECT_EQ(places(), rowsBefore);
    EXPECT_TRUE(inExceptions(file)) << "the version stays an exception";
}

// A stub has no local words to save. Both strategies therefore make no conflict copy but still
// clear the exception, and only a task that lets the portal win makes the rename go ahead.
TEST_F(ConflictCopyTest, AStubIsNeverMovedAsideUnlessThePortalAlwaysWins) {
    CloudFile file = localFile("docs", "stub.txt", "");
    ASSERT_EQ(0, FSUtils::setStub(full("docs/stub.txt").c_str(), true));
    CloudSyncConflictHandler withCache(&task, "Admin", writer.get(), kDevice);
    withCache.getRenameHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
    EXPECT_TRUE(FSUtils::fileExists(full("docs/stub.txt").c_str()));
    EXPECT_FALSE(inExceptions(file));
    // The call above has cleared the exception. It is entered again so that the check after the
    // copy proves something.
    knowledge.updateCloudSyncKnowledgeFailure(ExceptionsTypes::VersionConflict, {kDevice, 9});
    withCache.getCopyHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
    EXPECT_FALSE(FSUtils::fileExists(full("docs/stub - Admin's Conflict On 2024_01_31 14_05_09.txt").c_str()));
    EXPECT_FALSE(inExceptions(file));
    // The answer is changed on the task, not on the handler, which asks for it during the call.
    task.portalAlwaysWins = true;
    withCache.getRenameHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
    EXPECT_FALSE(FSUtils::fileExists(full("docs/stub.txt").c_str()));
    EXPECT_TRUE(FSUtils::fileExists(full("docs/stub - Admin's Conflict On 2024_01_31 14_05_09.txt").c_str()));
}

TEST_F(ConflictCopyTest, CopyKeepsBothContentsAndLeavesTheCacheToTheListener) {
    CloudFile file = localFile("docs", "report.docx", "local words", "otherDevice");
    const auto rowsBefore = places();
    // The check strategy is used here, and its createConflictedFile copies instead of moving, so
    // the original has to stay in place with the same content.
    handler.getCheckHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
    const std::string copy = "docs/report - Conflict On 2024_01_31 14_05_09.docx";
    EXPECT_EQ(readAll(full("docs/report.docx")), "local words");
    EXPECT_EQ(readAll(full(copy)), "local words");
    struct stat info;
    ASSERT_EQ(0, ::lstat(full(copy).c_str(), &info));
    EXPECT_EQ(info.st_mtime, kConflictTime);
    // Unlike the rename, the copy adds no row. The cache has to be exactly as it was before the
    // call.
    EXPECT_EQ(places(), rowsBefore);
    EXPECT_FALSE(inExceptions(file));
}

TEST_F(ConflictCopyTest, AFailedCopyFailsTheChangeAndLeavesNoPartialCopy) {
    CloudFile file = localFile("docs", "report.docx", "unsynced work");
    ImmutableFolder frozen(full("docs"));
    if (!frozen.isSet()) GTEST_SKIP() << "the file system refuses the immutable attribute";
    try {
        // Nothing can be created in the frozen folder, so the copy fails before the local file is
        // touched, and the version has to remain an exception.
        handler.getCopyHandler()->createConflictedFile(file, folder.get(), "docs", &knowledge);
        FAIL() << "no failure";
    } catch (const MsgException& failure) {
        EXPECT_EQ(failure.getCode(), 1010);
    }
    EXPECT_EQ(readAll(full("docs/report.docx")), "unsynced work");
    EXPECT_TRUE(inExceptions(file));
}

// Set in the child that runs with the fault layer preloaded.
const char kSyncFaultChild[] = "ZOVRA_CONFLICT_SYNC_FAULT_CHILD";

// A copy or move whose folder cannot be synced would not survive a crash
// that the download after it survives: the change fails and the local
// version stays where it was, with nothing beside it.
TEST_F(ConflictCopyTest, AFolderThatCannotBeSyncedFailsTheChangeAndLeavesNothingBehind) {
    // The control file is read by the preloaded fault layer in the child. It starts out empty so
    // that the child's own set-up runs without faults.
    const std::string faults = temp / "faults";
    writeFile(faults, "");
    // The caller's options are kept and the extra ones appended. The link order check has to be
    // off because a preloaded library comes ahead of the sanitizer runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess::Launch launch;
    // Runs this same test binary again, limited to the one test that does the work. The preload
    // must be in the environment before a process starts, so it cannot be switched on here.
    launch.argv = {"/proc/self/exe", "--gtest_filter=ConflictCopyTest.SyncFaultsInAChild"};
    launch.setEnv = {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                     {"ZOVRA_FAULTFS_CONTROL", faults},
                     {"ZOVRA_FAULTFS_HITS", temp / "hits"},
                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"},
                     {kSyncFaultChild, faults}};
    launch.outputFile = temp / "child.log";
    ChildProcess child(launch);
    const int code = child.waitExit(180000);
    const std::string log = readAll(temp / "child.log");
    EXPECT_EQ(code, 0) << log;
    // The exit code alone is not enough, because a skipped test also exits with 0. This line of
    // the log shows that the test really ran and passed.
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

TEST_F(ConflictCopyTest, SyncFaultsInAChild) {
    // The variable carries the path of the control file and also marks the process as the child.
    // In a normal run it is unset and the test is skipped.
    const char* faults = std::getenv(kSyncFaultChild);
    if (!faults) GTEST_SKIP() << "run by AFolderThatCannotBeSyncedFailsTheChangeAndLeavesNothingBehind";
    ::mkdir(full("aside").c_str(), 0755);
    CloudSyncConflictHandler withCache(&task, "Admin", writer.get(), kDevice);
    // dirPath is where the copy goes, and unsyncable is the folder whose sync fails. A move
    // between two folders changes both, so "moved.txt" fails at the target and "left.txt" at the
    // source it came from.
    struct Case {
        const char* name;
        FileConflictHandler* strategy;
        const char* dirPath;
        const char* unsyncable;
    } cases[] = {{"renamed.txt", withCache.getRenameHandler(), "docs", "docs"},
                 {"moved.txt", withCache.getRenameHandler(), "aside", "aside"},
                 {"left.txt", withCache.getRenameHandler(), "aside", "docs"},
                 {"copied.txt", withCache.getCopyHandler(), "docs", "docs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves its file behind in "docs", so the names differ and the listings are
        // taken anew after this line.
        CloudFile file = localFile("docs", c.name, "unsynced work");
        const auto rowsBefore = places();
        const std::set<std::string> docsBefore = namesIn(full("docs")), asideBefore = namesIn(full("aside"));
        // The fault is switched on only now, once the file, its row and the listings are in place,
        // so that it hits nothing but the strategy's own work.
        writeFile(faults, "5y " + full(c.unsyncable) + "\n");
        try {
            c.strategy->createConflictedFile(file, folder.get(), c.dirPath, &knowledge);
            ADD_FAILURE() << "no failure";
        } catch (const MsgException& failure) {
            EXPECT_EQ(failure.getCode(), 1010);
        }
        // Switched off before the checks and before the next case writes its file.
        writeFile(faults, "");
        EXPECT_EQ(readAll(full(std::string("docs/") + c.name)), "unsynced work");
        // For "left.txt" the move has already reached "aside" when "docs" fails to sync, so equal
        // listings on both sides mean that it was moved back.
        EXPECT_EQ(namesIn(full("docs")), docsBefore);
        EXPECT_EQ(namesIn(full("aside")), asideBefore);
        EXPECT_EQ(places(), rowsBefore);
        EXPECT_TRUE(inExceptions(file));
    }
}

TEST_F(ConflictCopyTest, NamesThatWouldLeaveTheFolderAreRefused) {
    writeFile(temp / "outside.txt", "outside");
    // Each case has a bad part in the file's path, in its name or in the target folder: a "..", a
    // ".", a slash inside a name or an empty step as in "a//b".
    struct Case {
        const char* path;
        const char* name;
        const char* dirPath;
    } cases[] = {{"..", "outside.txt", ".."},     {"", "..", ""},          {"docs", "a/b", "docs"},
                 {"docs/../..", "outside.txt", "docs"}, {"", "x.txt", "../elsewhere"}, {"", "x.txt", "a//b"},
                 {"./docs", "x.txt", "docs"}};
    // This file is real, so the two cases with a bad target folder cannot fail merely because
    // their source is missing.
    writeFile(full("x.txt"), "x");
    for (const Case& c : cases) {
        CloudFile file;
        file.mPath = c.path;
        file.mName = c.name;
        file.mAttributes = attributesAt(kConflictTime);
        for (FileConflictHandler* strategy :
             std::vector<FileConflictHandler*>{handler.getRenameHandler(), handler.getCopyHandler()}) {
            try {
                strategy->createConflictedFile(file, folder.get(), c.dirPath, &knowledge);
                ADD_FAILURE() << c.path << "|" << c.name << "|" << c.dirPath << " accepted";
            } catch (const MsgException& failure) {
                // The code tells a refused path from a failed move or copy, which would give 1010.
                EXPECT_EQ(failure.getCode(), 1009) << c.path << "|" << c.name << "|" << c.dirPath;
            }
        }
    }
    EXPECT_EQ(readAll(temp / "outside.txt"), "outside");
    // "../elsewhere" would land here, beside the synced folder, so even the folder for the copy
    // must not have been made.
    EXPECT_FALSE(FSUtils::fileExists((temp / "elsewhere").c_str()));
}

TEST_F(ConflictCopyTest, TheCheckStrategyAsksTheTaskAndComparesTimes) {
    CloudFile portal;
    portal.mName = "p.txt";
    // The whole check goes to the task and its whole answer comes back.
    for (const bool parentRetrieval : {false, true}) {
        // A fresh verdict in each round, so the values checked below must come from this call's
        // answer.
        ConflictVerdict verdict;
        task.answerText = "Conflict - ModifyModify. ";
        task.answerLocal.mName = "local.txt";
        EXPECT_EQ(handler.getCheckHandler()->handleConflicts(
                      ConflictCheck{7, &portal, nullptr, nullptr, nullptr, parentRetrieval}, &knowledge, verdict),
                  0);
        EXPECT_EQ(task.checkedFolder, 7);
        EXPECT_EQ(task.checkedName, "p.txt");
        EXPECT_EQ(task.sawParentRetrieval, parentRetrieval);
        // The strategy passes the task no exceptions map and always asks it to skip the stub
        // check. Neither is in the ConflictCheck given above.
        EXPECT_FALSE(task.sawExceptions);
        EXPECT_TRUE(task.sawSkipStubCheck);
        EXPECT_TRUE(verdict.handleIt);
        EXPECT_EQ(verdict.conflictText, "Conflict - ModifyModify. ");
        EXPECT_TRUE(verdict.foundLocally);
        EXPECT_EQ(verdict.localFile.mName, "local.txt");
    }

    CloudFile record = localFile("docs", "t.txt", "x");
    // The setter returns true on success, and the conditional turns that into the 0 that is
    // expected.
    ASSERT_EQ(0, FSUtils::setFileModifiedTime(full("docs/t.txt").c_str(), kConflictTime, FSUtils::FILE_TYPE) ? 0 : 1);
    FSUtils::FileInfo info;
    EXPECT_FALSE(handler.getCheckHandler()->isFileSystemMoreUpdated(full("docs/t.txt"), info, &record));
    // Sixty seconds older than the record. The comparison is for a different time, not for a later
    // one, so this counts as changed as well.
    FSUtils::setFileModifiedTime(full("docs/t.txt").c_str(), kConflictTime - 60, FSUtils::FILE_TYPE);
    EXPECT_TRUE(handler.getCheckHandler()->isFileSystemMoreUpdated(full("docs/t.txt"), info, &record))
        << "an older time on disk counts too";
    // A file that is not there cannot be more up to date, so the answer is false and not an error.
    EXPECT_FALSE(handler.getCheckHandler()->isFileSystemMoreUpdated(full("docs/none.txt"), info, &record));
    // A placeholder holds no data blocks; the mark alone makes no stub.
    ASSERT_EQ(::truncate(full("docs/t.txt").c_str(), 0), 0);
    // Cutting to 0 frees the data and growing to 1 leaves a hole, so the file has a size but no
    // blocks. This also changes its time, so the false below is due to the stub and not to equal
    // times.
    ASSERT_EQ(::truncate(full("docs/t.txt").c_str(), 1), 0);
    FSUtils::setStub(full("docs/t.txt").c_str(), true);
    EXPECT_FALSE(handler.getCheckHandler()->isFileSystemMoreUpdated(full("docs/t.txt"), info, &record));
    ::mkdir(full("docs/dir").c_str(), 0755);
    EXPECT_FALSE(handler.getCheckHandler()->isFileSystemMoreUpdated(full("docs/dir"), info, &record));

    CloudFile gone = record;
    EXPECT_TRUE(handler.getCheckHandler()->deleteConflictedFile(gone, folder.get(), 7, &knowledge, true));
    // Exactly one deletion reached the task, with folder 7 and the request to update the knowledge
    // passed through unchanged.
    EXPECT_EQ(task.deleted, std::vector<std::string>{"docs/t.txt@7+k"});
}

// A strategy that records what the last check asked of it.
class RecordingStrategy : public FileConflictHandler {
public:
    // Gives the last check its prepared verdict, including the local file that it must compare
    // with the incoming one.
    int handleConflicts(const ConflictCheck&, SyncKnowledge_IF*, ConflictVerdict& verdict) override {
        verdict.handleIt = answerDownload;
        verdict.conflictText = answerText;
        verdict.localFile = local;
        return answerResult;
    }
    // The three recording methods write to one list in order, so a test sees both which action was
    // chosen and that no other was taken.
    void createConflictedFile(CloudFile& file, FolderData_IF*, const std::string& dirPath, SyncKnowledge_IF*) override {
        calls.push_back("copy " + file.mName + " in " + dirPath);
    }
    void renameToConflictedFile(CloudFile& file, FolderData_IF*, const std::string& dirPath,
                                SyncKnowledge_IF*) override {
        calls.push_back("rename " + file.mName + " in " + dirPath);
    }
    bool deleteConflictedFile(CloudFile& file, FolderData_IF*, long long, SyncKnowledge_IF*, bool update) override {
        calls.push_back("delete " + file.mName + (update ? " +k" : ""));
        return deleteAnswer;
    }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return false; }

    int answerResult = 0;
    bool answerDownload = true;
    std::string answerText = "Conflict - ModifyModify. ";
    CloudFile local;
    bool deleteAnswer = true;
    std::vector<std::string> calls;
};

TEST_F(ConflictCopyTest, TheLastCheckKeepsWhatTheModeKeepsAndSetsAsideTheRest) {
    writeFile(full("docs/r.txt"), "local");
    // Pins the local time, so that the "if newer" cases can sit one second either side of it. An
    // equal time keeps the local file: the cloud's has to be strictly newer.
    FSUtils::setFileModifiedTime(full("docs/r.txt").c_str(), kConflictTime, FSUtils::FILE_TYPE);
    writeFile(full("docs/s.txt"), "");
    FSUtils::setStub(full("docs/s.txt").c_str(), true);
    struct Case {
        const char* what;
        bool noHandler;
        // A result other than 0 ends the last check and is returned as it is: 3 comes back as 3
        // and no file is touched.
        int checkResult;
        bool download;
        const char* text;
        const char* localName;
        eOverwriteMode mode;
        int cloudTime;
        // True when the download had to ask for data, meaning the contents differ and the local
        // version is set aside. False means they are identical and no conflict copy is needed.
        bool chunkRequested;
        // Decides how differing content is kept. The same file is copied, while another file that
        // has taken the name is renamed out of the way.
        bool sameGuid;
        bool deleteAnswer;
        // 0 lets the download go into place, and 6 keeps the local file, whether the check, the
        // mode or the times decided it.
        int expected;
        std::vector<std::string> calls;
        // True just for the two identical cases, with or without a deletion.
        bool dropped;
    } cases[] = {
        {"no handler", true, 0, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, true, true, true, 0, {}, false},
        {"folder not synced", false, 3, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, true, true, true, 3, {}, false},
        {"check says keep", false, 0, false, "c", "r.txt", OVERWRITE_ALWAYS, 0, true, true, true, 6, {}, false},
        {"no local file", false, 0, true, "c", "none.txt", OVERWRITE_ALWAYS, 0, true, true, true, 0, {}, false},
        {"local stub", false, 0, true, "c", "s.txt", OVERWRITE_ALWAYS, 0, true, true, true, 0, {}, false},
        {"never overwrite", false, 0, true, "c", "r.txt", OVERWRITE_NEVER, 0, true, true, true, 6, {}, false},
        {"if newer, local newer", false, 0, true, "c", "r.txt", OVERWRITE_IF_NEWER, kConflictTime - 1, true, true,
         true, 6, {}, false},
        {"if newer, same time", false, 0, true, "c", "r.txt", OVERWRITE_IF_NEWER, kConflictTime, true, true, true, 6,
         {}, false},
        {"if newer, cloud newer", false, 0, true, "c", "r.txt", OVERWRITE_IF_NEWER, kConflictTime + 1, true, true,
         true, 0, {"copy r.txt in docs"}, false},
        {"time-stamped copy", false, 0, true, "c", "r.txt", OVERWRITE_TIME_STAMPED_COPY, 0, true, true, true, 0, {},
         false},
        {"no conflict", false, 0, true, "", "r.txt", OVERWRITE_ALWAYS, 0, true, true, true, 0, {}, false},
        {"same file differs", false, 0, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, true, true, true, 0,
         {"copy r.txt in docs"}, false},
        {"other file differs", false, 0, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, true, false, true, 0,
         {"rename r.txt in docs"}, false},
        // The same file is replaced by the download, with no deletion of it
        // recorded; another file that took the name goes.
        {"same file identical", false, 0, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, false, true, true, 0, {}, true},
        {"other file identical", false, 0, true, "c", "r.txt", OVERWRITE_ALWAYS, 0, false, false, true, 0,
         {"delete r.txt +k"}, true},
    };
    for (const Case& c : cases) {
        RecordingStrategy strategy;
        strategy.answerResult = c.checkResult;
        strategy.answerDownload = c.download;
        strategy.answerText = c.text;
        strategy.local.mPath = "docs";
        strategy.local.mName = c.localName;
        strategy.local.mGuid.device = "dev";
        strategy.local.mGuid.version = 1;
        strategy.deleteAnswer = c.deleteAnswer;
        CloudFile cloud;
        cloud.mPath = "docs";
        cloud.mName = c.localName;
        cloud.mGuid.device = "dev";
        // The local GUID has version 1, so 2 makes the cloud file a different file under the same
        // name.
        cloud.mGuid.version = c.sameGuid ? 1 : 2;
        cloud.mFileInfo.writeTime = c.cloudTime;
        PendingFileConflictHandler last(c.noHandler ? nullptr : &strategy, nullptr, nullptr, nullptr, folder.get(),
                                        true);
        File target(std::string("docs/") + c.localName, folder->getLocalFS());
        // Has to run first, as the recorded calls and isConflictDropped() below report what this
        // call did.
        EXPECT_EQ(last.handleConflicts(kFolder, &cloud, nullptr, &target, c.mode, c.chunkRequested), c.expected)
            << c.what;
        EXPECT_EQ(strategy.calls, c.calls) << c.what;
        EXPECT_EQ(last.isConflictDropped(), c.dropped) << c.what;
    }
}

TEST_F(ConflictCopyTest, AnIdenticalLocalFileThatCannotBeDroppedFailsTheDownload) {
    writeFile(full("docs/r.txt"), "local");
    RecordingStrategy strategy;
    strategy.local.mPath = "docs";
    strategy.local.mName = "r.txt";
    strategy.local.mGuid.version = 1;
    strategy.deleteAnswer = false;
    // Copied from the local record and then given another version: same path and name, but another
    // file. That leads to the deletion, which is set to fail.
    CloudFile cloud = strategy.local;
    cloud.mGuid.version = 2;
    PendingFileConflictHandler last(&strategy, nullptr, nullptr, nullptr, folder.get(), false);
    File target("docs/r.txt", folder->getLocalFS());
    // The false for the requested data marks the contents as identical. The local file then has to
    // go, and since it cannot, the download must stop with an exception instead of replacing it.
    EXPECT_THROW(last.handleConflicts(kFolder, &cloud, nullptr, &target, OVERWRITE_ALWAYS, false), Exception);
    EXPECT_FALSE(last.isConflictDropped());
}

}  // namespace
