// The portal's own requests on the sync connection, served by the running
// engine against the test portal child: the ten workers, SetStatus, the
// upload side's UploadFile, GetSyncFiles, FileChangeLog, GetChanges and
// GetExceptions, with the portal reading the replies by its own decoder.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SyncEngineModule.h"

#include "common/SqliteStatement.h"
#include "common/XattrNames.h"
#include "fileSync/CloudFS.h"
#include "libagent/ConsumersManager.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncRequestHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// The route for the session request, the portal's list of synced folders and the sign-in settings
// are all keyed by this name, so a test that talked about another device would find none of them
// in place.
const char kDevice[] = "upload-dev";
// Several tests spell this number out instead of using the constant: "2001" in requests, "0x7d1"
// as its hexadecimal form (7*256 + 13*16 + 1 = 2001), "F2001" in the folder's path and "2001/" in
// expected listings. Change them together.
constexpr long long kFolder = 2001;

// Creates the file or replaces its content. The stream closes on return, so the bytes are handed
// to the system before the caller sends a request that needs them. The directory must exist, since
// ofstream creates only the file.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs the engine in this process against the suite's portal child. SetUp prepares paths and
// objects, but nothing is signed in until a test calls startRun, so folderIds, excludedFolders and
// portalVersion must be given their values before that call. After it, a test sends portal
// requests over syncConn and checks the outcome in the reply, the portal's store, the sync cache
// or the folder's status bits.
class CloudSyncUploadTest : public PortalConnectorFixture {
protected:
    // Only the sync root is created here, not the folder below it. A test whose files must be
    // there for the first scan makes folderRoot itself before startRun; the others write into it
    // once the run has started.
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // The portal process outlives each test, so routes registered by an earlier one would
        // still answer here.
        sPortal->command({{"cmd", "clear_routes"}});
        root = files / "Sync";
        folderRoot = root + "/F2001";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        // Places the cache database among this test's own files, so that rows from another test
        // can't appear in its counts. It has to come before the engine is made and opens its
        // cache.
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        // The management module comes first because the engine module is handed a plain pointer to
        // it.
        management = makeDeviceManagement(database.db, &ip, "02:00:00:00:00:03", sPortal->caFile());
        module = std::make_unique<EngineModule>(database.db, management.get());
    }
    void TearDown() override {
        // The network's news for the management module was posted on the
        // loop: it reaches the module now, not the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        // The reverse of SetUp: the engine module holds a plain pointer to the management module,
        // so it has to go while that object still exists.
        module.reset();
        management.reset();
        // The suite shares one portal: files this test stored would reach
        // the next test's run as portal changes to download, whose writes
        // then race what that test does with the cache.
        for (long long id : folderIds) sPortal->command({{"cmd", "cloudfs_forget"}, {"folder", static_cast<long>(id)}});
        PortalConnectorFixture::TearDown();
        // The events that status changes sent are bound to this test's
        // database: the manager goes with it.
        ConsumersManager::resetInstance();
    }
    CloudSync& engine() { return module->engine(); }
    // A failed assertion here leaves only this helper, not the test that called it. The failure is
    // recorded and the caller goes on with its next line.
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }

    // Signed in with one synced folder, the run started and its workers
    // waiting for the portal's requests.
    void startRun(const char* multipleUploads = "false", int uploadListSizeLimit = -1) {
        // The configuration is loaded before any setting is written, and the settings that start
        // the sign-in are written last. The engine thus finds its path, folders and mode, and the
        // portal its routes and folder list, by the time the session opens.
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        set("/config/cloudsync/path", DataSet(root.c_str()));
        // A negative limit leaves the setting as the loaded configuration has it, which one test
        // reads back as 1000. Zero would be written like any other value.
        if (uploadListSizeLimit >= 0) set("/config/cloudsync/UploadListSizeLimit", DataSet(uploadListSizeLimit));
        DataSet list(DataSet::LIST, "id");
        JsonValue::Array portalFolders;
        // Each id goes into two lists that must agree: the agent's own folder configuration and
        // the folder list the portal will hold for this device. The name is "F" and the id, so
        // 2001 gives F2001 and a local folder of that name below the root.
        for (long long id : folderIds) {
            const std::string name = "F" + std::to_string(id);
            DataSet folder(DataSet::OBJ);
            folder.setAttribute("id", DataSet(id));
            folder.setAttribute("name", DataSet(name.c_str()));
            folder.setAttribute("localFolder", DataSet((root + "/" + name).c_str()));
            folder.setAttribute("isEnabled", DataSet(true));
            // Exclusions apply to the first folder only; a second folder added through folderIds
            // is configured without them.
            if (id == kFolder && !excludedFolders.empty()) {
                DataSet excluded(DataSet::LIST, nullptr, nullptr, true);
                for (const std::string& path : excludedFolders) excluded.add(DataSet(path.c_str()), -1, true);
                folder.setAttribute("excludeFolders", excluded);
            }
            list.add(folder);
            portalFolders.push_back(JsonValue::Object{{"folderID", std::to_string(id)}});
        }
        DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
        topic.setAttribute("foldersList", list);
        set("/config/cloudsync/multiFoldersListTopic", topic);
        set("/config/cloudsync/mode", DataSet("enabled"));
        DataSet none;
        engine().updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        sPortal->command({{"cmd", "sync_folders"}, {"device", kDevice}, {"folders", portalFolders}});
        // The portal's answer to the request that opens the sync session. Its
        // supportMultipleUploads value decides how uploads are concluded: with "false" an
        // UploadFile gets a reply, with "true" it gets none and a failure is reported in a message
        // of its own.
        TestPortal::Route r;
        r.method = "POST";
        r.path = std::string("/devices/") + kDevice;
        r.status = 200;
        r.body = std::string("<obj><att id=\"supportMultipleUploads\"><val>") + multipleUploads + "</val></att></obj>";
        sPortal->route(r, "addNewSessionMultiFolders");
        TestPortal::Account account;
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud folders"});
        // Without a value the field is left out of the sign-in answer, so the portal's default
        // version holds. Tests of an older portal's protocol depend on the version arriving with
        // the sign-in.
        if (!portalVersion.empty()) account.login["portalVersion"] = portalVersion;
        DataSet services = signInSettings(kDevice, account);
        set("/config/services/", services);
        // A running sync isn't enough, because the threads that serve the portal's requests come
        // up separately. Tests that reason about free and held workers need the full ten from the
        // start.
        ASSERT_TRUE(pumpUntil([&] { return engine().isCloudSyncRunning(); }, 60000));
        ASSERT_TRUE(pumpUntil([&] { return engine().getSendToPortalThreadCount() == 10; }, 60000));
        ASSERT_NE(engine().getCloudSyncUploadTask(), nullptr);
        const JsonValue connections = sPortal->command({{"cmd", "connections"}});
        // The portal may list closed connections and ones whose role isn't set yet. The null check
        // stands before the text comparison so that such an entry is passed over. If several open
        // sync connections were listed, the last one would be used.
        for (const JsonValue& conn : connections["connections"].asArray())
            if (conn["open"].asBool() && !conn["role"].isNull() && conn["role"].asString() == "sync")
                syncConn = conn["id"].asInt();
        // The id starts at -1, so a value still below zero means that no open sync connection was
        // found and that every later send would have no target.
        ASSERT_GE(syncConn, 0);
    }

    // Counts the live rows of the first folder whose names fit "f%.txt", the pattern of the list
    // limit test's files f0.txt to f11.txt. Files named otherwise don't count.
    long long fileRows() {
        SqliteStatement query(engine().getSyncCacheWriter()->db(),
                              "SELECT COUNT(*) FROM files WHERE deleted = 'false' AND folder_id = " +
                                  std::to_string(kFolder) + " AND name LIKE 'f%.txt';");
        return query.step() ? query.columnInt64(0) : 0;
    }
    // Has the portal build the message from named fields, so that tests needn't know its tags. The
    // parameter is a copy because the command name is added to it. Messages that must be malformed
    // or unknown skip this and go to send() as raw type and items.
    JsonValue message(JsonValue::Object fields) {
        fields["cmd"] = "sync_message";
        return sPortal->command(fields)["msg"];
    }
    // A request of the portal's own; its sequence number.
    int send(const JsonValue& msg) {
        // Doesn't wait for the agent, which lets a test have many requests outstanding at once.
        // The sequence number returned is what reply() and hasReply() later look for in the
        // portal's log.
        return sPortal->command({{"cmd", "transfer_request"}, {"conn", syncConn}, {"msg", msg}, {"wait", false}})["seq"]
            .asInt();
    }
    // The agent's reply to seq decoded by the portal, or null when none came
    // within the bound.
    JsonValue reply(int seq, int since, int ms = 60000) {
        // Polls the portal's log while the test's loop keeps turning. The mark in since must be
        // taken before the request is sent, or a quick reply could be logged ahead of it and be
        // missed. Callers use the null result in two ways: as a failure after a long bound, and as
        // proof that a request is being held after a short one such as 1500 ms.
        JsonValue found;
        pumpUntil(
            [&] {
                // The connection is compared along with the sequence number, so a reply on another
                // connection that happens to carry the same number isn't taken for this one.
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
    // Sends one UploadFile and waits for its reply, which suits only sessions without multiple
    // uploads. With them no reply comes, and the call would sit out the whole bound and return
    // null.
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
    // The portal's own view of what was uploaded to the first folder. File contents are left out
    // of the listing, as the tests compare names and paths only.
    std::vector<JsonValue> storedFiles() {
        return sPortal->command({{"cmd", "cloudfs_store"}, {"folder", static_cast<int>(kFolder)}, {"payloads", false}})["store"]["files"]
            .asArray();
    }
    // Compares path and name exactly as the portal stored them, so a file stored under a
    // differently written path isn't found here.
    bool storeHas(const std::string& path, const std::string& name) {
        for (const JsonValue& f : storedFiles())
            if (f["path"].asString() == path && f["name"].asString() == name) return true;
        return false;
    }
    // The synced value of a file's row as the engine's own reader reports it: 0 for a file known
    // but not yet synced, 1 once it is in sync, other values for rejections. The result starts at
    // -1 and stays so unless the reader writes to it, which lets a test poll until the scan has
    // recorded a file.
    int rowSynced(const std::string& path, const std::string& name) {
        std::unique_ptr<SyncCacheReader> reader =
            SyncCacheReader::createSyncCacheReader(engine().getSyncCacheInfo(), false);
        int value = -1;
        reader->getFileSyncedValueByName(kFolder, path, name, value);
        return value;
    }

    // The run's cache as a second connection of the test's own.
    std::unique_ptr<synccachetest::SideConnection> openCache() {
        auto side = std::make_unique<synccachetest::SideConnection>(engine().getSyncCacheInfo()->getPath() + "/" +
                                                                    SyncCacheInfo::DB_FILE_NAME);
        // The engine writes to the same database from its own threads. Without a busy timeout
        // SQLite would fail a statement at once when it meets their lock; with it the statement
        // retries for up to a minute.
        sqlite3_busy_timeout(side->db(), 60000);
        return side;
    }
    // A request of the portal's own that has no reply; a GetSyncFiles sent
    // after it and answered shows that the workers took it.
    void sendUnanswered(const JsonValue& msg) {
        send(msg);
        // Taking the mark between the two sends is early enough, because only the second request
        // has a reply to look for.
        const int mark = sPortal->mark();
        ASSERT_FALSE(reply(send(message({{"kind", "sync_files"}, {"folder", std::to_string(kFolder)}})), mark).isNull());
    }
    // Looks once and doesn't wait, so a false result means something only after the test has
    // waited for another sign that the request was handled.
    bool hasReply(int seq, int since) {
        for (const JsonValue& e : sPortal->log({{"kind", "transfer_reply"}}, since))
            if (e["seq"].asInt() == seq && e["conn"].asInt() == syncConn) return true;
        return false;
    }
    // The 252 messages (upload failed) the portal received since a mark.
    std::vector<JsonValue> uploadFailures(int since) {
        std::vector<JsonValue> out;
        for (const JsonValue& e : sPortal->log({{"kind", "cloudfs_request"}}, since))
            if (e["msg_type"].asInt() == 252) out.push_back(e);
        return out;
    }

    // The management module is given this object's address. Being declared ahead of it, the helper
    // is also destroyed after it.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    // TearDown goes through the same list to clear the portal's store, so a test that syncs more
    // folders has to add them here and not configure them on its own.
    std::vector<long long> folderIds{kFolder};
    std::vector<std::string> excludedFolders;
    // What the portal's sign-in answers as its version; empty: its default.
    std::string portalVersion;
    std::string root;
    std::string folderRoot;
    int syncConn = -1;
    // Declared before the engine module that points to it, so that member destruction keeps the
    // right order even where TearDown didn't reach its resets.
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
};

// One running engine answers all the cases in turn, so each also shows that the refusal before it
// did no harm to the next request. A success is code 0 with the file in the portal's store; each
// refusal is code 1000 with nothing stored under the path and name asked for.
TEST_F(CloudSyncUploadTest, UploadFileAnswersByWhatThePortalNamed) {
    startRun();
    ASSERT_EQ(::mkdir((folderRoot + "/docs").c_str(), 0755), 0);
    writeFile(folderRoot + "/docs/a.txt", "hello portal");
    // A link inside the synced folder that leads out of it. The last case names an existing file
    // through it, so the refusal can't be put down to a missing file.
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
    // The check in the loop compares the path just as it was asked for. This one goes by name
    // alone, and so also covers a file stored under some other form of its path.
    for (const JsonValue& f : storedFiles()) EXPECT_NE(f["name"].asString(), "passwd");
    EXPECT_EQ(engine().getCurrentUploadFile(), "") << "cleared after each reply";
}

TEST_F(CloudSyncUploadTest, SetStatusAndUnknownRequestsLeaveTheWorkersServing) {
    startRun();
    std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
    ASSERT_TRUE(folder);
    // The order of the cases matters, as each starts from the bits the one before it left. The
    // first sets 0x100 (256), the missing tag brings that back to 0, "1" sets 0x1, and the text
    // that is no number brings it back to 0 again.
    const struct {
        const char* name;
        std::string folderText;
        const char* bits;
        uint32_t portalBits;
    } cases[] = {
        // Bits that ask for no restart of the run (0x78 would), which would
        // race the requests below.
        {"hexadecimal id", "0x7d1", "256", 0x100},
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
        // Another worker may answer the GetSyncFiles while the SetStatus is still being applied,
        // so the bits are waited for and not read once. The mask leaves out bits that the agent
        // sets on its own.
        EXPECT_TRUE(pumpUntil([&] { return (folder->getStatus().getBits() & CloudSyncFolderStatus::PORTAL_MASK) ==
                                           c.portalBits; }));
    }
    // An unknown type and ten requests that fail: each is released and the
    // workers go on serving.
    const int since = sPortal->mark();
    send(JsonValue::Object{{"type", 200}, {"items", JsonValue::Array{}}});
    // There are as many failing requests as workers. If a failure cost the worker that met it,
    // none would be left to answer what follows.
    for (int i = 0; i < 10; ++i)
        send(JsonValue::Object{{"type", 230},
                               {"items", JsonValue::Array{JsonValue::Object{{"tag", 235}, {"text", "2001"}}}}});
    std::vector<int> seqs;
    // Eleven requests for ten workers: at least one worker has to come back for a second, which
    // shows that they return to the queue after serving.
    for (int i = 0; i < 11; ++i) seqs.push_back(send(message({{"kind", "sync_files"}, {"folder", "2001"}})));
    for (int seq : seqs) EXPECT_FALSE(reply(seq, since).isNull()) << "request " << seq;
    EXPECT_EQ(engine().getSendToPortalThreadCount(), 10);
}

// Two requests are tried on the same files. GetSyncFiles is asked for four paths and lists the two
// it knows, in the order asked; FileChangeLog then changes the row of one of them, which is read
// back from the cache.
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
    // Path and name are joined with a bar to show where the agent splits them: "a/b/c.txt" comes
    // back as "a/b|c.txt", and a file at the folder's top has an empty path, "|top.txt".
    for (const JsonValue& r : answer["records"].asArray())
        listed.push_back(r["path"].asString() + "|" + r["name"].asString());
    EXPECT_EQ(listed, (std::vector<std::string>{"|top.txt", "a/b|c.txt"}));
    ASSERT_TRUE(answer.has("versions"));

    // The three words are applied to the same row one after another. The word that changes the
    // state comes last, so that the two before it are seen to leave the row at 0.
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
    // An empty version map tells the agent that the portal has seen none of its versions, so each
    // file in the folder is due to be listed. The same body serves GetExceptions under its other
    // kind.
    return {{"kind", kind},
            {"folders", JsonValue::Object{{std::to_string(kFolder), JsonValue::Object{{"versions", JsonValue::Object{}}}}}}};
}

// Runs through the folders of an answer in the order they were sent and puts their record names in
// one list, without saying which folder a name came from.
std::vector<std::string> recordNames(const JsonValue& answer) {
    std::vector<std::string> names;
    for (const JsonValue& folder : answer["folders"].asArray())
        for (const JsonValue& r : folder["records"].asArray()) names.push_back(r["name"].asString());
    return names;
}

// A GetChanges with nothing to send isn't answered empty but keeps its worker until something
// changes. The test shows the wait, shows other requests served during it, and then ends it with a
// new file.
TEST_F(CloudSyncUploadTest, GetChangesWaitsForALocalChangeWithoutBlockingOtherRequests) {
    startRun();
    EXPECT_EQ(engine().getCloudSyncUploadTask()->getUploadListSizeLimit(), 1000);
    const int since = sPortal->mark();
    const int changes = send(message(getChanges()));
    // Nothing changed: the request is held while others are served.
    const int other = sPortal->mark();
    ASSERT_FALSE(reply(send(message({{"kind", "sync_files"}, {"folder", "2001"}})), other).isNull());
    // Unlike GetChanges, this request is answered at once when the folder has no records, which is
    // why it can be waited for while the other is still held.
    const int exceptionsSeq = send(message(getChanges("get_exceptions")));
    const JsonValue exceptions = reply(exceptionsSeq, other);
    ASSERT_FALSE(exceptions.isNull());
    ASSERT_EQ(exceptions["folders"].asArray().size(), 1u) << "an idle folder is listed with its vectors";
    EXPECT_EQ(exceptions["folders"].asArray()[0]["folder"].asInt(), kFolder);
    EXPECT_TRUE(exceptions["folders"].asArray()[0]["records"].asArray().empty());
    // Here running into the bound is the expected result, so it is kept short. The later wait uses
    // the same mark and sequence number, and finds the reply whenever it was logged.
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

// Twelve files against a limit of five. The files exist before the run starts, so the first scan
// records them and no late change can alter the answer.
TEST_F(CloudSyncUploadTest, GetChangesSendsAtMostTheListLimit) {
    ASSERT_EQ(::mkdir(folderRoot.c_str(), 0700), 0);
    for (int i = 0; i < 12; ++i) writeFile(folderRoot + "/f" + std::to_string(i) + ".txt", std::to_string(i));
    startRun("false", 5);
    EXPECT_EQ(engine().getCloudSyncUploadTask()->getUploadListSizeLimit(), 5);
    // Every file is in the cache before the portal asks, so that the limit,
    // not the scan's progress, bounds the answer.
    ASSERT_TRUE(pumpUntil([&] { return engine().getScanKind() == 0 && fileRows() == 12; }, 120000));
    const int since = sPortal->mark();
    const JsonValue answer = reply(send(message(getChanges())), since, 120000);
    ASSERT_FALSE(answer.isNull());
    EXPECT_EQ(recordNames(answer).size(), 5u);
    // Starting from zero with a strict comparison, this also requires that the versions are
    // positive and that no two records share one.
    long long last = 0;
    for (const JsonValue& r : answer["folders"].asArray()[0]["records"].asArray()) {
        EXPECT_GT(r["gvsn_version"].asNumber(), last) << "in version order";
        last = static_cast<long long>(r["gvsn_version"].asNumber());
    }
}

// Runs the same refusals against two portal protocols that differ in the message opening a file's
// transaction. That message's type is the only parameter, since it is where the portal has to
// place its rejection.
class CloudSyncUploadRefusalTest : public CloudSyncUploadTest {
protected:
    // Uploads refused by the agent (a stub, an excluded file) and by the
    // portal, with code 1 or 8, in the message that opens the file's
    // transaction on the portal signed in to.
    void uploadsAreRefused(int transactionMessage) {
        // Must come before startRun, which copies the list into the folder's configuration.
        excludedFolders = {"private"};
        startRun();
        for (const char* dir : {"/docs", "/private"}) ASSERT_EQ(::mkdir((folderRoot + dir).c_str(), 0755), 0);
        // A placeholder: marked, of its logical size, without data blocks.
        writeFile(folderRoot + "/docs/stub.txt", "");
        // Growing an empty file by truncate gives it a size of 4096 with a hole in place of data,
        // which together with the mark set next makes it look like a file whose content isn't on
        // the disk.
        ASSERT_EQ(::truncate((folderRoot + "/docs/stub.txt").c_str(), 4096), 0);
        ASSERT_EQ(::setxattr((folderRoot + "/docs/stub.txt").c_str(), XattrNames::stubMark().c_str(), "1", 1, 0), 0);
        writeFile(folderRoot + "/private/x.txt", "kept local");
        writeFile(folderRoot + "/quota.txt", "too big");
        writeFile(folderRoot + "/policy.txt", "not allowed");
        // Both files have to be in the cache as not synced first. The upload's outcome is recorded
        // in their rows, and a state found there later is then known to come from the refusal.
        ASSERT_TRUE(
            pumpUntil([&] { return rowSynced("", "quota.txt") == 0 && rowSynced("", "policy.txt") == 0; }, 60000));
        // An excluded file the cache still holds from before its exclusion.
        const std::string device = engine().getDeviceUuid();
        std::unique_ptr<synccachetest::SideConnection> side = openCache();
        // Written straight into the cache through the test's own connection, because the scan
        // skips an excluded folder and wouldn't produce this row.
        synccachetest::insertFile(side->db(),
                                  synccachetest::FileRow("private", "x.txt")
                                      .folder(kFolder)
                                      .guid(device, 7000001)
                                      .gvsn(device, 7000001));
        std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
        ASSERT_TRUE(folder);
        // Tells the loop not to check the row's state. It is -2 because -1 is a result that one of
        // the cases expects.
        constexpr int kAnyState = -2;
        const struct {
            const char* label;
            std::string path;
            std::string name;
            int portalError;
            int code;
            int synced;
            uint32_t bit;
        } cases[] = {
            {"a stub", "docs", "stub.txt", 0, 1000, kAnyState, 0},
            {"an excluded file", "private", "x.txt", 0, 1000, -1, 0},
            {"out of quota", "", "quota.txt", 1, 1, FILE_SYNC_OUT_OF_QUOTA, FOLDER_OUT_OF_QUOTA},
            {"rejected by policy", "", "policy.txt", 8, 8, FILE_SYNC_REJECTED_BY_POLICY, FOLDER_REJECTED_BY_POLICY},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            // The rejection is set up on the portal just before the upload it is meant for. The
            // first two cases have no portal error, so their code 1000 comes from the agent
            // itself.
            if (c.portalError)
                sPortal->command({{"cmd", "cloudfs_error"}, {"msg_type", transactionMessage}, {"code", c.portalError},
                                  {"text", c.label}});
            const JsonValue answer = upload(c.path, c.name);
            ASSERT_FALSE(answer.isNull()) << "no reply";
            EXPECT_EQ(answer["code"].asInt(), c.code);
            EXPECT_FALSE(storeHas(c.path, c.name));
            if (c.synced != kAnyState) {
                EXPECT_EQ(rowSynced(c.path, c.name), c.synced);
            }
            // Only the case's own bit is compared, because the quota bit raised by the third case
            // may still be set during the fourth. Where the bit is 0 both sides are 0 and nothing
            // is required of the folder.
            EXPECT_EQ(folder->getStatus().getBits() & (FOLDER_OUT_OF_QUOTA | FOLDER_REJECTED_BY_POLICY) & c.bit, c.bit);
        }
    }
};

// A current portal opens the transaction with the file's first chunk list (65).
TEST_F(CloudSyncUploadRefusalTest, UploadFileRefusesStubsAndExcludedFilesAndPassesThePortalsRejections) {
    uploadsAreRefused(65);
}

// A portal before 4.0.23 opens it with Start File Transaction (50).
TEST_F(CloudSyncUploadRefusalTest, TheSameWhereTheTransactionStartsOnItsOwn) {
    // Set before the shared steps because they start the run, and the agent learns the portal's
    // version as it signs in.
    portalVersion = "4.0.22";
    uploadsAreRefused(50);
}

// Each word of a FileChangeLog is tried on a file of its own, so no word inherits a row state from
// another. The folder's status bits are shared by all the files, and are therefore cleared before
// each word.
TEST_F(CloudSyncUploadTest, FileChangeLogWordsSetStatesAndBitsThatHealingClears) {
    startRun();
    // Made after the run's sending threads, which startRun waits for.
    ASSERT_TRUE(pumpUntil([&] { return engine().getRequestHandler() != nullptr; }, 60000))
        << "made with the run's workers";
    const struct {
        const char* word;
        int synced;
        uint32_t bits;
    } words[] = {
        {"bogus", 0, 0},
        {"deleted", 0, 0},
        {"renamed", FILE_SYNC_IN_SYNC, 0},
        {"synced", FILE_SYNC_IN_SYNC, 0},
        {"out_of_quota", FILE_SYNC_OUT_OF_QUOTA, FOLDER_OUT_OF_QUOTA},
        {"rename_rejected_by_policy", FILE_SYNC_REJECTED_BY_POLICY, FOLDER_REJECTED_BY_POLICY},
    };
    for (const auto& w : words) writeFile(folderRoot + "/" + w.word + ".txt", w.word);
    // Each file is named after its word. All of them must be in the cache as not synced before the
    // first message, or an expected 0 couldn't be told from a row not yet written.
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& w : words)
                if (rowSynced("", std::string(w.word) + ".txt") != 0) return false;
            return true;
        },
        60000));
    std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
    ASSERT_TRUE(folder);
    constexpr uint32_t kFileBits = FOLDER_OUT_OF_QUOTA | FOLDER_REJECTED_BY_POLICY;
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        // Clearing at the start of a round and not at its end leaves the last word's bit standing
        // after the loop, which gives the healing below something to clear.
        folder->removeSyncStatus(kFileBits);
        const std::string name = std::string(w.word) + ".txt";
        sendUnanswered(message({{"kind", "change_log"}, {"folder", std::to_string(kFolder)}, {"path", ""},
                                {"name", name}, {"word", w.word}, {"size", "9"}}));
        EXPECT_EQ(rowSynced("", name), w.synced);
        EXPECT_EQ(folder->getStatus().getBits() & kFileBits, w.bits);
    }
    // The rejected file is synced now: the run's healing clears the bit.
    ASSERT_EQ(folder->getStatus().getStatus(), 12);
    sendUnanswered(message({{"kind", "change_log"}, {"folder", std::to_string(kFolder)}, {"path", ""},
                            {"name", "rename_rejected_by_policy.txt"}, {"word", "synced"}, {"size", "9"}}));
    // Healing goes by the states of the folder's files. Only the policy bit is waited for, since
    // out_of_quota.txt keeps its state and may still justify the other bit.
    engine().sendHealFoldersStatusesRequest();
    EXPECT_TRUE(pumpUntil([&] { return (folder->getStatus().getBits() & FOLDER_REJECTED_BY_POLICY) == 0; }, 60000));
    // Comes last in the test: with the request handler gone, no further request of the portal
    // could be served.
    engine().termSync("done", true);
    EXPECT_EQ(engine().getRequestHandler(), nullptr) << "deleted when sync ends";
}

