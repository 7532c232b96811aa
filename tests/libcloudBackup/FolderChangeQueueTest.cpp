// The local change queue of a synced folder on the fake clock: events
// paired and cancelled into queue entries, entries re-pathed under a
// renamed folder, settled after more than three seconds into rows, the
// knowledge saved once per changing pass, and the stub decisions.
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "libcloudBackup/syncTransfer/FileChangeListener.h"
#include "tests/support/FakeClock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace foldertest;

namespace {

// The helpers keep two things apart: write, mkdir and move change the disk, while event and
// eventOn tell the folder about a change. A test has to do both, and their order decides which
// identity an event carries.
class FolderChangeQueueTest : public FolderFixture {
public:
    // Public for the event scripts of the case table.
    void SetUp() override {
        FolderFixture::SetUp();
        startFolder(kFolder);
    }
    // A folder of its own with a root of its own, so that cases of one
    // table do not meet.
    void startFolder(long long id) {
        // The id is part of the directory name, so an id used twice within one test would fail at
        // the mkdir below.
        root = temp / ("root" + std::to_string(id));
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        // Replaces the previous folder object and with it that folder's queue. The fixed probe
        // answer keeps the cases independent of the disk's handling of letter case.
        folder =
            std::make_unique<FolderData>(&engine, id, "Docs", "/sync/Docs", root, FolderScope{"private", "", "alice"},
                                         false, true, std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    }
    void write(const std::string& relative, const std::string& content = "x") {
        std::ofstream(full(relative)) << content;
    }
    void mkdir(const std::string& relative) { ASSERT_EQ(0, ::mkdir(full(relative).c_str(), 0755)); }
    void move(const std::string& from, const std::string& to) {
        ASSERT_EQ(0, std::rename(full(from).c_str(), full(to).c_str()));
    }
    // complete: the item was whole at the event (a file closed after writing).
    void event(eFileChangeAction action, const std::string& relative, bool isFolder = false, bool complete = false) {
        // The identity is looked up at the moment of the call. After an unlink or a move the old
        // path has no item to give one, so a script that needs the real identity sends the event
        // first or uses eventOn.
        eventOn(FSUtils::getFileUniqueID(full(relative).c_str()), action, relative, isFolder, complete);
    }
    // An event naming the item's identity: one the file system gave again.
    void eventOn(const FileUniqueId& id, eFileChangeAction action, const std::string& relative, bool isFolder,
                 bool complete = false) {
        // Splits at the last slash: "d/sub/d" becomes path "d/sub" and name "d", while "a.txt"
        // gets an empty path.
        const size_t slash = relative.find_last_of('/');
        const std::string path = slash == std::string::npos ? "" : relative.substr(0, slash);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        folder->insertFile({path, name, full(relative), id, action, 0, isFolder, 0, complete}, reader.get(),
                           writer.get(), nullptr);
    }
    // The default of four seconds is past the settle delay; tests of the boundary pass 3 and then
    // 1.
    void settle(long seconds = 4) {
        clock.advance(seconds);
        folder->handleFileChangesMap(0, reader.get(), writer.get());
    }
    // Each entry as "<action>:<relative name>", with "<-<old>" for a rename.
    std::vector<std::string> queue() {
        std::vector<std::string> out;
        // As the expected strings show, 0 is an addition, 1 a modification, 2 a deletion, 3 an
        // unpaired move-from, 4 an unpaired move-to and 5 a rename. The old name in
        // "5:b.txt<-a.txt" is relative, although its field is called oldFullPath.
        for (auto& entry : folder->getChangeQueue())
            out.push_back(std::to_string(entry->action) + ":" + entry->relativeName +
                          (entry->oldFullPath.empty() ? "" : "<-" + entry->oldFullPath));
        return out;
    }
    // Records the items as settled additions.
    void recorded(const std::vector<std::string>& items) {
        // The folder flag comes from the disk, so the items must have been created before. Callers
        // name a folder ahead of what lies in it, which queues the parent's addition first.
        for (const std::string& item : items) {
            struct stat st;
            ASSERT_EQ(0, ::lstat(full(item).c_str(), &st)) << item;
            event(eFileChange_added, item, S_ISDIR(st.st_mode));
        }
        settle();
        // Stops a test whose starting rows did not settle, since leftovers would mix with the
        // entries it wants to check.
        ASSERT_TRUE(folder->getChangeQueue().empty());
    }

    // One clock serves a whole table: time runs on from case to case and is not set back by
    // startFolder.
    FakeClock clock;
};

// One row of a table: files to record beforehand, a script of disk changes and events, and the
// expected outcome. The script receives the fixture as its argument, so the lambdas capture
// nothing and reach the disk, the clock and the folder through it.
struct QueueCase {
    const char* label;
    std::vector<std::string> setup;
    std::function<void(FolderChangeQueueTest&)> events;
    // Read differently by the two tables: the first compares it before settling, the second with
    // what is still waiting after the quiet time.
    std::vector<std::string> queued;
    std::vector<std::string> rows;
};

TEST_F(FolderChangeQueueTest, EventsBecomeEntriesAndRows) {
    using T = FolderChangeQueueTest;
    const QueueCase cases[] = {
        {"move-from then move-to: one rename", {"a.txt"},
         [](T& t) {
             // The disk changes before the events, so that the move-to can read the file's
             // identity at its new name.
             t.move("a.txt", "b.txt");
             t.event(eFileChange_move_from, "a.txt");
             // Shows that the two halves are still joined when two seconds lie between them.
             t.clock.advance(2);
             t.event(eFileChange_move_to, "b.txt");
         },
         {"5:b.txt<-a.txt"}, {"/b.txt"}},
        {"save through a temporary name: a modification", {"a.txt"},
         [](T& t) {
             t.move("a.txt", "a.txt.tmp");
             t.event(eFileChange_move_from, "a.txt");
             t.event(eFileChange_move_to, "a.txt.tmp");
             t.write("a.txt", "saved");
             // The new file takes the place the rename had just left. By the end of the script the
             // queue no longer holds that rename but a plain move-to of the temporary name, the
             // addition, and the temporary name's removal; after settling, "/a.txt" is the one
             // row.
             t.event(eFileChange_added, "a.txt");
             ASSERT_EQ(0, ::unlink(t.full("a.txt.tmp").c_str()));
             t.event(eFileChange_move_from, "a.txt.tmp");
         },
         {"4:a.txt.tmp", "0:a.txt", "3:a.txt.tmp"}, {"/a.txt"}},
        {"finished download onto a pending delete: a modification", {"a.txt"},
         [](T& t) {
             ASSERT_EQ(0, ::unlink(t.full("a.txt").c_str()));
             t.event(eFileChange_deleted, "a.txt");
             t.write("a.txt.zovra.tmp1", "downloaded");
             // Sent while the temporary file still exists, so the event carries its real identity.
             // The temporary name leaves no entry of its own, and the move-to meets the pending
             // delete of a.txt.
             t.event(eFileChange_move_from, "a.txt.zovra.tmp1");
             t.move("a.txt.zovra.tmp1", "a.txt");
             t.event(eFileChange_move_to, "a.txt");
         },
         {"1:a.txt"}, {"/a.txt"}},
        {"delete then move-to: a modification", {"a.txt"},
         [](T& t) {
             t.event(eFileChange_deleted, "a.txt");
             // The file was not unlinked, so this write truncates it in place and it keeps its
             // inode; deletion and move-to are joined by place.
             t.write("a.txt", "new");
             t.event(eFileChange_move_to, "a.txt");
         },
         {"1:a.txt"}, {"/a.txt"}},
        {"new item on a removed item's inode: the other removal stays", {"a.txt", "b.txt"},
         [](T& t) {
             // The inode of b.txt is given again to c.txt; a.txt is gone too.
             ASSERT_EQ(0, ::unlink(t.full("a.txt").c_str()));
             t.event(eFileChange_move_from, "a.txt");
             t.move("b.txt", "c.txt");
             t.event(eFileChange_move_from, "b.txt");
             t.event(eFileChange_move_to, "c.txt");
             // The first move-to has used up b.txt's removal. This repeated one finds no partner
             // and stays a plain move-to; it must not take a.txt's removal, or a.txt's row would
             // lose its deletion mark "(d)".
             t.event(eFileChange_move_to, "c.txt");
         },
         {"3:a.txt", "5:c.txt<-b.txt", "4:c.txt"}, {"/a.txt(d)", "/c.txt"}},
        {"folder on a removed file's inode: the removal stays", {"a.txt"},
         [](T& t) {
             // Read before the unlink and handed to the folder's event below, because the file
             // system cannot be relied on to give the same inode again. File and folder differ in
             // kind, so the equal identity must not make a rename of them.
             const FileUniqueId given = FSUtils::getFileUniqueID(t.full("a.txt").c_str());
             ASSERT_EQ(0, ::unlink(t.full("a.txt").c_str()));
             t.event(eFileChange_move_from, "a.txt");
             t.mkdir("c");
             t.eventOn(given, eFileChange_move_to, "c", true);
         },
         {"3:a.txt", "4:c"}, {"/a.txt(d)", "/c"}},
        {"rename onto the same name: a modification", {"a.txt"},
         [](T& t) {
             // Nothing moves on disk here; the two events name one place, and the pair collapses
             // into a modification.
             t.event(eFileChange_move_from, "a.txt");
             t.event(eFileChange_move_to, "a.txt");
         },
         {"1:a.txt"}, {"/a.txt"}},
    };
    long long id = kFolder;
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The id is raised first, so the cases never use the folder that SetUp started, and
        // places(id) reads the rows of this case alone.
        startFolder(++id);
        for (const std::string& item : c.setup) write(item);
        recorded(c.setup);
        c.events(*this);
        // Has to come before settle, which empties the queue; from there on just the rows can be
        // checked.
        EXPECT_EQ(c.queued, queue());
        settle();
        EXPECT_TRUE(folder->getChangeQueue().empty());
        EXPECT_EQ(c.rows, places(id));
    }
}

TEST_F(FolderChangeQueueTest, AFileReplacedAtItsPlaceKeepsItsRowWhenANewFileGetsItsOldInode) {
    write("a.txt", "first");
    recorded({"a.txt"});
    const std::string before = versions("", "a.txt", kFolder);
    // a.txt is removed and another file moved onto its name; its inode,
    // kept outside the folder, comes back as a new file's.
    const std::string kept = temp / "kept";
    const std::string other = temp / "other";
    // The second link keeps the inode in use after the unlink, so the file system cannot give it
    // to another file before b.txt takes it.
    ASSERT_EQ(0, ::link(full("a.txt").c_str(), kept.c_str()));
    ASSERT_EQ(0, ::unlink(full("a.txt").c_str()));
    event(eFileChange_move_from, "a.txt");
    // b.txt now carries the inode that a.txt's row was recorded with, while a.txt's removal is
    // still queued. Matching by inode alone would turn the two into a rename.
    ASSERT_EQ(0, ::link(kept.c_str(), full("b.txt").c_str()));
    event(eFileChange_added, "b.txt");
    std::ofstream(other) << "replacing";
    // The replacement comes from outside the folder with an inode of its own, and the folder hears
    // of it through a plain modification.
    ASSERT_EQ(0, std::rename(other.c_str(), full("a.txt").c_str()));
    event(eFileChange_modified, "a.txt");
    settle();
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/b.txt"}), places(kFolder));
    const std::string after = versions("", "a.txt", kFolder);
    // Compares the text before the first space: it must stay the same for a.txt across the
    // replacement and, below, differ for b.txt. The remainder is left out, since the replaced
    // content may change it.
    EXPECT_EQ(before.substr(0, before.find(' ')), after.substr(0, after.find(' ')));
    const std::string added = versions("", "b.txt", kFolder);
    EXPECT_NE(before.substr(0, before.find(' ')), added.substr(0, added.find(' ')));
}

TEST_F(FolderChangeQueueTest, FolderRenamedIntoItsOwnSubTreeStopsTheListener) {
    mkdir("d");
    mkdir("d/sub");
    recorded({"d", "d/sub"});
    folder->setFileChangeListener(reader.get(), std::make_unique<FileChangeListener>());
    // The rename exists as events alone, because rename() refuses to put a directory beneath
    // itself. The queue keeps neither half, and one full scan is requested in place of the rename.
    event(eFileChange_move_from, "d", true);
    event(eFileChange_move_to, "d/sub/d", true);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(folder->getFileChangeListener()->shouldStop());
    ASSERT_EQ(1u, engine.fullScans.size());
    EXPECT_EQ("Start full scan due to a special rename", engine.fullScans[0].second);
}

TEST_F(FolderChangeQueueTest, QueuedChildFollowsItsFoldersRename) {
    mkdir("d");
    write("d/f.txt");
    recorded({"d", "d/f.txt"});
    write("d/f.txt", "changed");
    event(eFileChange_modified, "d/f.txt");
    // Makes the child's entry two seconds older than the rename, so that the restarted waiting
    // time below can be told from the original one.
    clock.advance(2);
    move("d", "e");
    event(eFileChange_move_from, "d", true);
    event(eFileChange_move_to, "e", true);
    // The rename stands ahead of the child although it came later: the child's new path "e" makes
    // sense after the folder's row has moved.
    EXPECT_EQ((std::vector<std::string>{"5:e<-d", "1:e/f.txt"}), queue());
    const FileChangeData& child = **std::next(folder->getChangeQueue().begin());
    EXPECT_EQ("e", child.path);
    EXPECT_EQ(full("e/f.txt"), child.fullPath);
    // Re-pathing sets the queued time to now, so the child's wait starts again together with the
    // rename's.
    EXPECT_EQ(clock.wall(), child.queuedTime);
    // The child's own event is five seconds old by now, but both entries count three seconds since
    // the rename, which is not yet more than three. One further second settles them together.
    settle(3);
    EXPECT_EQ(2u, queue().size());
    settle(1);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ((std::vector<std::string>{"/e", "e/f.txt"}), places());
    // Settling the renamed folder also asks for a scan of it under its new name.
    ASSERT_EQ(1u, engine.scans.size());
    EXPECT_EQ("e", engine.scans[0].path);
}

TEST_F(FolderChangeQueueTest, EntrySettlesOnlyWhenOlderThanThreeSeconds) {
    write("a.txt");
    event(eFileChange_added, "a.txt");
    // At exactly three seconds the entry still waits; the limit is exclusive.
    settle(3);
    EXPECT_EQ((std::vector<std::string>{"0:a.txt"}), queue());
    EXPECT_TRUE(places().empty());
    settle(1);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ((std::vector<std::string>{"/a.txt"}), places());
}

// What settles once the folder had no event for the quiet time, well
// inside the settle delay: only entries whose item was whole at its place's
// newest event, in queue order.
TEST_F(FolderChangeQueueTest, WholeItemsSettleOnceTheFolderIsQuiet) {
    using T = FolderChangeQueueTest;
    const QueueCase cases[] = {
        {"file closed after writing", {},
         [](T& t) {
             t.write("a.txt");
             t.event(eFileChange_added, "a.txt", false, true);
         },
         {}, {"/a.txt"}},
        {"writes, then the close", {"a.txt"},
         [](T& t) {
             t.write("a.txt", "longer");
             t.event(eFileChange_modified, "a.txt");
             // The close arrives for a place that already has an incomplete write queued, and it
             // makes the waiting entry whole.
             t.event(eFileChange_modified, "a.txt", false, true);
         },
         {}, {"/a.txt"}},
        {"a write without its close waits", {"a.txt"},
         [](T& t) {
             t.write("a.txt", "longer");
             t.event(eFileChange_modified, "a.txt");
         },
         {"1:a.txt"}, {"/a.txt"}},
        {"closed, then removed: the removal waits", {"a.txt"},
         [](T& t) {
             t.write("a.txt", "longer");
             t.event(eFileChange_modified, "a.txt", false, true);
             ASSERT_EQ(0, ::unlink(t.full("a.txt").c_str()));
             // The newest event at this place is not whole, so the earlier closed write is held
             // back along with the removal, and the row stays as it was.
             t.event(eFileChange_deleted, "a.txt");
         },
         {"1:a.txt", "2:a.txt"}, {"/a.txt"}},
        {"a waiting entry holds back the whole ones behind it", {"a.txt"},
         [](T& t) {
             t.write("a.txt", "longer");
             t.event(eFileChange_modified, "a.txt");
             t.write("b.txt");
             // b.txt could settle by itself, but settling follows queue order and stops at the
             // unfinished a.txt in front of it.
             t.event(eFileChange_added, "b.txt", false, true);
         },
         {"1:a.txt", "0:b.txt"}, {"/a.txt"}},
        {"a folder, and a rename", {"a.txt"},
         [](T& t) {
             t.mkdir("d");
             t.event(eFileChange_added, "d", true, true);
             t.move("a.txt", "b.txt");
             t.event(eFileChange_move_from, "a.txt");
             // The move-to alone carries the whole flag; its move-from was sent without it, and
             // the joined rename still counts as whole.
             t.event(eFileChange_move_to, "b.txt", false, true);
         },
         {}, {"/b.txt", "/d"}},
    };
    long long id = kFolder;
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.label);
        startFolder(++id);
        for (const std::string& item : c.setup) write(item);
        recorded(c.setup);
        c.events(*this);
        // Taken before time moves on, so the first pass can be shown to leave the queue as it was.
        const std::vector<std::string> queuedFirst = queue();
        // One millisecond short of the quiet time nothing may settle. The next millisecond reaches
        // it exactly and is enough, unlike the three-second limit, which has to be passed.
        clock.advanceMs(FolderData::SETTLE_QUIET_MS - 1);
        folder->handleFileChangesMap(0, reader.get(), writer.get());
        EXPECT_EQ(queuedFirst, queue());
        clock.advanceMs(1);
        folder->handleFileChangesMap(0, reader.get(), writer.get());
        EXPECT_EQ(c.queued, queue());
        EXPECT_EQ(c.rows, places(id));
    }
}

