// The conflict step of a portal change on a real engine, sync cache and
// ext4 folder: which version wins, conflict copies beside the portal's
// version, case and Unicode-form clashes, unrecorded local items, echoes of
// this device's own changes and renames onto other local files.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/File.h"
#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/PendingFileConflictHandler.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TraceCapture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace cloudsynctest;

namespace {

// Tests here set up a local state in two places, a file on disk and its row in the files table,
// then hand a made-up portal change to the download task. They read back the verdict, the
// exception noted for the change's version, and what is left on disk and in the cache. The fixture
// holds the state they share: portalKnowledge is what the portal has already seen, and handled
// collects the changes that were put off. decide() brings these together for one change. Order
// matters in the setup, because a row takes its inode from the disk when it is recorded.
const char* const kPortalDevice = "portal-device";
// 31 January 2024 14:05:09 UTC.
constexpr int kConflictTime = 1706709909;

// fileAttr(5, 500) gives "Size=5", "WriteTime=500" and "Type=File", each ended by a newline. The
// sizes the helpers below pass in are fixed and need not match the content on disk; the write time
// is what the tests vary.
std::string fileAttr(long long size, int time) {
    return "Size=" + std::to_string(size) + "\nWriteTime=" + std::to_string(time) + "\nType=File\n";
}

// A file that is missing reads as an empty string, so comparing with some expected words also
// proves that the file is there.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ext4's immutable attribute on a folder for the object's lifetime: nothing
// can be renamed into or out of it, even by root.
class ImmutableFolder {
public:
    // mSet stays false when the folder cannot be opened or the attribute is refused, and the test
    // then has to skip itself through isSet().
    explicit ImmutableFolder(const std::string& path) : mPath(path) { mSet = change(true); }
    ~ImmutableFolder() {
        // Clears the attribute only if this object set it. A folder left immutable would keep its
        // entries from being deleted when the temporary tree is removed.
        if (mSet) change(false);
    }
    bool isSet() const { return mSet; }

private:
    // Reads the flags first and changes one bit, since the set call writes the whole word and
    // would otherwise drop the folder's other attributes. Any failing step gives false.
    bool change(bool on) {
        const int fd = ::open(mPath.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = false;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    std::string mPath;
    bool mSet = false;
};

// Derives from the verdict so that one object can be passed as the output argument and also carry
// the return value. The -1 keeps a result that was never set from passing as 0.
struct Outcome : ConflictVerdict {
    int result = -1;
};

class ConflictStepTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        folderRoot = root + "/A";
        ASSERT_EQ(::mkdir(folderRoot.c_str(), 0755), 0);
        // Set before the engine and the cache exist, so that the cache is looked up under the
        // test's own temporary folder.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        // A failed ASSERT inside a helper returns from that helper alone; the wrapper makes SetUp
        // stop too. The folder opened here has the id 1 that the rows and checks below use.
        ASSERT_NO_FATAL_FAILURE(openCacheWithFolderA(root, folderRoot));
        folder = engine->getFolderData(1);
        ASSERT_TRUE(folder);
        files = engine->getSyncCacheDownloadFiles();
        writer = files->getWriter();
        reader = files->getReader();
        device = engine->getDeviceUuid();
        ASSERT_FALSE(device.empty());
        task = engine->createDownloadTask();
        ASSERT_TRUE(task);
        // The portal has seen its own versions up to 100. The portal versions used in the tests
        // stay below that (the highest is 82), so a row with a portal version never counts as a
        // change the portal has yet to see.
        portalKnowledge.updateVersion({kPortalDevice, 100});
    }
    // Also runs when SetUp gave up halfway, hence the test for a task. The shared folder data is
    // let go before the base fixture's teardown.
    void TearDown() override {
        if (task) engine->StopDownloadTask("test end");
        folder.reset();
        CloudSyncFixture::TearDown();
    }
    std::string full(const std::string& rel) const { return folderRoot + "/" + rel; }
    void writeFile(const std::string& rel, const std::string& content, int time) {
        // The stream is a temporary, closed at the end of this statement. The order matters: a
        // flush after utimensat would replace the chosen time with the current one. Writing to an
        // existing file truncates it in place, so it keeps the inode its row may already hold.
        std::ofstream(full(rel)) << content;
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // A files-table row for an item on disk, with its inode and the
    // modification time of its attribute text.
    void recordLocal(const std::string& path, const std::string& name, int writeTime, long long modified,
                     const std::string& guidDevice, long long guid, const std::string& gvsnDevice, long long gvsn) {
        // An empty path means the folder's root; "d" and "a.txt" give "d/a.txt". The inode is
        // looked up at this moment, so a file has to be written first if its row is to match it.
        const std::string rel = path.empty() ? name : path + "/" + name;
        // The first id says which file this is, the second which change it last had. The attribute
        // text takes writeTime, to be compared with the disk, while modified is the date weighed
        // against the portal's, so the two can differ.
        writer->insertToFilesTable(
            1, FileGuid(guidDevice, guid), FileGuid(gvsnDevice, gvsn),
            {path, name, SyncFolderOps::uniqueId(folderRoot, rel), fileAttr(5, writeTime), false, modified},
            FILE_SYNC_IN_SYNC, false);
    }
    // A guid that a row already has makes this an edit or a rename of that file; an unused one
    // makes it a new file. The change's own version is stamped with the portal's device, and a
    // test that needs another one overwrites it afterwards.
    CloudFile change(const std::string& path, const std::string& name, long long guid, long long gvsn,
                     long long modified, const std::string& guidDevice = kPortalDevice) {
        CloudFile file;
        file.mPath = path;
        file.mName = name;
        file.mAttributes = fileAttr(6, static_cast<int>(modified));
        file.mFileInfo.type = FSUtils::FILE_TYPE;
        file.mFileInfo.writeTime = static_cast<int32_t>(modified);
        file.mGuid.device = guidDevice;
        file.mGuid.version = guid;
        file.mGvsn.device = kPortalDevice;
        file.mGvsn.version = gvsn;
        file.mModifiedDate = modified;
        return file;
    }
    // Takes the change by value, so whatever the conflict step does to it leaves the test's own
    // object alone. handled is not cleared here: a test that decides the same version repeatedly
    // must reset it itself.
    Outcome decide(CloudFile portal) {
        Outcome out;
        out.result = task->handleConflicts(ConflictCheck{1, &portal, nullptr, nullptr, nullptr, false},
                                           portalKnowledge, &handled, false, out);
        return out;
    }
    // The type starts as Temporary, which is also one of the expected answers, so the lookup's own
    // result has to be true as well. Otherwise a change with no exception would pass as a
    // temporary one.
    bool exceptionOf(const CloudFile& file, ExceptionsTypes::ExceptionType expected) {
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
        return handled.isExists(file.mGvsn.device, file.mGvsn.version, type) && type == expected;
    }
    long long number(const std::string& sql) {
        SqliteStatement query(writer->db(), sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // The name is compared again so that a row spelled in another case or Unicode form does not
    // count as this one.
    bool liveRow(const std::string& path, const std::string& name) {
        CloudFile row;
        return reader->getLocalFile(1, path, name, row) && !row.mDeleted && row.mName == name;
    }

    std::string root;
    std::string folderRoot;
    std::string device;
    std::shared_ptr<FolderData> folder;
    // These pointers come from the engine in SetUp and are not deleted here.
    SyncCacheDownloadFiles* files = nullptr;
    SyncCacheWriter* writer = nullptr;
    SyncCacheReader* reader = nullptr;
    CloudSyncDownloadTask* task = nullptr;
    SyncKnowledge portalKnowledge;
    // Passed by address to each decision. An entry means the change was put off, and is found by
    // the device and number of the change's version.
    ExceptionsRangeMap handled;
};

// The row is at version 10 of this device and the portal has seen 5, so both sides changed the
// file. The dates then decide: 200 here against the portal's 100 keeps the local version.
TEST_F(ConflictStepTest, ALocalNewerVersionIsKeptAndTheSixthTimeIsGivenUp) {
    writeFile("report.docx", "local", 500);
    // Changed here (version 10) after the portal saw version 5 of this device.
    recordLocal("", "report.docx", 500, 200, kPortalDevice, 1, device, 10);
    portalKnowledge.updateVersion({device, 5});
    const CloudFile portal = change("", "report.docx", 1, 7, 100);
    for (int round = 1; round <= 6; ++round) {
        // Emptied each round, or an exception left from the round before would satisfy the check.
        // The number of tries survives this, so it is not counted in this map.
        handled = ExceptionsRangeMap();
        TraceCapture trace;
        const Outcome out = decide(portal);
        EXPECT_EQ(out.result, 0);
        EXPECT_FALSE(out.handleIt) << "round " << round;
        EXPECT_FALSE(out.portalWon);
        // Rounds 1 to 5 note a version conflict; round 6 notes a temporary exception instead. The
        // file is left alone in both cases, so the kind of exception and the trace are what tell
        // them apart.
        if (round < 6) {
            EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::VersionConflict)) << "round " << round;
            EXPECT_NE(trace.captured().find("File ignored after conflict resolution"), std::string::npos);
        } else {
            EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::Temporary));
            EXPECT_NE(trace.captured().find("Maximum version conflict retries reached"), std::string::npos);
        }
    }
    EXPECT_EQ(readAll(full("report.docx")), "local");
}