// In a session with multiple uploads the portal learns of success from the file itself and of
// failure from a separate message. The test therefore watches the store and the portal's log of
// messages, and checks at the end that no request got a reply.
TEST_F(CloudSyncUploadTest, WithMultipleUploadsNothingIsAnsweredAndFailuresAreReported) {
    startRun("true");
    writeFile(folderRoot + "/a.txt", "many at once");
    ASSERT_TRUE(pumpUntil([&] { return rowSynced("", "a.txt") == 0; }, 60000));
    const std::string device = engine().getDeviceUuid();
    // Returns without waiting, unlike upload(), as no reply is to come. The version differs for
    // each request (7, 8 and 9) so that a failure message can be matched to the request it
    // reports.
    auto request = [&](const std::string& name, long long gvsn) {
        return send(message({{"kind", "upload"},
                             {"folder", std::to_string(kFolder)},
                             {"path", ""},
                             {"name", name},
                             {"guid_device", device},
                             {"guid_version", "1"},
                             {"gvsn_device", device},
                             {"gvsn_version", std::to_string(gvsn)}}));
    };
    const int since = sPortal->mark();
    const int stored = request("a.txt", 7);
    ASSERT_TRUE(pumpUntil([&] { return storeHas("", "a.txt"); }, 60000));
    const int missing = request("gone.txt", 8);
    std::vector<JsonValue> failures;
    // The assignment inside the condition keeps the list from the last poll, so the checks below
    // read the same messages that ended the wait.
    ASSERT_TRUE(pumpUntil([&] { return !(failures = uploadFailures(since)).empty(); }, 60000));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["gvsn_device"].asString(), device);
    EXPECT_EQ(failures[0]["gvsn_version"].asInt(), 8);
    EXPECT_EQ(failures[0]["error_id"].asInt(), 1000);

    // Once the task stops, a request is refused without a reply or a report.
    TraceCapture trace;
    // The capture is opened before the stop, since the only trace of the refused request is a line
    // in the log. A GetChanges or upload sent after this point can't be used to show progress.
    engine().getCloudSyncUploadTask()->shouldStop();
    const int late = request("gone.txt", 9);
    EXPECT_TRUE(pumpUntil([&] { return trace.captured().find("started after mShouldTerm was set") != std::string::npos; },
                          60000));
    for (int seq : {stored, missing, late}) EXPECT_FALSE(hasReply(seq, since)) << "request " << seq;
    // Still the one failure for version 8: the request refused after the stop added none.
    EXPECT_EQ(uploadFailures(since).size(), 1u);
}

