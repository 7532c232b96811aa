// The sync engine's folder attach against the test portal: the plain stage,
// the encrypted stage for the folders the portal keeps encrypted, the
// refusals of the whole request and of single folders, stale answers, and
// the sync connection asked for only after a success.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// This name goes into the sign-in settings, the portal's folder command and the request path
// /devices/sync-attach-dev. The three must agree, or the log search in sent would find no
// requests.
const char kDevice[] = "sync-attach-dev";
// The trace text that marks an attach as complete. The success tests wait for it, and the refusal
// test requires that it is absent.
const char kConnectLine[] = "Folders attached: connecting the sync connection";

// Fixture with a signed-in management module and an engine whose cache is open. A test gives the
// engine its folders, gives the portal its own view of them, runs the attach on the main loop,
// then reads the portal's request log and the folder states.
class CloudSyncAttachTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        module = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The portal's CA is loaded before the sign-in settings are stored further down, because
        // storing them is what lets the module connect to the portal.
        module->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        engine = std::make_unique<CloudSync>(nullptr, &services, module.get(), files / "cache", nullptr,
                                             "/config/template", &fsHelper, nullptr, nullptr);
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        root = files / "Sync";
        // The sync root has to exist on disk before its path is stored as the engine's
        // configuration.
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", signInSettings(kDevice)));
        // The attach requests go out through this module, so the setup waits for the connected
        // state before any test can call the engine.
        ASSERT_TRUE(pumpUntil([&] { return module->getServiceState() == eServicesConnected; }, 60000));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/path", DataSet(root.c_str())));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/mode", DataSet("enabled")));
        DataSet none;
        engine->updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        // Scripted answers live in the portal, which is shared between tests. Clearing them gives
        // each test the portal's own answers unless it scripts one.
        sPortal->command({{"cmd", "clear_routes"}});
    }
    void TearDown() override {
        // The engine holds a raw pointer to the module, so it has to be destroyed first.
        engine.reset();
        module.reset();
        PortalConnectorFixture::TearDown();
        ConsumersManager::resetInstance();
    }
    // Engine folders of these ids, each with a root under the sync root.
    void engineFolders(std::initializer_list<long long> ids) {
        DataSet list(DataSet::LIST, "id");
        for (long long id : ids) {
            // Folder 11, for example, is named F11 and has its root at F11 under the sync root. An
            // empty id list leaves the engine with an empty folder map.
            const std::string local = root + "/F" + std::to_string(id);
            list.add(cloudsynctest::entry({{"id", DataSet(id)},
                                           {"name", DataSet(("F" + std::to_string(id)).c_str())},
                                           {"isEnabled", DataSet(true)},
                                           {"localFolder", DataSet(local.c_str())}}));
        }
        engine->createEnableFoldersMap(list);
    }
    // The portal's sync folders of the device; attachRc refuses the whole attach.
    void portalFolders(JsonValue::Array folders, int attachRc = -1) {
        JsonValue::Object message{{"cmd", "sync_folders"}, {"device", kDevice}, {"folders", folders}};
        // The default of -1 leaves the member out, so the portal judges each folder by itself. Any
        // value from 0 up is sent as the result of the whole request.
        if (attachRc >= 0) message["attach_rc"] = attachRc;
        sPortal->command(message);
    }
    // A folder the portal keeps encrypted under the empty passphrase, as
    // sync folders are; checkCodeOf names another passphrase for its code.
    JsonValue::Object encryptedFolder(long long id, bool withSalt = true, const std::string& checkCodeOf = "") {
        const std::string salt("\x05\x06\x07\x08", 4);
        char passKey[FolderKeys::kKeyLen], folderKey[FolderKeys::kKeyLen], codeKey[FolderKeys::kKeyLen];
        // Both keys use the same salt. With checkCodeOf left empty they come from the same
        // passphrase and the check code fits. With "other" the folder key is still wrapped under
        // the empty passphrase, but the code belongs to a different one.
        FolderKeys::passphraseKey("", salt, passKey);
        FolderKeys::passphraseKey(checkCodeOf, salt, codeKey);
        FolderKeys::createFolderKey(folderKey);
        // One char more than the code itself, for the terminator that the std::string conversion
        // below relies on.
        char code[FolderKeys::kCheckCodeLen + 1];
        FolderKeys::calcCheckCode(codeKey, folderKey, code);
        JsonValue::Object folder{{"folderID", static_cast<int>(id)},
                                 {"encryptionMode", 2},
                                 {"checkCode", std::string(code)},
                                 {"encryptedFolderKey", base64Of(FolderKeys::wrapFolderKey(passKey, folderKey))}};
        // Without the salt the other key members stay intact, so a refusal can only be about the
        // salt.
        if (withSalt) folder["passPhraseSalt"] = base64Of(salt);
        return folder;
    }
    // The folder commands the portal got since the mark, by name.
    std::vector<DataSet> sent(int since) {
        std::vector<DataSet> out;
        for (JsonValue& entry :
             sPortal->log({{"kind", "request"}, {"path", std::string("/devices/") + kDevice}}, since)) {
            DataSet body = DataSet::fromXML(entry["body"].asString());
            // The sign-in is posted to the same path as the folder commands, so it is dropped here
            // to keep the expected command lists free of it.
            if (memberText(body, "name") != "loginDevice") out.push_back(body);
        }
        return out;
    }
    std::vector<std::string> names(const std::vector<DataSet>& requests) {
        std::vector<std::string> out;
        for (const DataSet& r : requests) out.push_back(memberText(r, "name"));
        return out;
    }
    // Runs the attach and the main loop until done says the last answer
    // was handled.
    void attach(const std::function<bool()>& done) {
        // The engine call only starts the exchange. Answers are handled while the main loop is
        // pumped, so done must test something that the last answer causes. A timeout fails the
        // test but returns only from this helper, and the caller's later checks still run.
        engine->attachMultiFolders();
        ASSERT_TRUE(pumpUntil(done, 60000));
    }
    bool traced(TraceCapture& trace, const char* line) { return trace.captured().find(line) != std::string::npos; }
    int folderCode(long long id) { return engine->getFolderData(id)->getStatus().getStatus(); }
    bool attached(long long id) { return engine->getFolderData(id)->getCloudFolder() != nullptr; }

    // The address helper and the services are declared before the module and the engine, which
    // keep pointers to them, so they are also destroyed after them.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    PlainSyncModuleServices services{database.db};
    cloudsynctest::PasswdFSHelper fsHelper;
    std::unique_ptr<ManagementModule> module;
    std::unique_ptr<CloudSync> engine;
    std::string root;
};