TEST_F(ConflictStepTest, APortalNewerVersionWinsAndTheLocalOneIsKeptBesideIt) {
    // The conflict copy's name holds the local file's write time in local time, so the zone is
    // pinned: 1706709909 then reads 2024_01_31 14_05_09 on any machine.
    ScopedTimeZone zone("UTC");
    writeFile("report.docx", "local words", kConflictTime);
    recordLocal("", "report.docx", kConflictTime, 200, kPortalDevice, 1, device, 10);
    portalKnowledge.updateVersion({device, 5});
    // Same versions as in the test above, but the portal's date is 300 against 200 here, which
    // turns the decision round.
    CloudFile portal = change("", "report.docx", 1, 7, 300);
    const Outcome out = decide(portal);
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.portalWon);
    EXPECT_EQ(out.conflictText, "Conflict - ModifyModify. ");
    // A change that goes ahead leaves no exception behind, even though there was a conflict.
    EXPECT_TRUE(handled.empty());

    // The download's last check before it puts the portal's version in
    // place keeps the local content aside, named for this device's user.
    CloudSyncConflictHandler named(task, "Admin", writer, device);
    // Given the same two versions as portalKnowledge, so that the last check meets the same
    // conflict: version 10 here, 5 seen by the portal.
    PortalSyncKnowledge knowledge(reader);
    knowledge.updateVersion({kPortalDevice, 100});
    knowledge.updateVersion({device, 5});
    PendingFileConflictHandler last(named.getCheckHandler(), nullptr, nullptr, &knowledge, folder.get(), true);
    File target("report.docx", folder->getLocalFS());
    EXPECT_EQ(last.handleConflicts(1, &portal, nullptr, &target, OVERWRITE_ALWAYS, true), 0);
    // Plays the part of the download. Had the check not moved the local file away first, this
    // write would truncate it and "local words" would be lost.
    std::ofstream(full("report.docx")) << "portal words";
    // The user's name and the time go in before the extension: "report" and ".docx" stay at the
    // two ends.
    EXPECT_EQ(readAll(full("report - Admin's Conflict On 2024_01_31 14_05_09.docx")), "local words");
    EXPECT_EQ(readAll(full("report.docx")), "portal words");
}