// Held GetChanges requests are used to take workers out of play. With nine held, one worker is
// left and the order of its replies can be predicted; with ten held, the next request has to wait
// until a file change frees them.
TEST_F(CloudSyncUploadTest, WorkersTakeRequestsInArrivalOrderBesideHeldChanges) {
    // Recorded by the run's first scan, so that no late change wakes the
    // held requests.
    ASSERT_EQ(::mkdir(folderRoot.c_str(), 0700), 0);
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) writeFile(folderRoot + "/" + name, name);
    startRun();
    ASSERT_TRUE(pumpUntil(
        [&] { return rowSynced("", "one.txt") == 0 && rowSynced("", "two.txt") == 0 && rowSynced("", "three.txt") == 0; },
        60000));
    // The portal knows all of the agent's versions: nothing to send, so
    // each GetChanges holds a worker.
    std::shared_ptr<FolderData> folder = engine().getFolderData(kFolder);
    // The folder's own version vector is sent back as what the portal already knows. It has to be
    // read after the files are recorded, or the agent would have newer versions to send and would
    // answer at once.
    VersionsVector own;
    folder->getSyncKnowledge(nullptr)->getVersionsMap(own);
    JsonValue::Object versions;
    for (const auto& [device, version] : own) versions[device] = static_cast<long>(version);
    const JsonValue known = message(
        {{"kind", "get_changes"},
         {"folders", JsonValue::Object{{std::to_string(kFolder), JsonValue::Object{{"versions", versions}}}}}});
    const int since = sPortal->mark();
    std::vector<int> held;
    for (int i = 0; i < 9; ++i) held.push_back(send(known));
    // The tenth worker serves the rest one after another, as they came.
    std::vector<int> uploads;
    for (const char* name : {"one.txt", "two.txt", "three.txt"})
        uploads.push_back(send(message({{"kind", "upload"},
                                        {"folder", std::to_string(kFolder)},
                                        {"path", ""},
                                        {"name", name},
                                        {"guid_device", engine().getDeviceUuid()},
                                        {"guid_version", "1"},
                                        {"gvsn_device", engine().getDeviceUuid()},
                                        {"gvsn_version", "1"}})));
    // Queued behind the uploads and without a reply, so it doesn't appear in the order checked
    // below. Its effect is the out of quota bit, which is waited for afterwards.
    send(message({{"kind", "set_status"}, {"folder", std::to_string(kFolder)}, {"bits", "1"}}));
    for (int seq : uploads) ASSERT_FALSE(reply(seq, since).isNull()) << "upload " << seq;
    // Takes in each reply on the connection since the mark, not just those of the uploads.
    // Equality with the upload list thus shows both the order and that none of the nine held
    // requests was answered meanwhile.
    std::vector<int> order;
    for (const JsonValue& e : sPortal->log({{"kind", "transfer_reply"}}, since))
        if (e["conn"].asInt() == syncConn) order.push_back(e["seq"].asInt());
    EXPECT_EQ(order, uploads);
    EXPECT_TRUE(pumpUntil([&] { return (folder->getStatus().getBits() & FOLDER_OUT_OF_QUOTA) != 0; }, 60000));
    // Resets the portal's bit while the tenth worker is still free to serve the request.
    send(message({{"kind", "set_status"}, {"folder", std::to_string(kFolder)}, {"bits", "0"}}));

    // With the tenth held too, an eleventh request waits for a free worker.
    held.push_back(send(known));
    const int mark = sPortal->mark();
    const int eleventh = send(message({{"kind", "sync_files"}, {"folder", std::to_string(kFolder)}}));
    EXPECT_TRUE(reply(eleventh, mark, 1500).isNull()) << "all ten workers are held";
    TraceCapture trace;
    // Waits in the queue behind the eleventh request, so its trace line can appear only after
    // workers are released. The capture is opened first for that reason.
    send(JsonValue::Object{{"type", 200}, {"items", JsonValue::Array{}}});
    // The new file gets a version beyond the vector that the held requests carried, so each of the
    // ten now has something to send and lets go of its worker.
    writeFile(folderRoot + "/four.txt", "wakes them");
    EXPECT_FALSE(reply(eleventh, mark, 120000).isNull());
    for (int seq : held) EXPECT_FALSE(reply(seq, since, 120000).isNull()) << "held " << seq;
    EXPECT_TRUE(pumpUntil([&] { return trace.captured().find("Received an unknown request: 200") != std::string::npos; },
                          60000));
    EXPECT_EQ(engine().getSendToPortalThreadCount(), 10);
}

