// The folder's change listener on real inotify over an ext4 (or whatever
// the temporary folder is) tree with a real sync cache behind the folder
// model: what each operation reports and the rows once the changes
// settled; the stream-wide events (overflow, lost root); and the items the
// listener must not report. Waits are on observed ticks and reports.
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "libcloudBackup/syncTransfer/ExcludeHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeListenerLinux.h"
#include "libcloudBackup/syncTransfer/FileChangeMapHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeOverflowHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeThreadFailureHandler.h"
#include "libcloudBackup/syncTransfer/PlacedFiles.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace foldertest;
using agenttest::eventually;

namespace listenertest {

// One insertFile call as "<kind>:<relative name>".
struct Report {
    int kind;
    std::string relative;
    long long pairingKey;
};

// The engine's four handler roles over one folder model: records what the
// listener reports and forwards it to the folder's change queue, under a
// lock the test shares to read rows.
class ListenerEngine : public FileChangeMapHandler,
                       public FileChangeOverflowHandler,
                       public FileChangeThreadFailureHandler,
                       public ExcludeHandler {
public:
    int insertFile(long long, const FileChangeEvent& event, SyncCacheReader* reader, FSUtils::FileInfo* info) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(
            {event.action, event.path.empty() ? event.name : event.path + "/" + event.name, event.pairingKey});
        if (folder) folder->insertFile(event, reader, writer, info);
        return 0;
    }
    int handleFileChangesMap(long long, long long, SyncCacheReader* reader) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++ticks;
        return folder ? folder->handleFileChangesMap(0, reader, writer) : -1;
    }
    void handleOverflow(long long folderId) override {
        std::lock_guard<std::mutex> lock(mutex);
        overflows.push_back(folderId);
    }
    void restartCloudSyncAndPerformFullScan(long long, const std::string&) override {}
    void handleThreadError() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++threadErrors;
    }
    bool shouldBeExcluded(long long, bool, const std::string& dirPath, const std::string& name) override {
        return excluded.count(dirPath.empty() ? name : dirPath + "/" + name) > 0;
    }

    std::mutex mutex;
    FolderData* folder = nullptr;
    SyncCacheWriter* writer = nullptr;
    std::vector<Report> reports;
    std::vector<long long> overflows;
    int ticks = 0;
    int threadErrors = 0;
    std::set<std::string> excluded;
};

class FileChangeListenerTest : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
        listenerReader = SyncCacheReader::createSyncCacheReader(&info, false);
        handlers.folder = folder.get();
        handlers.writer = writer.get();
        localFS = std::make_unique<LocalFS>(root, false);
    }
    void TearDown() override {
        listener.reset();
        FolderFixture::TearDown();
    }
    void startListener(std::unique_ptr<FileChangeStream> stream = nullptr) {
        listener = std::make_unique<FileChangeListenerLinux>(kFolder, root, localFS.get(), listenerReader.get(),
                                                             FileChangeHandlers::allOf(handlers),
                                                             std::move(stream), &placed);
        ASSERT_TRUE(listener->isWatching());
        waitTicks(1);
    }
    int ticks() {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        return handlers.ticks;
    }
    // Everything the kernel queued before now has been handled once two
    // more ticks passed: a tick is read only after the events before it.
    void waitTicks(int count = 2) {
        const int target = ticks() + count;
        ASSERT_TRUE(eventually([&] { return ticks() >= target; }));
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        return handlers.reports;
    }
    // Each distinct report once, in the order first seen.
    std::vector<std::string> distinct() {
        std::vector<std::string> out;
        for (const Report& r : reports()) {
            const std::string text = std::to_string(r.kind) + ":" + r.relative;
            if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
        }
        return out;
    }
    void clearReports() {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        handlers.reports.clear();
    }
    // Moves the clock past the settle time and waits for the queue to
    // empty on the listener's tick.
    void settle() {
        clock.advance(4);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(handlers.mutex);
            return folder->getChangeQueue().empty();
        }));
    }
    std::vector<std::string> settledPlaces() {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        return places();
    }
    void write(const std::string& relative, const std::string& content = "x") {
        std::ofstream(full(relative)) << content;
    }
    void shell(const std::string& command) { ASSERT_EQ(0, std::system(("cd " + root + " && " + command).c_str())); }
    // Records the items and waits until they are rows.
    void recorded(const std::string& command) {
        shell(command);
        waitTicks();
        settle();
        clearReports();
    }
    // The next case of a table starts from an empty cache.
    void emptyTheCache() {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        exec("DELETE FROM files;");
        makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
        handlers.folder = folder.get();
    }

    FakeClock clock;
    ListenerEngine handlers;
    PlacedFiles placed;
    std::unique_ptr<SyncCacheReader> listenerReader;
    std::unique_ptr<LocalFS> localFS;
    std::unique_ptr<FileChangeListenerLinux> listener;
};