TEST_F(ConflictStepTest, CaseAndUnicodeFormClashesOfOtherFilesAreIgnored) {
    // The second pair looks the same on screen: "e" followed by the combining accent U+0301 on
    // disk, the single character U+00E9 from the portal. ext4 as used here compares names by their
    // bytes and would hold both, so the clash has to be found by comparing the names.
    struct Case {
        const char* local;
        const char* portal;
    } cases[] = {{"Report.txt", "report.txt"}, {"cafe\xcc\x81.txt", "caf\xc3\xa9.txt"}};
    long long guid = 20;
    for (const Case& c : cases) {
        writeFile(c.local, "mine", 500);
        recordLocal("", c.local, 500, 500, kPortalDevice, guid, kPortalDevice, guid);
        // The guid is one above the row's, so this is another file claiming a clashing name and
        // not a rename of the recorded one.
        const CloudFile portal = change("", c.portal, guid + 1, guid + 1, 600);
        TraceCapture trace;
        const Outcome out = decide(portal);
        EXPECT_FALSE(out.handleIt) << c.portal;
        EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::CaseConflict)) << c.portal;
        EXPECT_NE(trace.captured().find("File ignored - case conflict"), std::string::npos) << c.portal;
        EXPECT_EQ(readAll(full(c.local)), "mine");
        // Steps of 10 give the pairs 20/21 and 30/31. Each case's exception has its own version,
        // which is why handled need not be emptied between them.
        guid += 10;
    }
}

