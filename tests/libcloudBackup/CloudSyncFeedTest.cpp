// The portal change feed of the running engine against the test portal
// child: the "Wait for changes" request over the synced folders, held open
// until another device changes the folder, its reply stored and decided,
// and the replies the feed must survive or restart on.
#include "tests/libcloudBackup/CloudSyncFeedFixture.h"

#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "common/UptimeWait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

using namespace syncfeedtest;

namespace {

class CloudSyncFeedTest : public SyncFeedFixture {};

TEST_F(CloudSyncFeedTest, TheRequestWaitsForAnotherDevicesChangeWhoseRecordIsDecided) {
    // The pause between requests is counted on this clock alone.
    clock.emplace(time(nullptr), FakeClock::Uptime::Manual);
    // The clock must exist before this call: startRun advances it a second per poll until the
    // engine runs, then leaves it still for the test to move.
    startRun();
    // Other threads may already be waiting on this clock. Their number is the baseline that tells
    // the feed's own pause apart.
    const unsigned othersWaiting = rs_uptime_waiters();
    const std::vector<JsonValue> first = feedRequests(1);
    const JsonValue& request = first[0];
    ASSERT_EQ(request["folders"].asArray().size(), 1u);
    EXPECT_EQ(request["folders"].asArray()[0]["folder"].asInt(), kFolder);
    // The two closing numbers of the request, 0 and 1000, are the same pair a Get Exceptions
    // request ends with.
    EXPECT_EQ(request["trailer"].asArray()[0].asInt(), 0);
    EXPECT_EQ(request["trailer"].asArray()[1].asInt(), 1000);
    // Held: nothing beyond the vector yet.
    EXPECT_TRUE(sPortal->log({{"kind", "sync_feed_answer"}}).empty());

    // Another device's change is what ends the hold; ids keeps the version the portal gave it for
    // the comparison with the second request.
    const JsonValue ids = put("", "from-other.txt", "bytes of another device");
    ASSERT_TRUE(waitDecided(ids, "from-other.txt", "bytes of another device"))
        << "the new file's record reached the download queue";
    const std::vector<JsonValue> answers = sPortal->log({{"kind", "sync_feed_answer"}});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0]["folders"].asArray()[0]["records"].asArray().size(), 1u);
    EXPECT_EQ(answers[0]["folders"].asArray()[0]["records"].asArray()[0]["name"].asString(), "from-other.txt");

    // The next request carries the portal's version of the other device and
    // leaves ten seconds after the first on the clock, and not before.
    ASSERT_TRUE(pumpUntil([&] { return rs_uptime_waiters() > othersWaiting; }, 60000)) << "the feed never paused";
    // Time moves only after the feed was seen waiting, so none of it is lost before the pause
    // begins. 9 s and 999 ms make 9999 ms, one short of ten seconds; the single millisecond
    // further down completes it.
    clock->advance(9);
    clock->advanceMs(999);
    // The inner call looks once without waiting, and the outer loop gives a request sent too early
    // 200 ms to show up.
    EXPECT_FALSE(pumpUntil([&] { return feedRequests(2, 0).size() == 2; }, 200)) << "the pause ended early";
    clock->advanceMs(1);
    const std::vector<JsonValue> both = feedRequests(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["folders"].asArray()[0]["versions"][kOther].asInt(), ids["gvsn_version"].asInt());
    // The answered request has left the table, so the one entry is the second request, which the
    // portal is holding.
    EXPECT_EQ(engine().getCloudSyncDownloadTask()->getSyncRequests()->size(), 1u);
}

TEST_F(CloudSyncFeedTest, AFolderTheEngineLacksIsSkippedAndTheNextApplied) {
    startRun();
    // The run syncs folder 2001 only, so 4242 is unknown to the engine. The real change put next
    // must be applied all the same.
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "unknown_folder"}, {"folder", 4242}});
    const JsonValue ids = put("", "after-unknown.txt", "applied");
    ASSERT_TRUE(waitDecided(ids, "after-unknown.txt", "applied"));
    EXPECT_FALSE(engine().isShouldTermAndStartSyncFlagSet()) << "one unknown folder costs no restart";
    EXPECT_EQ(feedRequests(2).size(), 2u) << "the feed goes on";
}

