// The portal's own requests on the sync connection, served by the running
// engine against the test portal child: the ten workers, SetStatus, the
// upload side's UploadFile, GetSyncFiles, FileChangeLog, GetChanges and
// GetExceptions, with the portal reading the replies by its own decoder.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "fileSync/CloudFS.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/support/JsonValue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "upload-dev";
constexpr long long kFolder = 2001;

class EngineModule : public SyncModule {
public:
    EngineModule(DB* db, ManagementModule* mgmt)
        : SyncModule(db, mgmt, nullptr, nullptr, nullptr, nullptr, nullptr, "db.xml", &gModuleEncryptFactory, "/tmp",
                     "/config/cloudbackup", "/config/template", false, "CloudBackupStatus", nullptr, nullptr) {}
    CloudSync& engine() { return *mCloudSync; }
    int attachFolder() override { return 0; }
};

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class CloudSyncUploadTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        sPortal->command({{"cmd", "clear_routes"}});
        root = files / "Sync";
        folderRoot = root + "/F2001";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        management = std::make_unique<ManagementModule>(database.db, &ip, nullptr, nullptr, "02:00:00:00:00:03",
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

    // Signed in with one synced folder, the run started and its workers
    // waiting for the portal's requests.
    void startRun(const char* multipleUploads = "false", int uploadListSizeLimit = -1) {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        set("/config/cloudsync/path", DataSet(root.c_str()));
        if (uploadListSizeLimit >= 0) set("/config/cloudsync/UploadListSizeLimit", DataSet(uploadListSizeLimit));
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
                          {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(kFolder)}}}}});
        TestPortal::Route r;
        r.method = "POST";
        r.path = std::string("/devices/") + kDevice;
        r.status = 200;
        r.body = std::string("<obj><att id=\"supportMultipleUploads\"><val>") + multipleUploads + "</val></att></obj>";
        sPortal->route(r, "addNewSessionMultiFolders");
        TestPortal::Account account;
        account.login["services"] = JsonValue::Array{JsonValue::Object{
            {"_class", "SubscribedService"}, {"serviceName", "Cloud folders"}, {"serviceState", "active"}}};
        DataSet services = signInSettings(kDevice, account);
        set("/config/services/", services);
        ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
        ASSERT_TRUE(pumpUntil([&] { return engine().getSendToPortalThreadCount() == 10; }, 60000));
        ASSERT_NE(engine().getCloudSyncUploadTask(), nullptr);
        const JsonValue connections = sPortal->command({{"cmd", "connections"}});
        for (const JsonValue& conn : connections["connections"].asArray())
            if (conn["open"].asBool() && !conn["role"].isNull() && conn["role"].asString() == "sync")
                syncConn = conn["id"].asInt();
        ASSERT_GE(syncConn, 0);
    }

    JsonValue message(JsonValue::Object fields) {
        fields["cmd"] = "sync_message";
        return sPortal->command(fields)["msg"];
    }
    // A request of the portal's own; its sequence number.
    int send(const JsonValue& msg) {
        return sPortal->command({{"cmd", "transfer_request"}, {"conn", syncConn}, {"msg", msg}, {"wait", false}})["seq"]
            .asInt();
    }
    // The agent's reply to seq decoded by the portal, or null when none came
    // within the bound.
    JsonValue reply(int seq, int since, int ms = 60000) {
        JsonValue found;
        pumpUntil(
            [&] {
                for (const JsonValue& e : sPortal->log({{"kind", "transfer_reply"}}, since))
                    if (e["seq"].asInt() == seq && e["conn"].asInt() == syncConn) {
                        found = sPortal->command({{"cmd", "sync_decode"}, {"bytes_b64", e["bytes_b64"]}})["reply"];
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    JsonValue upload(const std::string& path, const std::string& name, long long gvsn = 1) {
        const int since = sPortal->mark();
        const int seq = send(message({{"kind", "upload"},
                                      {"folder", std::to_string(kFolder)},
                                      {"path", path},
                                      {"name", name},
                                      {"guid_device", engine().getDeviceUuid()},
                                      {"guid_version", "1"},
                                      {"gvsn_device", engine().getDeviceUuid()},
                                      {"gvsn_version", std::to_string(gvsn)}}));
        return reply(seq, since);
    }
    std::vector<JsonValue> storedFiles() {
        return sPortal->command({{"cmd", "cloudfs_store"}, {"folder", static_cast<int>(kFolder)}, {"payloads", false}})["store"]["files"]
            .asArray();
    }
    bool storeHas(const std::string& path, const std::string& name) {
        for (const JsonValue& f : storedFiles())
            if (f["path"].asString() == path && f["name"].asString() == name) return true;
        return false;
    }
    int rowSynced(const std::string& path, const std::string& name) {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
        int value = -1;
        reader->getFileSyncedValueByName(kFolder, path, name, value);
        return value;
    }

    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string root;
    std::string folderRoot;
    int syncConn = -1;
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
};

TEST_F(CloudSyncUploadTest, UploadFileAnswersByWhatThePortalNamed) {
    startRun();
    ASSERT_EQ(::mkdir((folderRoot + "/docs").c_str(), 0755), 0);
    writeFile(folderRoot + "/docs/a.txt", "hello portal");
    ASSERT_EQ(::symlink("/etc", (folderRoot + "/linked").c_str()), 0);
    writeFile(files / "outside.txt", "secret");
    const struct {
        const char* name;
        std::string path;
        std::string file;
        int code;
        bool stored;
    } cases[] = {
        {"a file below the root", "docs", "a.txt", 0, true},
        {"an empty name", "docs", "", 1000, false},
        {"a missing file", "docs", "gone.txt", 1000, false},
        {"a parent component", "..", "outside.txt", 1000, false},
        {"a deeper parent component", "docs/../..", "outside.txt", 1000, false},
        {"an absolute directory", "/etc", "passwd", 1000, false},
        {"a name with a separator", "", "../outside.txt", 1000, false},
        {"a linked directory", "linked", "passwd", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue answer = upload(c.path, c.file);
        ASSERT_FALSE(answer.isNull()) << "no reply";
        EXPECT_EQ(answer["code"].asInt(), c.code);
        EXPECT_EQ(storeHas(c.path, c.file), c.stored);
    }
    for (const JsonValue& f : storedFiles()) EXPECT_NE(f["name"].asString(), "passwd");
    EXPECT_EQ(engine().getCurrentUploadFile(), "") << "cleared after each reply";
}

TEST_F(CloudSyncUploadTest, SetStatusAndUnknownRequestsLeaveTheWorkersServing) {
    startRun();
    std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
    ASSERT_TRUE(folder);
    const struct {
        const char* name;
        std::string folderText;
        const char* bits;
        uint32_t portalBits;
    } cases[] = {
        {"hexadecimal id", "0x7d1", "16", 0x10},
        {"no bits tag", "2001", nullptr, 0},
        {"decimal bits", "2001", "1", 0x1},
        {"bits not a number", "2001", "lots", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue::Object fields{{"kind", "set_status"}, {"folder", c.folderText}};
        if (c.bits) fields["bits"] = c.bits;
        const int before = sPortal->mark();
        send(message(fields));
        // SetStatus has no reply: a GetSyncFiles after it shows it was served.
        const int seq = send(message({{"kind", "sync_files"}, {"folder", std::to_string(kFolder)}}));
        ASSERT_FALSE(reply(seq, before).isNull());
        EXPECT_TRUE(pumpUntil([&] { return (folder->getStatus().getBits() & CloudSyncFolderStatus::PORTAL_MASK) ==
                                           c.portalBits; }));
    }
    // An unknown type and ten requests that fail: each is released and the
    // workers go on serving.
    const int since = sPortal->mark();
    send(JsonValue::Object{{"type", 200}, {"items", JsonValue::Array{}}});
    for (int i = 0; i < 10; ++i)
        send(JsonValue::Object{{"type", 230},
                               {"items", JsonValue::Array{JsonValue::Object{{"tag", 235}, {"text", "2001"}}}}});
    std::vector<int> seqs;
    for (int i = 0; i < 11; ++i) seqs.push_back(send(message({{"kind", "sync_files"}, {"folder", "2001"}})));
    for (int seq : seqs) EXPECT_FALSE(reply(seq, since).isNull()) << "request " << seq;
    EXPECT_EQ(engine().getSendToPortalThreadCount(), 10);
}

TEST_F(CloudSyncUploadTest, GetSyncFilesListsKnownFilesAndFileChangeLogMarksThem) {
    startRun();
    writeFile(folderRoot + "/top.txt", "top");
    ASSERT_EQ(::mkdir((folderRoot + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folderRoot + "/a/b").c_str(), 0755), 0);
    writeFile(folderRoot + "/a/b/c.txt", "deep");
    writeFile(files / "outside.txt", "secret");
    const int since = sPortal->mark();
    const int seq = send(message({{"kind", "sync_files"},
                                  {"folder", "2001"},
                                  {"paths", JsonValue::Array{"top.txt", "a/b/c.txt", "nothing.txt", "../outside.txt"}}}));
    const JsonValue answer = reply(seq, since);
    ASSERT_FALSE(answer.isNull());
    std::vector<std::string> listed;
    for (const JsonValue& r : answer["records"].asArray())
        listed.push_back(r["path"].asString() + "|" + r["name"].asString());
    EXPECT_EQ(listed, (std::vector<std::string>{"|top.txt", "a/b|c.txt"}));
    ASSERT_TRUE(answer.has("versions"));

    const struct {
        const char* word;
        int synced;
    } words[] = {{"bogus", 0}, {"deleted", 0}, {"synced", 1}};
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        send(message({{"kind", "change_log"}, {"folder", "2001"}, {"path", "a/b"}, {"name", "c.txt"},
                      {"word", w.word}, {"size", "4"}}));
        // No reply: a GetSyncFiles after it shows it was served.
        const int mark = sPortal->mark();
        ASSERT_FALSE(reply(send(message({{"kind", "sync_files"}, {"folder", "2001"}})), mark).isNull());
        EXPECT_EQ(rowSynced("a/b", "c.txt"), w.synced);
    }
}

// GetChanges of the run's folder with the portal knowing nothing of it.
JsonValue::Object getChanges(const char* kind = "get_changes") {
    return {{"kind", kind},
            {"folders", JsonValue::Object{{std::to_string(kFolder), JsonValue::Object{{"versions", JsonValue::Object{}}}}}}};
}

std::vector<std::string> recordNames(const JsonValue& answer) {
    std::vector<std::string> names;
    for (const JsonValue& folder : answer["folders"].asArray())
        for (const JsonValue& r : folder["records"].asArray()) names.push_back(r["name"].asString());
    return names;
}

TEST_F(CloudSyncUploadTest, GetChangesWaitsForALocalChangeWithoutBlockingOtherRequests) {
    startRun();
    EXPECT_EQ(engine().getCloudSyncUploadTask()->getUploadListSizeLimit(), 1000);
    const int since = sPortal->mark();
    const int changes = send(message(getChanges()));
    // Nothing changed: the request is held while others are served.
    const int other = sPortal->mark();
    ASSERT_FALSE(reply(send(message({{"kind", "sync_files"}, {"folder", "2001"}})), other).isNull());
    const int exceptionsSeq = send(message(getChanges("get_exceptions")));
    const JsonValue exceptions = reply(exceptionsSeq, other);
    ASSERT_FALSE(exceptions.isNull());
    ASSERT_EQ(exceptions["folders"].asArray().size(), 1u) << "an idle folder is listed with its vectors";
    EXPECT_EQ(exceptions["folders"].asArray()[0]["folder"].asInt(), kFolder);
    EXPECT_TRUE(exceptions["folders"].asArray()[0]["records"].asArray().empty());
    EXPECT_TRUE(reply(changes, since, 1500).isNull()) << "held";

    // A file written now reaches the cache through the folder's listener
    // and wakes the held request, which then lists it.
    writeFile(folderRoot + "/new.txt", "fresh");
    const JsonValue answer = reply(changes, since, 120000);
    ASSERT_FALSE(answer.isNull());
    ASSERT_EQ(recordNames(answer), std::vector<std::string>{"new.txt"});
    const JsonValue& record = answer["folders"].asArray()[0]["records"].asArray()[0];
    EXPECT_EQ(record["gvsn_device"].asString(), engine().getDeviceUuid());
    EXPECT_FALSE(record["deleted"].asBool());
    const JsonValue& versions = answer["folders"].asArray()[0]["versions"];
    EXPECT_GE(versions[engine().getDeviceUuid()].asInt(), record["gvsn_version"].asInt())
        << "every version sent is covered by the vector sent with it";
}

TEST_F(CloudSyncUploadTest, GetChangesSendsAtMostTheListLimit) {
    ASSERT_EQ(::mkdir(folderRoot.c_str(), 0700), 0);
    for (int i = 0; i < 12; ++i) writeFile(folderRoot + "/f" + std::to_string(i) + ".txt", std::to_string(i));
    startRun("false", 5);
    EXPECT_EQ(engine().getCloudSyncUploadTask()->getUploadListSizeLimit(), 5);
    const int since = sPortal->mark();
    const JsonValue answer = reply(send(message(getChanges())), since, 120000);
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(recordNames(answer).size(), 5u);
    long long last = 0;
    for (const JsonValue& r : answer["folders"].asArray()[0]["records"].asArray()) {
        EXPECT_GT(r["gvsn_version"].asNumber(), last) << "in version order";
        last = static_cast<long long>(r["gvsn_version"].asNumber());
    }
}

}  // namespace