// Twelve files in two folders and a limit of five for the whole answer: the first folder gives its
// three and the second fills the remaining two places. A row whose version the folder's vector
// doesn't cover is planted to show that it is left out.
TEST_F(CloudSyncUploadTest, GetChangesSharesTheLimitAcrossFoldersAndStopsBeyondTheVector) {
    folderIds = {kFolder, kFolder + 1};
    // Has to match the path that startRun configures for the second id, here F2002.
    const std::string second = root + "/F" + std::to_string(kFolder + 1);
    ASSERT_EQ(::mkdir(folderRoot.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
    for (int i = 0; i < 3; ++i) writeFile(folderRoot + "/a" + std::to_string(i) + ".txt", "first");
    for (int i = 0; i < 9; ++i) writeFile(second + "/b" + std::to_string(i) + ".txt", "second");
    startRun("false", 5);
    std::unique_ptr<synccachetest::SideConnection> side = openCache();
    // Counts over both folders, 3 + 9 = 12, and is waited for before the extra row goes in, since
    // that row could upset the count.
    ASSERT_TRUE(pumpUntil([&] { return side->number("SELECT count(*) FROM files WHERE synced = 0;") == 12; }, 60000));
    // A version of this device beyond what the folder's knowledge holds.
    const std::string device = engine().getDeviceUuid();
    // Inserted behind the engine's back, so the folder's knowledge isn't advanced to 900000000.
    // Listing it would send a version above the vector in the same answer.
    synccachetest::insertFile(side->db(), synccachetest::FileRow("", "zz.txt")
                                              .folder(kFolder)
                                              .guid(device, 900000000)
                                              .gvsn(device, 900000000));
    JsonValue::Object folders;
    for (long long id : folderIds) folders[std::to_string(id)] = JsonValue::Object{{"versions", JsonValue::Object{}}};
    const int since = sPortal->mark();
    const JsonValue answer = reply(send(message({{"kind", "get_changes"}, {"folders", folders}})), since, 120000);
    ASSERT_FALSE(answer.isNull());
    std::vector<std::string> listed;
    for (const JsonValue& section : answer["folders"].asArray()) {
        for (const JsonValue& r : section["records"].asArray()) {
            listed.push_back(std::to_string(section["folder"].asInt()) + "/" + r["name"].asString());
            EXPECT_GE(section["versions"][r["gvsn_device"].asString()].asNumber(), r["gvsn_version"].asNumber());
        }
    }
    // Must stop the test if it fails, because the loops below index the list up to its fifth
    // entry.
    ASSERT_EQ(listed.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(listed[i].substr(0, 5), "2001/") << listed[i];
    for (int i = 3; i < 5; ++i) EXPECT_EQ(listed[i].substr(0, 5), "2002/") << listed[i];
    for (const std::string& name : listed) EXPECT_EQ(name.find("zz.txt"), std::string::npos);
}

// The repair of versions the portal knows while the cache holds them as
// not synced: only portals from 4.1.65 (before 5.0) and from 5.0.77.
TEST_F(CloudSyncUploadTest, RepairRestampsOnlyForPortalsThatAcceptIt) {
    startRun();
    std::unique_ptr<synccachetest::SideConnection> side = openCache();
    const std::string device = engine().getDeviceUuid();
    // The portal claims this device's versions up to 5000000. The row planted below has 4000001,
    // so it counts as known to the portal though the cache has it as not synced, which is what the
    // repair looks for.
    sPortal->command({{"cmd", "cloudfs_knowledge"},
                      {"folder", static_cast<long>(kFolder)},
                      {"versions", JsonValue::Object{{device, 5000000}}}});
    // The versions stand on both sides of each boundary. 5.0.50 is newer than 4.1.65 and still
    // gets no repair, so the check can't be a single comparison with the lowest version.
    const struct {
        const char* version;
        bool repaired;
    } cases[] = {{"4.1.64", false}, {"4.1.65", true}, {"5.0.50", false}, {"5.0.77", true}};
    // known.txt is a row without a file on disk: the run's scan asks the
    // portal for it, which holds none of it.
    sPortal->allowRefusals({{"kind", "refusal"}, {"msg_type", 135}, {"code", 1006}, {"text", "No such file"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // A repair in an earlier case has given the row a new version. Deleting and inserting it
        // again makes each case start from 4000001, the value the last check compares with.
        side->exec("DELETE FROM files WHERE name = 'known.txt';");
        synccachetest::insertFile(side->db(), synccachetest::FileRow("", "known.txt")
                                                  .folder(kFolder)
                                                  .guid(device, 4000001)
                                                  .gvsn(device, 4000001));
        set("/status/services/portalVersion", DataSet(c.version));
        TraceCapture trace;
        {
            // A second upload task beside the run's own, made on the same engine and cache so that
            // its repair starts under the version just set. The block ends the task before the
            // trace and the row are checked.
            CloudSyncUploadTask task(nullptr, nullptr, &engine(), engine().getCloudFS(), engine().getSyncCacheWriter(),
                                     nullptr, nullptr, true);
            if (c.repaired) {
                EXPECT_TRUE(pumpUntil(
                    [&] { return trace.captured().find("Completed updating files not marked as synced") !=
                                 std::string::npos; },
                    60000));
            }
        }
        // Both checks compare two conditions with the expected outcome: a repaired case has no
        // refusal in the trace and a changed version, and a case without repair has the refusal
        // and the version it was planted with.
        EXPECT_EQ(trace.captured().find("Portal version doesn't support fixing not synced files") == std::string::npos,
                  c.repaired);
        EXPECT_EQ(side->number("SELECT gvsn_version FROM files WHERE name = 'known.txt';") != 4000001, c.repaired);
    }
}

// A trigger in the cache database records how far the repair had got at each save of the folder's
// knowledge, which makes the moments of saving visible without any hook in the engine.
TEST_F(CloudSyncUploadTest, RepairSavesTheKnowledgeEveryThousandAndAtTheEnd) {
    startRun();
    set("/status/services/portalVersion", DataSet("5.0.77"));
    std::unique_ptr<synccachetest::SideConnection> side = openCache();
    const std::string device = engine().getDeviceUuid();
    const std::string folder = std::to_string(kFolder);
    // Each save of the folder's knowledge notes how many rows carry a new
    // version by then (a row's first version is kept as its date).
    side->exec("CREATE TABLE knowledgeSaves (n INTEGER PRIMARY KEY, restamped INTEGER);"
               "CREATE TRIGGER countSaves AFTER INSERT ON syncKnowledge WHEN NEW.folder_id = " + folder +
               " BEGIN INSERT INTO knowledgeSaves (restamped) SELECT count(*) FROM files WHERE folder_id = " + folder +
               " AND gvsn_version <> modified_date; END;");
    // One transaction spares a commit for each of the 2500 inserts, and lets the engine see the
    // rows together or not at all.
    side->exec("BEGIN;");
    // Versions run from 4000001 to 4002500, below the 5000000 that the portal is told to know.
    // Each row has its version as its modified date too, so a row counts as restamped as soon as
    // the two differ.
    for (long long i = 1; i <= 2500; ++i)
        synccachetest::insertFile(side->db(), synccachetest::FileRow("bulk", "f" + std::to_string(i) + ".txt")
                                                  .folder(kFolder)
                                                  .guid(device, 4000000 + i)
                                                  .gvsn(device, 4000000 + i)
                                                  .modified(4000000 + i));
    side->exec("COMMIT;");
    sPortal->command({{"cmd", "cloudfs_knowledge"},
                      {"folder", static_cast<long>(kFolder)},
                      {"versions", JsonValue::Object{{device, 5000000}}}});
    TraceCapture trace;
    {
        CloudSyncUploadTask task(nullptr, nullptr, &engine(), engine().getCloudFS(), engine().getSyncCacheWriter(),
                                 nullptr, nullptr, true);
        ASSERT_TRUE(pumpUntil(
            [&] { return trace.captured().find("Completed updating files not marked as synced") != std::string::npos; },
            120000));
    }
    // Two full thousands give the first two saves, and the 500 rows left over are covered by the
    // save at the end. A row count that was a multiple of 1000 wouldn't show that last one apart.
    EXPECT_EQ(side->rows("SELECT restamped FROM knowledgeSaves ORDER BY n;"),
              (std::vector<std::string>{"1000", "2000", "2500"}));
    // The saves tell only how many rows were done at those moments; this confirms in the table
    // itself that no planted row kept its first version.
    EXPECT_EQ(side->number("SELECT count(*) FROM files WHERE folder_id = " + folder +
                           " AND gvsn_version <> modified_date;"),
              2500);
}

}  // namespace
