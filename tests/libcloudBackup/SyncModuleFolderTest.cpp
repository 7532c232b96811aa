// The backup module's folder attach against the test portal: each answer
// of the portal to "attachFolder", "attachEncryptedFolder" and
// "createBackupFolder" and what the module makes of it (status, status
// text, the last result in the backup history, the folder's transfer
// parameters and the stored keys); answers to older requests and aborted
// requests; the cache clearing and the seeding refusals.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Exception.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFolder.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SeedingTask.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// The device's settings, the portal's folder and the wizard's request all use this one passphrase,
// so both sides derive the same key from the same salt. Tests for a refusal change one side only.
const char kPassphrase[] = "Str0ng#Passphrase";

using portallinktest::base64Of;
// Key buffers are raw bytes without a terminator and may hold zero bytes, so the length is passed
// in. The using declaration above keeps the string overload visible; without it this overload
// would hide it inside the anonymous namespace.
std::string base64Of(const char* bytes, int n) { return base64Of(std::string(bytes, static_cast<size_t>(n))); }

// Follows symbolic links and answers false on any stat failure, so a path that cannot be reached
// counts as missing too.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The module with its run state, seeding state and volumes in the test's hand.
class FolderModule : public SyncModule {
public:
    // An empty workFolder is a valid argument: the volume cache fixture passes one to move each
    // cache into its volume's own folder.
    FolderModule(DB* db, ManagementModule* mgmt, const std::string& workFolder)
        : SyncModule(SyncModuleCollaborators{db, mgmt, &gModuleEncryptFactory}, nullptr,
                     SyncModuleSettings{"db.xml", workFolder, true}) {}
    // Overridden so that a test can put the module into the "backup running" state by setting a
    // flag, with no real run to start, wait for or stop.
    bool isRunning() override { return running; }
    bool isSeedingRunning() override { return seeding; }
    // Hands out the module's own folder object, so the tests read what the last accepted answer
    // left there: block sizes, compression and the unwrapped folder key.
    CloudFolder& folder() { return *mBackupFolder; }
    // Registers a volume directly in the map instead of through configuration, holding the lock
    // that guards the map. The name becomes a subfolder of the work folder's cache, while the root
    // is where the cache lives when there is no work folder.
    void addVolume(const std::string& name, const std::string& root) {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        mVolumeMap[name] = root;
    }
    bool running = false;
    bool seeding = false;
};

// The keys of an encrypted folder as the portal keeps them.
struct PortalFolderKeys {
    // Four raw bytes, the same length the module itself uses when it creates a folder. The salt is
    // fixed, so a given passphrase yields the same passphrase key for each folder built from this
    // struct.
    std::string salt = std::string("\x0a\x0b\x0c\x0d", 4);
    // Both key buffers hold indeterminate bytes until portalHasEncryptedFolder fills them; a
    // struct made by hand has to do the same before anything reads them.
    char passphraseKey[FolderKeys::kKeyLen];
    char folderKey[FolderKeys::kKeyLen];
    std::string wrapped;  // base64
};

