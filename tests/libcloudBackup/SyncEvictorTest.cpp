// The evictor of local copies, driven by a fake eviction device: one
// folder pass over real files and a sync cache, and the manager's cycles,
// retention steps, delays and event-log entry.
#include "common/UptimeWait.h"
#include "libcloudBackup/syncTransfer/EvictorWorker.h"
#include "libcloudBackup/syncTransfer/EvictorWorkerFactory.h"
#include "libcloudBackup/syncTransfer/IEvictorDevice.h"
#include "libcloudBackup/syncTransfer/SyncEvictorManager.h"

#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libmodules/ITaskScheduler.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using synccachetest::FileRow;

// Lists given (directory, name) pairs in order.
class ListIterator : public IFileIterator {
public:
    // The cursor starts before the first entry, so next() must answer true before getPath() or
    // getName() is called.
    ListIterator(std::string root, std::vector<std::pair<std::string, std::string>> files)
        : mRoot(std::move(root)), mFiles(std::move(files)) {}
    std::string getFolderText() override { return mRoot; }
    // Steps first and compares afterwards: with two files the calls leave mAt at 0, 1 and 2 and
    // answer true, true, false. An empty list answers false at once. The size is cast because mAt
    // is signed.
    bool next() override { return ++mAt < static_cast<int>(mFiles.size()); }
    std::string getPath() override { return mFiles[mAt].first; }
    std::string getName() override { return mFiles[mAt].second; }

private:
    std::string mRoot;
    std::vector<std::pair<std::string, std::string>> mFiles;
    int mAt = -1;
};

// An eviction device scripted through its public fields. The mutex covers space, spaceAsked,
// reports and done, which a run's thread touches while the test's thread may poll them; the other
// fields are plain and are meant to be set while no run is going on.
class FakeDevice : public IEvictorDevice {
public:
    // Hands out the scripted needs one by one and then repeats the last. With {1 MiB, 1 MiB, 0}
    // the third call and all later ones answer 0. The script is used up by a run, so a test that
    // runs again has to set it again.
    unsigned long long getSpaceToEvict() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++spaceAsked;
        if (space.size() > 1) {
            const unsigned long long first = space.front();
            space.erase(space.begin());
            return first;
        }
        return space.empty() ? 0 : space.front();
    }
    // An id without a root gets an empty string, which operator[] also leaves in the map.
    std::string getFolderRootPath(long long folderId) override { return roots[folderId]; }
    TaskSchedule getSchedule() override { return schedule; }
    std::vector<RetentionStep> getRetentionSteps() override { return steps; }
    void addListener(IEvictorListener* listener) override { listeners.push_back(listener); }
    void removeListener(IEvictorListener* listener) override {
        listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
    }
    bool shouldRunEvictor() override { return runAnswer; }
    IFileIterator* createFileIterator(const std::string& rootPath, ICachingModule*) override {
        // The fake keeps no pointer to the iterator, so it belongs to the caller. The list is
        // copied into it; a root without a list gives an iterator with nothing in it.
        return new ListIterator(rootPath, files[rootPath]);
    }
    void reportStatistics(const EvictorStatistics& statistics) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(statistics);
    }
    void evictionDone(unsigned long long total) override {
        std::lock_guard<std::mutex> lock(mutex);
        done.push_back(total);
    }
    bool shouldStop() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts the reports since the vector was last cleared, not those of the current run. A
        // second run on the same device therefore starts with this already true, unless the test
        // raises the limit or clears the reports.
        return static_cast<int>(reports.size()) >= stopAfterReports;
    }

    std::mutex mutex;
    // One need of 1 MiB, which is 2048 blocks of 512 bytes, repeated for as long as the device is
    // asked.
    std::vector<unsigned long long> space{1 << 20};
    int spaceAsked = 0;
    std::map<long long, std::string> roots;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> files;
    TaskSchedule schedule;
    // A single step of one hour, so the first cycle is already at the last step.
    std::vector<RetentionStep> steps{{1}};
    std::vector<IEvictorListener*> listeners;
    bool runAnswer = true;
    int stopAfterReports = 1;
    std::vector<EvictorStatistics> reports;
    std::vector<unsigned long long> done;
};