struct OperationCase {
    const char* label;
    // Run in the root before the listener starts / once it watches.
    const char* before;
    const char* operation;
    // Distinct reports in the order first seen.
    std::vector<std::string> reported;
    std::vector<std::string> rows;
};

TEST_F(FileChangeListenerTest, OperationsReportTheirKindAndSettleIntoRows) {
    const std::string outside = temp / "outside";
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
    const std::string moveIn = "mv " + outside + "/new a.txt";
    // The inode is kept outside the folder, as the file system would give
    // it again to a new file.
    const std::string linkedOut = "echo x > a.txt && ln a.txt " + outside + "/kept";
    const std::string linkedIn = "rm a.txt && ln " + outside + "/kept b.txt";
    const OperationCase cases[] = {
        {"create", "", "echo x > a.txt", {"0:a.txt"}, {"/a.txt"}},
        {"write a known file", "echo x > a.txt", "echo more >> a.txt", {"1:a.txt"}, {"/a.txt"}},
        {"delete", "echo x > a.txt", "rm a.txt", {"3:a.txt"}, {"/a.txt(d)"}},
        {"replace by a new inode", "echo x > a.txt", nullptr, {"1:a.txt"}, {"/a.txt"}},
        {"removed, then a new name on its inode", linkedOut.c_str(), linkedIn.c_str(), {"3:a.txt", "0:b.txt"},
         {"/a.txt(d)", "/b.txt"}},
        {"temporary download ignored", "", "mkdir -p .zovra.tmp && echo x > .zovra.tmp/part", {}, {}},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.label);
        shell("rm -rf ./* ./.[!.]* " + outside + "/*");
        startListener();
        clearReports();
        if (*c.before) recorded(c.before);
        shell(c.operation ? c.operation : ("echo other > " + outside + "/new && " + moveIn).c_str());
        waitTicks();
        EXPECT_EQ(c.reported, distinct());
        settle();
        EXPECT_EQ(c.rows, settledPlaces());
        listener.reset();
        emptyTheCache();
    }
}

// A folder whose local name is another Unicode form of its cloud name
// reports its items under the cloud name; other names stay as on disk.
TEST_F(FileChangeListenerTest, ChangesAreReportedUnderTheStoredCloudNames) {
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    ASSERT_EQ(0, ::mkdir(full(decomposed).c_str(), 0755));
    ASSERT_EQ(0, FSUtils::setMacCloudName(full(decomposed), composed));
    ASSERT_EQ(0, ::mkdir(full("plain").c_str(), 0755));
    ASSERT_EQ(0, FSUtils::setMacCloudName(full("plain"), "other"));
    startListener();
    clearReports();
    write(decomposed + "/a.txt");
    write("plain/b.txt");
    waitTicks();
    const std::vector<std::string> reported = distinct();
    EXPECT_NE(std::find(reported.begin(), reported.end(), "0:" + composed + "/a.txt"), reported.end());
    EXPECT_NE(std::find(reported.begin(), reported.end(), "0:plain/b.txt"), reported.end());
    EXPECT_EQ(std::find(reported.begin(), reported.end(), "0:" + decomposed + "/a.txt"), reported.end());
}

// A file written and closed is a row once the folder was quiet for a
// moment, with the clock nowhere near the settle delay: the listener is
// woken for it rather than waiting for a later second.
TEST_F(FileChangeListenerTest, AFileWrittenAndClosedSettlesOnceTheFolderIsQuiet) {
    startListener();
    write("a.txt");
    auto queued = [&](bool complete) {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        for (const auto& entry : folder->getChangeQueue())
            if (entry->complete == complete) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return queued(true); }));
    clock.advanceMs(FolderData::SETTLE_QUIET_MS);
    EXPECT_TRUE(eventually([&] { return !queued(true) && !queued(false); }));
    EXPECT_EQ((std::vector<std::string>{"/a.txt"}), settledPlaces());
}