TEST_F(ConflictStepTest, AnUnrecordedLocalFileIsRecordedAndDecidedAgain) {
    writeFile("notes.txt", "unsynced", 500);
    ASSERT_FALSE(liveRow("", "notes.txt"));
    // No row has guid 3, so the portal's file is new to the cache. Its date of 100 is older than
    // the 500 of the file on disk, which is what makes the local side win once it has a row.
    const CloudFile portal = change("", "notes.txt", 3, 3, 100);
    TraceCapture trace;
    const Outcome out = decide(portal);
    EXPECT_TRUE(liveRow("", "notes.txt"));
    EXPECT_NE(trace.captured().find("updated in db"), std::string::npos);
    // The second decision found the new row: this device's version is newer.
    EXPECT_TRUE(out.foundLocally);
    EXPECT_FALSE(out.handleIt);
    EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::VersionConflict));
    EXPECT_EQ(readAll(full("notes.txt")), "unsynced");
}

TEST_F(ConflictStepTest, ThisDevicesOwnChangeComingBackDoesNothing) {
    writeFile("mine.txt", "x", 500);
    recordLocal("", "mine.txt", 500, 500, device, 4, device, 4);
    // The folder's knowledge is fetched before the next lines add this device's version 4 to it.
    ASSERT_TRUE(folder->getSyncKnowledge(reader));
    SyncKnowledge known;
    folder->updateCloudSyncKnowledgeSuccess({device, 4}, known);
    CloudFile echo = change("", "mine.txt", 4, 4, 500, device);
    // change() stamps the portal's device on the version; with this device put back, the version
    // equals the one in the row and is already covered by the folder's knowledge.
    echo.mGvsn.device = device;
    const Outcome out = decide(echo);
    EXPECT_EQ(out.result, 0);
    EXPECT_FALSE(out.handleIt);
    // Not handling a change usually comes with an exception for a later try. An echo has nothing
    // to try again, so none is noted.
    EXPECT_TRUE(handled.empty());
}

TEST_F(ConflictStepTest, AKnownFileUnchangedOnDiskTakesThePortalsChange) {
    writeFile("plain.txt", "x", 500);
    recordLocal("", "plain.txt", 500, 500, kPortalDevice, 8, kPortalDevice, 8);
    // The same guid at version 9 against the row's 8. The row's version is one the portal knows
    // and its write time of 500 matches the disk, so nothing here stands against the change. The
    // name is the same, so the path does not change.
    const Outcome out = decide(change("", "plain.txt", 8, 9, 600));
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.conflictText.empty());
    EXPECT_FALSE(out.pathChanged);
    EXPECT_TRUE(handled.empty());
}