// A scheduler that runs nothing: it notes what is registered, modified and unregistered by id, and
// leaves starting a run to the tests.
class FakeScheduler : public ITaskScheduler {
public:
    DataSet supply(const std::string&) override { return DataSet::NullDataSet; }
    int registerTask(const std::string& name, const std::string& type, Task* task, TaskSchedule* schedule,
                     BgTasker* tasker, bool keepTask) override {
        registered.push_back(name + "/" + type);
        registeredTask = task;
        // The mode is copied here, not the pointer, so a later change to the schedule shows up as
        // a second entry and does not rewrite the first.
        modes.push_back(schedule->mMode);
        keptTask = keepTask;
        withTasker = tasker != nullptr;
        // The fixed id ties the calls together: the tests look for 42 again in modified and in
        // unregistered.
        return 42;
    }
    void unregisterTask(Task*) override {}
    void unregisterTaskById(int id) override { unregistered.push_back(id); }
    void triggerTask(Task*, int) override {}
    void triggerTaskById(int, int) override {}
    void endTask(int, E_TaskRunningStatus, const std::string&, DataSet) override {}
    void endTask(Task*, E_TaskRunningStatus, const std::string&, DataSet) override {}
    void loadPersStatus(int, DataSet) override {}
    bool modifyTask(int id, TaskSchedule* schedule) override {
        modified.push_back(id);
        modes.push_back(schedule->mMode);
        return true;
    }
    bool modifyTask(Task*, TaskSchedule*) override { return true; }
    bool getTask(int, Task**, TaskSchedule**) override { return false; }
    time_t getNextRunTime(int) override { return 0; }
    void updateTaskRunTimes(int) override {}
    const char* whereWeAreAt() override { return ""; }

    std::vector<std::string> registered;
    Task* registeredTask = nullptr;
    std::vector<int> modes;
    bool keptTask = false;
    // Starts as the opposite of what the registration test expects, as keptTask does, so the test
    // cannot pass on untouched defaults.
    bool withTasker = true;
    std::vector<int> modified;
    std::vector<int> unregistered;
};

// Records each folder pass and answers with scripted statistics (blocks
// evicted per pass; the last one repeats).
class RecordingFactory : public IEvictorWorkerFactory {
public:
    // The arguments of one folder pass, copied so that they can be checked after the run has
    // ended.
    struct Pass {
        std::string root;
        int retentionHours;
        bool force;
        unsigned long long bytesToFree;
        bool dryRun;
    };
    EvictorStatistics runEvictorWorkerAndGetEvictedStatistics(IEvictorOwner& owner, IFileIterator&, bool dryRun,
                                                              int retentionHours, bool force,
                                                              unsigned long long bytesToFree,
                                                              ICachingModule*) override {
        // The pass is recorded before the answer is picked, so passes.size() - 1 below is the
        // index of this very pass. Clearing passes also restarts the script of evictedBlocks.
        passes.push_back({owner.getRootPath(), retentionHours, force, bytesToFree, dryRun});
        EvictorStatistics stats;
        // Holds the index at the last scripted value: with one value the third pass gets min(2, 0)
        // = 0. An empty script makes the second size wrap to a huge number, and the check below
        // then answers 0 without reading the vector.
        const size_t at = std::min(passes.size() - 1, evictedBlocks.size() - 1);
        // The statistics take blocks and answer bytes, so a scripted 2048 reads back as 1 MiB.
        stats.increaseEvictedSize(evictedBlocks.empty() ? 0 : evictedBlocks[at]);
        return stats;
    }
    std::vector<Pass> passes;
    // By default every pass evicts nothing, which makes each cycle fruitless.
    std::vector<uint64_t> evictedBlocks{0};
};

// Allocated blocks of 512 bytes, not the file's length, so a sparse file counts only for the data
// it holds. lstat looks at a link itself.
uint64_t blocksOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return static_cast<uint64_t>(st.st_blocks);
}

// Synced to disk, so that a later stat counts the blocks the pass counted:
// while ext4 writes back delayed allocations it can count a block twice.
void writeFile(const std::string& path, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT in a helper leaves only the helper; the calling test goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    const std::string data(size, 'x');
    EXPECT_EQ(static_cast<ssize_t>(size), write(fd, data.data(), size)) << path;
    EXPECT_EQ(0, fsync(fd)) << path;
    close(fd);
}