// Runs a real management module and a FolderModule against the shared test portal. A test sets the
// device's side with configure and grant, the portal's side with portalFolder or script, calls
// signIn and attach, then compares the module's state with the requests the portal logged.
class SyncModuleFolderTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // The test's name makes the device unique, for example "dev-AnAbortedRequestSaysSo".
        // Scripted routes and the request log are addressed by the device's path, so one test's
        // answers and requests stay apart from another's on the shared portal.
        device = std::string("dev-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The trailing slash matters: the cache tests append ".zovra" to this string directly.
        workFolder = files / "work/";
        ASSERT_EQ(::mkdir(workFolder.c_str(), 0700), 0);
        // A virtual call that reaches a derived fixture's override, since SetUp runs after
        // construction is complete. The directory itself is made either way; only the path given
        // to the module changes.
        const std::string moduleWorkFolder = workFolderOf();
        mgmt = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:02", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // Has to happen before signIn, which opens the first connection: the portal's certificate
        // is checked against this test CA.
        mgmt->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        // The module keeps working with the management module it is given here as a plain pointer,
        // so it is built second and released first in TearDown.
        module = std::make_unique<FolderModule>(database.db, mgmt.get(), moduleWorkFolder);
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
    }
    virtual std::string workFolderOf() { return workFolder; }
    void TearDown() override {
        // The management module's start queued work for the loop; a test
        // that never ran it must not leave it to the next one.
        ServiceDispatcher::instance()->execDeferred();
        // The module goes before the management module it was given a pointer to; the base
        // fixture's own teardown comes last.
        module.reset();
        mgmt.reset();
        PortalConnectorFixture::TearDown();
    }

    // Writing the settings is what starts the sign-in; the loop is then pumped until the service
    // reports connected. Some tests call configure first and others afterwards, so the backup
    // settings need not be there yet.
    void signIn() {
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", signInSettings(device)));
        ASSERT_TRUE(pumpUntil([&] { return mgmt->getServiceState() == eServicesConnected; }, 60000));
    }
    // Backup settings with that encryption mode (null: none), passphrase
    // and stored key.
    void configure(const char* mode, const std::string& passphrase = "", const std::string& sharedSecret = "",
                   const std::string& salt = "") {
        // Empty arguments set nothing, so those attributes keep whatever constructFromPath
        // supplied. That is how a test describes "a stored key but no passphrase" or "a mode but
        // no passphrase".
        DataSet settings = database.db->constructFromPath("/config/cloudbackup");
        if (mode) settings.setAttribute("encryptionMode", DataSet(mode));
        if (!passphrase.empty()) settings.setAttribute("passPhrase", DataSet(passphrase.c_str()));
        if (!sharedSecret.empty()) settings.setAttribute("sharedSecret", DataSet(sharedSecret.c_str()));
        if (!salt.empty()) settings.setAttribute("passPhraseSalt", DataSet(salt.c_str()));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    }
    // The portal's subscribed services for the device: each active.
    void grant(std::vector<const char*> services) {
        // Writes the complete list, not an addition: grant({}) takes every service away, and a
        // test that adds "Seeding" has to name "Cloud Backup" again to keep it.
        DataSet list(DataSet::LIST);
        for (const char* name : services) {
            DataSet item(DataSet::OBJ, "SubscribedService");
            item.setAttribute("serviceName", DataSet(name));
            item.setAttribute("serviceState", DataSet("OK"));
            list.add(item);
        }
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla/subscribedServices", list));
    }
    // Describes the folder the portal holds and lets the portal build its own answers from that.
    // The members under "answer" shape the attach reply itself, such as its block size or backup
    // history. Use script instead when the exact reply body matters.
    void portalFolder(const JsonValue::Object& folder) {
        sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
    }
    // The portal's answer to one command of this device.
    void script(const char* command, const std::string& body, int status = 200, const char* action = "answer",
                double delay = 0) {
        // Replaces the portal's own reply to one named command, bypassing the folder it holds.
        // Besides "answer", the tests use the actions "no_answer" to leave a request pending and
        // "close" to end the connection without a reply.
        TestPortal::Route route;
        route.method = "POST";
        route.path = "/devices/" + device;
        route.status = status;
        route.body = body;
        route.action = action;
        route.delaySeconds = delay;
        sPortal->route(route, command);
    }
    // The portal keeps an encrypted folder in that mode, its key wrapped
    // under the passphrase's key; the portal works its check code out from
    // checkPassphrase.
    PortalFolderKeys portalHasEncryptedFolder(int mode, const std::string& passphrase,
                                              const std::string& checkPassphrase) {
        // Mode 1 ends up as "RecoverableKeyEncryption" in the device's settings and mode 2 goes
        // with "SecretKeyEncryption". The two passphrases are separate so that a test can let the
        // device unwrap the folder key with the first and still fail the portal's check, which
        // uses the second.
        PortalFolderKeys keys;
        // The order is fixed by the data: the passphrase key comes from the passphrase and salt,
        // the folder key is created on its own, and wrapping needs both.
        FolderKeys::passphraseKey(passphrase, keys.salt, keys.passphraseKey);
        FolderKeys::createFolderKey(keys.folderKey);
        keys.wrapped = base64Of(FolderKeys::wrapFolderKey(keys.passphraseKey, keys.folderKey));
        // The portal gets the folder key in clear as well as wrapped, because a check code is
        // calculated from the passphrase key and the folder key together.
        portalFolder({{"folderID", 4711},
                      {"encryptionMode", mode},
                      {"encryptedFolderKey", keys.wrapped},
                      {"passPhraseSalt", base64Of(keys.salt)},
                      {"folderKey", base64Of(keys.folderKey, FolderKeys::kKeyLen)},
                      {"passphrase", checkPassphrase}});
        return keys;
    }

    // The module's folder requests since the mark: their command documents.
    std::vector<DataSet> sent(int since) {
        // Sign-in requests go to the same device path, so "loginDevice" is dropped here; otherwise
        // a reconnect in the middle of a test would show up among the folder commands.
        std::vector<DataSet> out;
        for (JsonValue& entry : sPortal->log({{"kind", "request"}, {"path", "/devices/" + device}}, since)) {
            DataSet body = DataSet::fromXML(entry["body"].asString());
            if (memberText(body, "name") != "loginDevice") out.push_back(body);
        }
        return out;
    }
    // Keeps the order of the portal's log, so a comparison checks both which commands were sent
    // and in what sequence, for example "attachFolder" before "createBackupFolder".
    std::vector<std::string> sentNames(int since) {
        std::vector<std::string> names;
        for (const DataSet& request : sent(since)) names.push_back(memberText(request, "name"));
        return names;
    }
    // Asks for the attach from a known state and waits for the last answer
    // of the exchange (status and text stay "Attaching" until then).
    void attach(bool createIfMissing = false) {
        // Status 0 clears what an earlier step left behind. Status 7 in particular would make
        // attachFolder send nothing and return 0, and the wait below would then be looking at an
        // old state.
        module->setBackupConfStatus(0);
        module->attachFolder(createIfMissing);
        // Either change ends the wait, because answers differ in what they touch. A refusal with
        // rc 3 moves the status away from 2, while an answer without a usable rc leaves it at 2
        // and changes only the text to "Invalid Portal response code".
        ASSERT_TRUE(pumpUntil(
            [&] { return module->getBackupConfStatus() != 2 || module->getStatusText() != "Attaching"; }, 60000));
    }
    // The wizard's "createFolderAndSave" with a passphrase of the user's
    // own: its task's number, 0 when the command gave no task.
    int wizardCreatesTheFolder() {
        // The passphrase travels in the "sharedSecret" member here, although the stored setting of
        // that name holds the derived key.
        DataSet params = DataSet::fromXML("<obj><att id=\"encryptionMode\"><val>SecretKeyEncryption</val></att>"
                                          "<att id=\"sharedSecret\"><val>" + std::string(kPassphrase) +
                                          "</val></att></obj>");
        // Goes through the management module's command interface rather than calling the backup
        // module, so the path from the command to the folder creation is covered too.
        const DataSet path =
            mgmt->execute("ServicesStatus", "createFolderAndSave", "/status/services", &params, nullptr);
        // The command answers with the path of its background task. The prefix "/proc/bgtasks/" is
        // 14 characters long, so "/proc/bgtasks/12" yields 12 from substr(14). An answer without
        // the prefix fails the expectation and returns 0, so std::stoi is not run on it.
        const std::string task = path == DataSet::NullDataSet ? "" : path.value("");
        EXPECT_EQ(task.rfind("/proc/bgtasks/", 0), 0u) << task;
        return task.rfind("/proc/bgtasks/", 0) == 0 ? std::stoi(task.substr(14)) : 0;
    }
    // Both values mean the folder is set up. Which one a test sees depends on how far the module
    // has got: after IdleHandler the status is expected to be 3, with a backup task in place.
    bool configured() { return module->getBackupConfStatus() == 1 || module->getBackupConfStatus() == 3; }
    // Takes the history mutex itself. That is a plain std::mutex, so this must not be called while
    // the caller holds it; tests that already have the lock read the history with memberText
    // directly.
    std::string lastResult() {
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        return memberText(module->getBackupHistory(), "syncLastStatus/lastSyncResult");
    }
    // Locks like lastResult, so the two read the history in separate steps and are meant for use
    // once the exchange has settled.
    std::string lastRC() {
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        return memberText(module->getBackupHistory(), "syncLastStatus/lastSyncRC");
    }
    // Reads the stored value as it stands by default; with masked set it reads what an ordinary
    // reader of the settings would be shown. An absent member comes back as the text "<null>".
    std::string setting(const char* name, bool masked = false) {
        return memberText(database.db->get("/config/cloudbackup", nullptr, false, masked), name);
    }
    // The stored secret is in protected form and has to go through Password to be compared.
    // "<null>" is passed on unchanged, since it marks a missing setting and is no stored password.
    std::string clearSetting(const char* name) {
        const std::string stored = setting(name);
        return stored == "<null>" ? stored : Password(stored).getClear();
    }

    // Declared before the management module, which is given its address. Members are destroyed in
    // reverse order, so it outlives that module even if TearDown did not get to release it.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string device;
    std::string workFolder;
    std::unique_ptr<ManagementModule> mgmt;
    std::unique_ptr<FolderModule> module;
};

