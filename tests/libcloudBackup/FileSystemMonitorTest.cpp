// The disk-space and locked-file monitor: the smallest need fires once when
// the volume has more room, locked files are released when they open (and
// re-read into the cache), special-file conflicts are only remembered, and
// the thread passes only while something waits.
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "common/BoostThread.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitorServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace foldertest;
using agenttest::eventually;

namespace {

constexpr long long MB = 1024 * 1024;

class MonitorServices : public FileSystemMonitorServices {
public:
    std::shared_ptr<TransferFolder> getTransferFolder(long long folderId) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = folders.find(folderId);
        return found == folders.end() ? nullptr : found->second;
    }
    void onDownloadRetry(TransferFolder* folder, ExceptionsTypes::ExceptionType type) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            retries.emplace_back(folder->getFolderId(), type);
        }
        if (onRetry) onRetry();
    }
    std::vector<std::pair<long long, int>> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return retries;
    }

    std::mutex mutex;
    std::map<long long, std::shared_ptr<FolderData>> folders;
    std::vector<std::pair<long long, int>> retries;
    // Runs on the retrying thread after each retry is recorded.
    std::function<void()> onRetry;
};

class FileSystemMonitorTest : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        services.folders[kFolder] = std::make_shared<FolderData>(
            &engine, kFolder, "Docs", "/sync/Docs", root, FolderScope{"private", "", "alice"}, false, true,
            std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
        monitor.setSpaceQuery([this](const std::string& path) {
            EXPECT_EQ(root, path);
            if (freeBytes < 0) throw std::runtime_error("no statvfs here");
            return static_cast<unsigned long long>(freeBytes.load());
        });
    }
    void TearDown() override {
        monitor.stopMonitor();
        if (thread && thread->mThread) thread->mThread->join();
        services.folders.clear();
        FolderFixture::TearDown();
    }
    void startThread() {
        boost::function<void()> body = [this] { monitor.runMonitor(writer.get()); };
        thread = std::make_unique<BoostThread>(body);
    }

    FakeClock clock;
    MonitorServices services;
    FileSystemMonitor monitor{&services};
    std::atomic<long long> freeBytes{0};
    std::unique_ptr<BoostThread> thread;
};

TEST_F(FileSystemMonitorTest, SmallestNeedFiresOnceWhenTheVolumeHasMoreRoom) {
    monitor.registerSpaceListener(kFolder, root, 500 * MB);
    monitor.registerSpaceListener(kFolder, root, 200 * MB);
    monitor.registerSpaceListener(kFolder, root, 400 * MB);
    EXPECT_EQ(200 * MB, monitor.getSpaceNeed(kFolder, root));
    const struct {
        long long free;
        size_t retries;
        long long needLeft;
    } steps[] = {
        {100 * MB, 0, 200 * MB},
        {200 * MB, 0, 200 * MB},  // more than the need, not as much
        {300 * MB, 1, 0},
        {900 * MB, 1, 0},         // removed: fires no more
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.free);
        freeBytes = step.free;
        monitor.checkOnce(writer.get());
        EXPECT_EQ(step.retries, services.seen().size());
        EXPECT_EQ(step.needLeft, monitor.getSpaceNeed(kFolder, root));
    }
    EXPECT_EQ(ExceptionsTypes::NoDiskSpaceAvailable, services.seen()[0].second);
}

TEST_F(FileSystemMonitorTest, IdleThreadPassesAtOnceOnTheFirstRegistrationAndStops) {
    freeBytes = 300 * MB;
    startThread();
    monitor.registerSpaceListener(kFolder, root, 200 * MB);
    // At once: well before the 30-second pass interval.
    ASSERT_TRUE(eventually([&] { return services.seen().size() == 1; }, 20000));
    EXPECT_EQ(1, monitor.getPassCount());
    monitor.stopMonitor();
    thread->mThread->join();
    EXPECT_EQ(1, monitor.getPassCount());
}

TEST_F(FileSystemMonitorTest, FailingSpaceQueryEndsThePassWithoutSpinning) {
    TraceCapture trace(DLOG_ERROR);
    freeBytes = -1;
    startThread();
    monitor.registerSpaceListener(kFolder, root, MB);
    ASSERT_TRUE(eventually([&] { return trace.captured().find("runMonitor std failure: no statvfs here") != std::string::npos; }));
    const long long passes = monitor.getPassCount();
    monitor.stopMonitor();
    thread->mThread->join();
    EXPECT_EQ(1, passes);
    EXPECT_EQ(1, monitor.getPassCount());
    EXPECT_TRUE(services.seen().empty());
}