// Sets access and modification time to whole seconds, so that the modification time can equal the
// WriteTime of a cache row. The status-change time cannot be chosen: this call itself moves it to
// now.
void setTimes(const std::string& path, time_t atime, time_t mtime) {
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// The attribute text of a cache row, one key and value per line. Owner later compares its size and
// write time with those of the file on disk.
std::string attr(long long size, long long mtime) {
    return "Size=" + std::to_string(size) + "\nWriteTime=" + std::to_string(mtime) + "\nType=File\n";
}

// A cached folder "docs" below the root: one file per category of the
// statistics, its sync-cache rows, and the times that decide activity.
class EvictorFixture : public synccachetest::SyncCacheReaderTest {
protected:
    static constexpr long long kFolder = 1;
    // Shared by the files and their rows, so a write time never tells them apart; uploading.txt
    // differs from its row by size alone.
    static constexpr time_t kMtime = 1000000;
    // 2 MiB, more than the 1 MiB a FakeDevice asks for by default, so this file alone can satisfy
    // a run while the 8 KiB ones cannot.
    static constexpr size_t kEvictableSize = 2 << 20;

    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        root = temp / "root";
        dir = root + "/docs";
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        // Two days back, well beyond the one hour of retention the passes here use.
        const time_t old = time(nullptr) - 48 * 3600;
        // Each entry differs from evictable.txt in what decides its category: dirty.txt is in sync
        // but was read a minute ago, unsynced.txt has no row, pending.txt has a row that is not in
        // sync, and the row of uploading.txt says 100 bytes where the file has 8192. locked.txt is
        // ordinary until a test takes its lock.
        struct Item {
            const char* name;
            size_t size;
            bool recent;
            int synced;  // -1: no row
            long long recordedSize;
        } items[] = {
            {"dirty.txt", 8192, true, 1, 8192},
            {"locked.txt", 8192, false, 1, 8192},
            {"empty.txt", 0, false, 1, 0},
            {"unsynced.txt", 8192, false, -1, 0},
            {"pending.txt", 8192, false, 0, 8192},
            {"uploading.txt", 8192, false, 1, 100},
            {"evictable.txt", kEvictableSize, false, 1, static_cast<long long>(kEvictableSize)},
        };
        for (const Item& item : items) {
            const std::string path = dir + "/" + item.name;
            writeFile(path, item.size);
            // Must follow the writing, which sets the modification time to now. Only the access
            // time makes a file recent here.
            setTimes(path, item.recent ? time(nullptr) - 60 : old, kMtime);
            if (item.synced >= 0)
                add(FileRow("docs", item.name).synced(item.synced).attributes(attr(item.recordedSize, kMtime)));
            // A pass visits the files in this order, and the tests that stop early depend on it:
            // locked.txt comes before evictable.txt.
            order.emplace_back(dir, item.name);
        }
        // A stub holding a few blocks of data (one evicted half way).
        const std::string stub = dir + "/stub.bin";
        {
            std::ofstream out(stub, std::ios::binary);
            out << std::string(4096, 's');
        }
        // Extends the file to 1 MiB with a hole: the length matches its row while only the first
        // 4096 bytes take up blocks.
        ASSERT_EQ(0, truncate(stub.c_str(), 1 << 20));
        // The stub mark needs user attributes on the file system. Where they are refused, the
        // tests of this fixture are skipped rather than failed.
        if (FSUtils::setStub(stub.c_str(), true) != 0) GTEST_SKIP() << "no user attributes here";
        // Set after the truncation, which would otherwise leave the modification time at now and
        // at odds with the row.
        setTimes(stub, old, kMtime);
        add(FileRow("docs", "stub.bin").synced(1).attributes(attr(1 << 20, kMtime)));
        order.emplace_back(dir, "stub.bin");
        // A folder in the list, which a pass counts under the other sizes.
        ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
        order.emplace_back(dir, "sub");
        // Listed but never created, like a file deleted between the listing and the visit. It must
        // add to none of the counters.
        order.emplace_back(dir, "vanished.txt");
        // Status-change times are now: a pass in this second would find
        // every file "just now changed".
        const time_t changed = time(nullptr);
        ASSERT_TRUE(agenttest::eventually([&] { return time(nullptr) > changed; }, 10000));
    }

    void TearDown() override {
        // Closing the descriptor also drops the lock; -1 means the test took none.
        if (lockFd >= 0) close(lockFd);
    }

    // A flock belongs to the open file, not to the process, so the worker's own attempt through
    // another descriptor fails although it runs in this same process. The lock lasts until
    // TearDown closes lockFd.
    void holdLock(const std::string& name) {
        lockFd = open((dir + "/" + name).c_str(), O_RDONLY);
        ASSERT_GE(lockFd, 0);
        ASSERT_EQ(0, flock(lockFd, LOCK_EX | LOCK_NB));
    }

    // The bytes the statistics should show for these files, read from the disk at the time of the
    // call: blocks times 512, not lengths.
    uint64_t sum(std::initializer_list<const char*> names) {
        uint64_t total = 0;
        for (const char* name : names) total += blocksOf(dir + "/" + name) * 512;
        return total;
    }

    std::string root;
    std::string dir;
    std::vector<std::pair<std::string, std::string>> order;
    int lockFd = -1;
};

