// The folder commands of the management module against the test portal's
// folder answers: creating the backup folder (plain or encrypted), attaching
// to it with and without a stored passphrase key, and the passphrase check.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Password.h"
#include "common/StringUtils.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/support/JsonValue.h"

#include <memory>
#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "folder-dev";
const char kPassphrase[] = "Str0ng#Passphrase";

std::string member(const DataSet& ds, const char* path) {
    if (ds == DataSet::NullDataSet) return "<null>";
    DataSet found = ds.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

std::string b64(const std::string& bytes) {
    return StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

class ManagementModuleFoldersTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        module = std::make_unique<ManagementModule>(database.db, &ip, nullptr, nullptr, "02:00:00:00:00:01",
                                                    "Workstation Agent", "/config/cloudbackup", nullptr, "Test OS",
                                                    0, "device-id", false, true, nullptr);
        module->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
    }
    void TearDown() override {
        module.reset();
        PortalConnectorFixture::TearDown();
    }
    // Signs the device in with the portal's account of it.
    void signIn() {
        TestPortal::Account account;
        account.user = "alice";
        account.device = kDevice;
        account.secret = "secret";
        sPortal->account(account);
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
        services.setAttribute("serverName", DataSet("portal.test"));
        services.setAttribute("user", DataSet("alice"));
        services.setAttribute("sharedSecret", DataSet("secret"));
        services.setAttribute("deviceName", DataSet(kDevice));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        ASSERT_TRUE(pumpUntil([&] { return module->getServiceState() == eServicesConnected; }, 60000));
    }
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
            if (member(body, "name") != "loginDevice") out.push_back(body);
        }
        return out;
    }
    // The portal keeps an encrypted folder made from this passphrase.
    void portalHasEncryptedFolder(const std::string& passphrase, const std::string& checkCodeOf = "") {
        const std::string salt("\x0a\x0b\x0c\x0d", 4);
        char passKey[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, salt, passKey);
        char folderKey[FolderKeys::kKeyLen];
        FolderKeys::createFolderKey(folderKey);
        char code[FolderKeys::kCheckCodeLen + 1];
        if (checkCodeOf.empty()) {
            FolderKeys::calcCheckCode(passKey, folderKey, code);
        } else {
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
                                                        b64(FolderKeys::wrapFolderKey(passKey, folderKey))},
                                                       {"passPhraseSalt", b64(salt)}}}});
        mSalt = salt;
    }
    // The cloud-backup settings hold the passphrase key of this passphrase.
    void storeSecret(const std::string& passphrase) {
        char key[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, mSalt, key);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/sharedSecret",
                                                    DataSet(b64(std::string(key, sizeof key)).c_str())));
    }

    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::unique_ptr<ManagementModule> module;
    std::string mSalt;
};

TEST_F(ManagementModuleFoldersTest, PlainFolderIsCreatedWithEmptyKeyFields) {
    signIn();
    const int since = sPortal->mark();
    const DataSet task = runTask("createFolder", "<obj><att id=\"encryptionMode\"><val>NoEncryption</val></att></obj>");
    EXPECT_EQ(member(task, "description"), "Completed OK") << DataSet::toXML(task);
    EXPECT_EQ(member(task, "result/createFolderRC"), "OK");
    EXPECT_NE(member(task, "result/folderID"), "<null>");
    const std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(member(requests[0], "name"), "createBackupFolder");
    EXPECT_EQ(member(requests[0], "param/encryptionMode"), "NoEncryption");
    for (const char* field : {"param/checkCode", "param/encryptedFolderKey", "param/passPhraseSalt"})
        EXPECT_EQ(member(requests[0], field), "") << field;
}