// Covers both stages in one run. The plain request names all four folders, and the encrypted one
// follows for those that came back with key material. Two refused folders do not stop the other
// two from attaching or the connection from being made.
TEST_F(CloudSyncAttachTest, PlainThenEncryptedStageAttachTheFoldersAndOnlyThenConnect) {
    engineFolders({11, 12, 13, 14});
    // 11 plain, 12 encrypted, 13 unknown at the portal, 14 encrypted with a
    // check code the device cannot match.
    portalFolders({JsonValue::Object{{"folderID", 11}}, encryptedFolder(12), encryptedFolder(14, true, "other")});
    TraceCapture trace;
    const int since = sPortal->mark();
    attach([&] { return traced(trace, kConnectLine); });
    const std::vector<DataSet> requests = sent(since);
    // The comparison is exact, so a repeated request or a swapped order fails as well.
    ASSERT_EQ(names(requests), (std::vector<std::string>{"attachMultiFolders", "attachEncryptedMultiFolders"}));
    EXPECT_EQ(memberText(requests[0], "param/foldersList/0"), "11");
    EXPECT_EQ(memberText(requests[0], "param/foldersList/3"), "14");
    // The request carries the device's time in seconds. A minute of slack covers a slow run.
    EXPECT_LE(std::abs(std::stoll(memberText(requests[0], "param/gmtTime")) - time(nullptr)), 60);
    EXPECT_EQ(memberText(requests[1], "param/folders/0/folderID"), "12");
    EXPECT_EQ(memberText(requests[1], "param/folders/1/folderID"), "14");
    // Folder 11 needs no key and 13 is unknown to the portal, so the second list ends after 12 and
    // 14.
    EXPECT_EQ(memberText(requests[1], "param/folders/2"), "<null>") << "only folders with key material";

    EXPECT_TRUE(attached(11));
    EXPECT_TRUE(attached(12));
    EXPECT_FALSE(attached(13));
    EXPECT_FALSE(attached(14));
    EXPECT_EQ(folderCode(13), 5) << "rc 2: attach failed";
    EXPECT_EQ(folderCode(14), 7) << "rc 5: no permission";
    EXPECT_TRUE(engine->getFolderData(12)->getCloudFolder()->shouldEncrypt());
    EXPECT_FALSE(engine->getFolderData(11)->getCloudFolder()->shouldEncrypt());
    EXPECT_TRUE(engine->isClockDriftKnown());
    // The portal runs on this same machine, so the measured drift has to be close to zero.
    EXPECT_LE(std::abs(engine->getClockDrift()), 60);
    EXPECT_EQ(engine->getGlobalStatus(), 3);
    EXPECT_NE(trace.captured().find(kConnectLine), std::string::npos);
}