TEST_F(FileChangeListenerTest, RenameReportsBothHalvesWithOneCookieAndSettlesAsOneRename) {
    startListener();
    recorded("echo x > a.txt");
    const std::string guid = versions("", "a.txt");
    shell("mv a.txt b.txt");
    waitTicks();
    const std::vector<Report> seen = reports();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(3, seen[0].kind);
    EXPECT_EQ("a.txt", seen[0].relative);
    EXPECT_EQ(4, seen[1].kind);
    EXPECT_EQ("b.txt", seen[1].relative);
    EXPECT_NE(0, seen[0].pairingKey);
    EXPECT_EQ(seen[0].pairingKey, seen[1].pairingKey);
    settle();
    EXPECT_EQ((std::vector<std::string>{"/b.txt"}), settledPlaces());
    // The item keeps its identity at the portal: the same GUID.
    const std::string after = versions("", "b.txt");
    EXPECT_EQ(guid.substr(0, guid.find(' ')), after.substr(0, after.find(' ')));
}

// The download side renames a folder that the portal renamed and moves its
// rows first, while what the user just made inside it still waits in the
// change queue under the old name: the move pairs as the folder's rename,
// and the waiting changes follow it to the new name.
TEST_F(FileChangeListenerTest, ChangesWaitingUnderAFolderTheAgentRenamedFollowIt) {
    startListener();
    recorded("mkdir Old");
    shell("mkdir Old/Made && echo x > Old/Made/f.txt");
    waitTicks();
    clearReports();
    {
        std::lock_guard<std::mutex> lock(handlers.mutex);
        ASSERT_TRUE(writer->renameFile(kFolder, "", "", "Renamed", "Old", true));
    }
    shell("mv Old Renamed");
    waitTicks();
    const std::vector<Report> seen = reports();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(4, seen[1].kind) << "the arrival of the folder the cache already has there";
    EXPECT_EQ(seen[0].pairingKey, seen[1].pairingKey);
    settle();
    EXPECT_EQ((std::vector<std::string>{"/Renamed", "Renamed/Made", "Renamed/Made/f.txt"}), settledPlaces());
}

TEST_F(FileChangeListenerTest, NewTreeIsReportedDepthFirstAsNew) {
    startListener();
    shell("mkdir -p a/b && echo x > a/b/f && echo y > a/g");
    waitTicks();
    const std::vector<std::string> seen = distinct();
    for (const char* item : {"0:a", "0:a/b", "0:a/b/f", "0:a/g"})
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), item)) << item;
    auto at = [&](const char* item) { return std::find(seen.begin(), seen.end(), item) - seen.begin(); };
    EXPECT_LT(at("0:a"), at("0:a/b"));
    EXPECT_LT(at("0:a/b"), at("0:a/b/f"));
    for (const std::string& s : seen) EXPECT_EQ('0', s[0]) << s;
    settle();
    EXPECT_EQ((std::vector<std::string>{"/a", "a/b", "a/g", "a/b/f"}), settledPlaces());
}

TEST_F(FileChangeListenerTest, TreeMovedInIsWalkedWithoutConflictCopiesAndExcludedItems) {
    const std::string outside = temp / "outside";
    ASSERT_EQ(0, std::system(("mkdir -p " + outside + "/t/d/e " + outside + "/t/skip/inner && echo 1 > " + outside +
                              "/t/d/e/f && echo 2 > " + outside + "/t/.conflicts-1 && echo 3 > " + outside +
                              "/t/skip/inner/x && echo 4 > " + outside + "/t/z")
                                 .c_str()));
    handlers.excluded = {"t/skip"};
    startListener();
    shell("mv " + outside + "/t t");
    waitTicks();
    const std::vector<std::string> seen = distinct();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("4:t", seen[0]);
    std::vector<std::string> entries(seen.begin() + 1, seen.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"0:t/d", "0:t/d/e", "0:t/d/e/f", "0:t/z"}), entries);
    // Depth first: a directory's entries come right after it.
    auto at = [&](const char* item) { return std::find(seen.begin(), seen.end(), item) - seen.begin(); };
    EXPECT_EQ(at("0:t/d") + 1, at("0:t/d/e"));
    EXPECT_EQ(at("0:t/d/e") + 1, at("0:t/d/e/f"));
    // The new directories are watched.
    clearReports();
    shell("echo 5 > t/d/e/late");
    waitTicks();
    EXPECT_EQ((std::vector<std::string>{"0:t/d/e/late"}), distinct());
}