// The owner a worker asks about sync state, answering from the test's sync cache in the row format
// that SetUp writes.
class Owner : public IEvictorOwner {
public:
    Owner(SyncCacheReader& reader, std::string root) : mReader(reader), mRoot(std::move(root)) {}
    bool isFileSynced(const std::string& dirPath, const std::string& name, const FSUtils::FileInfo& info) override {
        CloudFile record;
        // Cuts off the root and its slash: "<root>/docs" becomes "docs", the folder name used in
        // the rows. dirPath must lie below the root, not be the root itself.
        const std::string relative = dirPath.substr(mRoot.size() + 1);
        // A row that says in sync is not enough: size and write time must match the file as well,
        // or it has changed since. For uploading.txt 100 is compared with 8192 and the answer is
        // false. The row is read only once it has been found.
        return mReader.getLocalFile(1, relative, name, record) && record.mSyncStatus == FILE_SYNC_IN_SYNC &&
               record.mFileInfo.size == info.size && record.mFileInfo.writeTime == info.writeTime;
    }
    std::string getRootPath() override { return mRoot; }

private:
    SyncCacheReader& mReader;
    std::string mRoot;
};

TEST_F(EvictorFixture, OnePassCountsEveryCategoryAndEvictsOnlyTheSyncedInactiveFile) {
    holdLock("locked.txt");
    // Both runs work on the same files. That holds because the dry run changes nothing and the
    // real one fails at the restub step, as the end of the loop checks.
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "real run");
        // A new capture for each run, so that a line from the dry run cannot satisfy the checks of
        // the real one.
        TraceCapture trace(DLOG_ERROR | DBG_EVICTOR | DBG_EVICTOR_VERBOSE);
        Owner owner(*reader, root);
        ListIterator iterator(root, order);
        // One hour of retention, not forced, and no practical limit on the bytes, so the pass goes
        // through the whole list. Nothing else has to be called before the statistics are read.
        EvictorWorker worker(owner, iterator, dryRun, 1, false, ~0ULL, nullptr);
        const EvictorStatistics& stats = worker.getStatistics();
        // dirty.txt is in sync and lands here only for its recent access; the other three fail the
        // owner's check.
        EXPECT_EQ(sum({"dirty.txt", "unsynced.txt", "pending.txt", "uploading.txt"}), stats.getDirtyFilesSize());
        EXPECT_EQ(sum({"locked.txt"}), stats.getOpenFilesSize());
        EXPECT_EQ(sum({"stub.bin"}), stats.getStubsSize());
        // Keeps the comparison above from passing as 0 equals 0.
        EXPECT_GT(stats.getStubsSize(), 0u);
        EXPECT_EQ(sum({"empty.txt", "sub"}), stats.getOtherSize());
        // Only the dry run counts the file; in the real run the restub fails and nothing is added.
        EXPECT_EQ(dryRun ? sum({"evictable.txt"}) : 0u, stats.getEvictedSize());
        const std::string text = trace.captured();
        EXPECT_NE(std::string::npos, text.find("Evictor: " + dir + "/evictable.txt Evicting")) << text;
        // Compares two truths: the failure line must be there in the real run and must be missing
        // in the dry one.
        EXPECT_EQ(!dryRun, text.find("restub(" + dir + "/evictable.txt) failed") != std::string::npos) << text;
        EXPECT_EQ(dryRun, text.find("dry run: evict " + dir + "/evictable.txt") != std::string::npos) << text;
        EXPECT_NE(std::string::npos, text.find("Evictor: " + dir + "/dirty.txt recently active, skipping"));
        EXPECT_NE(std::string::npos, text.find("Evictor: " + dir + "/locked.txt lock failed"));
        EXPECT_NE(std::string::npos, text.find(dir + "/stub.bin Stub with low blocks count, skipping"));
        // Nothing was changed on disk.
        FSUtils::FileInfo info;
        ASSERT_TRUE(FSUtils::getFileInfo((dir + "/evictable.txt").c_str(), info, false, false));
        EXPECT_EQ(kEvictableSize, info.size);
        EXPECT_FALSE(FSUtils::_isStub((dir + "/evictable.txt").c_str()));
    }
}