// Each row makes the attach fail in another way and names the global status, the error text, the
// code of folder 21 and the trace line that ends the wait. In "rc 8", for instance, the whole
// request is refused with 8, which gives status 21 and folder code 14.
TEST_F(CloudSyncAttachTest, RefusalsSetTheStatusMarkTheFoldersAndNeverConnect) {
    const std::string path = std::string("/devices/") + kDevice;
    struct Case {
        const char* name;
        int attachRc;                 // the portal refuses the whole attach
        JsonValue::Array portal;      // the portal's folders
        TestPortal::Route route;      // scripted in place of the portal's answer (empty path: none)
        int status;
        const char* error;
        int folderCode;               // of folder 21
        const char* traced;
    } cases[] = {
        {"clocks", 6, {}, {}, 5, "", 5, "rcvResponse: failed with rc=6"},
        {"rc 8", 8, {}, {}, 21, "", 14, "rcvResponse: failed with rc=8"},
        {"no rc", -1, {}, {"POST", path, 200, "<obj/>"}, 7, "", 0, "Invalid Portal response code"},
        {"rc 3", -1, {}, {"POST", path, 200, "<obj><att id=\"rc\"><val>3</val></att></obj>"}, 7, "Unknown error", 7,
         "rcvResponse: failed with rc=3"},
        {"not 200", -1, {}, {"POST", path, 500, "<obj><att id=\"msg\"><val>boom</val></att></obj>"}, 7,
         "Unknown error", 5, "Failed to attach folder:boom"},
        {"every folder refused", -1,
         {JsonValue::Object{{"folderID", 21}, {"rc", 1}}, JsonValue::Object{{"folderID", 22}, {"rc", 3}}}, {}, 7,
         "Unknown error", 8, "No folder succeeded attaching"},
        {"salt missing", -1, {encryptedFolder(21, false)}, {}, 7, "Unknown error", 5,
         "Failed to fetch the passphrase salt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A route left by the previous row would answer in place of the folders set up for this
        // one.
        sPortal->command({{"cmd", "clear_routes"}});
        if (!c.route.path.empty()) sPortal->route(c.route, "attachMultiFolders");
        portalFolders(c.portal, c.attachRc);
        // Emptying the map first keeps a folder's state from carrying over. "no rc" expects code 0
        // for folder 21 although the row before it left 14.
        engineFolders({});
        engineFolders({21, 22});
        TraceCapture trace;
        attach([&] { return traced(trace, c.traced); });
        // The awaited line can appear before the engine is done with the answer. These short pumps
        // give a wrong connect line time to show up before its absence is checked.
        for (int i = 0; i < 10; ++i) pumpUntil([] { return false; }, 10);
        EXPECT_EQ(engine->getGlobalStatus(), c.status);
        EXPECT_EQ(engine->getSyncError(), c.error);
        EXPECT_EQ(folderCode(21), c.folderCode);
        EXPECT_FALSE(attached(21));
        EXPECT_NE(trace.captured().find(c.traced), std::string::npos) << trace.captured();
        EXPECT_EQ(trace.captured().find(kConnectLine), std::string::npos);
    }
    // The portal outlives this test, so its routes and folders are emptied again.
    sPortal->command({{"cmd", "clear_routes"}});
    portalFolders({});
}

TEST_F(CloudSyncAttachTest, AStaleAnswerIsIgnoredAndNoFolderMeansNoRequest) {
    // With no folders the attach ends inside the call, with a status and an error text, so no
    // pumping is needed before the checks.
    engineFolders({});
    const int since = sPortal->mark();
    engine->attachMultiFolders();
    EXPECT_EQ(engine->getGlobalStatus(), 10);
    EXPECT_EQ(engine->getSyncError(), "No folder selected for sync");
    EXPECT_TRUE(sent(since).empty());

    // The first answer comes late, after a second attach was asked for.
    engineFolders({31});
    portalFolders({JsonValue::Object{{"folderID", 31}}});
    TestPortal::Route slow{"POST", std::string("/devices/") + kDevice, 200,
                           "<obj><att id=\"rc\"><val>8</val></att></obj>"};
    // The delay keeps the first answer, a refusal with rc 8, on its way while the second attach is
    // asked for.
    slow.delaySeconds = 1;
    sPortal->route(slow, "attachMultiFolders");
    TraceCapture trace;
    engine->attachMultiFolders();
    // The route may be cleared only after the first request has reached the portal. Cleared
    // earlier, that request would get the normal answer and nothing stale would come back.
    sPortal->waitFor({{"kind", "request"}, {"path", std::string("/devices/") + kDevice}}, 1, 60);
    sPortal->command({{"cmd", "clear_routes"}});
    // Both lines are awaited because the two answers may be handled in either order.
    attach([&] { return traced(trace, kConnectLine) && traced(trace, "Ignore sync response"); });
    EXPECT_TRUE(attached(31));
    // Status 21 is what rc 8 causes in the refusal test, so seeing it here would mean that the
    // late answer had been applied.
    EXPECT_NE(engine->getGlobalStatus(), 21);
    portalFolders({});
}

TEST_F(CloudSyncAttachTest, FoldersInAStateThatMayNotAttachAreLeftOut) {
    engineFolders({41, 42});
    // The state is set by hand, after the map is built. The portal knows both folders, so only the
    // engine's own check can leave 42 out.
    engine->getFolderData(42)->getStatus().setStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
    portalFolders({JsonValue::Object{{"folderID", 41}}, JsonValue::Object{{"folderID", 42}}});
    const int since = sPortal->mark();
    TraceCapture trace;
    attach([&] { return traced(trace, kConnectLine); });
    const std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(names(requests), std::vector<std::string>{"attachMultiFolders"}) << "nothing to prove";
    EXPECT_EQ(memberText(requests[0], "param/foldersList/0"), "41");
    EXPECT_EQ(memberText(requests[0], "param/foldersList/1"), "<null>");
    EXPECT_TRUE(attached(41));
    EXPECT_FALSE(attached(42));

    // Nothing left to attach: a root gone is said as the volume a person
    // can bring back, any other refusal as the engine's own failure.
    const struct {
        // The first state is given to folder 41 and the second to 42. In both rows 41 has no local
        // path, so the state of 42 alone decides between "Volume unavailable" and the general
        // failure.
        uint32_t first, second;
        int status;
        const char* error;
    } cases[] = {
        {FOLDER_NO_LOCAL_PATH, FOLDER_LOCAL_PATH_NOT_FOUND, 9, "Volume unavailable"},
        {FOLDER_NO_LOCAL_PATH, FOLDER_ATTACH_REFUSED, 7, "No folder with valid state to attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        engine->getFolderData(41)->getStatus().setStatus(c.first);
        engine->getFolderData(42)->getStatus().setStatus(c.second);
        const int again = sPortal->mark();
        engine->attachMultiFolders();
        EXPECT_EQ(engine->getGlobalStatus(), c.status);
        EXPECT_EQ(engine->getSyncError(), c.error);
        EXPECT_TRUE(sent(again).empty());
    }
    portalFolders({});
}

}  // namespace