// Each change of a batch asks about its own parent folder, so a folder that
// turns conflicted between two of them stops the later ones. The folders'
// names on disk are decomposed; a stored composed name makes them clash.
TEST_F(ConflictStepTest, EachNewFileOfABatchMeetsItsParentFolderAsItIsThen) {
    const std::string cafe = "cafe\xcc\x81";
    const std::string naive = "nai\xcc\x88ve";
    ASSERT_EQ(::mkdir(full(cafe).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(full(naive).c_str(), 0755), 0);
    // Only this folder clashes from the start: its stored name is composed while the name on disk
    // is decomposed. The other one is given its clash in the middle of the loop.
    ASSERT_EQ(FSUtils::setMacCloudName(full(naive), "na\xc3\xafve"), 0);
    // A row with no folder on disk. The later "photos" differs from it by case alone, so that
    // clash can come only from the cache.
    recordLocal("", "Photos", 500, 500, kPortalDevice, 60, kPortalDevice, 60);
    struct Step {
        std::string path;
        const char* name;
        bool handled;
        // Looked at only when handled is false; in the entries that go ahead the value is a
        // filler. "nowhere" has neither a folder nor a row, and its change is put off as
        // temporary, not as a conflict.
        ExceptionsTypes::ExceptionType failure;
        bool cafeClashesFirst;
    } steps[] = {
        {cafe, "a.txt", true, ExceptionsTypes::Temporary, false},
        {naive, "b.txt", false, ExceptionsTypes::CaseConflict, false},
        {cafe, "c.txt", true, ExceptionsTypes::Temporary, false},
        {"photos", "d.txt", false, ExceptionsTypes::CaseConflict, false},
        {cafe, "e.txt", false, ExceptionsTypes::CaseConflict, true},
        {"nowhere", "f.txt", false, ExceptionsTypes::Temporary, false},
    };
    long long guid = 70;
    for (const Step& step : steps) {
        // By now a.txt and c.txt have gone through this same parent. An answer remembered from
        // them would let e.txt through, so the folder has to be asked about again.
        if (step.cafeClashesFirst) {
            ASSERT_EQ(FSUtils::setMacCloudName(full(cafe), "caf\xc3\xa9"), 0);
        }
        handled = ExceptionsRangeMap();
        const CloudFile portal = change(step.path, step.name, guid, guid, 600);
        const Outcome out = decide(portal);
        EXPECT_EQ(out.handleIt, step.handled) << step.name;
        if (!step.handled) {
            EXPECT_TRUE(exceptionOf(portal, step.failure)) << step.name;
        }
        ++guid;
    }
}

// A known file's change never asked about its folder before the path check:
// that check alone finds the folder's name now clashes on disk.
TEST_F(ConflictStepTest, AKnownFileInAFolderWhoseNameNowClashesWaits) {
    const std::string naive = "nai\xcc\x88ve";
    ASSERT_EQ(::mkdir(full(naive).c_str(), 0755), 0);
    writeFile(naive + "/plain.txt", "x", 500);
    // Written out by hand because recordLocal() would mark the folder as a file.
    writer->insertToFilesTable(1, FileGuid(kPortalDevice, 80), FileGuid(kPortalDevice, 80),
                               {"", naive, SyncFolderOps::uniqueId(folderRoot, naive), "Type=Directory\n", false, 500},
                               FILE_SYNC_IN_SYNC, false);
    recordLocal(naive, "plain.txt", 500, 500, kPortalDevice, 81, kPortalDevice, 81);
    // Done after both rows are in place, so the cache looks consistent and only the folder's
    // stored name shows the clash.
    ASSERT_EQ(FSUtils::setMacCloudName(full(naive), "na\xc3\xafve"), 0);
    // Guid 81 is the recorded file and version 82 its next change. The file itself has no
    // conflict, so the exception can come only from its parent.
    const CloudFile portal = change(naive, "plain.txt", 81, 82, 600);
    const Outcome out = decide(portal);
    EXPECT_FALSE(out.handleIt);
    EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::CaseConflict));
    EXPECT_EQ(readAll(full(naive + "/plain.txt")), "x");
}