// The pass says when the first waiting entry may settle, so that the
// listener wakes then and not at its next second.
TEST_F(FolderChangeQueueTest, APassTellsWhenTheQuietTimeEnds) {
    write("a.txt");
    event(eFileChange_added, "a.txt", false, true);
    clock.advanceMs(150);
    // The result is the rest of the quiet time in milliseconds, here with 150 of them already
    // gone.
    EXPECT_EQ(static_cast<int>(FolderData::SETTLE_QUIET_MS) - 150,
              folder->handleFileChangesMap(0, reader.get(), writer.get()));
    write("b.txt");
    // This event starts the quiet time anew for the whole folder, so a.txt, still queued, waits
    // with it. After the full time a.txt settles, and b.txt, which was not whole, stays.
    event(eFileChange_added, "b.txt");
    clock.advanceMs(FolderData::SETTLE_QUIET_MS);
    // -1 means that no quiet time is left to wake up for; the remaining entry waits for the longer
    // delay.
    EXPECT_EQ(-1, folder->handleFileChangesMap(0, reader.get(), writer.get()));
    EXPECT_EQ((std::vector<std::string>{"0:b.txt"}), queue());
}

TEST_F(FolderChangeQueueTest, LockedFileIsDroppedWithoutTouchingTheKnowledge) {
    write("a.txt");
    recorded({"a.txt"});
    const std::string before = rows("attr").front();
    const VersionsVector known = folder->getSyncKnowledge(reader.get())->getVersions();
    const int notified = engine.notifications;
    // Draws a version number that no row uses, so that a pass saving the knowledge by mistake
    // would store a higher version and fail the comparison below.
    writer->getAndSetNextMaxVersionNumber();
    write("a.txt", "changed while locked");
    // The name is relative to the root. A locked file's entry leaves the queue without a retry,
    // and its row keeps the old attributes.
    engine.locked.insert("a.txt");
    event(eFileChange_modified, "a.txt");
    settle();
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(before, rows("attr").front());
    EXPECT_TRUE(known == folder->getSyncKnowledge(reader.get())->getVersions());
    EXPECT_EQ(notified, engine.notifications);
}