TEST_F(FileChangeListenerTest, RootMovedAwayReportsNothingMore) {
    TraceCapture trace(DLOG_ERROR);
    startListener();
    recorded("echo x > a.txt && mkdir d && echo y > d/f");
    const std::string away = temp / "away";
    ASSERT_EQ(0, ::rename(root.c_str(), away.c_str()));
    ASSERT_TRUE(eventually([&] { return trace.captured().find("Root path " + root + " no longer exists!") != std::string::npos; }));
    ASSERT_EQ(0, std::system(("rm " + away + "/a.txt && echo z > " + away + "/d/g && rm " + away + "/d/f").c_str()));
    waitTicks();
    EXPECT_TRUE(reports().empty());
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_TRUE(handlers.overflows.empty());
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/d", "d/f"}), places());
}

// A stream that hands out scripted batches, then the ticks of the real one.
class ScriptedStream : public FileChangeStream {
public:
    ScriptedStream(std::vector<std::vector<Event>> script, std::unique_ptr<FileChangeStream> real)
        : batches(std::move(script)), inner(std::move(real)) {}
    bool start() override { return inner->start(); }
    bool wait(std::vector<Event>& batch, bool& tick) override {
        if (next < batches.size()) {
            batch = batches[next++];
            tick = false;
            return true;
        }
        return inner->wait(batch, tick);
    }
    void tickIn(int ms) override { inner->tickIn(ms); }
    bool addWatch(const std::string& dir) override { return inner->addWatch(dir); }
    void removeWatch(const std::string& dir) override { inner->removeWatch(dir); }
    void stop() override { inner->stop(); }

private:
    std::vector<std::vector<Event>> batches;
    size_t next = 0;
    std::unique_ptr<FileChangeStream> inner;
};

// A download makes a folder and the folder inside it at once, before the
// stream reads the first creation: later changes inside the inner folder
// are still seen.
TEST_F(FileChangeListenerTest, StreamWatchesFoldersMadeBeforeTheirParentWasWatched) {
    auto stream = FileChangeStream::create(root);
    ASSERT_TRUE(stream->start());
    shell("mkdir -p a/b");
    std::vector<FileChangeStream::Event> batch;
    bool tick = false;
    auto seen = [&](const std::string& path) {
        for (int ticks = 0; ticks < 20 && stream->wait(batch, tick);) {
            for (const auto& event : batch)
                if (event.path == path) return true;
            if (tick) ++ticks;
        }
        return false;
    };
    ASSERT_TRUE(seen(root + "/a"));
    write("a/b/f.txt");
    EXPECT_TRUE(seen(root + "/a/b/f.txt"));
}

// The real stream's events held back until released, ticks going on: the
// listener then meets an arrival only after what followed it on disk.
class HeldStream : public FileChangeStream {
public:
    explicit HeldStream(std::unique_ptr<FileChangeStream> real) : inner(std::move(real)) {}
    bool start() override { return inner->start(); }
    bool wait(std::vector<Event>& batch, bool& tick) override {
        if (!inner->wait(batch, tick)) return false;
        std::lock_guard<std::mutex> lock(mutex);
        held.insert(held.end(), batch.begin(), batch.end());
        batch.clear();
        if (!holding) batch.swap(held);
        return true;
    }
    void tickIn(int ms) override { inner->tickIn(ms); }
    bool addWatch(const std::string& dir) override { return inner->addWatch(dir); }
    void removeWatch(const std::string& dir) override { inner->removeWatch(dir); }
    void stop() override { inner->stop(); }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
    }

private:
    std::unique_ptr<FileChangeStream> inner;
    std::mutex mutex;
    std::vector<Event> held;
    bool holding = true;
};

struct PlacementCase {
    const char* label;
    // Whether the download side told the listener of its placement.
    bool told;
    // What a user does right after the placement, before the listener
    // meets its arrival, or once it has.
    const char* before;
    const char* after;
    // A report that must be among what is reported; none: nothing may be.
    const char* seen;
};