TEST_F(ConflictStepTest, AFileChangedOnDiskBehindTheCacheIsAVersionConflict) {
    writeFile("plain.txt", "x", 500);
    recordLocal("", "plain.txt", 500, 500, kPortalDevice, 8, kPortalDevice, 8);
    // Rewrites the file in place: same inode, but the write time goes from 500 to 700 while the
    // row still says 500. The row's version is known to the portal, so the disk is the only place
    // where the local edit shows.
    writeFile("plain.txt", "edited", 700);
    const CloudFile portal = change("", "plain.txt", 8, 9, 600);
    TraceCapture trace;
    const Outcome out = decide(portal);
    EXPECT_FALSE(out.handleIt);
    EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::VersionConflict));
    EXPECT_NE(trace.captured().find("local change is not reflected in local DB yet"), std::string::npos);
    EXPECT_EQ(readAll(full("plain.txt")), "edited");
}

TEST_F(ConflictStepTest, ARenameOntoAChangedLocalFileMovesThatFileAside) {
    ScopedTimeZone zone("UTC");
    writeFile("a.txt", "renamed one", 500);
    recordLocal("", "a.txt", 500, 500, kPortalDevice, 5, kPortalDevice, 5);
    writeFile("b.txt", "other local", kConflictTime);
    // The portal has seen no version of this device in this test, so version 9 is a local change
    // it does not know. That is why this file is moved aside, where one at a known version makes
    // the rename wait.
    recordLocal("", "b.txt", kConflictTime, 100, device, 6, device, 9);
    // Guid 5 belongs to a.txt, so the name b.txt makes this a rename onto the other file.
    const Outcome out = decide(change("", "b.txt", 5, 12, 300));
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.pathChanged);
    EXPECT_NE(out.conflictText.find("New file Conflict - file with the same name exists"), std::string::npos);
    const std::string copy = "b - Conflict On 2024_01_31 14_05_09.txt";
    EXPECT_EQ(readAll(full(copy)), "other local");
    EXPECT_FALSE(SyncFolderOps::exists(folderRoot, "b.txt"));
    // The cache follows the file to its new name, so the moved content is still tracked.
    EXPECT_TRUE(liveRow("", copy));
}

TEST_F(ConflictStepTest, AFailedConflictCopyFailsTheChangeAndKeepsFileAndCache) {
    ASSERT_EQ(::mkdir(full("d").c_str(), 0755), 0);
    writer->insertToFilesTable(
        1, FileGuid(kPortalDevice, 2), FileGuid(kPortalDevice, 2),
        {"", "d", SyncFolderOps::uniqueId(folderRoot, "d"), "Size=0\nWriteTime=0\nType=Directory\n", false, 0},
        FILE_SYNC_IN_SYNC, false);
    writeFile("d/a.txt", "renamed one", 500);
    recordLocal("d", "a.txt", 500, 500, kPortalDevice, 5, kPortalDevice, 5);
    writeFile("d/b.txt", "unsynced work", 800);
    recordLocal("d", "b.txt", 800, 100, device, 6, device, 9);
    const long long rows = number("SELECT COUNT(*) FROM files;");
    // Comes after the files and rows are made, since nothing can be created in the folder from
    // here on. The rename that would make the conflict copy now fails. The destructor thaws the
    // folder before the fixture's teardown, also when an assertion ends the test early.
    ImmutableFolder frozen(full("d"));
    if (!frozen.isSet()) GTEST_SKIP() << "the file system refuses the immutable attribute";
    try {
        decide(change("d", "b.txt", 5, 12, 300));
        // Reached only if decide() returned; the failure is meant to arrive as an exception, not
        // as a verdict.
        FAIL() << "no failure";
    } catch (const MsgException& failure) {
        EXPECT_EQ(failure.getCode(), 1010);
    }
    EXPECT_EQ(readAll(full("d/b.txt")), "unsynced work");
    // The same count as before means that no row was added for a copy that was never made.
    EXPECT_EQ(number("SELECT COUNT(*) FROM files;"), rows);
    EXPECT_TRUE(liveRow("d", "b.txt"));
}