TEST_F(EvictorFixture, ForceEvictsActiveSyncedFilesButNeverUnsyncedOnes) {
    // No lock is taken in this test, so locked.txt is simply an old file in sync.
    Owner owner(*reader, root);
    ListIterator iterator(root, order);
    // Dry run, one hour, forced, zero bytes asked for. Being a dry run, it leaves the sizes on
    // disk as they are for the sums below.
    EvictorWorker worker(owner, iterator, true, 1, true, 0, nullptr);
    // Forced: the pass goes on past the bytes asked for, and activity no
    // longer protects a synced file; the sync state still does.
    EXPECT_EQ(sum({"evictable.txt", "dirty.txt", "locked.txt"}), worker.getStatistics().getEvictedSize());
    EXPECT_EQ(sum({"unsynced.txt", "pending.txt", "uploading.txt"}), worker.getStatistics().getDirtyFilesSize());
}

TEST_F(EvictorFixture, APassStopsOnceEnoughWasEvicted) {
    // The same file twice: a dry run leaves it whole, so a pass that went on would count it a
    // second time.
    std::vector<std::pair<std::string, std::string>> twice{{dir, "evictable.txt"}, {dir, "evictable.txt"}};
    Owner owner(*reader, root);
    ListIterator iterator(root, twice);
    // Asks for a single byte. The first visit exceeds that, so the total must be one file's size
    // and not two.
    EvictorWorker worker(owner, iterator, true, 1, false, 1, nullptr);
    EXPECT_EQ(sum({"evictable.txt"}), worker.getStatistics().getEvictedSize());
}

// Each counter gets its own number, so two swapped ones would show. One block is 512 bytes and the
// addition doubles it: 1 becomes 1024, 5 becomes 5120.
TEST(EvictorStatisticsTest, CountsBlocksAndAnswersBytes) {
    EvictorStatistics a;
    a.increaseDirtyFilesSize(1);
    a.increaseOpenFilesSize(2);
    a.increaseStubsSize(3);
    a.increaseOtherSize(4);
    a.increaseEvictedSize(5);
    EvictorStatistics b = a;
    b += a;
    EXPECT_EQ(1024u, b.getDirtyFilesSize());
    EXPECT_EQ(2048u, b.getOpenFilesSize());
    EXPECT_EQ(3072u, b.getStubsSize());
    EXPECT_EQ(4096u, b.getOtherSize());
    EXPECT_EQ(5120u, b.getEvictedSize());
}

TEST(EvictorTimesTest, FileTimesStringShowsLocalTimes) {
    const std::string text = EvictorWorker::fileTimesString(0, 0, 0);
    // Position 0 means that the text begins with this label. Only labels are checked, because the
    // times shown depend on the current time and the time zone.
    EXPECT_EQ(0u, text.find("\n\tnow  ="));
    EXPECT_NE(std::string::npos, text.find("\n\tatime="));
    EXPECT_NE(std::string::npos, text.find("\n\tctime="));
}

// The manager over the shipped schema's database, a sync cache, a fake
// scheduler and a recording factory; cycles run on the test's thread
// unless a test starts the worker.
class EvictorManagerTest : public synccachetest::SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        store = std::make_unique<DefaultCfgStoreHelper>(temp / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        // These roots need not exist: the recording factory never reads a file, and the device
        // answers with empty iterators for them.
        device.roots = {{1, "/r1"}, {2, "/r2"}};
        // Differs from the DAILY that a test sets later, so a change passed on to the scheduler is
        // visible in its modes.
        device.schedule.mMode = TaskSchedule::HOURLY;
        // Its checkpoint thread would pause on the clock beside the worker.
        writer.reset();
    }
    // The event logger the manager's entries started reads this database's
    // schema on its own thread: it goes before the database.
    void TearDown() override {
        delete Logger::mInstance.load();
        SyncCacheReaderTest::TearDown();
    }
    // The manager borrows the reader, the scheduler and the factory. The last argument is false
    // because the factory is a member of the fixture and must not be deleted by the manager.
    std::unique_ptr<SyncEvictorManager> make() {
        auto manager = std::make_unique<SyncEvictorManager>(*database.db, &info, device, nullptr, reader.get(),
                                                             &scheduler, &factory, false);
        return manager;
    }
    // Locks because the run's thread may be adding a report at the same moment.
    size_t reportCount() {
        std::lock_guard<std::mutex> lock(device.mutex);
        return device.reports.size();
    }
    // Runs the cycles on a thread of their own and moves the clock through
    // each pause once it has begun, checking that it lasts the delay the
    // manager shows; returns the pauses' lengths in seconds.
    std::vector<int> runPausing(SyncEvictorManager& manager, bool forced) {
        std::vector<int> pauses;
        // Written by the run's thread and polled by this one.
        std::atomic<bool> ended{false};
        boost::thread run([&] {
            manager.runThreadWorker({1}, forced, false);
            ended = true;
        });
        // Goes on once the run has either ended or is waiting on the fake clock. With the run
        // asleep, the delay read below belongs to the pause now going on.
        while (agenttest::eventually([&] { return ended || rs_uptime_waiters() == 1; }) && !ended) {
            const int pause = manager.getDelay();
            // Taken while the run is asleep, so any report beyond this count comes from the next
            // cycle.
            const size_t reported = reportCount();
            pauses.push_back(pause);
            // Stops one second short: for a pause of 5 the clock moves by 4, the run must still be
            // waiting, and the last second then lets it go.
            clock.advance(pause - 1);
            EXPECT_TRUE(FakeClock::seenByPauses(1)) << "a pause of " << pause << " s ended a second early";
            clock.advance(1);
            // Waits for the next cycle's report or the end of the run. Without this the loop could
            // still see the old waiter and note the same pause twice.
            EXPECT_TRUE(agenttest::eventually([&] { return ended || reportCount() > reported; }));
        }
        // After the join the factory's and the device's records can be read without a lock.
        run.join();
        return pauses;
    }
    // The retention of every pass in order; with one folder that is one number per cycle.
    std::vector<int> hours() {
        std::vector<int> out;
        for (const auto& pass : factory.passes) out.push_back(pass.retentionHours);
        return out;
    }

    // Members are destroyed in reverse order, so the database outlives the ones below it. The
    // managers are locals of the tests and are gone before any of them.
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    FakeDevice device;
    FakeScheduler scheduler;
    RecordingFactory factory;
    FakeClock clock;
};

