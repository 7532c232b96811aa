#pragma once
// The sync engine of a signed-in device running against the test portal
// child, with one synced folder: the download side's tests drive another
// device's changes through the portal's control channel.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SyncEngineModule.h"

#include "fileSync/DownloadQueueFile.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/support/FakeClock.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace syncfeedtest {

using namespace portallinktest;
using aapitest::pumpUntil;

inline const char kDevice[] = "feed-dev";
inline const char kOther[] = "other-device";
inline constexpr long long kFolder = 2001;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SyncFeedFixture : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        sPortal->command({{"cmd", "clear_routes"}});
        sPortal->command({{"cmd", "transfer_clear_scripts"}});
        root = files / "Sync";
        folderRoot = root + "/F2001";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        management = makeDeviceManagement(database.db, &ip, "02:00:00:00:00:05", sPortal->caFile());
        module = std::make_unique<EngineModule>(database.db, management.get());
    }
    void TearDown() override {
        // The portal outlives the test: a held gate would stop the next one.
        sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", false}});
        // The network's news for the management module was posted on the
        // loop: it reaches the module now, not the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    CloudSync& engine() { return module->engine(); }
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }

    // Signed in with one synced folder; the run's full scan is over and the
    // download side has sent its first request.
    void startRun(bool disableDownload = false) {
        runMark = sPortal->mark();
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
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
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
        set("/config/services/", signInSettings(kDevice, account));
        // A test's own clock moves while the sign-in waits on its timers,
        // and stands still from the first request on.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (clock) clock->advance(1);
                return engine().isCloudSyncRunning();
            },
            60000));
        ASSERT_EQ(feedRequests(1).size(), 1u) << "no Wait for changes request";
    }

    // The multi-folder requests of this run, once there are count of them
    // or the time is up.
    std::vector<JsonValue> feedRequests(size_t count, int ms = 60000) {
        std::vector<JsonValue> found;
        pumpUntil(
            [&] {
                found = sPortal->log({{"kind", "sync_feed"}}, runMark);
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
                                 {"data_b64", base64Of(bytes)},
                                 {"device", kOther},
                                 {"modified", 1700000000},
                                 {"mode", 0644}});
    }
    // The queued row of the file with this GUID, null when none.
    std::unique_ptr<DownloadQueueFile> queued(const JsonValue& ids) {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
        return reader->getFileFromDownloadQueue(FileGuid(ids["guid_device"].asString(), ids["guid_version"].asInt()));
    }
    // Decided for download: the row is queued or, when the queue thread
    // was quicker than this poll, the file is already in place.
    bool waitDecided(const JsonValue& ids, const std::string& name, const std::string& bytes) {
        return pumpUntil(
            [&] { return queued(ids) != nullptr || readFile(folderRoot + "/" + name) == bytes; }, 60000);
    }

    // Installed by a test before its run; outlives the engine's threads.
    std::optional<FakeClock> clock;
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string root;
    std::string folderRoot;
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
    // The portal's log before this test's run.
    int runMark = 0;
};

}  // namespace syncfeedtest