TEST_F(ConflictStepTest, ARenameOntoAnUnchangedLocalFileWaits) {
    writeFile("a.txt", "renamed one", 500);
    recordLocal("", "a.txt", 500, 500, kPortalDevice, 5, kPortalDevice, 5);
    writeFile("b.txt", "other", 500);
    // Version 6 is the portal's own and the write time matches the disk, so this file holds no
    // local change. Nothing is moved aside, and the rename is put off.
    recordLocal("", "b.txt", 500, 500, kPortalDevice, 6, kPortalDevice, 6);
    const CloudFile portal = change("", "b.txt", 5, 12, 300);
    TraceCapture trace;
    const Outcome out = decide(portal);
    EXPECT_FALSE(out.handleIt);
    EXPECT_TRUE(exceptionOf(portal, ExceptionsTypes::VersionConflict));
    EXPECT_NE(trace.captured().find("file with the same name exists"), std::string::npos);
    EXPECT_EQ(readAll(full("b.txt")), "other");
}

// Another device edited a file this device had renamed; the edit wins, so the
// file goes back to its old name, which another file has taken meanwhile.
TEST_F(ConflictStepTest, AnEditThatUndoesARenameHereMovesTheFileNowAtTheOldNameAside) {
    ScopedTimeZone zone("UTC");
    writeFile("renamed.txt", "renamed here", 500);
    // Version 10 is beyond the 5 the portal has seen, so the rename here and the portal's edit are
    // in conflict. The portal's date of 300 beats the 200 here.
    recordLocal("", "renamed.txt", 500, 200, kPortalDevice, 5, device, 10);
    writeFile("a.txt", "took the old name", kConflictTime);
    // Version 4 is within the 5 the portal has seen. A plain rename onto such a file would wait;
    // here the portal has won, so the file is moved aside all the same.
    recordLocal("", "a.txt", kConflictTime, 100, device, 6, device, 4);
    portalKnowledge.updateVersion({device, 5});
    const CloudFile portal = change("", "a.txt", 5, 12, 300);
    TraceCapture trace;
    const Outcome out = decide(portal);
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.portalWon);
    EXPECT_TRUE(out.pathChanged);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(trace.captured().find("file with the same name exists"), std::string::npos);
    const std::string copy = "a - Conflict On 2024_01_31 14_05_09.txt";
    EXPECT_EQ(readAll(full(copy)), "took the old name");
    EXPECT_FALSE(SyncFolderOps::exists(folderRoot, "a.txt"));
    EXPECT_TRUE(liveRow("", copy));
    // The decision only frees the old name. The file itself still has its new name at this point.
    EXPECT_EQ(readAll(full("renamed.txt")), "renamed here");
}

TEST_F(ConflictStepTest, ARenameOntoAStaleRowGoesAheadAndRetiresTheRow) {
    writeFile("a.txt", "renamed one", 500);
    recordLocal("", "a.txt", 500, 500, kPortalDevice, 5, kPortalDevice, 5);
    writeFile("b.txt", "gone soon", 500);
    recordLocal("", "b.txt", 500, 500, kPortalDevice, 6, kPortalDevice, 6);
    // The row of b.txt now describes a file that is gone, so it must not block the rename.
    ASSERT_EQ(::unlink(full("b.txt").c_str()), 0);
    const Outcome out = decide(change("", "b.txt", 5, 12, 300));
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.pathChanged);
    // Asks for guid 6 by number, because a row of the same name for the renamed file would be no
    // mistake.
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE name = 'b.txt' AND guid_version = 6 AND deleted = 'false';"),
              0);
}

