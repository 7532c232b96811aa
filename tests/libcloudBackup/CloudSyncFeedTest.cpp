// The portal change feed of the running engine against the test portal
// child: the "Wait for changes" request over the synced folders, held open
// until another device changes the folder, its reply stored and decided,
// and the replies the feed must survive or restart on.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "fileSync/CloudFS.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/support/JsonValue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "feed-dev";
const char kOther[] = "other-device";
constexpr long long kFolder = 2001;

class EngineModule : public SyncModule {
public:
    EngineModule(DB* db, ManagementModule* mgmt)
        : SyncModule(db, mgmt, nullptr, nullptr, nullptr, nullptr, nullptr, "db.xml", &gModuleEncryptFactory, "/tmp",
                     "/config/cloudbackup", "/config/template", false, "CloudBackupStatus", nullptr, nullptr) {}
    CloudSync& engine() { return *mCloudSync; }
    int attachFolder() override { return 0; }
};

class CloudSyncFeedTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        sPortal->command({{"cmd", "clear_routes"}});
        sPortal->command({{"cmd", "transfer_clear_scripts"}});
        root = files / "Sync";
        folderRoot = root + "/F2001";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        management = std::make_unique<ManagementModule>(database.db, &ip, nullptr, nullptr, "02:00:00:00:00:05",
                                                        "Workstation Agent", "/config/cloudbackup", nullptr,
                                                        "Test OS", 0, "device-id", false, true, nullptr);
        management->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        module = std::make_unique<EngineModule>(database.db, management.get());
    }
    void TearDown() override {
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    CloudSync& engine() { return module->engine(); }
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }

    // Signed in with one synced folder; the run's full scan is over and the
    // download side has sent its first request.
    void startRun(bool disableDownload = false) {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        set("/config/cloudsync/path", DataSet(root.c_str()));
        if (disableDownload) set("/config/cloudsync/disableDownload", DataSet(true));
        DataSet list(DataSet::LIST, "id");
        DataSet folder(DataSet::OBJ);
        folder.setAttribute("id", DataSet(kFolder));
        folder.setAttribute("name", DataSet("F2001"));
        folder.setAttribute("localFolder", DataSet(folderRoot.c_str()));
        folder.setAttribute("isEnabled", DataSet(true));
        list.add(folder);
        DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
        topic.setAttribute("foldersList", list);
        set("/config/cloudsync/multiFoldersListTopic", topic);
        set("/config/cloudsync/mode", DataSet("enabled"));
        DataSet none;
        engine().updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        sPortal->command({{"cmd", "sync_folders"},
                          {"device", kDevice},
                          {"folders", JsonValue::Array{JsonValue::Object{
                                          {"folderID", std::to_string(kFolder)},
                                          {"answer", JsonValue::Object{{"shouldCompress", "false"}}}}}}});
        TestPortal::Route r;
        r.method = "POST";
        r.path = std::string("/devices/") + kDevice;
        r.status = 200;
        r.body = "<obj><att id=\"supportMultipleUploads\"><val>false</val></att></obj>";
        sPortal->route(r, "addNewSessionMultiFolders");
        TestPortal::Account account;
        account.login["services"] = JsonValue::Array{JsonValue::Object{
            {"_class", "SubscribedService"}, {"serviceName", "Cloud folders"}, {"serviceState", "active"}}};
        set("/config/services/", signInSettings(kDevice, account));
        ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
        ASSERT_EQ(feedRequests(1).size(), 1u) << "no Wait for changes request";
    }

    // The first count multi-folder requests logged since the mark.
    std::vector<JsonValue> feedRequests(size_t count, int since = 0, int ms = 60000) {
        std::vector<JsonValue> found;
        pumpUntil(
            [&] {
                found = sPortal->log({{"kind", "sync_feed"}}, since);
                return found.size() >= count;
            },
            ms);
        return found;
    }
    JsonValue put(const std::string& path, const std::string& name, const std::string& bytes) {
        return sPortal->command({{"cmd", "sync_put"},
                                 {"folder", static_cast<int>(kFolder)},
                                 {"path", path},
                                 {"name", name},
                                 {"data_b64", base64(bytes)},
                                 {"device", kOther},
                                 {"modified", 1700000000},
                                 {"mode", 0644}});
    }
    static std::string base64(const std::string& bytes) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t at = 0; at < bytes.size(); at += 3) {
            unsigned value = static_cast<unsigned char>(bytes[at]) << 16;
            if (at + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[at + 1]) << 8;
            if (at + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[at + 2]);
            out += table[(value >> 18) & 63];
            out += table[(value >> 12) & 63];
            out += at + 1 < bytes.size() ? table[(value >> 6) & 63] : '=';
            out += at + 2 < bytes.size() ? table[value & 63] : '=';
        }
        return out;
    }
    // The queued row of the file with this GUID, null when none.
    std::unique_ptr<DownloadQueueFile> queued(const JsonValue& ids) {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
        return reader->getFileFromDownloadQueue(ids["guid_device"].asString(), ids["guid_version"].asInt());
    }
    bool waitQueued(const JsonValue& ids) {
        return pumpUntil([&] { return queued(ids) != nullptr; }, 60000);
    }

    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string root;
    std::string folderRoot;
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
};