// Runs a table of attach replies through one signed-in module. No encryption mode is configured,
// so the outcome depends on the reply alone.
TEST_F(SyncModuleFolderTest, RefusedAttachAnswersSetStatusTextAndLastResult) {
    configure(nullptr);
    signIn();
    // Three groups of replies: result codes that set status, text and last result; HTTP 500
    // replies, which give status 6 and a text but leave the history alone; and malformed
    // successes, which change only the text and stay at status 2.
    const struct {
        int status;
        std::string body;
        int confStatus;
        const char* text;
        const char* lastResult;  // null: left alone
    } cases[] = {
        {200, "<obj><att id=\"rc\"><val>2</val></att></obj>", 6, "Internal server error", "Internal server error"},
        {200, "<obj><att id=\"rc\"><val>3</val></att></obj>", 7, "Permission denied", "Permission denied"},
        {200, "<obj><att id=\"rc\"><val>5</val></att></obj>", 5, "The encryption passphrase is incorrect",
         "The encryption passphrase is incorrect"},
        {200, "<obj><att id=\"rc\"><val>7</val></att></obj>", 5,
         "Too many attach attempts. The encryption passphrase is incorrect",
         "Too many attach attempts. The encryption passphrase is incorrect"},
        {200, "<obj><att id=\"rc\"><val>42</val></att></obj>", 6, "Unknown error", "Unknown error"},
        {200,
         "<obj><att id=\"rc\"><val>4</val></att><att id=\"encryptedFolderKey\"><val>a2V5</val></att>"
         "<att id=\"encryptionMode\"><val>1</val></att></obj>",
         5, "Failed to fetch the passphrase salt", "Failed to fetch the passphrase salt"},
        {200,
         "<obj><att id=\"rc\"><val>4</val></att><att id=\"passPhraseSalt\"><val>AQIDBA==</val></att>"
         "<att id=\"encryptionMode\"><val>1</val></att></obj>",
         5, "Failed to fetch the encrypted Folder Key", "Failed to fetch the encrypted Folder Key"},
        {500, "<obj><att id=\"msg\"><val>Device is blocked</val></att></obj>", 6,
         "Failed to attach folder: Device is blocked", nullptr},
        {500, "<obj/>", 6, "Failed to attach folder: unknown problem", nullptr},
        {500, "", 6, "Failed to attach folder: Internal Error", nullptr},
        {200, "<obj><att id=\"folderID\"><val>5</val></att></obj>", 2, "Invalid Portal response code", nullptr},
        {200, "<obj><att id=\"rc\"><val>0</val></att></obj>", 2, "Failed to get folder ID from portal's response",
         nullptr},
    };
    for (const auto& c : cases) {
        script("attachFolder", c.body, c.status);
        {
            // The marker "before" makes an untouched history visible. Without it, a reply that
            // should leave the last result alone could pass on the value of the previous case.
            std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
            module->getBackupHistory().get("syncLastStatus").setAttribute("lastSyncResult", DataSet("before"));
        }
        const int since = sPortal->mark();
        attach();
        EXPECT_EQ(module->getBackupConfStatus(), c.confStatus) << c.body;
        EXPECT_EQ(module->getStatusText(), c.text) << c.body;
        EXPECT_EQ(lastResult(), c.lastResult ? c.lastResult : "before") << c.body;
        if (c.lastResult) {
            // Checked only where a result was written, because the marker step above sets the
            // result and not the code; in the other cases the code may still be that of an earlier
            // row.
            EXPECT_EQ(lastRC(), "failure") << c.body;
        }
        // One request per case also proves that the two rc 4 replies, each lacking the salt or the
        // wrapped key, stop there and do not go on to "attachEncryptedFolder".
        EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"}) << c.body;
    }
    EXPECT_FALSE(module->folder().isInitialized());
    // While cloud backup is disabled nothing is sent: an attach asked for
    // afterwards is the first request the portal sees.
    module->setBackupConfStatus(7);
    const int since = sPortal->mark();
    // 0 stands for "no request sent"; otherwise attachFolder returns the number of its request.
    // The attach below resets the status from 7 to 0, which is what lets it through.
    EXPECT_EQ(module->attachFolder(), 0);
    attach();
    EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"});
}

// The same rc 3 gives status 7 in the table test, where no service is granted. Here the plan
// includes the backup, so the refusal counts as a problem with the folder and not as the backup
// being off.
TEST_F(SyncModuleFolderTest, PermissionDeniedIsStatusFiveWhileThePlanHasBackup) {
    configure(nullptr);
    signIn();
    grant({"Cloud Backup"});
    script("attachFolder", "<obj><att id=\"rc\"><val>3</val></att></obj>");
    attach();
    EXPECT_EQ(module->getBackupConfStatus(), 5);
    EXPECT_EQ(module->getStatusText(), "Permission denied");
    EXPECT_EQ(lastResult(), "Permission denied");
}

// Covers the three outcomes of "no folder": report it and keep the portal's policy, create one
// because the caller asked, or create one because of single sign-on.
TEST_F(SyncModuleFolderTest, NoFolderKeepsThePolicyOrCreatesOne) {
    configure("NoEncryption");
    signIn();
    portalFolder({{"missing", true}, {"policy", "Required"}});
    int since = sPortal->mark();
    attach();
    EXPECT_EQ(module->getBackupConfStatus(), 4);
    EXPECT_EQ(module->getStatusText(), "No backup folder exists for this device");
    // The policy "Required" in the answer is read as 1. The next attach, whose answer carries no
    // policy, has to bring it back to 0, so an old value must not linger.
    EXPECT_EQ(module->getPassphraseProtectionPolicy(), 1);
    EXPECT_EQ(lastResult(), "No backup folder exists for this device");
    EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"});

    // Without a policy in the answer it is the first one.
    portalFolder({{"missing", true}});
    attach();
    EXPECT_EQ(module->getPassphraseProtectionPolicy(), 0);

    // The mark is taken again so that the request list starts at this attach; the earlier ones
    // would otherwise shift requests[1] below.
    since = sPortal->mark();
    attach(true);
    EXPECT_TRUE(configured()) << module->getBackupConfStatus();
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "createBackupFolder"}));
    const std::vector<DataSet> requests = sent(since);
    EXPECT_EQ(memberText(requests[1], "param/encryptionMode"), "NoEncryption");
    EXPECT_TRUE(module->folder().isInitialized());
    EXPECT_FALSE(module->folder().shouldEncrypt()) << "a plain folder has no key";
    // A folder without encryption must not leave a key in the settings either.
    EXPECT_EQ(setting("sharedSecret"), "<null>");

    // Signed in through single sign-on, a missing folder is created at once.
    portalFolder({{"missing", true}});
    // The server's name in the status is the only thing that changes here: attach is called
    // without asking for creation, and the request list still has to contain it.
    ASSERT_TRUE(database.db->setWithTransaction("/status/agent/ssoServer", DataSet("sso.portal.test")));
    since = sPortal->mark();
    attach();
    EXPECT_TRUE(configured());
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "createBackupFolder"}));
}