TEST_F(EvictorManagerTest, RegistersWithTheSchedulerAndFollowsScheduleChanges) {
    auto manager = make();
    EXPECT_EQ(std::vector<std::string>{"EvictorManager/Evictor"}, scheduler.registered);
    EXPECT_EQ(manager.get(), scheduler.registeredTask);
    EXPECT_TRUE(scheduler.keptTask);
    EXPECT_FALSE(scheduler.withTasker);
    EXPECT_EQ(42, manager->getTaskId());
    ASSERT_EQ(1u, device.listeners.size());
    device.schedule.mMode = TaskSchedule::DAILY;
    // The listener gets no schedule with the call; the manager has to ask the device again, which
    // is how DAILY reaches modifyTask.
    device.listeners[0]->scheduleHasChanged();
    EXPECT_EQ(std::vector<int>{42}, scheduler.modified);
    EXPECT_EQ((std::vector<int>{TaskSchedule::HOURLY, TaskSchedule::DAILY}), scheduler.modes);
    // Destroying the manager must undo both registrations, the one with the scheduler by its id
    // and the one with the device.
    manager.reset();
    EXPECT_EQ(std::vector<int>{42}, scheduler.unregistered);
    EXPECT_TRUE(device.listeners.empty());
}

TEST_F(EvictorManagerTest, FruitlessCyclesAtTheLastStepDoubleTheDelayUpTo320) {
    // The ninth report ends the run before another pause, so nine cycles have eight pauses between
    // them.
    device.stopAfterReports = 9;
    auto manager = make();
    // Doubling from 5 reaches 320 at the seventh pause, and the eighth stays there.
    EXPECT_EQ((std::vector<int>{5, 10, 20, 40, 80, 160, 320, 320}), runPausing(*manager, false));
    EXPECT_EQ(9u, device.reports.size());
    EXPECT_EQ(320, manager->getDelay());
    EXPECT_TRUE(device.done.empty());
    // A cycle that frees enough puts the delay back.
    factory.evictedBlocks = {4096};
    manager->runThreadWorker({1}, false, false);
    EXPECT_EQ(5, manager->getDelay());
    // The device is told what was evicted, 2 MiB, and not what it had asked for.
    EXPECT_EQ(std::vector<unsigned long long>{2 << 20}, device.done);
}

TEST_F(EvictorManagerTest, StepsPastTheEndStayOnTheLast) {
    // The cycles at 72 and 24 hours free nothing either, but they move to the next step without a
    // report. Three reports at 1 hour then end the run, with two pauses between them.
    device.steps = {{72}, {24}, {1}};
    device.stopAfterReports = 3;
    auto manager = make();
    // Only the fruitless cycles at the last step pause.
    EXPECT_EQ((std::vector<int>{5, 10}), runPausing(*manager, false));
    EXPECT_EQ((std::vector<int>{72, 24, 1, 1, 1}), hours());
}