TEST_F(CloudSyncFeedTest, AReplyWithoutFoldersClearsTheMetadataCounters) {
    startRun();
    CloudSyncCounters* counters = engine().getCloudSyncCounters();
    ASSERT_NE(counters, nullptr);
    // The counters and the first-run flag are raised by hand so that their clearing can be seen.
    // This comes before the script, which alone gets the held request answered, as no file is put
    // here.
    counters->setMetadataCounter(7);
    counters->setMetadataSize(700);
    SyncCacheInfo::mFirstRun = true;
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "no_folders"}});
    // The falling flag is the sign that the reply was handled; only then are the counters read.
    ASSERT_TRUE(pumpUntil([&] { return !SyncCacheInfo::mFirstRun; }, 60000));
    EXPECT_EQ(counters->getMetadataCounter(), 0);
    EXPECT_EQ(counters->getMetadataSize(), 0);
    EXPECT_EQ(feedRequests(2).size(), 2u) << "a Wait for changes reply flags the next request";
}

TEST_F(CloudSyncFeedTest, AReplyWithoutTheFoldersStreamRestartsTheSession) {
    startRun();
    // Taken after startRun, so the session that this run opened itself is not mistaken for the
    // restart.
    const int since = sPortal->mark();
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "no_234"}});
    EXPECT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "session"}, {"link", "sync"}}, since).empty(); },
                          90000))
        << "the reply thread ended and the session started again";
}

TEST_F(CloudSyncFeedTest, WithDownloadsDisabledRecordsAreOnlyCountedAndNoSecondRequestGoes) {
    startRun(true);
    const JsonValue ids = put("", "not-fetched.txt", "stays in the cloud");
    // The first request went out even with downloads off, so the change is answered; what must not
    // follow is a second request.
    ASSERT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "sync_feed_answer"}}).empty(); }, 60000));
    // The feed's next pass would come ten seconds after the first.
    EXPECT_EQ(feedRequests(2, 12000).size(), 1u);
    // Looked up after the twelve seconds above, so the record had ample time to reach the queue if
    // it were going there.
    EXPECT_EQ(queued(ids), nullptr);
}

TEST_F(CloudSyncFeedTest, AReplyOfASequenceNotOutstandingIsRefusedByName) {
    startRun();
    CloudSyncDownloadTask* task = engine().getCloudSyncDownloadTask();
    ASSERT_NE(task, nullptr);
    try {
        // A request taken out belongs to the caller, hence the delete. It matters only if the call
        // returns instead of throwing.
        delete task->removeReplySeq(77777);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Map doesn't contain request seq: 77777");
    }
}

TEST_F(CloudSyncFeedTest, FilesOfAnotherDeviceLandAreRenamedAndDeleted) {
    startRun();
    std::string bytes;
    // The bytes run 0, 138, 25 and so on and repeat every 251, so a block put at an offset that is
    // no multiple of 251 breaks the comparison. The largest product, 199999 * 7919, is about 1.58
    // billion and still fits an int.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) % 251);
    const JsonValue ids = put("", "landed.bin", bytes);
    const std::string target = folderRoot + "/landed.bin";
    ASSERT_TRUE(pumpUntil([&] { return readFile(target) == bytes; }, 180000)) << "the file lands byte-identical";
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Mode and time are those put() sent with the record, so they must come from the portal and
    // not from the moment of writing.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_mtime, 1700000000);
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
    // Starts at a value that means neither synced nor unsynced. The row may be marked later than
    // the file appears, so it is polled.
    int synced = -1;
    EXPECT_TRUE(pumpUntil([&] {
        reader->getFileSyncedValueByName(kFolder, "", "landed.bin", synced);
        return synced == 1;
    }));
    EXPECT_TRUE(pumpUntil([&] { return queued(ids) == nullptr; })) << "its row leaves the queue";

    sPortal->command({{"cmd", "sync_rename"},
                      {"folder", static_cast<int>(kFolder)},
                      {"name", "landed.bin"},
                      {"new_name", "renamed.bin"},
                      {"device", kOther}});
    // The full content is compared under the new name, so an empty or partly written file does not
    // pass. The old name must be gone by then.
    ASSERT_TRUE(pumpUntil([&] { return readFile(folderRoot + "/renamed.bin") == bytes; }, 180000));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    sPortal->command({{"cmd", "sync_delete"},
                      {"folder", static_cast<int>(kFolder)},
                      {"name", "renamed.bin"},
                      {"device", kOther}});
    EXPECT_TRUE(pumpUntil([&] { return ::access((folderRoot + "/renamed.bin").c_str(), F_OK) != 0; }, 180000));
}