// A fresh agent's backup is off until it is signed in; the portal granting
// the service then attaches the folder without waiting for another link.
TEST_F(SyncModuleFolderTest, TheServiceGrantedAfterTheBackupWasOffAttachesTheFolder) {
    configure(nullptr);
    signIn();
    portalFolder({{"missing", true}, {"policy", "Optional"}});
    ASSERT_EQ(module->getBackupConfStatus(), 7) << "the portal's plan has no backup yet";
    const int since = sPortal->mark();
    grant({"Cloud Backup"});
    // The test does not call attachFolder here; the pump only gives the module the chance to react
    // to the new service list. Status 4 is reached because the portal holds no folder.
    ASSERT_TRUE(pumpUntil([&] { return module->getBackupConfStatus() == 4; }, 60000))
        << module->getBackupConfStatus() << " " << module->getStatusText();
    EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"});

    // Taken away again, it is off.
    grant({});
    // Read without pumping the loop, so the status has to follow within the write of the service
    // list.
    EXPECT_EQ(module->getBackupConfStatus(), 7);
}

// Attaches three times to one module: defaults first, then explicit values, then an answer during
// a run. Each step relies on the state the previous one left.
TEST_F(SyncModuleFolderTest, AttachedFolderTakesItsTransferParametersFromTheAnswer) {
    configure(nullptr);
    signIn();
    // Has to exist before the attach, as the message it is searched for is written while the
    // answer is handled.
    TraceCapture trace;
    // Absent members take their defaults; without a history the last
    // result says so.
    portalFolder({{"folderID", 31}, {"answer", JsonValue::Object{{"backupHistory", nullptr}}}});
    attach();
    ASSERT_TRUE(configured());
    EXPECT_EQ(module->getFolderId(), 31);
    EXPECT_EQ(module->folder().getAverageBlockSizeKb(), 64);
    EXPECT_EQ(module->folder().getAverageMapFileSizeKb(), 640000);
    EXPECT_TRUE(module->folder().shouldCompress());
    EXPECT_EQ(module->folder().getCompressionMethod(), 0);
    EXPECT_FALSE(module->folder().shouldEncrypt()) << "no key: nothing to encrypt with";
    EXPECT_EQ(lastResult(), "Backup history details were not received from portal");
    EXPECT_EQ(lastRC(), "failure");
    // The trace confirms the same as shouldEncrypt above: the folder was set up, and without
    // encryption.
    EXPECT_NE(trace.captured().find("Set folder finished successfully . encrypted false"), std::string::npos);

    // Each value differs from the default checked above, so a member that was not read would show:
    // block size 64 becomes 128, map file size 640000 becomes 4096, compression goes from on to
    // off and the method from 0 to 1.
    portalFolder({{"folderID", 32},
                  {"answer", JsonValue::Object{{"averageBlockSizeKb", 128},
                                               {"averageMapFileSizeKb", 4096},
                                               {"shouldCompress", false},
                                               {"compressionMethod", "Snappy"},
                                               {"enableBackupExtendedAttributes", true},
                                               {"backupHistory", JsonValue::Object{
                                                   {"_class", "BackupHistory"},
                                                   {"totalFiles", 12},
                                                   {"syncLastStatus", JsonValue::Object{
                                                       {"_class", "SyncLastStatus"},
                                                       {"lastSyncResult", "Completed on the portal"},
                                                       {"lastSyncRC", "success"}}}}}}}});
    attach();
    ASSERT_TRUE(configured());
    EXPECT_EQ(module->getFolderId(), 32);
    EXPECT_EQ(module->folder().getAverageBlockSizeKb(), 128);
    EXPECT_EQ(module->folder().getAverageMapFileSizeKb(), 4096);
    EXPECT_FALSE(module->folder().shouldCompress());
    EXPECT_EQ(module->folder().getCompressionMethod(), 1);
    EXPECT_EQ(lastResult(), "Completed on the portal");
    EXPECT_EQ(lastRC(), "success");

    // While a backup runs the folder is left as it is.
    module->running = true;
    portalFolder({{"folderID", 33}});
    // The answer offers folder 33, but the running flag must keep folder 32 and its history in
    // place. Swapping the folder under a run would change its block sizes and key halfway.
    attach();
    module->running = false;
    EXPECT_EQ(module->getFolderId(), 32);
    EXPECT_EQ(lastResult(), "Completed on the portal");
}