TEST_F(ManagementModuleFoldersTest, EncryptedFolderIsCreatedAndItsKeysSaved) {
    signIn();
    const int since = sPortal->mark();
    const DataSet weak = run("createFolder", "<obj><att id=\"encryptionMode\"><val>SecretKeyEncryption</val></att>"
                                             "<att id=\"sharedSecret\"><val>short</val></att></obj>");
    EXPECT_EQ(member(weak, "isValid"), "false");
    EXPECT_EQ(member(weak, "validPassphraseRC"), "InvalidLength");
    EXPECT_TRUE(sent(since).empty());

    const DataSet task = runTask("createFolderAndSave",
                                 std::string("<obj><att id=\"encryptionMode\"><val>SecretKeyEncryption</val></att>"
                                             "<att id=\"sharedSecret\"><val>") +
                                     kPassphrase + "</val></att></obj>");
    EXPECT_EQ(member(task, "status"), taskRunningStatusString(TASK_STATUS_COMPLETED));
    EXPECT_EQ(member(task, "description"), "Completed OK");
    EXPECT_EQ(member(task, "result/createFolderRC"), "OK");
    EXPECT_NE(member(task, "result/folderID"), "<null>");
    EXPECT_EQ(member(task, "result/sharedSecret"), "<null>") << "every session reads the task list";

    const std::vector<DataSet> requests = sent(since);
    ASSERT_EQ(requests.size(), 1u);
    const std::string salt = StringUtils::base64Decode(member(requests[0], "param/passPhraseSalt"));
    ASSERT_EQ(salt.size(), 4u);
    char passKey[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey(kPassphrase, salt, passKey);
    char folderKey[FolderKeys::kKeyLen];
    ASSERT_TRUE(FolderKeys::getFolderKey(member(requests[0], "param/encryptedFolderKey"), passKey, folderKey));
    char code[FolderKeys::kCheckCodeLen + 1];
    FolderKeys::calcCheckCode(passKey, folderKey, code);
    EXPECT_EQ(member(requests[0], "param/checkCode"), code);

    const DataSet settings = database.db->get("/config/cloudbackup", nullptr, false, true);
    EXPECT_EQ(member(settings, "encryptionMode"), "SecretKeyEncryption");
    EXPECT_EQ(member(settings, "passPhraseSalt"), member(requests[0], "param/passPhraseSalt"));
    EXPECT_EQ(member(task, "result/passPhraseSalt"), member(requests[0], "param/passPhraseSalt"));
    EXPECT_NE(member(settings, "sharedSecret"), b64(std::string(passKey, sizeof passKey))) << "masked on reads";
    EXPECT_EQ(module->storedSharedSecret(), b64(std::string(passKey, sizeof passKey)));
}

TEST_F(ManagementModuleFoldersTest, AttachAnswersByTheFolderAndTheStoredKey) {
    signIn();
    int since = sPortal->mark();
    DataSet task = runTask("attachFolder", "<obj/>");
    EXPECT_EQ(member(task, "result/attachFolderRC"), "OK");
    EXPECT_NE(member(task, "result/folderID"), "<null>");
    EXPECT_EQ(sent(since).size(), 1u);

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
        EXPECT_EQ(member(task, "description"), "Completed OK") << c.stored;
        EXPECT_EQ(member(task, "result/attachFolderRC"), c.rc) << c.stored << c.checkCodeOf;
        const std::vector<DataSet> requests = sent(since);
        ASSERT_EQ(requests.size(), c.requests) << c.stored << c.checkCodeOf;
        if (c.requests == 2) {
            EXPECT_EQ(member(requests[1], "name"), "attachEncryptedFolder");
        }
        if (std::string(c.rc) == "OK") {
            EXPECT_EQ(member(task, "result/folderID"), "4711");
            EXPECT_EQ(member(task, "result/passPhraseSalt"), b64(mSalt));
        } else {
            EXPECT_EQ(member(task, "result/passPhraseSalt"), b64(mSalt));
            EXPECT_EQ(member(task, "result/encryptionMode"), "SecretKeyEncryption");
            EXPECT_NE(member(task, "result/encryptedFolderKey"), "<null>");
        }
    }
}

TEST_F(ManagementModuleFoldersTest, EncryptedAttachWithThePassphrase) {
    signIn();
    portalHasEncryptedFolder(kPassphrase);
    const DataSet first = runTask("attachFolder", "<obj/>");
    const std::string key = member(first, "result/encryptedFolderKey");
    const std::string attach = "<obj><att id=\"encryptedFolderKey\"><val>" + key +
                               "</val></att><att id=\"passPhraseSalt\"><val>" + b64(mSalt) +
                               "</val></att><att id=\"sharedSecret\"><val>";
    const DataSet task = runTask("attachEncryptedFolder", attach + kPassphrase + "</val></att></obj>");
    EXPECT_EQ(member(task, "result/attachFolderRC"), "OK");
    EXPECT_EQ(member(task, "result/folderID"), "4711");

    const int since = sPortal->mark();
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
    EXPECT_EQ(error("createFolder", "<obj/>"), "The device is not connected to the Portal.");
    EXPECT_EQ(error("attachFolder", "<obj/>"), "The device is not connected to the Portal.");
    signIn();
    EXPECT_EQ(error("attachEncryptedFolder", "<obj><att id=\"encryptedFolderKey\"><val>x</val></att></obj>"),
              "Failed to get passPhraseSalt");
    EXPECT_EQ(error("attachEncryptedFolder", "<obj/>"), "Failed to get encryptedFolderKey");
    EXPECT_EQ(error("createFolder", "<obj/>"), "Failed to get encryption mode");
    EXPECT_EQ(error("isPassphraseValid", "<obj/>"), "Failed to get sharedSecret");
    EXPECT_EQ(error("attachMultiFolders", "<obj/>"),
              "Internal Error - ManagementModule got unexpected command attachMultiFolders");
}

TEST_F(ManagementModuleFoldersTest, PassphraseCheck) {
    // Without a user name the passphrase is still checked.
    bool valid = false;
    DataSet answer = module->isPassphraseValid("Alice#1234567", valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(member(answer, "isValid"), "true");
    EXPECT_EQ(member(answer, "validPassphraseRC"), "FailedToGetUser");
    answer = module->isPassphraseValid("short", valid);
    EXPECT_FALSE(valid);
    EXPECT_EQ(member(answer, "validPassphraseRC"), "InvalidLength");

    signIn();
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
        EXPECT_EQ(member(answer, "isValid"), c.isValid) << c.passphrase;
        EXPECT_EQ(member(answer, "validPassphraseRC"), c.rc) << c.passphrase;
    }
}

}  // namespace
