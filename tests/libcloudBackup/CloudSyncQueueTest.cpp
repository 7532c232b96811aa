// The download queue of the running engine against the test portal child:
// many files of another device, some changed again while their download
// runs or while they wait in the queue, and a download whose link broke.
#include "tests/libcloudBackup/CloudSyncFeedFixture.h"

#include "fileSync/FileSyncStatistics.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace syncfeedtest;

namespace {

// Drives the running engine's download queue and judges it from three sides: the queue rows in the
// sync cache, the files on disk, and the portal's log and serve counts. The first test holds the
// portal's blocks so that 200 files pile up, replaces some of them in mid-download and some still
// waiting, then lifts the hold and counts what was served. The second hands a failed download
// straight to the download task and watches the portal's log for the closed connection.
class CloudSyncQueueTest : public SyncFeedFixture {
protected:
    // Adding 1000 keeps the number at four digits: the files run from q1000.bin to q1199.bin, so
    // no name is the beginning of another.
    static std::string name(int file) { return "q" + std::to_string(1000 + file) + ".bin"; }
    // Bytes of one version, unlike those of any other version or file.
    static std::string content(int file, int version) {
        // The line is doubled until it reaches 2000 + file bytes. For file 0, version 1, its 17
        // bytes grow to 2176. Version 2 has the same length, so only a comparison of contents
        // tells the two apart.
        std::string bytes = "file " + std::to_string(file) + " version " + std::to_string(version) + "\n";
        while (bytes.size() < 2000 + static_cast<size_t>(file)) bytes += bytes;
        return bytes;
    }
    // Must match the keys of the "versions" object that fetches() reads, or a served version would
    // be counted as 0.
    static std::string versionKey(const JsonValue& ids) {
        return ids["gvsn_device"].asString() + ":" + std::to_string(ids["gvsn_version"].asInt());
    }
    // Opens a reader of its own on each call and releases it on return, so polling from
    // pumpUntil() keeps none open between polls.
    int queueLength() {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
        return reader->getNumOfFilesFromDownloadQueueForFolder(kFolder);
    }
    // How often the portal served each version, by "device:version".
    std::map<std::string, long long> fetches() {
        std::map<std::string, long long> found;
        const JsonValue gets = sPortal->command({{"cmd", "cloudfs_block_gets"}, {"folder", static_cast<int>(kFolder)}});
        for (const auto& entry : gets["versions"].asObject()) found[entry.first] = entry.second.asInt();
        return found;
    }
    void hold(bool held) { sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", held}}); }
};

TEST_F(CloudSyncQueueTest, FilesChangedAgainWhileQueuedOrDownloadingLandAtTheirNewestVersion) {
    startRun();
    // Clears the counts before the first put, since the end of the test compares them with exact
    // numbers.
    sPortal->command({{"cmd", "cloudfs_block_gets"}, {"folder", static_cast<int>(kFolder)}, {"reset", true}});
    // Must come before the first put: a file that finished early would leave the queue, and the
    // length might not reach 200.
    hold(true);
    constexpr int kFiles = 200;
    std::vector<JsonValue> first;
    for (int i = 0; i < kFiles; ++i) first.push_back(put("", name(i), content(i, 1)));
    ASSERT_TRUE(pumpUntil([&] { return queueLength() == kFiles; }, 180000)) << "every record queued";
    ASSERT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "sync_block_held"}}, runMark).empty(); }, 60000));

    // Mid-way: the files whose map list the portal has sent.
    std::set<int> midway;
    // A request of type 136 is matched by its GUID version, one of type 135 by file name. The set
    // absorbs several requests for one file.
    for (const JsonValue& request : sPortal->log({{"kind", "cloudfs_request"}}, runMark)) {
        const int type = static_cast<int>(request["msg_type"].asInt());
        for (int i = 0; i < kFiles; ++i) {
            if ((type == 136 && request["guid_version"].asInt() == first[i]["guid_version"].asInt()) ||
                (type == 135 && request["name"].asString() == name(i)))
                midway.insert(i);
        }
    }
    // With no file in mid-download, that half of the test would pass without checking anything.
    ASSERT_FALSE(midway.empty());
    // Waiting: the last ten in queue order, far beyond the download slots.
    std::vector<std::pair<long long, int>> order;
    // Relies on the wait above, which saw all 200 rows in the queue. The queue id comes first in
    // the pair, so the sort follows queue order; positions 190 to 199 become the waiting files.
    for (int i = 0; i < kFiles; ++i) order.emplace_back(queued(first[i])->queueId, i);
    std::sort(order.begin(), order.end());
    std::map<int, long long> waiting;
    for (int at = kFiles - 10; at < kFiles; ++at) waiting[order[at].second] = order[at].first;
    // The two groups must not overlap, because their first versions are expected to be served once
    // and not at all.
    for (const auto& entry : waiting) ASSERT_EQ(midway.count(entry.first), 0u);

    std::map<int, JsonValue> second;
    for (int i : midway) second[i] = put("", name(i), content(i, 2));
    for (const auto& entry : waiting) second[entry.first] = put("", name(entry.first), content(entry.first, 2));
    // The row is looked up by the first version's ids and still found after the change, now with
    // the new version in it. All replacements must be in the queue before the hold is lifted, or
    // an old version could still be fetched.
    for (const auto& entry : second) {
        ASSERT_TRUE(pumpUntil(
            [&] {
                std::unique_ptr<DownloadQueueFile> row = queued(first[entry.first]);
                return row && row->mGvsn.version == entry.second["gvsn_version"].asInt();
            },
            180000))
            << name(entry.first) << " queued at its new version";
    }
    for (const auto& entry : waiting)
        EXPECT_EQ(queued(first[entry.first])->queueId, entry.second) << "a repeated GUID keeps its place";

    hold(false);
    ASSERT_TRUE(pumpUntil(
        [&] {
            // An empty queue alone would not show which version reached the disk, so each file is
            // compared byte for byte as well.
            for (int i = 0; i < kFiles; ++i) {
                const std::string expected = content(i, second.count(i) ? 2 : 1);
                if (readFile(folderRoot + "/" + name(i)) != expected) return false;
            }
            return queueLength() == 0;
        },
        300000))
        << "every file at its newest version and the queue empty";
    EXPECT_EQ(engine().getCloudSyncDownloadTask()->getInFlightCount(), 0u);

    const std::map<std::string, long long> served = fetches();
    auto timesServed = [&](const JsonValue& ids) {
        const auto found = served.find(versionKey(ids));
        // A version that was not served has no key in the portal's answer and counts as 0.
        return found == served.end() ? 0 : found->second;
    };
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(name(i));
        if (second.count(i)) {
            EXPECT_EQ(timesServed(second[i]), 1);
            // A mid-way file had already asked for its first version when it was replaced, so it
            // costs two fetches, one per version. A waiting file costs one, for the second version
            // only.
            EXPECT_EQ(timesServed(first[i]), midway.count(i) ? 1 : 0) << "a version replaced in the queue is not fetched";
        } else {
            EXPECT_EQ(timesServed(first[i]), 1);
        }
    }
}