// The portal may answer an attach after a run it never heard the end of:
// whichever end is newer is what the history shows, the portal's given in
// GMT, the module's own in local time (here an hour east of GMT).
TEST_F(SyncModuleFolderTest, TheNewerOfTheOwnAndThePortalsRunEndIsKept) {
    // Set before anything is compared, since the expected local times depend on it. In February
    // the zone is one hour ahead: 10:00 GMT from the portal is 11:00 in the history.
    ScopedTimeZone berlin(kBerlinZone);
    configure(nullptr);
    signIn();
    // The runs below are this folder's: it was attached before them.
    portalFolder({{"folderID", 41}});
    attach();
    ASSERT_TRUE(configured());
    // The end the portal reports. In the expectations it appears as 2026-02-01T11:00:00 whenever
    // it wins.
    const JsonValue::Object portalEnd{{"_class", "SyncLastStatus"},
                                      {"lastSyncResult", "Completed successfully"},
                                      {"lastSyncRC", "success"},
                                      {"lastStartedSync", "2026-02-01T09:50:00"},
                                      {"lastEndedSync", "2026-02-01T10:00:00"}};
    // The fourth row shows why the zone counts. The module's own end is 10:30 local, or 09:30 GMT,
    // and the portal's is 10:00 GMT, so the portal's is newer although "10:30" reads later than
    // "10:00". Run end and last success are chosen separately: in the first row the module's own
    // failure at 11:30 is kept, while the last success is the portal's 11:00.
    const struct {
        const char* what;
        const char* ownEnd;      // local time; null: no end of its own
        const char* ownResult;
        const char* ownSuccess;  // local time; null: none
        bool portalHasEnd;
        const char* result;
        const char* rc;
        const char* ended;
        const char* lastSuccess;
    } cases[] = {
        {"own failure after the portal's end", "2026-02-01T11:30:00", "Backup failure", "2026-01-31T08:00:00", true,
         "Backup failure", "failure", "2026-02-01T11:30:00", "2026-02-01T11:00:00"},
        {"own failure the portal never heard of", "2026-02-01T11:30:00", "Backup failure", nullptr, false,
         "Backup failure", "failure", "2026-02-01T11:30:00", "2026-02-01T11:00:00"},
        {"own success after the portal's", "2026-02-01T11:30:00", "Completed successfully", "2026-02-01T11:30:00",
         true, "Completed successfully", "success", "2026-02-01T11:30:00", "2026-02-01T11:30:00"},
        {"portal's end later by half an hour", "2026-02-01T10:30:00", "Backup failure", nullptr, true,
         "Completed successfully", "success", "2026-02-01T11:00:00", "2026-02-01T11:00:00"},
        {"no own end", nullptr, nullptr, nullptr, true, "Completed successfully", "success", "2026-02-01T11:00:00",
         "2026-02-01T11:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
            // Clears what the previous row left, so that "no own end" really means none.
            module->setDefaultHistory();
            DataSet& history = module->getBackupHistory();
            // Nothing is written back afterwards, so the test relies on this handle referring to
            // the history's own node; the changes below have to be seen by the module.
            DataSet last = history.get("syncLastStatus");
            if (c.ownEnd) {
                last.setAttribute("lastStartedSync", DataSet("2026-02-01T09:00:00"));
                last.setAttribute("lastEndedSync", DataSet(c.ownEnd));
                last.setAttribute("lastSyncResult", DataSet(c.ownResult));
                // A run that succeeded has the same time as its end and as the last success, as in
                // the third row with 11:30 for both. A different or absent success time marks the
                // run as failed.
                const bool succeeded = c.ownSuccess && std::string(c.ownSuccess) == c.ownEnd;
                last.setAttribute("lastSyncRC", DataSet(succeeded ? "success" : "failure"));
            }
            if (c.ownSuccess) history.setAttribute("lastSuccessfulSync", DataSet(c.ownSuccess));
        }
        JsonValue::Object portalHistory{{"_class", "BackupHistory"}, {"totalFiles", 12}};
        // The last success below is sent in every row, even when the portal knows no run end. The
        // second row depends on that: it keeps the module's own failure and still takes 11:00 as
        // the last success.
        if (c.portalHasEnd) portalHistory["syncLastStatus"] = portalEnd;
        portalHistory["lastSuccessfulSync"] = "2026-02-01T10:00:00";
        portalFolder({{"folderID", 41}, {"answer", JsonValue::Object{{"backupHistory", portalHistory}}}});
        attach();
        ASSERT_TRUE(configured());
        // Taken only now, because handling the answer during attach updates the same history. It
        // is released at the end of each pass, before the next one locks it again.
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        const DataSet& history = module->getBackupHistory();
        EXPECT_EQ(memberText(history, "syncLastStatus/lastSyncResult"), c.result);
        EXPECT_EQ(memberText(history, "syncLastStatus/lastSyncRC"), c.rc);
        EXPECT_EQ(memberText(history, "syncLastStatus/lastEndedSync"), c.ended);
        EXPECT_EQ(memberText(history, "lastSuccessfulSync"), c.lastSuccess);
        // Shows that the histories are merged member by member: keeping the module's own run end
        // must not throw away the rest of the portal's history.
        EXPECT_EQ(memberText(history, "totalFiles"), "12") << "the portal's totals stand";
    }
}

// A device signed in anew, whose attach first found no folder, then had one
// made: neither the failure nor an earlier folder's run end is the new
// folder's, however recent.
TEST_F(SyncModuleFolderTest, AnotherFoldersRunEndGivesWayToTheNewFoldersHistory) {
    configure(nullptr);
    signIn();
    // The order matters because both passes share one module. The pass without an earlier folder
    // must come first, while none has been attached yet.
    for (const bool attachedBefore : {false, true}) {
        SCOPED_TRACE(attachedBefore ? "a folder attached before" : "no folder attached before");
        // Each pass needs a number the module has not seen: 42 first, then 43, which differs both
        // from 42 and from the 41 attached just before it.
        const int newFolder = attachedBefore ? 43 : 42;
        if (attachedBefore) {
            portalFolder({{"folderID", 41}});
            attach();
            ASSERT_TRUE(configured());
        }
        {
            std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
            module->setDefaultHistory();
            DataSet last = module->getBackupHistory().get("syncLastStatus");
            // An end in 2099 would win any comparison by time, so the test passes only if the
            // change of folder is considered before the times are compared.
            last.setAttribute("lastEndedSync", DataSet("2099-01-01T10:00:00"));
            last.setAttribute("lastSyncResult", DataSet("No backup folder exists for this device"));
            last.setAttribute("lastSyncRC", DataSet("failure"));
        }
        portalFolder({{"folderID", newFolder},
                      {"answer", JsonValue::Object{{"backupHistory", JsonValue::Object{{"_class", "BackupHistory"},
                                                                                        {"totalFiles", 0}}}}}});
        attach();
        ASSERT_TRUE(configured());
        EXPECT_EQ(module->getFolderId(), newFolder);
        // The portal's history has no run in it, so the correct result is an absent member, read
        // as "<null>", and not an empty or kept text.
        EXPECT_EQ(lastResult(), "<null>") << "the new folder has not run";
        EXPECT_EQ(lastRC(), "<null>");
    }
}

// The device has no encryption mode configured, so the mode, salt and key stored afterwards come
// out of the exchange with the portal. The first answer supplies the wrapped key and salt; the
// second request proves that the module could unwrap it.
TEST_F(SyncModuleFolderTest, RecoverableKeyFolderIsUnlockedAndItsKeysStored) {
    configure(nullptr);
    signIn();
    const PortalFolderKeys keys = portalHasEncryptedFolder(1, "", "");
    const int since = sPortal->mark();
    attach();
    ASSERT_TRUE(configured()) << module->getStatusText();
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "attachEncryptedFolder"}));
    EXPECT_EQ(module->getFolderId(), 4711);
    EXPECT_TRUE(module->folder().shouldEncrypt());
    // Compared as raw bytes over the full key length, since a key may contain zero bytes and a
    // string comparison would stop at the first.
    EXPECT_EQ(std::memcmp(module->folder().getKey(), keys.folderKey, FolderKeys::kKeyLen), 0);

    EXPECT_EQ(setting("encryptionMode"), "RecoverableKeyEncryption");
    EXPECT_EQ(setting("passPhraseSalt"), base64Of(keys.salt));
    const std::string secret = base64Of(keys.passphraseKey, FolderKeys::kKeyLen);
    // The secret is looked at in three ways: decoded it must equal the derived key, masked it must
    // not, and the file must not contain it in clear.
    EXPECT_EQ(clearSetting("sharedSecret"), secret);
    EXPECT_NE(setting("sharedSecret", true), secret) << "masked on reads";
    std::ifstream in(files / "db.xml");
    std::stringstream stored;
    stored << in.rdbuf();
    // Finding the salt shows that the settings really were written to the file. Without this
    // check, an empty or outdated file would satisfy the next line as well.
    EXPECT_NE(stored.str().find(base64Of(keys.salt)), std::string::npos);
    EXPECT_EQ(stored.str().find(secret), std::string::npos) << "never in clear in db.xml";
}

