// The folder commands of the management module against the test portal's
// folder answers: creating the backup folder (plain or encrypted), attaching
// to it with and without a stored passphrase key, and the passphrase check;
// the sync engine's multi-folder attach and session requests, and the
// device's generalized name.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Password.h"
#include "common/StringUtils.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/FolderEncryptedData.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "folder-dev";
// Long and mixed enough to pass the passphrase check, as PassphraseCheck shows; the folder tests
// depend on that.
const char kPassphrase[] = "Str0ng#Passphrase";

// Runs a real ManagementModule against the suite's portal. A typical test signs in, takes a mark
// in the portal's log, runs a command, then compares both the answer and the requests logged since
// the mark.
class ManagementModuleFoldersTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        module = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The portal's certificate comes from the test authority, which has to be trusted before
        // the sign-in opens a connection.
        module->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        // The portal is the suite's: the device's folder there starts plain,
        // whatever an earlier test made of it.
        sPortal->command({{"cmd", "folder"}, {"device", kDevice}, {"folder", JsonValue::Object{{"folderID", 4711}}}});
    }
    void TearDown() override {
        // The module goes first, while the database it was built on is still up.
        module.reset();
        PortalConnectorFixture::TearDown();
    }
    // Signs the device in with the portal's account of it.
    void signIn() {
        // Writing the settings is what makes the module sign in; the state then changes in the
        // background. A failed ASSERT here leaves only this helper, so the test itself goes on.
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", signInSettings(kDevice)));
        ASSERT_TRUE(pumpUntil([&] { return module->getServiceState() == eServicesConnected; }, 60000));
    }
    // Hands the parameters over as parsed XML and returns the module's immediate answer: a task
    // path, or a data set such as that of a refused passphrase.
    DataSet run(const std::string& command, const std::string& params) {
        DataSet p = DataSet::fromXML(params);
        return module->execute("ServicesStatus", command, "/status/services", &p, nullptr);
    }
    // Runs a command answered with a task and waits for the task's end.
    DataSet runTask(const std::string& command, const std::string& params) {
        const DataSet path = run(command, params);
        int id = 0;
        const std::string text = path == DataSet::NullDataSet ? "" : path.value("");
        EXPECT_EQ(text.rfind("/proc/bgtasks/", 0), 0u) << text;
        // The prefix is 14 characters long: /proc/bgtasks/12 gives 12. Without the prefix the id
        // stays 0, as stoi would throw on a text that does not start with a number.
        if (text.rfind("/proc/bgtasks/", 0) == 0) id = std::stoi(text.substr(14));
        EXPECT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 60000));
        return BgTaskMgr::instance()->GetTaskDataSet(id);
    }
    // The folder commands the portal got since the mark: (name, params).
    std::vector<DataSet> sent(int since) {
        std::vector<DataSet> out;
        for (JsonValue& entry :
             sPortal->log({{"kind", "request"}, {"path", std::string("/devices/") + kDevice}}, since)) {
            DataSet body = DataSet::fromXML(entry["body"].asString());
            // Sign-ins go to the same path, so they are left out; otherwise a new login between
            // mark and check would change the counts.
            if (memberText(body, "name") != "loginDevice") out.push_back(body);
        }
        return out;
    }
    // The portal keeps an encrypted folder made from this passphrase.
    void portalHasEncryptedFolder(const std::string& passphrase, const std::string& checkCodeOf = "") {
        // The passphrase and the salt give one key, which wraps a second, newly created folder
        // key, and the check code is worked out from both. The portal gets the wrapped key, the
        // code and the salt, but neither plain key.
        const std::string salt("\x0a\x0b\x0c\x0d", 4);
        char passKey[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, salt, passKey);
        char folderKey[FolderKeys::kKeyLen];
        FolderKeys::createFolderKey(folderKey);
        // One byte more than the code's length, for the terminator that the conversion to a string
        // below relies on.
        char code[FolderKeys::kCheckCodeLen + 1];
        if (checkCodeOf.empty()) {
            FolderKeys::calcCheckCode(passKey, folderKey, code);
        } else {
            // With another passphrase only the check code is made to disagree. The wrapped key
            // still opens with the real passphrase, so the mismatch can be noticed by the portal
            // alone.
            char other[FolderKeys::kKeyLen];
            FolderKeys::passphraseKey(checkCodeOf, salt, other);
            FolderKeys::calcCheckCode(other, folderKey, code);
        }
        sPortal->command({{"cmd", "folder"},
                          {"device", kDevice},
                          {"folder", JsonValue::Object{{"folderID", 4711},
                                                       {"encryptionMode", 2},
                                                       {"checkCode", std::string(code)},
                                                       {"encryptedFolderKey",
                                                        base64Of(FolderKeys::wrapFolderKey(passKey, folderKey))},
                                                       {"passPhraseSalt", base64Of(salt)}}}});
        // Kept for storeSecret and for the checks on returned salts, which need the very bytes the
        // portal has.
        mSalt = salt;
    }
    // The cloud-backup settings hold the passphrase key of this passphrase.
    void storeSecret(const std::string& passphrase) {
        // Has to follow portalHasEncryptedFolder, whose salt goes into the key: the same
        // passphrase with another salt would not open the portal's folder key.
        char key[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, mSalt, key);
        // The length is passed along with the key because its bytes may include a zero, which
        // would cut a plain C string short.
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/sharedSecret",
                                                    DataSet(base64Of(std::string(key, sizeof key)).c_str())));
    }

    // Declared before the module that gets a pointer to it, and so destroyed after it.
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::unique_ptr<ManagementModule> module;
    std::string mSalt;
};