// The parents of a record are fetched from the portal's catalogue when the
// folder lacks them, applied, and kept out of the engine's knowledge: the
// feed delivers them in their own turn. Downloads are off, so the feed
// leaves the records to the test.
TEST_F(CloudSyncFeedTest, AMissingParentIsFetchedFromThePortalWithoutTheEnginesKnowledge) {
    startRun(true);
    // Uses a device name of its own, unlike put(), which writes as kOther. The parents' versions
    // can then be told apart from the file's at the end.
    auto putFolder = [&](const std::string& path, const std::string& name) {
        return sPortal->command({{"cmd", "sync_put"},
                                 {"folder", static_cast<int>(kFolder)},
                                 {"path", path},
                                 {"name", name},
                                 {"directory", true},
                                 {"device", "parent-device"},
                                 {"modified", 1700000000}});
    };
    const JsonValue a = putFolder("", "a");
    const JsonValue b = putFolder("a", "b");
    const JsonValue c = put("a/b", "c.txt", "child");
    // Built by hand from the ids the portal returned, in place of the record the feed would have
    // read. Size=5 is the length of "child".
    CloudFile file;
    file.mPath = "a/b";
    file.mName = "c.txt";
    file.mAttributes = "Size=5\nWriteTime=1700000000\nType=File\n";
    file.mGuid.device = c["guid_device"].asString();
    file.mGuid.version = c["guid_version"].asInt();
    file.mGvsn.device = c["gvsn_device"].asString();
    file.mGvsn.version = c["gvsn_version"].asInt();
    file.mModifiedDate = 1700000000;
    // A staging table of the test's own: the engine's feed thread empties
    // and fills its own as the portal answers, with these very records.
    SyncCacheDownloadFiles* engineFiles = engine().getSyncCacheDownloadFiles();
    ASSERT_NE(engineFiles, nullptr);
    // Shares the engine's cache and writer, so applied parents land in the real tables while the
    // staged records stay apart.
    std::unique_ptr<SyncCacheDownloadFiles> staging = SyncCacheDownloadFiles::createSyncCacheDownloadFiles(
        engine().getSyncCacheInfo(), false, engineFiles->getWriter());
    SyncCacheDownloadFiles* files = staging.get();
    files->addChangedFile(file, kFolder);
    SyncKnowledge portalKnowledge;
    // 100000 lies far above the few versions created here, so the portal's knowledge covers the
    // file and both parents.
    portalKnowledge.updateVersion({kOther, 100000});
    portalKnowledge.updateVersion({"parent-device", 100000});
    ExceptionsRangeMap handled;
    // Marked directly before the call, so the log search below sees only requests made from here
    // on.
    const int since = sPortal->mark();
    // Runs on the test's thread; the folders and rows are therefore checked afterwards without
    // polling.
    engine().getCloudSyncDownloadTask()->handleFiles(kFolder, engine().getCloudFS(), engine().getFileSync(), nullptr,
                                                     portalKnowledge, &handled, files);

    bool asked = false;
    for (const JsonValue& e : sPortal->log({{"kind", "cloudfs_request"}}, since))
        if (e.has("paths") && e["folder"].asInt() == kFolder) {
            // For a file in a/b both ancestors are named in one request, the topmost first, which
            // is also the order in which they have to be created.
            asked = true;
            std::vector<std::string> paths;
            for (const JsonValue& p : e["paths"].asArray()) paths.push_back(p.asString());
            EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b"}));
        }
    EXPECT_TRUE(asked) << "the parents were asked for by path";
    struct stat info {};
    ASSERT_EQ(::stat((folderRoot + "/a/b").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // putFolder sends no mode, so 0755 is what a folder gets when its record names none.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
    CloudFile row;
    EXPECT_TRUE(reader->getLocalFile(kFolder, "", "a", row));
    EXPECT_TRUE(reader->getLocalFile(kFolder, "a", "b", row));
    EXPECT_TRUE(handled.isExists(file.mGvsn.device, file.mGvsn.version)) << "the file itself waits for its download";
    SyncKnowledge* knowledge = engine().getFolderData(kFolder)->getSyncKnowledge(reader.get());
    ASSERT_NE(knowledge, nullptr);
    // The parents' versions are another device's than the file's, so the
    // file's own version says nothing about them.
    EXPECT_FALSE(knowledge->isInKnowledge(FileVersion("parent-device", a["gvsn_version"].asInt())));
    // Had applying the parents marked them as known, the feed would later take their own records
    // for old news.
    EXPECT_FALSE(knowledge->isInKnowledge(FileVersion("parent-device", b["gvsn_version"].asInt())));
}

}  // namespace