TEST_F(FolderChangeQueueTest, KnowledgeIsSavedAndTheEngineWokenOncePerChangingPass) {
    for (const char* name : {"a", "b", "c"}) {
        write(name);
        event(eFileChange_added, name);
    }
    settle();
    // Three entries settled in one pass, yet the engine is told once.
    EXPECT_EQ(1, engine.notifications);
    VersionsVector stored;
    reader->getVersionsVector(kFolder, stored);
    VersionsVector expected;
    // The stored knowledge must reach the highest version handed out and name no other device.
    expected[kDevice] = info.getMaxVersion();
    EXPECT_TRUE(expected == stored);
    write("a", "a");
    event(eFileChange_modified, "a");
    // The pass takes the entry but changes no row, so the count stays at 1.
    engine.locked.insert("a");
    settle();
    EXPECT_EQ(1, engine.notifications);
}

TEST_F(FolderChangeQueueTest, WriteThatFailsOnceSettlesOnTheNextPass) {
    exec("CREATE TABLE failGate (x INTEGER);");
    exec("INSERT INTO failGate VALUES (1);");
    // The trigger aborts inserts into files for as long as failGate holds a row; emptying the
    // table lifts the failure without touching the schema.
    exec("CREATE TRIGGER failOnce BEFORE INSERT ON files WHEN (SELECT count(*) FROM failGate) > 0 "
         "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    write("a.txt");
    event(eFileChange_added, "a.txt");
    settle();
    // The entry survives the failed write, so the change is not lost.
    EXPECT_EQ((std::vector<std::string>{"0:a.txt"}), queue());
    EXPECT_TRUE(places().empty());
    exec("DELETE FROM failGate;");
    // The entry is already past its delay, and the failure did not restart it, so one more second
    // is plenty.
    settle(1);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ((std::vector<std::string>{"/a.txt"}), places());
}

TEST_F(FolderChangeQueueTest, StubChangesFollowThePortalsCapabilities) {
    folder->setExtendedAttributesEnabled(true);
    CloudFile row;
    row.mPath = "p";
    row.mName = "s";
    row.mFileInfo.type = FSUtils::FILE_TYPE;
    row.mFileInfo.size = 10;
    row.mFileInfo.writeTime = 100;
    // Per attribute change and rename: the answer without capabilities,
    // with rename support, with extended-attribute support, with both.
    struct Case {
        // 0 leaves the file information as recorded, 1 adds an extended attribute, and 2 changes
        // the size from 10 to 11.
        int change;
        bool rename;
        // Indexed by the capability bits: bit 0 is rename support and bit 1 extended-attribute
        // support, so index 2 is attributes without rename. A renamed stub with a new attribute
        // needs both and is allowed at index 3 alone; a changed size is refused throughout.
        std::array<bool, 4> allowed;
    };
    const Case cases[] = {
        {0, true, {false, true, false, true}},   {1, true, {false, false, false, true}},
        {2, true, {false, false, false, false}}, {0, false, {false, false, false, false}},
        {1, false, {false, false, true, true}},  {2, false, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        FSUtils::FileInfo current = row.mFileInfo;
        if (c.change == 1) {
            current.hasXattr = true;
            current.additionalAttr = "YWJj";
        }
        if (c.change == 2) current.size = 11;
        for (int capabilities = 0; capabilities < 4; ++capabilities) {
            SCOPED_TRACE(std::to_string(c.change) + (c.rename ? " rename " : " ") + std::to_string(capabilities));
            engine.renameSupport = capabilities & 1;
            engine.xattrSupport = capabilities & 2;
            EXPECT_EQ(c.allowed[capabilities], folder->shouldUpdateStubInDB(current, row, c.rename));
        }
    }
}

}  // namespace