TEST_F(ManagementModuleFoldersTest, PlainFolderIsCreatedWithEmptyKeyFields) {
    signIn();
    // Taken after the sign-in, so the log from here on holds only this test's commands.
    const int since = sPortal->mark();
    const DataSet task = runTask("createFolder", "<obj><att id=\"encryptionMode\"><val>NoEncryption</val></att></obj>");
    EXPECT_EQ(memberText(task, "description"), "Completed OK") << DataSet::toXML(task);
    EXPECT_EQ(memberText(task, "result/createFolderRC"), "OK");
    EXPECT_NE(memberText(task, "result/folderID"), "<null>");
    const std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(memberText(requests[0], "name"), "createBackupFolder");
    EXPECT_EQ(memberText(requests[0], "param/encryptionMode"), "NoEncryption");
    // The fields have to be there and empty; a missing one would read as <null>.
    for (const char* field : {"param/checkCode", "param/encryptedFolderKey", "param/passPhraseSalt"})
        EXPECT_EQ(memberText(requests[0], field), "") << field;
}

TEST_F(ManagementModuleFoldersTest, EncryptedFolderIsCreatedAndItsKeysSaved) {
    signIn();
    const int since = sPortal->mark();
    // A weak passphrase is answered on the spot with the result of the check, so run is used and
    // no task is awaited.
    const DataSet weak = run("createFolder", "<obj><att id=\"encryptionMode\"><val>SecretKeyEncryption</val></att>"
                                             "<att id=\"sharedSecret\"><val>short</val></att></obj>");
    EXPECT_EQ(memberText(weak, "isValid"), "false");
    EXPECT_EQ(memberText(weak, "validPassphraseRC"), "InvalidLength");
    // The passphrase is judged on the device, before the portal hears of the folder.
    EXPECT_TRUE(sent(since).empty());

    const DataSet task = runTask("createFolderAndSave",
                                 std::string("<obj><att id=\"encryptionMode\"><val>SecretKeyEncryption</val></att>"
                                             "<att id=\"sharedSecret\"><val>") +
                                     kPassphrase + "</val></att></obj>");
    EXPECT_EQ(memberText(task, "status"), taskRunningStatusString(TASK_STATUS_COMPLETED));
    EXPECT_EQ(memberText(task, "description"), "Completed OK");
    EXPECT_EQ(memberText(task, "result/createFolderRC"), "OK");
    EXPECT_NE(memberText(task, "result/folderID"), "<null>");
    EXPECT_EQ(memberText(task, "result/sharedSecret"), "<null>") << "every session reads the task list";

    const std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    // The module chooses the salt and the folder key, so the fields are checked by going
    // backwards: the salt and the passphrase give the passphrase key, that opens the wrapped
    // folder key, and both together must give the check code that was sent.
    const std::string salt = StringUtils::base64Decode(memberText(requests[0], "param/passPhraseSalt"));
    ASSERT_EQ(salt.size(), 4u);
    char passKey[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey(kPassphrase, salt, passKey);
    char folderKey[FolderKeys::kKeyLen];
    // Opening fails when the passphrase key is not the one used for wrapping, so success already
    // ties the sent key to the passphrase.
    ASSERT_TRUE(FolderKeys::getFolderKey(memberText(requests[0], "param/encryptedFolderKey"), passKey, folderKey));
    char code[FolderKeys::kCheckCodeLen + 1];
    FolderKeys::calcCheckCode(passKey, folderKey, code);
    EXPECT_EQ(memberText(requests[0], "param/checkCode"), code);

    const DataSet settings = database.db->get("/config/cloudbackup", nullptr, false, true);
    EXPECT_EQ(memberText(settings, "encryptionMode"), "SecretKeyEncryption");
    EXPECT_EQ(memberText(settings, "passPhraseSalt"), memberText(requests[0], "param/passPhraseSalt"));
    EXPECT_EQ(memberText(task, "result/passPhraseSalt"), memberText(requests[0], "param/passPhraseSalt"));
    EXPECT_NE(memberText(settings, "sharedSecret"), base64Of(std::string(passKey, sizeof passKey))) << "masked on reads";
    // What is stored is the derived key in base64, not the passphrase. An ordinary read hides it,
    // so the true value is asked from the module.
    EXPECT_EQ(module->storedSharedSecret(), base64Of(std::string(passKey, sizeof passKey)));
}

TEST_F(ManagementModuleFoldersTest, AttachAnswersByTheFolderAndTheStoredKey) {
    signIn();
    int since = sPortal->mark();
    DataSet task = runTask("attachFolder", "<obj/>");
    EXPECT_EQ(memberText(task, "result/attachFolderRC"), "OK");
    EXPECT_NE(memberText(task, "result/folderID"), "<null>");
    EXPECT_EQ(sent(since).size(), 1u);

    // The order counts: the first case needs the settings without a key, and no case clears a
    // stored one. One request means that the module stopped after the first answer; two mean that
    // the stored key opened the folder key and a check code was sent. The wrong passphrase of the
    // last case fails on the device, the wrong check code of the third at the portal.
    const struct {
        const char* stored;      // passphrase whose key is stored, "" for none
        const char* checkCodeOf; // "" when the portal's check code is the folder's own
        size_t requests;
        const char* rc;
    } cases[] = {
        {"", "", 1, "PassphraseRequired"},
        {kPassphrase, "", 2, "OK"},
        {kPassphrase, "another passphrase", 2, "PassphraseRequired"},
        {"Wr0ng#Passphrase", "", 1, "PassphraseRequired"},
    };
    for (const auto& c : cases) {
        portalHasEncryptedFolder(kPassphrase, c.checkCodeOf);
        if (*c.stored) storeSecret(c.stored);
        since = sPortal->mark();
        task = runTask("attachFolder", "<obj/>");
        // A missing passphrase is no failure of the task: it ends well, and attachFolderRC carries
        // the news.
        EXPECT_EQ(memberText(task, "description"), "Completed OK") << c.stored;
        EXPECT_EQ(memberText(task, "result/attachFolderRC"), c.rc) << c.stored << c.checkCodeOf;
        const std::vector<DataSet> requests = sent(since);
        ASSERT_EQ(requests.size(), c.requests) << c.stored << c.checkCodeOf;
        if (c.requests == 2) {
            EXPECT_EQ(memberText(requests[1], "name"), "attachEncryptedFolder");
        }
        if (std::string(c.rc) == "OK") {
            EXPECT_EQ(memberText(task, "result/folderID"), "4711");
            EXPECT_EQ(memberText(task, "result/passPhraseSalt"), base64Of(mSalt));
        } else {
            // Together with the mode and the wrapped key, the salt is what a caller needs to try
            // again with a passphrase, as EncryptedAttachWithThePassphrase does.
            EXPECT_EQ(memberText(task, "result/passPhraseSalt"), base64Of(mSalt));
            EXPECT_EQ(memberText(task, "result/encryptionMode"), "SecretKeyEncryption");
            EXPECT_NE(memberText(task, "result/encryptedFolderKey"), "<null>");
        }
    }
}

TEST_F(ManagementModuleFoldersTest, EncryptedAttachWithThePassphrase) {
    signIn();
    portalHasEncryptedFolder(kPassphrase);
    // No key is stored, so this attach cannot finish and is run only for the wrapped key in its
    // result.
    const DataSet first = runTask("attachFolder", "<obj/>");
    const std::string key = memberText(first, "result/encryptedFolderKey");
    const std::string attach = "<obj><att id=\"encryptedFolderKey\"><val>" + key +
                               "</val></att><att id=\"passPhraseSalt\"><val>" + base64Of(mSalt) +
                               "</val></att><att id=\"sharedSecret\"><val>";
    const DataSet task = runTask("attachEncryptedFolder", attach + kPassphrase + "</val></att></obj>");
    EXPECT_EQ(memberText(task, "result/attachFolderRC"), "OK");
    EXPECT_EQ(memberText(task, "result/folderID"), "4711");

    const int since = sPortal->mark();
    // The inner try checks the text and throws again, as EXPECT_THROW itself sees only the type.
    // The exception leaves the command directly: the passphrase is tried on the wrapped key within
    // the call, not in a task.
    EXPECT_THROW(
        {
            try {
                run("attachEncryptedFolder", attach + "Wr0ng#Passphrase</val></att></obj>");
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Failed to create folder key");
                throw;
            }
        },
        Exception);
    EXPECT_TRUE(sent(since).empty());
}

TEST_F(ManagementModuleFoldersTest, RefusalsBeforeAnythingIsSent) {
    auto error = [&](const std::string& command, const std::string& params) {
        try {
            run(command, params);
        } catch (const Exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The connection is looked at before the parameters: the same empty createFolder below, once
    // signed in, complains of the encryption mode.
    EXPECT_EQ(error("createFolder", "<obj/>"), "The device is not connected to the Portal.");
    EXPECT_EQ(error("attachFolder", "<obj/>"), "The device is not connected to the Portal.");
    signIn();
    // With only the wrapped key given, the salt is missed; with nothing given, the wrapped key is.
    // The key is therefore looked up before the salt.
    EXPECT_EQ(error("attachEncryptedFolder", "<obj><att id=\"encryptedFolderKey\"><val>x</val></att></obj>"),
              "Failed to get passPhraseSalt");
    EXPECT_EQ(error("attachEncryptedFolder", "<obj/>"), "Failed to get encryptedFolderKey");
    EXPECT_EQ(error("createFolder", "<obj/>"), "Failed to get encryption mode");
    EXPECT_EQ(error("isPassphraseValid", "<obj/>"), "Failed to get sharedSecret");
    // The engine's multi-folder requests are methods of the module and not commands, so the name
    // is refused here.
    EXPECT_EQ(error("attachMultiFolders", "<obj/>"),
              "Internal Error - ManagementModule got unexpected command attachMultiFolders");
}

TEST_F(ManagementModuleFoldersTest, PassphraseCheck) {
    // Without a user name the passphrase is still checked.
    bool valid = false;
    // Asked before the sign-in, when there is no user name to compare with. The rest of the check
    // still passes the passphrase, and the rc tells that one part was left out.
    DataSet answer = module->isPassphraseValid("Alice#1234567", valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(memberText(answer, "isValid"), "true");
    EXPECT_EQ(memberText(answer, "validPassphraseRC"), "FailedToGetUser");
    answer = module->isPassphraseValid("short", valid);
    EXPECT_FALSE(valid);
    EXPECT_EQ(memberText(answer, "validPassphraseRC"), "InvalidLength");

    signIn();
    // Sh0rt# has 6 characters; longenoughbutplain has 18, but all are lower-case letters.
    // xalice#1234567 shows that the user name is found inside the passphrase and not just at its
    // start. An accepted passphrase has no rc member, hence <null>.
    const struct {
        const char* passphrase;
        const char* isValid;
        const char* rc;
    } cases[] = {
        {"Sh0rt#", "false", "InvalidLength"},
        {"longenoughbutplain", "false", "InvalidContent"},
        {"xalice#1234567", "false", "ContainUser"},
        {kPassphrase, "true", "<null>"},
    };
    for (const auto& c : cases) {
        const DataSet answer = run("isPassphraseValid", std::string("<obj><att id=\"sharedSecret\"><val>") +
                                                            c.passphrase + "</val></att></obj>");
        EXPECT_EQ(memberText(answer, "isValid"), c.isValid) << c.passphrase;
        EXPECT_EQ(memberText(answer, "validPassphraseRC"), c.rc) << c.passphrase;
    }
}

// The sync engine's folder requests: the folders attached plainly, the
// encrypted ones with their check codes, then the session over them.
TEST_F(ManagementModuleFoldersTest, SyncFoldersAttachPlainlyThenByCheckCodeThenOpenASession) {
    std::map<long long, FolderEncryptedData*> none;
    aapitest::Recorder early;
    // The result -1 says that nothing was sent; the calls after the sign-in are checked for 0 or
    // more.
    EXPECT_EQ(module->sendEncryptedAttachMultiFolders(none, &early, false), -1) << "no connector yet";
    signIn();

    // The portal keeps folder 12 encrypted under the empty passphrase, as
    // sync folders are; 11 is plain, 99 is not the device's.
    const std::string salt("\x01\x02\x03\x04", 4);
    FolderEncryptedData portalKeys;
    FolderKeys::passphraseKey("", salt, portalKeys.passphraseKey.data());
    FolderKeys::createFolderKey(portalKeys.folderKey.data());
    char code[FolderKeys::kCheckCodeLen + 1];
    FolderKeys::calcCheckCode(portalKeys.passphraseKey.data(), portalKeys.folderKey.data(), code);
    const std::string wrapped =
        base64Of(FolderKeys::wrapFolderKey(portalKeys.passphraseKey.data(), portalKeys.folderKey.data()));
    // Only 11 and 12 are made known, so 99 in the request below is a folder the portal has to turn
    // down by itself, without spoiling the answers for the others.
    sPortal->command({{"cmd", "sync_folders"},
                      {"device", kDevice},
                      {"folders", JsonValue::Array{JsonValue::Object{{"folderID", 11}},
                                                   JsonValue::Object{{"folderID", 12},
                                                                     {"encryptionMode", 2},
                                                                     {"checkCode", std::string(code)},
                                                                     {"encryptedFolderKey", wrapped},
                                                                     {"passPhraseSalt", base64Of(salt)}}}}});

    int since = sPortal->mark();
    aapitest::Recorder plain;
    EXPECT_GE(module->sendAttachMultiFolders(&plain, {11, 12, 99}), 0);
    // Waits for either outcome; an aborted request then fails the status check at once instead of
    // running into the time limit.
    ASSERT_TRUE(pumpUntil([&] { return plain.responses + plain.aborts > 0; }, 60000));
    ASSERT_EQ(plain.statuses, std::vector<int>{200});
    const DataSet attached = DataSet::fromXML(plain.bodies[0]);
    EXPECT_EQ(memberText(attached, "rc"), "0");
    EXPECT_LE(std::abs(std::stoll(memberText(attached, "portalDeviceTimeDelta"))), 60);
    // The answer keeps the order of the ids asked for, so index 1 is folder 12. Its 4 marks an
    // encrypted folder that still has to be attached by check code; 99 gets 2, and 11 is attached
    // with 0.
    const struct {
        const char* id;
        const char* rc;
    } plainResults[] = {{"11", "0"}, {"12", "4"}, {"99", "2"}};
    for (size_t i = 0; i < std::size(plainResults); ++i) {
        const std::string at = "folders/" + std::to_string(i) + "/";
        EXPECT_EQ(memberText(attached, (at + "folderID").c_str()), plainResults[i].id);
        EXPECT_EQ(memberText(attached, (at + "rc").c_str()), plainResults[i].rc) << plainResults[i].id;
    }
    std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(memberText(requests[0], "name"), "attachMultiFolders");
    EXPECT_EQ(memberText(requests[0], "param/foldersList/2"), "99");

    // As the engine does with an answer 4: the key unwrapped under the
    // empty passphrase's key; folder 7 comes with keys the portal never saw.
    FolderEncryptedData twelve, seven;
    FolderKeys::passphraseKey("", StringUtils::base64Decode(memberText(attached, "folders/1/passPhraseSalt")),
                              twelve.passphraseKey.data());
    // Fatal, because the next request is built from this folder key.
    ASSERT_TRUE(FolderKeys::getFolderKey(memberText(attached, "folders/1/encryptedFolderKey"),
                                         twelve.passphraseKey.data(), twelve.folderKey.data()));
    FolderKeys::passphraseKey("", salt, seven.passphraseKey.data());
    FolderKeys::createFolderKey(seven.folderKey.data());
    // The map sorts by id, so 7 comes first although it is written second; both the request and
    // the answer below are read in that order. It holds bare pointers, so twelve and seven have to
    // live through the send.
    std::map<long long, FolderEncryptedData*> keys{{12, &twelve}, {7, &seven}};
    since = sPortal->mark();
    aapitest::Recorder encrypted;
    EXPECT_GE(module->sendEncryptedAttachMultiFolders(keys, &encrypted, true), 0);
    ASSERT_TRUE(pumpUntil([&] { return encrypted.responses + encrypted.aborts > 0; }, 60000));
    // Uses at, which throws if the request was aborted and left no body.
    const DataSet encryptedAnswer = DataSet::fromXML(encrypted.bodies.at(0));
    EXPECT_EQ(memberText(encryptedAnswer, "folders/0/rc"), "5") << "folder 7";
    EXPECT_EQ(memberText(encryptedAnswer, "folders/1/rc"), "0") << "folder 12";
    requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(memberText(requests[0], "name"), "attachEncryptedMultiFolders");
    EXPECT_EQ(memberText(requests[0], "param/folders/0/folderID"), "7") << "ascending ids";
    EXPECT_EQ(memberText(requests[0], "param/folders/1/folderID"), "12");
    EXPECT_EQ(memberText(requests[0], "param/folders/1/checkCode"), code);
    EXPECT_EQ(memberText(requests[0], "param/supportExtendedAttributes"), "true");

    // One unattached folder is enough to refuse the whole session, even though 11 is attached.
    const struct {
        std::vector<long long> ids;
        int status;
        const char* msg;
    } sessions[] = {
        {{11, 12}, 200, "<null>"},
        {{11, 99}, 404, "Folder 99 is not attached"},
    };
    for (const auto& c : sessions) {
        since = sPortal->mark();
        aapitest::Recorder session;
        module->sendAddNewSessionMultiFoldersRequest(module->getConnector(), "session-1", &session, c.ids, "sync-uuid");
        ASSERT_TRUE(pumpUntil([&] { return session.responses + session.aborts > 0; }, 60000));
        ASSERT_EQ(session.statuses, std::vector<int>{c.status});
        const DataSet answer = DataSet::fromXML(session.bodies[0]);
        EXPECT_EQ(memberText(answer, "msg"), c.msg);
        requests = sent(since);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(memberText(requests[0], "name"), "addNewSessionMultiFolders");
        const DataSet param = requests[0].getPathNoThrow("param");
        std::string fields;
        // The ids are joined in the order met, so a missing, added or moved field shows in a
        // single comparison.
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) fields += std::string(it.getId()) + ",";
        EXPECT_EQ(fields,
                  "serverName,backupSessionID,deviceSyncUUID,shouldPortalWinInConflict,shouldPortalAlwaysWin,"
                  "shouldPortalWinInFolderConflict,supportMultipleUploads,folders,");
        EXPECT_EQ(memberText(param, "serverName"), "portal.test");
        EXPECT_EQ(memberText(param, "backupSessionID"), "session-1");
        EXPECT_EQ(memberText(param, "deviceSyncUUID"), "sync-uuid");
        EXPECT_EQ(memberText(param, "folders/1"), std::to_string(c.ids[1]));
        if (c.status == 200) {
            EXPECT_EQ(memberText(answer, "supportMultipleUploads"), "true");
            EXPECT_EQ(memberText(answer, "shouldPortalAlwaysWin"), "true");
        }
    }
}

TEST_F(ManagementModuleFoldersTest, GeneralizedDeviceNameFollowsTheSignInAndRemoteAccess) {
    ASSERT_TRUE(database.db->setWithTransaction("/config/device/hostname", DataSet("host-7")));
    // Without a sign-in there is no portal name to build on, and the host name set above is
    // returned.
    EXPECT_EQ(module->generateGeneralizedDeviceName(), "host-7") << "not signed in";
    signIn();
    // The portal's login subscribed "Remote Access", its state "OK".
    EXPECT_EQ(memberText(database.db->get("/status/services/sla/subscribedServices", nullptr, false, true),
                     "0/serviceState"),
              "OK");
    // The name loses its "public." prefix only when adminRemoteAccess is on and the service's
    // state is OK. The first and last cases break one of the two conditions each.
    const struct {
        bool adminRemoteAccess;
        const char* serviceState;
        const char* name;
    } cases[] = {
        {false, "OK", "public.folder-dev.portal.test"},
        {true, "OK", "folder-dev.portal.test"},
        {true, "inactive", "public.folder-dev.portal.test"},
    };
    for (const auto& c : cases) {
        DataSet remote(DataSet::OBJ, "RemoteAccessSettings");
        remote.setAttribute("adminRemoteAccess", DataSet(c.adminRemoteAccess));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/remoteAccess", remote));
        DataSet service(DataSet::OBJ, "SubscribedService");
        service.setAttribute("serviceName", DataSet("Remote Access"));
        service.setAttribute("serviceState", DataSet(c.serviceState));
        DataSet services(DataSet::LIST);
        services.add(service, -1, true);
        // Replaces the list the sign-in wrote, so the state of this one entry decides.
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla/subscribedServices", services));
        EXPECT_EQ(module->generateGeneralizedDeviceName(), c.name) << c.adminRemoteAccess << c.serviceState;
    }
}

}  // namespace