// A download as the results thread receives it, ended by a broken link.
class BrokenLinkDownload : public DownloadFileTask_IF {
public:
    // The folder is only pointed to, so the caller must keep it alive; the file is copied.
    BrokenLinkDownload(FolderData* folder, CloudFile file)
        : mFolder(folder), mFile(file), mFailure(DownloadTaskException::IO_EXCEPTION, "the link broke", "") {}
    FolderData_IF* getFolderData() override { return mFolder; }
    CloudFile* getCloudFile() override { return &mFile; }
    CloudFile* getLocalFile() override { return nullptr; }
    bool isShouldUpdateKnowledge() override { return true; }
    FileSyncStatistics& getStatistics() override { return mStatistics; }
    tDateTime getStartTime() override { return tDateTime(); }
    SyncProgCallback* getSyncProgCallback() override { return nullptr; }
    bool isConflictDropped() override { return false; }
    std::string getConflictDetails() override { return std::string(); }
    DownloadTaskException* getException() override { return &mFailure; }
    int getResult() override { return 3; }
    void reInit() override {}

private:
    FolderData* mFolder;
    CloudFile mFile;
    DownloadTaskException mFailure;
    FileSyncStatistics mStatistics;
};

TEST_F(CloudSyncQueueTest, ADownloadEndedByABrokenLinkAsksForANewPortalLink) {
    startRun();
    // The management link: the connection the device signed in on.
    long long managementLink = -1;
    // The loop does not stop at the first match, so after several sign-ins the connection of the
    // last one counts.
    for (const JsonValue& request : sPortal->log({{"kind", "request"}}, runMark))
        if (request["body"].asString().find("loginDevice") != std::string::npos)
            managementLink = static_cast<long long>(request["conn"].asNumber());
    ASSERT_NE(managementLink, -1);
    // Marked before the failure is handed over, so that only a later close can satisfy the wait.
    const int since = sPortal->mark();

    std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
    ASSERT_TRUE(folder);
    CloudFile file;
    file.mName = "cut.bin";
    file.mGuid.device = kOther;
    file.mGuid.version = 9001;
    file.mGvsn.device = kOther;
    file.mGvsn.version = 9001;
    // No put() announced this file to the portal; it exists only as the subject of the failed
    // result.
    BrokenLinkDownload download(folder.get(), file);
    CloudSyncDownloadTask* task = engine().getCloudSyncDownloadTask();
    // Called on the test's own thread with an object on the stack, which stays alive until the
    // test ends.
    task->handleDownloadResult(&download);
    EXPECT_EQ(task->getDownloadStatus(), 1);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return !sPortal->log({{"kind", "close"}, {"conn", static_cast<double>(managementLink)}}, since).empty();
        },
        120000))
        << "the management link is dropped at the next tick, to be made again";
}

}  // namespace