TEST_F(ConflictStepTest, ReadOnlyRevertFindsNoConflict) {
    writeFile("report.docx", "local", 500);
    recordLocal("", "report.docx", 500, 200, kPortalDevice, 1, device, 10);
    portalKnowledge.updateVersion({device, 5});
    // Everything else is as in the first test, where the newer local version is kept. With this
    // set, the older portal version goes ahead and no conflict is reported.
    folder->setReadOnlyRevert(true);
    const Outcome out = decide(change("", "report.docx", 1, 7, 100));
    EXPECT_TRUE(out.handleIt);
    EXPECT_TRUE(out.conflictText.empty());
}

TEST_F(ConflictStepTest, WhatLiesAtThePathOfAnUnrecordedChange) {
    const std::string composed = "caf\xc3\xa9.txt";
    const std::string decomposed = "cafe\xcc\x81.txt";
    writeFile("real.txt", "real", 500);
    writeFile("stub.txt", "", 500);
    ASSERT_EQ(FSUtils::setStub(full("stub.txt").c_str(), true), 0);
    ASSERT_EQ(::mkdir(full("emptyStub").c_str(), 0755), 0);
    ASSERT_EQ(FSUtils::setStub(full("emptyStub").c_str(), true), 0);
    ASSERT_EQ(::mkdir(full("fullStub").c_str(), 0755), 0);
    ASSERT_EQ(FSUtils::setStub(full("fullStub").c_str(), true), 0);
    // Added after the folder was marked as a stub, so the mark is still there but the folder can
    // no longer be removed as an empty one.
    writeFile("fullStub/inside.txt", "x", 500);
    writeFile(decomposed, "x", 500);
    ASSERT_EQ(FSUtils::setMacCloudName(full(decomposed), composed), 0);
    struct Case {
        const char* what;
        std::string name;
        bool removeStubFolder;
        ConflictType expected;
        bool updated;
        bool remains;
    } cases[] = {
        {"nothing there", "none.txt", true, NoConflict, false, false},
        {"a stub file goes", "stub.txt", true, NoConflict, false, false},
        {"a stub folder stays when asked", "emptyStub", false, NoConflict, false, true},
        {"an empty stub folder goes", "emptyStub", true, NoConflict, false, false},
        {"a stub folder with entries cannot go", "fullStub", true, VersionConflict, false, true},
        {"another Unicode form of a stored name", decomposed, true, CaseConflict, false, true},
        {"a real unrecorded file is recorded", "real.txt", true, VersionConflict, true, true},
    };
    // The order of the entries counts: emptyStub is first checked with removal off, which leaves
    // it there for the next entry to remove.
    for (const Case& c : cases) {
        CloudFile portal = change("", c.name, 40, 40, 600);
        // Starts as the opposite of what is expected, so the check passes only if the call really
        // sets it.
        bool updated = !c.updated;
        EXPECT_EQ(task->checkConflictsWithFileSystem(folder.get(), &portal, writer, c.removeStubFolder, updated),
                  c.expected)
            << c.what;
        EXPECT_EQ(updated, c.updated) << c.what;
        EXPECT_EQ(SyncFolderOps::exists(folderRoot, c.name), c.remains) << c.what;
    }
    EXPECT_TRUE(liveRow("", "real.txt"));
    // A stub folder that could not be removed is reported as a conflict but, unlike the real file,
    // is not taken into the cache.
    EXPECT_FALSE(liveRow("", "fullStub"));
}

}  // namespace