TEST_F(FileSystemMonitorTest, LockedFileIsReleasedOnlyWhenItOpens) {
    std::ofstream(full("open.txt")) << "content";
    ASSERT_EQ(0, ::symlink("open.txt", full("link.txt").c_str()));
    for (const char* name : {"open.txt", "link.txt", "missing.txt"}) monitor.registerLockedFile(kFolder, name);
    monitor.registerLockedFile(7, "other-folder.txt");
    monitor.checkOnce(writer.get());
    EXPECT_EQ((std::vector<std::pair<long long, int>>{{kFolder, ExceptionsTypes::FileLocked}}), services.seen());
    EXPECT_FALSE(monitor.isFileLocked(kFolder, "open.txt"));
    // A link is not followed; a missing file cannot be opened either.
    EXPECT_TRUE(monitor.isFileLocked(kFolder, "link.txt"));
    EXPECT_TRUE(monitor.isFileLocked(kFolder, "missing.txt"));
    // The engine does not know folder 7: its file waits.
    EXPECT_TRUE(monitor.isFileLocked(7, "other-folder.txt"));
    // The released file was read into the cache again.
    EXPECT_EQ((std::vector<std::string>{"/open.txt"}), places());
    monitor.fileClosed(7, "other-folder.txt", writer.get());
    EXPECT_FALSE(monitor.isFileLocked(7, "other-folder.txt"));
    EXPECT_EQ(1u, services.seen().size());
}

// The retry wakes the download side, which may find the file locked again
// (or another one) on its own thread and register it while the monitor is
// still busy with the release.
TEST_F(FileSystemMonitorTest, ARetryMayRegisterLockedFilesFromAnotherThread) {
    std::ofstream(full("open.txt")) << "content";
    monitor.registerLockedFile(kFolder, "open.txt");
    std::future<void> registering;
    bool registeredDuringRetry = false;
    services.onRetry = [&] {
        registering = std::async(std::launch::async, [&] {
            monitor.registerLockedFile(kFolder, "open.txt");
            monitor.registerLockedFile(kFolder, "other.txt");
        });
        registeredDuringRetry = registering.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    monitor.checkOnce(writer.get());
    registering.wait();
    EXPECT_TRUE(registeredDuringRetry);
    EXPECT_EQ(1u, services.seen().size());
    // Registered after the release began: both wait for their next open.
    EXPECT_TRUE(monitor.isFileLocked(kFolder, "open.txt"));
    EXPECT_TRUE(monitor.isFileLocked(kFolder, "other.txt"));
    EXPECT_EQ((std::vector<std::string>{"/open.txt"}), places());
}

// The retry's download may be refused for a full disk again, on the
// download side's own thread, before the monitor's pass ends: that refusal
// must keep waiting for room, or the file is never retried.
TEST_F(FileSystemMonitorTest, ASpaceRefusalDuringTheRetryKeepsWaiting) {
    freeBytes = 300 * MB;
    monitor.registerSpaceListener(kFolder, root, 200 * MB);
    std::future<void> refusing;
    bool refusedDuringRetry = false;
    services.onRetry = [&] {
        refusing = std::async(std::launch::async, [&] { monitor.registerSpaceListener(kFolder, root, 250 * MB); });
        refusedDuringRetry = refusing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    monitor.checkOnce(writer.get());
    refusing.wait();
    EXPECT_TRUE(refusedDuringRetry);
    EXPECT_EQ(1u, services.seen().size());
    EXPECT_EQ(250 * MB, monitor.getSpaceNeed(kFolder, root));
    services.onRetry = nullptr;
    freeBytes = 400 * MB;
    monitor.checkOnce(writer.get());
    EXPECT_EQ(2u, services.seen().size());
    EXPECT_EQ(0, monitor.getSpaceNeed(kFolder, root));
}

TEST_F(FileSystemMonitorTest, SpecialFileConflictsStayUntilStopAndRegistrationsStillWorkAfter) {
    monitor.addSpecialFileConflict(kFolder, "/Docs/Icon\r");
    EXPECT_EQ(FileSystemMonitor::SPECIAL_FILE_CONFLICT, monitor.isFolderInSpecialFileConflict(kFolder, "/Docs/Icon\r"));
    EXPECT_EQ(FileSystemMonitor::NO_CONFLICT, monitor.isFolderInSpecialFileConflict(kFolder, "/Docs/Other"));
    EXPECT_EQ(FileSystemMonitor::NO_CONFLICT, monitor.isFolderInSpecialFileConflict(2, "/Docs/Icon\r"));
    monitor.checkOnce(writer.get());
    EXPECT_EQ(FileSystemMonitor::SPECIAL_FILE_CONFLICT, monitor.isFolderInSpecialFileConflict(kFolder, "/Docs/Icon\r"));
    monitor.registerLockedFile(kFolder, "a.txt");
    monitor.registerSpaceListener(kFolder, root, MB);
    monitor.stopMonitor();
    EXPECT_EQ(FileSystemMonitor::NO_CONFLICT, monitor.isFolderInSpecialFileConflict(kFolder, "/Docs/Icon\r"));
    EXPECT_FALSE(monitor.isFileLocked(kFolder, "a.txt"));
    EXPECT_EQ(0, monitor.getSpaceNeed(kFolder, root));
    monitor.registerLockedFile(kFolder, "b.txt");
    EXPECT_TRUE(monitor.isFileLocked(kFolder, "b.txt"));
    // A stopped monitor's thread returns at once.
    monitor.runMonitor(writer.get());
}

}  // namespace