// One module meets several passphrase states in turn. The request list tells the failures apart: a
// key that does not unwrap stops after "attachFolder", while a wrong check code is noticed only by
// the portal, after "attachEncryptedFolder".
TEST_F(SyncModuleFolderTest, OwnPassphraseFolderIsUnlockedOnlyWithTheRightPassphrase) {
    signIn();
    // Right passphrase: attached, and the derived key stored.
    configure("SecretKeyEncryption", kPassphrase);
    PortalFolderKeys keys = portalHasEncryptedFolder(2, kPassphrase, kPassphrase);
    int since = sPortal->mark();
    attach();
    ASSERT_TRUE(configured()) << module->getStatusText();
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "attachEncryptedFolder"}));
    // The folder key is the portal's own, recovered by unwrapping; the stored secret below is the
    // passphrase key that unwrapped it. The two must not be mixed up.
    EXPECT_EQ(std::memcmp(module->folder().getKey(), keys.folderKey, FolderKeys::kKeyLen), 0);
    EXPECT_EQ(clearSetting("sharedSecret"), base64Of(keys.passphraseKey, FolderKeys::kKeyLen));
    EXPECT_EQ(setting("passPhraseSalt"), base64Of(keys.salt));

    // The stored key alone unlocks it again.
    configure("SecretKeyEncryption", "", base64Of(keys.passphraseKey, FolderKeys::kKeyLen), base64Of(keys.salt));
    since = sPortal->mark();
    attach();
    EXPECT_TRUE(configured()) << module->getStatusText();
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "attachEncryptedFolder"}));

    // The portal refuses the check code.
    keys = portalHasEncryptedFolder(2, kPassphrase, "An0ther#Passphrase");
    // The device's passphrase does unwrap this folder's key, so the second request is sent. The
    // portal works out its check code from a different passphrase and therefore refuses.
    configure("SecretKeyEncryption", kPassphrase);
    since = sPortal->mark();
    attach();
    EXPECT_EQ(module->getBackupConfStatus(), 5);
    EXPECT_EQ(module->getStatusText(), "The encryption passphrase is incorrect");
    EXPECT_EQ(sentNames(since), (std::vector<std::string>{"attachFolder", "attachEncryptedFolder"}));

    // A passphrase whose key does not unwrap the folder key sends nothing more.
    const struct {
        std::string passphrase;
        std::string sharedSecret;
    } wrong[] = {
        {"Wr0ng#Passphrase", ""},
        {"", base64Of(std::string(16, 'k'))},  // a stored key of the wrong length
    };
    for (const auto& c : wrong) {
        // The salt is given only together with a stored key. In the first case the module has a
        // passphrase alone; in the second it has a key and salt but nothing to derive a new key
        // from.
        configure("SecretKeyEncryption", c.passphrase, c.sharedSecret, c.sharedSecret.empty() ? "" : base64Of(keys.salt));
        since = sPortal->mark();
        attach();
        EXPECT_EQ(module->getBackupConfStatus(), 5) << c.passphrase;
        EXPECT_EQ(module->getStatusText(), "The encryption passphrase is incorrect");
        EXPECT_EQ(lastResult(), "The encryption passphrase is incorrect");
        // The status and text are the same as for a portal refusal; only the missing second
        // request shows that the module found the mismatch itself.
        EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"}) << c.passphrase;
    }

    // A recoverable-key configuration meets a folder of the user's own passphrase.
    configure("RecoverableKeyEncryption");
    since = sPortal->mark();
    attach();
    EXPECT_EQ(module->getBackupConfStatus(), 5);
    EXPECT_EQ(module->getStatusText(),
              "You already have a passphrase protected backup. Select \"Use my own secret passphrase\", then enter "
              "your backup passphrase.");
    // The long hint has to reach the history unchanged, so that both places tell the user the
    // same.
    EXPECT_EQ(lastResult(), module->getStatusText());
    EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"});

    // Without a configured passphrase the attach fails as an error.
    configure("SecretKeyEncryption");
    attach();
    // Status 6 and not 5: there is no passphrase to be wrong, so this is reported apart from an
    // incorrect one.
    EXPECT_EQ(module->getBackupConfStatus(), 6);
}