TEST_F(EvictorManagerTest, PartialCyclesMoveOnWithoutPausingAndForcedOnesPauseEachTime) {
    device.steps = {{72}, {24}};
    device.stopAfterReports = 2;
    // Enough need for two cycles, after which the answer stays 0.
    device.space = {1 << 20, 1 << 20, 0};
    // One block, 512 bytes of the 1 MiB needed: progress, but never enough.
    factory.evictedBlocks = {1};
    auto manager = make();
    // Something evicted each cycle: never fruitless, so no pause and no
    // report; the device's need going to 0 ends the run.
    EXPECT_TRUE(runPausing(*manager, false).empty());
    EXPECT_TRUE(device.reports.empty());
    EXPECT_EQ((std::vector<int>{72, 24}), hours());
    factory.passes.clear();
    // Now the need never goes away, so only the second report can end the forced run; the single
    // pause lies between its two cycles.
    device.space = {1 << 20};
    EXPECT_EQ((std::vector<int>{5}), runPausing(*manager, true));
    EXPECT_EQ((std::vector<int>{72, 24}), hours());
    EXPECT_EQ(2u, device.reports.size());
}

TEST_F(EvictorManagerTest, EachFolderIsAskedForWhatTheCycleStillNeeds) {
    // 1024 blocks are 512 KiB, so the first folder covers half of the 1 MiB and the second is
    // asked for the other half.
    factory.evictedBlocks = {1024, 1024};
    device.space = {1 << 20, 0};
    auto manager = make();
    manager->runThreadWorker({1, 2}, false, true);
    ASSERT_EQ(2u, factory.passes.size());
    EXPECT_EQ("/r1", factory.passes[0].root);
    EXPECT_EQ(1u << 20, factory.passes[0].bytesToFree);
    EXPECT_EQ("/r2", factory.passes[1].root);
    EXPECT_EQ(512u << 10, factory.passes[1].bytesToFree);
    EXPECT_TRUE(factory.passes[1].dryRun);
    // The first folder alone would have been enough: the second is skipped.
    factory.passes.clear();
    // 2048 blocks are exactly the 1 MiB needed.
    factory.evictedBlocks = {2048};
    // The first run took the leading entry out of the script, so it has to be written again.
    device.space = {1 << 20, 0};
    manager->runThreadWorker({1, 2}, false, false);
    EXPECT_EQ(1u, factory.passes.size());
}

TEST_F(EvictorManagerTest, NothingToFreeEndsTheRunAtOnceUnlessForced) {
    device.space = {0};
    auto manager = make();
    manager->runThreadWorker({1}, false, false);
    EXPECT_TRUE(factory.passes.empty());
    EXPECT_TRUE(device.done.empty());
    // Forced, the cycle runs with nothing needed. Evicting 0 bytes then meets a need of 0, so the
    // run counts as done with a total of 0.
    manager->runThreadWorker({1}, true, false);
    EXPECT_EQ(1u, factory.passes.size());
    EXPECT_EQ(std::vector<unsigned long long>{0}, device.done);
}

TEST_F(EvictorManagerTest, TheEventLogTellsOnlyOfRunsThatEvicted) {
    logtest::QuietTrace quiet;
    // The test's own event log takes the place of the one the load started.
    delete Logger::mInstance.load();
    logtest::TestLogger log(LOG_SOURCE_AGENT, database.db->getSchema());
    auto manager = make();
    // Evicts nothing and ends after its one report; it must leave no event.
    manager->runThreadWorker({1}, false, false);
    // 6144 blocks of 512 bytes are the 3 MB of the message.
    factory.evictedBlocks = {6144};
    manager->runThreadWorker({1}, false, false);
    // Waits until the row can be read back. That it is the only one afterwards shows that the
    // first run logged no eviction.
    ASSERT_TRUE(log.waitFor("details LIKE '%Evicted%'", 1));
    EXPECT_EQ(std::vector<std::string>{"Status:Evicted 3 MB"},
              log.rows("SELECT details FROM logs WHERE details LIKE '%Evicted%'"));
}