// The download side puts a file at its name by a rename out of its
// temporary folder and tells the listener the stat it took after it: that
// arrival alone is not reported, and whatever a user does to the name
// afterwards is, however soon, so that it is uploaded.
TEST_F(FileChangeListenerTest, OwnPlacementIsSilentButWhatFollowsItIsReported) {
    const std::string outside = temp / "outside";
    ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
    const std::string replace = "echo other > " + outside + "/new && mv " + outside + "/new a.txt";
    const PlacementCase cases[] = {
        {"placed", true, "", "", ""},
        {"not told", false, "", "", "4:a.txt"},
        {"appended to before the arrival is met", true, "echo more >> a.txt", "", "0:a.txt"},
        // Within one clock tick of the file system the stat may not differ:
        // the write is seen by its own events.
        {"rewritten at the same size before", true, "printf 'y\\n' > a.txt", "", "0:a.txt"},
        {"appended to after", true, "", "echo more >> a.txt", "0:a.txt"},
        {"replaced by a user's file before", true, replace.c_str(), "", "4:a.txt"},
        {"removed before", true, "rm a.txt", "", "3:a.txt"},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.label);
        shell("rm -rf ./* ./.[!.]*");
        auto stream = std::make_unique<HeldStream>(FileChangeStream::create(root));
        HeldStream* held = stream.get();
        startListener(std::move(stream));
        shell("mkdir .zovra.tmp && echo x > .zovra.tmp/part && mv .zovra.tmp/part a.txt");
        struct stat st;
        ASSERT_EQ(0, ::lstat(full("a.txt").c_str(), &st));
        if (c.told) placed.record("a.txt", st);
        if (*c.before) shell(c.before);
        held->release();
        waitTicks();
        if (*c.after) shell(c.after);
        waitTicks();
        const std::vector<std::string> reported = distinct();
        if (*c.seen)
            EXPECT_NE(reported.end(), std::find(reported.begin(), reported.end(), c.seen)) << reported.size();
        else
            EXPECT_TRUE(reported.empty()) << reported.front();
        // An entry answers for one arrival.
        EXPECT_TRUE(placed.empty());
        listener.reset();
        clearReports();
    }
}

// A file renamed right after it arrived or was written, before the listener
// met those events: when it meets them the file is gone from that name, and
// the rename still settles as one rename of the file's row, never as a
// deletion and a new file.
TEST_F(FileChangeListenerTest, ARenameBeforeTheListenerMeetsTheArrivalSettlesAsOneRename) {
    const struct {
        const char* label;
        // The download side put a new version in place and said so.
        bool placed;
    } cases[] = {{"written by a user", false}, {"placed by the download", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell("rm -rf ./* ./.[!.]*");
        startListener();
        recorded("echo x > a.txt");
        const std::string guid = versions("", "a.txt");
        listener.reset();
        auto stream = std::make_unique<HeldStream>(FileChangeStream::create(root));
        HeldStream* held = stream.get();
        startListener(std::move(stream));
        if (c.placed) {
            shell("mkdir -p .zovra.tmp && echo new > .zovra.tmp/part && mv .zovra.tmp/part a.txt");
            struct stat st;
            ASSERT_EQ(0, ::lstat(full("a.txt").c_str(), &st));
            placed.record("a.txt", st);
        } else {
            shell("echo more >> a.txt");
        }
        shell("mv a.txt b.txt");
        held->release();
        waitTicks();
        settle();
        EXPECT_EQ((std::vector<std::string>{"/b.txt"}), settledPlaces());
        const std::string after = versions("", "b.txt");
        EXPECT_EQ(guid.substr(0, guid.find(' ')), after.substr(0, after.find(' ')));
        listener.reset();
        clearReports();
        emptyTheCache();
    }
}

// The real stream with its ticks let through only until the test quiets
// them, and its events held back while the test holds them: what the
// listener then hands the engine comes from the events alone.
class QuietTicksStream : public FileChangeStream {
public:
    explicit QuietTicksStream(std::unique_ptr<FileChangeStream> real) : inner(std::move(real)) {}
    bool start() override { return inner->start(); }
    bool wait(std::vector<Event>& batch, bool& tick) override {
        for (;;) {
            if (!inner->wait(batch, tick)) return false;
            if (quiet) tick = false;
            std::lock_guard<std::mutex> lock(mutex);
            held.insert(held.end(), batch.begin(), batch.end());
            batch.clear();
            if (!holding) batch.swap(held);
            if (tick || !batch.empty()) return true;
        }
    }
    void tickIn(int ms) override { inner->tickIn(ms); }
    bool addWatch(const std::string& dir) override { return inner->addWatch(dir); }
    void removeWatch(const std::string& dir) override { inner->removeWatch(dir); }
    void stop() override { inner->stop(); }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        holding = on;
    }

    std::atomic<bool> quiet{false};

private:
    std::unique_ptr<FileChangeStream> inner;
    std::mutex mutex;
    std::vector<Event> held;
    bool holding = false;
};