// Plays the portal's part on the creation request: with only the passphrase and the values sent,
// it rebuilds the keys and the check code and compares them with what the module uses.
TEST_F(SyncModuleFolderTest, EncryptedFolderIsCreatedWithKeysThePortalCanCheck) {
    configure("SecretKeyEncryption", kPassphrase);
    signIn();
    portalFolder({{"missing", true}});
    const int since = sPortal->mark();
    attach(true);
    ASSERT_TRUE(configured()) << module->getStatusText();
    const std::vector<DataSet> requests = sent(since);
    // An assertion rather than an expectation, because requests[1] is read right below and must
    // exist.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(memberText(requests[1], "name"), "createBackupFolder");
    EXPECT_EQ(memberText(requests[1], "param/encryptionMode"), "SecretKeyEncryption");
    const std::string salt = StringUtils::base64Decode(memberText(requests[1], "param/passPhraseSalt"));
    ASSERT_EQ(salt.size(), 4u);
    char passphraseKey[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey(kPassphrase, salt, passphraseKey);
    char folderKey[FolderKeys::kKeyLen];
    // Unwrapping succeeds only if the module wrapped the folder key under the key derived from
    // this passphrase and the salt it sent.
    ASSERT_TRUE(FolderKeys::getFolderKey(memberText(requests[1], "param/encryptedFolderKey"), passphraseKey, folderKey));
    // One more than the code's length, for the terminating zero: the code is compared as a string
    // on the next lines.
    char code[FolderKeys::kCheckCodeLen + 1];
    FolderKeys::calcCheckCode(passphraseKey, folderKey, code);
    EXPECT_EQ(memberText(requests[1], "param/checkCode"), code);
    EXPECT_EQ(std::memcmp(module->folder().getKey(), folderKey, FolderKeys::kKeyLen), 0);
    EXPECT_EQ(clearSetting("sharedSecret"), base64Of(passphraseKey, FolderKeys::kKeyLen));
    EXPECT_EQ(setting("passPhraseSalt"), base64Of(salt));

    // The created folder is attached with the stored key next time.
    const int again = sPortal->mark();
    // The settings are not touched in between, so this attach works from what the creation stored.
    // It also does not ask for creation, so the portal must now have the folder.
    attach();
    EXPECT_TRUE(configured()) << module->getStatusText();
    EXPECT_EQ(sentNames(again), (std::vector<std::string>{"attachFolder", "attachEncryptedFolder"}));
}

// The result codes of a creation have their own meaning: 2 is "Permission denied" here but
// "Internal server error" for an attach, and 3 is "Folder already exists" here but "Permission
// denied" there.
TEST_F(SyncModuleFolderTest, RefusedCreationOnlyChangesTheStatusText) {
    configure("NoEncryption");
    signIn();
    portalFolder({{"missing", true}});
    const struct {
        int rc;
        const char* text;
    } cases[] = {
        {1, "Create folder failed: Internal server error"},
        {2, "Create folder failed: Permission denied"},
        {3, "Create folder failed: Folder already exists"},
        {9, "Create folder failed: Unknown error"},
    };
    for (const auto& c : cases) {
        script("createBackupFolder", "<obj><att id=\"rc\"><val>" + std::to_string(c.rc) + "</val></att></obj>");
        // The wait in attach ends through the text alone, as the status stays at 2 after a refused
        // creation. Each row asks for creation again.
        attach(true);
        EXPECT_EQ(module->getStatusText(), c.text);
        EXPECT_EQ(module->getBackupConfStatus(), 2) << c.rc;
    }
}

// Two attach requests overlap, and the older one's refusal arrives last. The module tells them
// apart by the request number that attachFolder returns.
TEST_F(SyncModuleFolderTest, OnlyTheLatestRequestsAnswerCounts) {
    configure(nullptr);
    signIn();
    TraceCapture trace;
    // The first answer comes late and would refuse.
    script("attachFolder", "<obj><att id=\"rc\"><val>2</val></att></obj>", 200, "answer", 2.0);
    module->setBackupConfStatus(0);
    const int since = sPortal->mark();
    const int first = module->attachFolder();
    // The second answer may be scripted only after the portal has received the first request;
    // otherwise the first could be given the second's reply.
    ASSERT_TRUE(pumpUntil([&] { return !sent(since).empty(); }, 60000));
    portalFolder({{"folderID", 77}});
    script("attachFolder", "<obj><att id=\"rc\"><val>0</val></att><att id=\"folderID\"><val>77</val></att></obj>");
    const int second = module->attachFolder();
    EXPECT_NE(first, second);
    // Waits for the trace and not for the status, since the status is already settled by the
    // second answer while the late first one is still to come.
    ASSERT_TRUE(pumpUntil([&] { return trace.captured().find("Ignore backup response from portal") != std::string::npos; },
                          60000));
    EXPECT_NE(trace.captured().find("Portal seq (" + std::to_string(first) + ") is different from the request seq (" +
                                    std::to_string(second) + ")"),
              std::string::npos);
    EXPECT_TRUE(configured());
    EXPECT_EQ(module->getFolderId(), 77);
}

// The wizard creates the folder while an attach of the module's own is on
// its way: the portal made that attach's "no folder" before the folder
// existed, and it comes after the creation's answer. The folder stays set
// up and the backup gets its task.
TEST_F(SyncModuleFolderTest, ANoFolderAnswerOvertakenByTheWizardsCreationLeavesTheFolderSetUp) {
    configure(nullptr);
    signIn();
    portalFolder({{"missing", true}, {"policy", "Optional"}});
    attach();
    ASSERT_EQ(module->getBackupConfStatus(), 4) << module->getStatusText();

    // The next attach stays unanswered until the test hands its answer over.
    script("attachFolder", "", 200, "no_answer");
    const int since = sPortal->mark();
    // The returned number is kept because the late answer is built by hand below and must carry
    // the number of this request.
    const int onItsWay = module->attachFolder();
    // Makes sure that the attach has reached the portal before the wizard starts, which fixes the
    // order of the two requests.
    ASSERT_TRUE(pumpUntil([&] { return !sent(since).empty(); }, 60000));
    const int id = wizardCreatesTheFolder();
    ASSERT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 60000));
    ASSERT_EQ(memberText(BgTaskMgr::instance()->GetTaskDataSet(id), "result/createFolderRC"), "OK");
    ASSERT_TRUE(configured()) << module->getStatusText();

    // Rebuilds the pending request with its original number, so that rcvResponse treats the reply
    // as the answer to that attach. Calling it directly sets the moment exactly, with no delay to
    // tune.
    AAPIRequest attachOnItsWay(nullptr, onItsWay, AAPI_POST, AAPISessionID(), nullptr, "/devices/" + device);
    AAPIResponse answered;
    answered.mStatus = AAPI_RC_OK;
    // rc 1 is "no folder". Acted upon, it would bring status 4 and undo the folder the wizard has
    // just set up.
    module->rcvResponse(&attachOnItsWay, answered, "<obj><att id=\"rc\"><val>1</val></att></obj>");
    EXPECT_TRUE(configured()) << module->getStatusText();
    EXPECT_TRUE(module->folder().isInitialized());
    EXPECT_TRUE(module->folder().shouldEncrypt());
    EXPECT_NE(lastResult(), "No backup folder exists for this device");
    // The task is created on the idle tick, not by the answer, so the tick is run by hand before
    // it is looked for.
    module->IdleHandler();
    EXPECT_EQ(module->getBackupConfStatus(), 3) << module->getStatusText();
    EXPECT_NE(module->getSyncManager()->getBackupTask(), nullptr);
}

// While the wizard's folder is being made, a start waits for it instead of
// being refused for the lack of one; when the portal made none, the module
// attaches again and tells what it found.
TEST_F(SyncModuleFolderTest, AStartWaitsForTheWizardsFolderAndANewFolderRefusedAttachesAgain) {
    configure(nullptr);
    signIn();
    portalFolder({{"missing", true}, {"policy", "Optional"}});
    attach();
    const std::string noFolder = "Backup cannot start: No backup folder exists for this device";
    // The refusal is the status text behind a fixed prefix, so it also confirms what the attach
    // reported.
    ASSERT_EQ(module->backupStartRefusal(), noFolder);

    // Leaves the creation pending, so the state between request and answer can be examined without
    // a race.
    script("createBackupFolder", "", 200, "no_answer");
    const int since = sPortal->mark();
    ASSERT_NE(wizardCreatesTheFolder(), 0);
    ASSERT_TRUE(pumpUntil([&] { return !sent(since).empty(); }, 60000));
    EXPECT_EQ(module->getBackupConfStatus(), 2) << module->getStatusText();
    // An empty text means that the start is not refused. The folder is still missing at this
    // point, but status 2 says that an answer is on its way.
    EXPECT_EQ(module->backupStartRefusal(), "");

    // A refusal inside a successful reply and a failed HTTP reply take different paths through the
    // module; both must end in a new attach.
    const struct {
        int status;
        const char* body;
    } refusals[] = {
        {200, "<obj><att id=\"rc\"><val>2</val></att></obj>"},
        {500, "<obj><att id=\"msg\"><val>Internal error</val></att></obj>"},
    };
    for (const auto& c : refusals) {
        script("createBackupFolder", c.body, c.status);
        const int mark = sPortal->mark();
        // In the first pass the unanswered creation from above is still open, so the new command
        // also has to take over from it.
        const int id = wizardCreatesTheFolder();
        ASSERT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 60000)) << c.body;
        ASSERT_TRUE(pumpUntil([&] { return module->getBackupConfStatus() == 4; }, 60000))
            << c.body << ": " << module->getBackupConfStatus() << " " << module->getStatusText();
        // The attach has to come after the creation and without the test asking for it. It finds
        // no folder, which brings status 4 and the refusal text back.
        EXPECT_EQ(sentNames(mark), (std::vector<std::string>{"createBackupFolder", "attachFolder"})) << c.body;
        EXPECT_EQ(module->backupStartRefusal(), noFolder) << c.body;
    }
}

