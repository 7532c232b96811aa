// zovra-agent binding the device to its backup folder on the test portal:
// the attach after sign-in with the folder's parameters under
// "/proc/backup", and each answer of the portal as the local interfaces see
// it (the status's desc and id, the last result) with the requests the
// portal got; encrypted folders unlocked with the empty or the user's
// passphrase, their keys kept in db.xml and masked on reads.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"

#include "common/AAPITypes.h"
#include "common/StringUtils.h"
#include "libcloudBackup/portal/FolderKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using agenttest::apiGet;
using agenttest::eventually;
using agenttest::signIn;
using agenttest::slurp;
using datasettest::text;

namespace {

const char kPassphrase[] = "Str0ng#Passphrase";

std::string b64(const std::string& bytes) {
    return StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
}

class BackupFolderAgentTest : public PortalAgentFixture {
protected:
    void SetUp() override {
        device = std::string("pc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sPortal->account(TestPortal::Account::subscriber("alice", device, {"Cloud Backup"}));
        ASSERT_NO_FATAL_FAILURE(startAgent());
    }
    // The backup settings: that encryption mode and passphrase, no stored key.
    void configure(const char* mode, const std::string& passphrase = "") {
        std::string body = "<obj class=\"CloudBackupSettings\"><att id=\"encryptionMode\"><val>" + std::string(mode) +
                           "</val></att>";
        if (!passphrase.empty()) body += "<att id=\"passPhrase\"><val>" + passphrase + "</val></att>";
        body += "<att id=\"applicationsTopic\"><obj class=\"BackupApplicationsTopic\"/></att></obj>";
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudbackup", body));
    }
    // Signs in with backup settings in place; the portal then pushes them
    // again, as it does after a sign-in, which attaches the folder.
    void signInAndWait() {
        ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
        ASSERT_EQ(200, signIn(client, "alice", "alice password"));
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << agent->output();
    }
    void portalFolder(const JsonValue::Object& folder) {
        sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
    }
    void script(const char* command, const std::string& body) {
        TestPortal::Route route;
        route.method = "POST";
        route.path = "/devices/" + device;
        route.body = body;
        sPortal->route(route, command);
    }
    // The folder requests the portal got since the mark.
    std::vector<std::string> sent(int since) {
        std::vector<std::string> names;
        for (JsonValue& entry : sPortal->log({{"kind", "request"}, {"path", "/devices/" + device}}, since)) {
            const std::string name = text(DataSet::fromXML(entry["body"].asString()), "name");
            if (name != "loginDevice") names.push_back(name);
        }
        return names;
    }
    DataSet status() { return apiGet(client, "/proc/backup/status"); }
    // Waits until the status id is one of the wanted ones.
    bool waitStatus(std::vector<std::string> ids) {
        return eventually([&] {
            const std::string id = text(status(), "id");
            for (const std::string& wanted : ids)
                if (id == wanted) return true;
            return false;
        });
    }
    std::string lastResult() { return text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"); }
    // An encrypted folder in that mode on the portal, wrapped under the
    // passphrase's key, with the check code the portal works out from
    // checkPassphrase.
    void portalHasEncryptedFolder(int mode, const std::string& passphrase, const std::string& checkPassphrase) {
        char passphraseKey[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, salt, passphraseKey);
        char folderKey[FolderKeys::kKeyLen];
        FolderKeys::createFolderKey(folderKey);
        secret = b64(std::string(passphraseKey, sizeof passphraseKey));
        portalFolder({{"folderID", 4711},
                      {"encryptionMode", mode},
                      {"encryptedFolderKey", b64(FolderKeys::wrapFolderKey(passphraseKey, folderKey))},
                      {"passPhraseSalt", b64(salt)},
                      {"folderKey", b64(std::string(folderKey, sizeof folderKey))},
                      {"passphrase", checkPassphrase}});
    }

    std::string device;
    const std::string salt = std::string("\x0a\x0b\x0c\x0d", 4);
    std::string secret;  // base64 of the passphrase key
};

TEST_F(BackupFolderAgentTest, SignedInDeviceAttachesItsFolderAndIsConfigured) {
    // An answer without the folder's history: the last result says so.
    portalFolder({{"folderID", 901},
                  {"answer", JsonValue::Object{{"averageBlockSizeKb", 128}, {"backupHistory", nullptr}}}});
    const int since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(signInAndWait());
    ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
    ASSERT_TRUE(waitStatus({"Configuring", "OK"})) << DataSet::toXML(status()) << agent->output();
    EXPECT_EQ(text(status(), "desc"), text(status(), "id"));
    const std::vector<JsonValue> requests = sPortal->log({{"kind", "request"}, {"path", "/devices/" + device}}, since);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(text(DataSet::fromXML(requests[0]["body"].asString()), "name"), "loginDevice");
    EXPECT_EQ(text(DataSet::fromXML(requests[1]["body"].asString()), "name"), "attachFolder");
    const DataSet backupStatus = apiGet(client, "/proc/backup/backupStatus");
    EXPECT_EQ(text(backupStatus, "averageBlockSizeKb"), "128");
    EXPECT_EQ(text(backupStatus, "averageMapFileSizeKb"), "640000");
    EXPECT_EQ(lastResult(), "Backup history details were not received from portal");
}

// Configuring lasts while the setup wizard runs; the tick after it has
// finished makes the folder ready and registers the scheduled backup.
TEST_F(BackupFolderAgentTest, FinishedWizardMakesTheAttachedFolderReady) {
    portalFolder({{"folderID", 903}});
    ASSERT_NO_FATAL_FAILURE(signInAndWait());
    ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
    ASSERT_TRUE(waitStatus({"Configuring"})) << DataSet::toXML(status()) << agent->output();
    EXPECT_EQ(DataSet::NullDataSet, apiGet(client, "/status/sync/backupTaskId")) << "no task while configuring";

    ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/setupWizardStatus", "<val>finished</val>"));
    ASSERT_TRUE(waitStatus({"OK"})) << DataSet::toXML(status()) << agent->output();
    EXPECT_TRUE(eventually([&] { return apiGet(client, "/status/sync/backupTaskId") != DataSet::NullDataSet; }))
        << agent->output();
}

TEST_F(BackupFolderAgentTest, ThePortalsAnswersAsTheStatusShowsThem) {
    portalFolder({{"folderID", 902}});
    ASSERT_NO_FATAL_FAILURE(signInAndWait());
    ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
    ASSERT_TRUE(waitStatus({"Configuring", "OK"})) << DataSet::toXML(status());
    const struct {
        const char* body;
        const char* id;
        const char* desc;
        const char* lastResult;
    } cases[] = {
        {"<obj><att id=\"rc\"><val>2</val></att></obj>", "InternalServerError", "Internal server error",
         "Internal server error"},
        {"<obj><att id=\"rc\"><val>3</val></att></obj>", "PermissionDenied", "Permission denied", "Permission denied"},
        {"<obj><att id=\"rc\"><val>7</val></att></obj>", "PermissionDenied", "Permission denied",
         "Too many attach attempts. The encryption passphrase is incorrect"},
        {"<obj><att id=\"rc\"><val>4</val></att><att id=\"encryptedFolderKey\"><val>a2V5</val></att>"
         "<att id=\"encryptionMode\"><val>1</val></att></obj>",
         "PermissionDenied", "Permission denied", "Failed to fetch the passphrase salt"},
        {"<obj><att id=\"rc\"><val>1</val></att>"
         "<att id=\"backupPassphraseProtectionPolicy\"><val>Required</val></att></obj>",
         "NoFolder", "No backup folder exists for this device", "No backup folder exists for this device"},
    };
    for (const auto& c : cases) {
        script("attachFolder", c.body);
        const int since = sPortal->mark();
        // A changed setting without a stored key attaches the folder again.
        ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
        ASSERT_TRUE(waitStatus({c.id})) << c.body << "\n" << DataSet::toXML(status());
        EXPECT_EQ(text(status(), "desc"), c.desc);
        EXPECT_EQ(lastResult(), c.lastResult);
        EXPECT_EQ(sent(since), std::vector<std::string>{"attachFolder"}) << c.body;
        EXPECT_EQ(text(status(), "backupPassphraseProtectionPolicy") == "Required", std::string(c.id) == "NoFolder");
    }
}

TEST_F(BackupFolderAgentTest, EncryptedFoldersAreUnlockedAndTheirKeysKeptMasked) {
    // The empty passphrase's folder: unlocked and its keys stored.
    portalHasEncryptedFolder(1, "", "");
    // The sign-in attaches the folder too, and its requests may still be on
    // their way once the link shows connected, so every attach counts: the
    // folder is attached first and unlocked last.
    int since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(signInAndWait());
    ASSERT_NO_FATAL_FAILURE(configure("NoEncryption"));
    ASSERT_TRUE(waitStatus({"Configuring", "OK"})) << DataSet::toXML(status()) << agent->output();
    std::vector<std::string> attaches;
    ASSERT_TRUE(eventually([&] {
        attaches = sent(since);
        return !attaches.empty() && attaches.back() == "attachEncryptedFolder";
    })) << ::testing::PrintToString(attaches);
    EXPECT_EQ(attaches.front(), "attachFolder");
    for (const std::string& name : attaches)
        EXPECT_TRUE(name == "attachFolder" || name == "attachEncryptedFolder") << name;
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "encryptionMode"), "RecoverableKeyEncryption");
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "passPhraseSalt"), b64(salt));
    const std::string shown = text(apiGet(client, "/config/cloudbackup"), "sharedSecret");
    EXPECT_NE(shown, "<null>");
    EXPECT_NE(shown, secret) << "masked on reads";
    const std::string stored = slurp(agent->dbFile());
    EXPECT_NE(stored.find("sharedSecret"), std::string::npos);
    EXPECT_NE(stored.find(b64(salt)), std::string::npos);
    EXPECT_EQ(stored.find(secret), std::string::npos) << "never in clear in db.xml";

    // The user's own passphrase: right, refused by the portal, wrong.
    const struct {
        const char* passphrase;
        const char* checkPassphrase;
        std::vector<std::string> requests;
        const char* id;
    } cases[] = {
        {kPassphrase, kPassphrase, {"attachFolder", "attachEncryptedFolder"}, "OK"},
        {kPassphrase, "An0ther#Passphrase", {"attachFolder", "attachEncryptedFolder"}, "PermissionDenied"},
        {"Wr0ng#Passphrase", kPassphrase, {"attachFolder"}, "PermissionDenied"},
    };
    for (const auto& c : cases) {
        portalHasEncryptedFolder(2, kPassphrase, c.checkPassphrase);
        since = sPortal->mark();
        ASSERT_NO_FATAL_FAILURE(configure("SecretKeyEncryption", c.passphrase));
        ASSERT_TRUE(waitStatus(std::string(c.id) == "OK" ? std::vector<std::string>{"Configuring", "OK"}
                                                         : std::vector<std::string>{c.id}))
            << c.passphrase << "\n" << DataSet::toXML(status());
        EXPECT_EQ(sent(since), c.requests) << c.passphrase;
        if (std::string(c.id) != "OK") {
            EXPECT_EQ(lastResult(), "The encryption passphrase is incorrect");
        }
    }

    // A recoverable-key configuration cannot open the user's own passphrase's folder.
    since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(configure("RecoverableKeyEncryption"));
    ASSERT_TRUE(waitStatus({"PermissionDenied"})) << DataSet::toXML(status());
    EXPECT_EQ(lastResult(),
              "You already have a passphrase protected backup. Select \"Use my own secret passphrase\", then enter "
              "your backup passphrase.");
    EXPECT_EQ(sent(since), std::vector<std::string>{"attachFolder"});
}

}  // namespace