// Each placement of the download side wakes the listener; the change map
// waits for its tick unless a wake brought something to report.
TEST_F(FileChangeListenerTest, OwnPlacementsAloneLeaveTheChangeMapToItsTick) {
    auto stream = std::make_unique<QuietTicksStream>(FileChangeStream::create(root));
    QuietTicksStream* quietable = stream.get();
    startListener(std::move(stream));
    shell("mkdir .zovra.tmp");
    waitTicks();
    quietable->quiet = true;
    // A tick read just before may still be handled: one more is allowed.
    const int before = ticks();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Told before the listener meets the arrival, as the download side
        // tells it right after its rename; met one at a time: one wake each.
        quietable->hold(true);
        shell("echo x > .zovra.tmp/part && mv .zovra.tmp/part " + name);
        struct stat st;
        ASSERT_EQ(0, ::lstat(full(name).c_str(), &st));
        placed.record(name, st);
        quietable->hold(false);
        // The held arrival goes out with the next event: the temporary
        // folder's, which the listener passes over.
        shell("touch .zovra.tmp/wake");
        ASSERT_TRUE(eventually([&] { return placed.empty(); }));
    }
    EXPECT_TRUE(reports().empty()) << reports().front().relative;
    const int after = ticks();
    EXPECT_LE(after, before + 1) << "the change map was handled on wakes that reported nothing";
    write("user.txt");
    EXPECT_TRUE(eventually([&] { return !reports().empty() && ticks() > after; }))
        << "a user's change is handed on at once";
}

TEST_F(FileChangeListenerTest, StreamWideEventsTable) {
    using F = FileChangeStream;
    write("a.txt");
    const std::string outside = temp / "elsewhere";
    const std::vector<std::vector<F::Event>> script = {
        {{root, F::MUST_SCAN_SUBDIRS | F::KERNEL_DROPPED, 0}, {root + "/a.txt", 0, 0}},
        {{root, F::MUST_SCAN_SUBDIRS | F::USER_DROPPED, 0}, {root, F::MUST_SCAN_SUBDIRS, 0}},
        {{root, F::HISTORY_DONE, 0}, {outside + "/x", 0, 0}, {root, 0, 0}, {root + "/", 0, 0}},
        {{root + "x/y", 0, 0}, {root, F::ROOT_CHANGED | F::ROOT_GONE, 0}},
    };
    startListener(std::make_unique<ScriptedStream>(script, FileChangeStream::create(root)));
    waitTicks();
    // Overflow once per listener, whatever the flags; the batch goes on.
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_EQ((std::vector<long long>{kFolder}), handlers.overflows);
    ASSERT_EQ(1u, handlers.reports.size());
    EXPECT_EQ("a.txt", handlers.reports[0].relative);
    EXPECT_EQ(0, handlers.threadErrors);
}

TEST_F(FileChangeListenerTest, RootThatReappearsAsksForARescan) {
    startListener(std::make_unique<ScriptedStream>(
        std::vector<std::vector<FileChangeStream::Event>>{{{root, FileChangeStream::ROOT_CHANGED, 0}}},
        FileChangeStream::create(root)));
    waitTicks();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_EQ((std::vector<long long>{kFolder}), handlers.overflows);
}

TEST_F(FileChangeListenerTest, MissingRootIsNotWatchedAndNoErrorReachesTheEngine) {
    listener = std::make_unique<FileChangeListenerLinux>(kFolder, root + "/not/there", localFS.get(),
                                                         listenerReader.get(), FileChangeHandlers::allOf(handlers));
    EXPECT_FALSE(listener->isWatching());
    listener.reset();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_EQ(0, handlers.threadErrors);
}

// A stream that never delivers: the child cases call the listener's item
// step themselves.
class IdleStream : public FileChangeStream {
public:
    bool start() override { return true; }
    bool wait(std::vector<Event>&, bool&) override {
        std::unique_lock<std::mutex> lock(mutex);
        stopped.wait(lock, [&] { return done; });
        return false;
    }
    void tickIn(int) override {}
    bool addWatch(const std::string&) override { return false; }
    void removeWatch(const std::string&) override {}
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        stopped.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
};

const char kChildCache[] = "ZOVRA_LISTENER_CHILD_CACHE";
const char kChildRoot[] = "ZOVRA_LISTENER_CHILD_ROOT";
const char kChildItems[] = "ZOVRA_LISTENER_CHILD_ITEMS";
const char kChildReports[] = "ZOVRA_LISTENER_CHILD_REPORTS";
const char kChildDone[] = "ZOVRA_LISTENER_CHILD_DONE";

std::string selfExe() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