// The portal closes the connection instead of answering, so the module gets an abort and not a
// reply it could read a result code from.
TEST_F(SyncModuleFolderTest, AnAbortedRequestSaysSo) {
    configure(nullptr);
    signIn();
    portalFolder({{"missing", true}});
    script("attachFolder", "", 200, "close");
    // Sets the flag directly, in place of the argument to attachFolder, so the test can see below
    // whether the abort clears it.
    module->setShouldCreateFolder(true);
    module->setBackupConfStatus(0);
    module->attachFolder();
    ASSERT_TRUE(pumpUntil([&] { return module->getStatusText() != "Attaching"; }, 60000));
    EXPECT_EQ(module->getStatusText(), "Folder command aborted : Internal Error");

    // The create-if-missing flag went with it: a later rc 1 creates nothing.
    ASSERT_TRUE(pumpUntil([&] { return mgmt->getServiceState() == eServicesConnected; }, 120000));
    script("attachFolder", "<obj><att id=\"rc\"><val>1</val></att></obj>");
    const int since = sPortal->mark();
    // Had the flag survived, this rc 1 would be followed by "createBackupFolder" and the list
    // below would hold two names.
    attach();
    EXPECT_EQ(module->getBackupConfStatus(), 4);
    EXPECT_EQ(sentNames(since), std::vector<std::string>{"attachFolder"});
}

// The cache path is the work folder, then ".zovra", then the volume's name. The files are made by
// hand, since the test needs their presence only and not a usable cache.
TEST_F(SyncModuleFolderTest, ClearCacheDeletesEveryVolumesCacheUnlessARunHoldsTheModule) {
    const std::string root = files / "volume";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    module->addVolume("Data", root);
    const std::string cacheFolder = workFolder + ".zovra/Data/";
    ASSERT_EQ(::mkdir((workFolder + ".zovra").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(cacheFolder.c_str(), 0700), 0);
    const char* const names[] = {"cloudCache.db", "cloudCache.db-wal", "cloudCache.db-shm"};
    // Each stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before clearCache runs. The "-wal" and "-shm" names follow SQLite's side files and
    // have to go together with the database.
    for (const char* name : names) std::ofstream(cacheFolder + name) << "cache";
    // Starts with the same name as the cache, so it would be lost if files were deleted by prefix
    // instead of by exact name.
    std::ofstream(cacheFolder + "cloudCache.db.restore") << "kept";

    module->running = true;
    TraceCapture trace;
    module->clearCache();
    EXPECT_NE(trace.captured().find("Can't clear cache when backup/restore is running"), std::string::npos);
    // With a run under way the files must all still be there: the call reports and returns before
    // it deletes the first one.
    for (const char* name : names) EXPECT_TRUE(exists(cacheFolder + name)) << name;

    module->running = false;
    module->clearCache();
    for (const char* name : names) EXPECT_FALSE(exists(cacheFolder + name)) << name;
    EXPECT_TRUE(exists(cacheFolder + "cloudCache.db.restore"));
    module->clearCache();  // nothing left to delete is no failure
}

// Without a work folder each cache lives in its volume's own folder.
class SyncModuleVolumeCacheTest : public SyncModuleFolderTest {
protected:
    // The directory from SetUp still exists, but the module is given an empty path and must not
    // use it.
    std::string workFolderOf() override { return ""; }
};

TEST_F(SyncModuleVolumeCacheTest, ClearCacheDeletesTheCacheInTheVolumesFolder) {
    const std::string root = files / "volume";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // The volume's name is no part of this path, unlike in a work folder: the volume's own root
    // already keeps the caches apart.
    ASSERT_EQ(::mkdir((root + "/.zovra").c_str(), 0700), 0);
    module->addVolume("Data", root);
    const char* const names[] = {"cloudCache.db", "cloudCache.db-wal", "cloudCache.db-shm"};
    for (const char* name : names) std::ofstream(root + "/.zovra/" + name) << "cache";
    module->clearCache();
    for (const char* name : names) EXPECT_FALSE(exists(root + "/.zovra/" + name)) << name;
}

// Goes through the refusals in the order in which they are lifted: plan, destination, then a
// seeding already under way. Each step has to pass the checks before it, or it would see their
// text instead.
TEST_F(SyncModuleFolderTest, SeedingNeedsThePlanAndNoSeedingUnderWay) {
    // Turns the exception into its text so that each refusal is one comparison. "started" would
    // mean that no check objected.
    auto error = [&] {
        try {
            module->runSeeding(files.path(), true);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("started");
    };
    EXPECT_EQ(error(), "Cannot start seeding: Seeding is not allowed in plan");
    grant({"Cloud Backup"});
    // The backup service alone is not enough; seeding is a service of its own in the plan.
    EXPECT_EQ(error(), "Cannot start seeding: Seeding is not allowed in plan");
    grant({"Cloud Backup", "Seeding"});
    // The root folder holds everything the backup takes: refused before any thread starts.
    auto errorFor = [&](const std::string& target) {
        try {
            module->runSeeding(target, true);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("started");
    };
    EXPECT_EQ(errorFor("/"), "Destination volume contains data for backup");
    EXPECT_EQ(errorFor(files / "missing"), "Seeding target is not an existing folder: " + (files / "missing"));
    // Confirms that neither refused destination left a task behind, which would otherwise be taken
    // for the cause of the next refusal.
    EXPECT_FALSE(module->getSeedingTask()->isRunning());
    // Only the overridden flag reports a seeding here; no task was started. The plan still allows
    // seeding, so the refusal can come from this check alone.
    module->seeding = true;
    EXPECT_EQ(error(), "Cannot start seeding: A seeding task is already running");
    module->stopSeeding();
}

// The request only raises a flag, which is why it can be read back at once without signing in or
// pumping the loop.
TEST_F(SyncModuleFolderTest, QuotaRequestIsMarkedForTheIdleTick) {
    EXPECT_FALSE(module->isQuotaRequested());
    module->runCalcQuota();
    EXPECT_TRUE(module->isQuotaRequested());
}

}  // namespace