TEST_F(CloudSyncFeedTest, TheRequestWaitsForAnotherDevicesChangeWhoseRecordIsDecided) {
    startRun();
    const std::vector<JsonValue> first = feedRequests(1);
    const JsonValue& request = first[0];
    ASSERT_EQ(request["folders"].asArray().size(), 1u);
    EXPECT_EQ(request["folders"].asArray()[0]["folder"].asInt(), kFolder);
    EXPECT_EQ(request["trailer"].asArray()[0].asInt(), 0);
    EXPECT_EQ(request["trailer"].asArray()[1].asInt(), 1000);
    // Held: nothing beyond the vector yet.
    EXPECT_TRUE(sPortal->log({{"kind", "sync_feed_answer"}}).empty());

    const JsonValue ids = put("", "from-other.txt", "bytes of another device");
    ASSERT_TRUE(waitQueued(ids)) << "the new file's record reached the download queue";
    const std::vector<JsonValue> answers = sPortal->log({{"kind", "sync_feed_answer"}});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0]["folders"].asArray()[0]["records"].asArray().size(), 1u);
    EXPECT_EQ(answers[0]["folders"].asArray()[0]["records"].asArray()[0]["name"].asString(), "from-other.txt");

    // The next request carries the portal's version of the other device and
    // leaves at least ten seconds after the first.
    const std::vector<JsonValue> both = feedRequests(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["folders"].asArray()[0]["versions"][kOther].asInt(), ids["gvsn_version"].asInt());
    EXPECT_GE(both[1]["time"].asNumber() - both[0]["time"].asNumber(), 9.9);
    EXPECT_EQ(engine().getCloudSyncDownloadTask()->getSyncRequests()->size(), 1u);
}

TEST_F(CloudSyncFeedTest, AFolderTheEngineLacksIsSkippedAndTheNextApplied) {
    startRun();
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "unknown_folder"}, {"folder", 4242}});
    const JsonValue ids = put("", "after-unknown.txt", "applied");
    ASSERT_TRUE(waitQueued(ids));
    EXPECT_FALSE(engine().isShouldTermAndStartSyncFlagSet()) << "one unknown folder costs no restart";
    EXPECT_EQ(feedRequests(2).size(), 2u) << "the feed goes on";
}

TEST_F(CloudSyncFeedTest, AReplyWithoutFoldersClearsTheMetadataCounters) {
    startRun();
    CloudSyncCounters* counters = engine().getCloudSyncCounters();
    ASSERT_NE(counters, nullptr);
    counters->setMetadataCounter(7);
    counters->setMetadataSize(700);
    SyncCacheInfo::mFirstRun = true;
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "no_folders"}});
    ASSERT_TRUE(pumpUntil([&] { return !SyncCacheInfo::mFirstRun; }, 60000));
    EXPECT_EQ(counters->getMetadataCounter(), 0);
    EXPECT_EQ(counters->getMetadataSize(), 0);
    EXPECT_EQ(feedRequests(2).size(), 2u) << "a Wait for changes reply flags the next request";
}

TEST_F(CloudSyncFeedTest, AReplyWithoutTheFoldersStreamRestartsTheSession) {
    startRun();
    const int since = sPortal->mark();
    sPortal->command({{"cmd", "sync_feed_script"}, {"kind", "no_234"}});
    EXPECT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "session"}, {"link", "sync"}}, since).empty(); },
                          90000))
        << "the reply thread ended and the session started again";
}

TEST_F(CloudSyncFeedTest, WithDownloadsDisabledRecordsAreOnlyCountedAndNoSecondRequestGoes) {
    startRun(true);
    const JsonValue ids = put("", "not-fetched.txt", "stays in the cloud");
    ASSERT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "sync_feed_answer"}}).empty(); }, 60000));
    // The feed's next pass would come ten seconds after the first.
    EXPECT_EQ(feedRequests(2, 0, 12000).size(), 1u);
    EXPECT_EQ(queued(ids), nullptr);
}

TEST_F(CloudSyncFeedTest, AReplyOfASequenceNotOutstandingIsRefusedByName) {
    startRun();
    CloudSyncDownloadTask* task = engine().getCloudSyncDownloadTask();
    ASSERT_NE(task, nullptr);
    try {
        delete task->removeReplySeq(77777);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Map doesn't contain request seq: 77777");
    }
}

}  // namespace

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CloudSyncFeedTest, FilesOfAnotherDeviceLandAreRenamedAndDeleted) {
    startRun();
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) % 251);
    const JsonValue ids = put("", "landed.bin", bytes);
    const std::string target = folderRoot + "/landed.bin";
    ASSERT_TRUE(pumpUntil([&] { return readAll(target) == bytes; }, 180000)) << "the file lands byte-identical";
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_mtime, 1700000000);
    std::unique_ptr<SyncCacheReader> reader =
        SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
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
    ASSERT_TRUE(pumpUntil([&] { return readAll(folderRoot + "/renamed.bin") == bytes; }, 180000));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    sPortal->command({{"cmd", "sync_delete"},
                      {"folder", static_cast<int>(kFolder)},
                      {"name", "renamed.bin"},
                      {"device", kOther}});
    EXPECT_TRUE(pumpUntil([&] { return ::access((folderRoot + "/renamed.bin").c_str(), F_OK) != 0; }, 180000));
}

}  // namespace