class FileChangeListenerFaultTest : public FileChangeListenerTest {
protected:
    // The listener's item step on each of items in a child, then the
    // settle; the child's reports, one per line.
    std::string handleInChild(const std::vector<std::string>& items, std::vector<std::string> prefix,
                              std::map<std::string, std::string> env) {
        EXPECT_EQ(0, ::chmod(temp.path().c_str(), 0777));
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath() + suffix).c_str(), 0666);
        std::string list;
        for (const std::string& item : items) list += item + "\n";
        env[kChildCache] = temp.path();
        env[kChildRoot] = root;
        env[kChildItems] = list;
        env[kChildReports] = temp / "reports";
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0";
        ChildProcess::Launch launch;
        launch.argv = std::move(prefix);
        launch.argv.push_back(selfExe());
        launch.argv.push_back("--gtest_filter=FileChangeListenerChild.HandleItems");
        launch.setEnv = env;
        launch.outputFile = temp / "child.log";
        ChildProcess child(launch);
        const int code = child.waitExit(180000);
        EXPECT_EQ(0, code) << temp.readFile("child.log");
        return temp.readFile("reports");
    }
};

// A directory made unreadable to the listener (while watched, or before it
// started) and readable again: what was made in it meanwhile is reported,
// and later changes in it are seen. The listener runs in a child as an
// ordinary user while this process changes the tree.
class FileChangeListenerReadableAgainTest : public FileChangeListenerFaultTest {
protected:
    void readableAgain(bool unreadableAtStart) {
        startListener();
        recorded("mkdir Sub && echo x > Sub/inner.txt");
        listener.reset();
        ASSERT_EQ(0, ::chmod(temp.path().c_str(), 0777));
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath() + suffix).c_str(), 0666);
        if (unreadableAtStart) {
            ASSERT_EQ(0, ::chmod(full("Sub").c_str(), 0));
            write("Sub/new.txt");
        }
        ChildProcess::Launch launch;
        launch.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", selfExe(),
                       "--gtest_filter=FileChangeListenerChild.WatchUntilDone"};
        const char* asan = std::getenv("ASAN_OPTIONS");
        launch.setEnv = {{kChildCache, temp.path()},
                         {kChildRoot, root},
                         {kChildReports, temp / "reports"},
                         {kChildDone, temp / "done"},
                         {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"}};
        launch.outputFile = temp / "child.log";
        ChildProcess child(launch);
        ASSERT_TRUE(eventually([&] { return childTicks() >= 1; })) << log();
        if (!unreadableAtStart) {
            ASSERT_EQ(0, ::chmod(full("Sub").c_str(), 0));
            waitChildTicks();
            write("Sub/new.txt");
            waitChildTicks();
            EXPECT_EQ(std::string::npos, childReports().find("Sub/new.txt")) << "not readable yet";
        }
        ASSERT_EQ(0, ::chmod(full("Sub").c_str(), 0755));
        EXPECT_TRUE(eventually([&] { return reported("0:Sub/new.txt"); })) << log();
        write("Sub/later.txt");
        EXPECT_TRUE(eventually([&] { return reported("0:Sub/later.txt"); })) << log();
        temp.writeFile("done", "");
        EXPECT_EQ(0, child.waitExit(180000)) << log();
    }
    // The child's file: "ticks <n>", then one "<kind>:<relative name>" a line.
    std::string childReports() {
        try {
            return temp.readFile("reports");
        } catch (const std::runtime_error&) {
            return "";
        }
    }
    int childTicks() {
        const std::string text = childReports();
        return text.rfind("ticks ", 0) == 0 ? std::atoi(text.c_str() + 6) : 0;
    }
    void waitChildTicks() {
        const int target = childTicks() + 2;
        ASSERT_TRUE(eventually([&] { return childTicks() >= target; })) << log();
    }
    bool reported(const std::string& line) { return childReports().find("\n" + line + "\n") != std::string::npos; }
    std::string log() {
        std::string out = childReports();
        try {
            out += temp.readFile("child.log");
        } catch (const std::runtime_error&) {
        }
        return out;
    }
};

TEST_F(FileChangeListenerReadableAgainTest, WhileWatched) { readableAgain(false); }

TEST_F(FileChangeListenerReadableAgainTest, BeforeTheListenerStarted) { readableAgain(true); }