TEST_F(EvictorManagerTest, ScheduledRunsAskTheDeviceAndNeedCachedFolders) {
    TraceCapture trace(DLOG_ERROR | DBG_EVICTOR);
    auto manager = make();
    // The first call is turned away by the device's answer. The second gets past it and ends
    // because no folders were ever set.
    device.runAnswer = false;
    manager->RunTask();
    EXPECT_FALSE(manager->isRunning());
    device.runAnswer = true;
    manager->RunTask();
    EXPECT_FALSE(manager->isRunning());
    const std::string text = trace.captured();
    EXPECT_NE(std::string::npos, text.find("Should run Evictor = 0")) << text;
    EXPECT_NE(std::string::npos, text.find("No cached folders")) << text;
    // Neither call came as far as asking how much to free.
    EXPECT_EQ(0, device.spaceAsked);
}

TEST_F(EvictorManagerTest, ForcedManualRunOnItsThreadThenIdle) {
    device.space = {0};
    // A run started by hand does not depend on this answer: the forced pass below takes place all
    // the same.
    device.runAnswer = false;
    auto manager = make();
    manager->resetFolders({1});
    manager->RunForceTask();
    ASSERT_TRUE(agenttest::eventually([&] { return !manager->isRunning(); }));
    ASSERT_EQ(1u, factory.passes.size());
    EXPECT_TRUE(factory.passes[0].force);
    // The force ends with its run.
    manager->RunTaskManually();
    ASSERT_TRUE(agenttest::eventually([&] { return !manager->isRunning(); }));
    EXPECT_EQ(1u, factory.passes.size());
}

TEST_F(EvictorManagerTest, StopInterruptsAPausedRun) {
    // Out of reach, so the device never ends the run.
    device.stopAfterReports = 1000;
    auto manager = make();
    manager->resetFolders({1});
    manager->RunTaskManually();
    // The clock stays: only the stop can end the pause.
    ASSERT_TRUE(agenttest::eventually([&] { return reportCount() == 1 && rs_uptime_waiters() == 1; }));
    EXPECT_TRUE(manager->isRunning());
    // Setting new folders stops the run and returns only when it has ended, so the checks below
    // need no waiting.
    manager->resetFolders({1, 2});
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(0u, rs_uptime_waiters());
    // The interrupted pause must not lead into one more cycle.
    EXPECT_EQ(1u, reportCount());
}

// The real worker over real files: the dry-run flag comes from the
// configuration; a real run evicts nothing on this platform.
TEST_F(EvictorFixture, ManagerRunsTheRealWorkerDryOrForReal) {
    tasktest::TempDatabase database;
    // The event log the load starts ends before this database.
    logtest::StartedLoggerEnd loggerFirst;
    DefaultCfgStoreHelper store(temp / "db.xml");
    logtest::loadAfterTheEventLog(*database.db, store);
    FakeDevice device;
    device.roots = {{1, root}};
    // The fixture's own list, so the manager's pass meets the same files in the same order as the
    // worker tests.
    device.files[root] = order;
    FakeScheduler scheduler;
    EvictorWorkerFactory shared;
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "real run");
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/cachingGwDryRun", DataSet(dryRun)));
        // A report left from the first run would make shouldStop() true from the start of the
        // second and spoil the check for none.
        device.reports.clear();
        device.done.clear();
        TraceCapture trace(DLOG_ERROR | DBG_EVICTOR);
        // The real run's manager owns its factory and opens its own reader.
        IEvictorWorkerFactory* factory = dryRun ? static_cast<IEvictorWorkerFactory*>(&shared)
                                                : new EvictorWorkerFactory;
        // Ends with each turn of the loop. The last argument tells the manager whether to delete
        // the factory: true for the one made with new, false for the shared one on the stack.
        SyncEvictorManager manager(*database.db, &info, device, nullptr, dryRun ? reader.get() : nullptr,
                                   &scheduler, factory, !dryRun);
        manager.resetFolders({1});
        manager.RunTaskManually();
        ASSERT_TRUE(agenttest::eventually([&] { return !manager.isRunning(); }));
        // The need is 1 MiB. dirty.txt is passed over as recent, locked.txt gives 8 KiB, and
        // evictable.txt with its 2 MiB takes the total past the need.
        if (dryRun) {
            // In order until enough: the unlocked inactive file comes first.
            EXPECT_EQ(std::vector<unsigned long long>{sum({"locked.txt", "evictable.txt"})}, device.done);
            EXPECT_TRUE(device.reports.empty());
        } else {
            // The failed restub leaves the cycle fruitless, and its one report is the device's
            // limit.
            EXPECT_TRUE(device.done.empty());
            ASSERT_EQ(1u, device.reports.size());
            EXPECT_EQ(0u, device.reports[0].getEvictedSize());
            EXPECT_NE(std::string::npos, trace.captured().find("restub(" + dir + "/evictable.txt) failed"));
        }
    }
}

}  // namespace
