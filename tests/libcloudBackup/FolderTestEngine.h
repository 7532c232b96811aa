#pragma once
// The folder model's tests' engine: SyncEngineServices over plain flags
// and recorded calls, with a real sync cache (writer and reader) in the
// fixture's own folder and the shipped schema behind a database of its
// own (the attach result's validation, the status events' names).
#include "fileSync/CloudFile.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncEngine/SyncEngineServices.h"
#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"
#include "libmodules/TaskScheduler.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace foldertest {

class TestSyncEngine : public SyncEngineServices {
public:
    bool shouldTerm() override { return term; }
    bool isCloudSyncRunning() override { return running; }
    void setRestartSync() override { ++restarts; }
    void restartCloudSyncAndPerformFullScan(long long folderId, const std::string& reason) override {
        fullScans.emplace_back(folderId, reason);
    }
    void setSyncError(const std::string& text, int globalStatus) override { syncErrors.emplace_back(text, globalStatus); }
    long long getMaxVersionNumber() override { return info ? info->getMaxVersion() : maxVersion; }
    std::string getDeviceUuid() override { return info ? info->getDeviceUuid() : device; }
    void notifyFilesChanges() override { ++notifications; }
    bool isInExcludeList(const std::string& fullName, const std::string&, const std::string&) override {
        return excludedNames.count(fullName) > 0;
    }
    bool isStubsEnabled() override { return stubs; }
    bool isPinnedByCachingModule(long long, const std::string&) override { return false; }
    bool skipDownloadOnRename() override { return renameSupport; }
    bool skipDownloadOnUpdateXAttr() override { return xattrSupport; }
    void updateFileInfoWithAdditionalAttr(const std::string&, FSUtils::FileInfo&) override {}
    bool isFileLocked(long long, const std::string& relativeName) override { return locked.count(relativeName) > 0; }
    void pushChangedFolderForScan(const ChangedFolderForScan& item) override { scans.push_back(item); }
    void pushChangedFolderForScanToFront(const ChangedFolderForScan& item) override {
        scans.insert(scans.begin(), item);
        ++queueStops;
    }
    bool shouldTermFullScan() override { return termFullScan || (stopWhen && stopWhen()); }
    bool shouldTermConflictFilesRemoval() override { return termConflictRemoval; }
    long long getFullScanId() override {
        ++scanNumberReads;
        return fullScanId;
    }
    StubScanSynchronizer* getStubScanSynchronizer() override { return &stubScans; }
    bool populateFiles(long long folderId, const std::string& path, bool) override {
        populated.emplace_back(folderId, path);
        return true;
    }
    void insertFileToDownloadQueue(long long, SyncCacheWriter*, SyncCacheReader*, CloudFile* file) override {
        downloads.push_back(file->getRelativeName());
    }
    void increaseScanningCounter() override { ++scanned; }
    void setCheckedForDeleteTotalToScanned() override { checkedTotal = scanned; }
    void increaseFilesCheckedForDeleteCounter() override { ++checkedForDelete; }
    void increaseRemoveDeletedFilesCounter() override { ++removedCount; }
    void markFolderToScan(SyncCacheWriter*, long long folderId, bool) override { markedForScan.push_back(folderId); }
    bool isAllowedTemplateFolder(const std::string&) override { return true; }
    SyncCacheWriter* getSyncCacheWriter() override { return writer; }
    DB* getDB() override { return db; }

    std::atomic<bool> term{false};
    bool running = true;
    bool stubs = false;
    bool renameSupport = false;
    bool xattrSupport = false;
    int restarts = 0;
    int notifications = 0;
    long long maxVersion = 0;
    std::string device = "thisDevice";
    std::set<std::string> excludedNames;
    std::set<std::string> locked;
    std::vector<std::pair<long long, std::string>> fullScans;
    std::vector<std::pair<std::string, int>> syncErrors;
    std::vector<ChangedFolderForScan> scans;
    std::vector<long long> markedForScan;
    // Scans stop at once with termFullScan, or once stopWhen answers true.
    std::atomic<bool> termFullScan{false};
    std::function<bool()> stopWhen;
    std::atomic<bool> termConflictRemoval{false};
    long long fullScanId = 1;
    // A scan reads the round's number once per directory it starts.
    int scanNumberReads = 0;
    StubScanSynchronizer stubScans;
    std::vector<std::pair<long long, std::string>> populated;
    std::vector<std::string> downloads;
    int queueStops = 0;
    long long scanned = 0;
    long long checkedTotal = 0;
    long long checkedForDelete = 0;
    long long removedCount = 0;
    SyncCacheInfo* info = nullptr;
    SyncCacheWriter* writer = nullptr;
    DB* db = nullptr;
};

// A cache with writer and reader, the engine over them, and a folder root
// "root" in the fixture's temporary folder.
class FolderFixture : public synccachetest::SyncCacheWriterRowsTest {
public:
    static constexpr long long kFolder = 1;

    std::string full(const std::string& relative) const { return root + "/" + relative; }

protected:
    ~FolderFixture() override {
        // The events of the folder made the process's event manager over
        // this test's database, which goes with the test.
        folder.reset();
        ConsumersManager::resetInstance();
        // The scheduler and the task registry bind to the database of their
        // first use: the next test's database gets its own.
        TaskScheduler::resetInstance();
    }
    void SetUp() override {
        SyncCacheWriterRowsTest::SetUp();
        engine.info = &info;
        engine.writer = writer.get();
        engine.db = database.db;
        root = temp / "root";
    }
    // folder: made anew; the probe defaults to the platform's.
    FolderData& makeFolder(std::unique_ptr<CaseProbe> probe = nullptr, const std::string& realPath = "") {
        folder =
            std::make_unique<FolderData>(&engine, kFolder, "Docs", "/sync/Docs", realPath.empty() ? root : realPath,
                                         FolderScope{"private", "", "alice"}, false, true, std::move(probe));
        return *folder;
    }
    tasktest::TempDatabase database;
    TestSyncEngine engine;
    std::string root;
    std::unique_ptr<FolderData> folder;
};

// A probe with a fixed answer.
class FixedCaseProbe : public CaseProbe {
public:
    explicit FixedCaseProbe(Answer answer) : mAnswer(answer) {}
    Answer probe(const std::string&) override { return mAnswer; }

private:
    Answer mAnswer;
};

}  // namespace foldertest