TEST_F(FileChangeListenerFaultTest, ItemTheUserCannotLookUpIsNotReported) {
    startListener();
    recorded("mkdir secret && echo x > secret/f.txt && echo y > g.txt");
    listener.reset();
    ASSERT_EQ(0, ::chmod(full("secret").c_str(), 0700));
    const std::string reported =
        handleInChild({"secret/f.txt", "g.txt"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {});
    // g.txt is readable and known: a change; the hidden file: nothing.
    EXPECT_EQ("1:g.txt\n", reported);
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_EQ((std::vector<std::string>{"/g.txt", "/secret", "secret/f.txt"}), places());
}

TEST_F(FileChangeListenerFaultTest, EioFromTheFaultLayerIsNotReported) {
    startListener();
    recorded("echo x > eio.txt && echo y > g.txt");
    listener.reset();
    ASSERT_EQ(0, ::unlink(full("g.txt").c_str()));
    temp.writeFile("faults", "5 " + full("eio.txt") + "\n");
    const std::string reported = handleInChild({"eio.txt", "g.txt"}, {},
                                               {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                                                {"ZOVRA_FAULTFS_CONTROL", temp / "faults"},
                                                {"ZOVRA_FAULTFS_HITS", temp / "hits"}});
    EXPECT_EQ("3:g.txt\n", reported);
    EXPECT_NE(std::string::npos, temp.readFile("hits").find("5 " + full("eio.txt")));
    std::lock_guard<std::mutex> lock(handlers.mutex);
    EXPECT_EQ((std::vector<std::string>{"/eio.txt", "/g.txt(d)"}), places());
}

// The child's side of the cases above.
TEST(FileChangeListenerChild, HandleItems) {
    const char* cache = std::getenv(kChildCache);
    if (!cache) GTEST_SKIP() << "run by FileChangeListenerFaultTest only";
    const std::string root = std::getenv(kChildRoot);
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info(cache, &handler);
    std::unique_ptr<SyncCacheWriter> writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(&info, false);
    TestSyncEngine engine;
    engine.info = &info;
    engine.writer = writer.get();
    FakeClock clock;
    FolderData folder(&engine, FolderFixture::kFolder, "Docs", "/sync/Docs", root, FolderScope{"private", "", "alice"},
                      false, true, std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    ListenerEngine handlers;
    handlers.folder = &folder;
    handlers.writer = writer.get();
    LocalFS fs(root, false);
    {
        FileChangeListenerLinux listener(FolderFixture::kFolder, root, &fs, reader.get(),
                                         FileChangeHandlers::allOf(handlers), std::make_unique<IdleStream>());
        std::istringstream items(std::getenv(kChildItems));
        // Each item as its removal names it: only a missing one may become a deletion.
        for (std::string item; std::getline(items, item);)
            listener.handleItem(root + "/" + item, false, FileChangeStream::ITEM_REMOVED);
    }
    clock.advance(4);
    folder.handleFileChangesMap(0, reader.get(), writer.get());
    std::ofstream out(std::getenv(kChildReports));
    for (const Report& r : handlers.reports) out << r.kind << ":" << r.relative << "\n";
}

// The child's side of FileChangeListenerReadableAgainTest: a listener on
// the real stream, its ticks and reports written out at every tick, until
// the done file appears.
TEST(FileChangeListenerChild, WatchUntilDone) {
    const char* cache = std::getenv(kChildCache);
    const char* done = std::getenv(kChildDone);
    if (!cache || !done) GTEST_SKIP() << "run by FileChangeListenerReadableAgainTest only";
    const std::string root = std::getenv(kChildRoot);
    const std::string reportsFile = std::getenv(kChildReports);
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info(cache, &handler);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(&info, false);
    ListenerEngine handlers;
    LocalFS fs(root, false);
    FileChangeListenerLinux listener(FolderFixture::kFolder, root, &fs, reader.get(),
                                     FileChangeHandlers::allOf(handlers));
    ASSERT_TRUE(listener.isWatching());
    int written = -1;
    auto writeOut = [&] {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(handlers.mutex);
            if (handlers.ticks == written) return;
            written = handlers.ticks;
            text = "ticks " + std::to_string(handlers.ticks) + "\n";
            for (const Report& r : handlers.reports) text += std::to_string(r.kind) + ":" + r.relative + "\n";
        }
        std::ofstream(reportsFile + ".new") << text;
        ASSERT_EQ(0, std::rename((reportsFile + ".new").c_str(), reportsFile.c_str()));
    };
    ASSERT_TRUE(eventually([&] {
        writeOut();
        return ::access(done, F_OK) == 0;
    }, 600000));
}

}  // namespace listenertest
