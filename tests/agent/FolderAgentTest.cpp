// zovra-agent signed in to the test portal creates its encrypted backup
// folder and attaches to it again over the local socket, as the tray does,
// and fetches the portal's single-sign-on ticket.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"

#include "common/StringUtils.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using agenttest::apiGet;

namespace {

// Sent to the agent as the shared secret and also used by the test to derive the same key itself.
const char kPassphrase[] = "Str0ng#Passphrase";

using datasettest::text;
using agenttest::eventually;

// Builds the XML of a command. The params text is inserted as it is, so it has to be XML already,
// as att() makes it; an empty string gives an empty param object.
std::string exec(const std::string& name, const std::string& params) {
    return "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>" + name +
           "</val></att><att id=\"param\"><obj>" + params + "</obj></att></obj>";
}

std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

class FolderAgentTest : public PortalAgentFixture {
protected:
    void SetUp() override {
        // An ASSERT inside startAgent only leaves that function, so the wrapper is needed to stop
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(startAgent());
        TestPortal::Account account;
        account.user = "folder-user";
        account.password = "folder password";
        account.device = "folder-pc";
        account.secret = "folder-secret";
        sPortal->account(account);
        ASSERT_EQ(agenttest::signIn(client, account.user, account.password), 200);
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << agent->output();
    }
    // Posts the command and waits for the end of the task it answers.
    DataSet runTask(const char* path, const std::string& name, const std::string& params) {
        AAPITestResponse answer;
        EXPECT_TRUE(client.request(3, path, exec(name, params), answer));
        EXPECT_EQ(answer.status, 200) << answer.body;
        // The command answers with the path of a background task, not with the result, and that
        // path is what gets polled.
        const std::string task = DataSet::fromXML(answer.body).value("");
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(task.rfind("/proc/bgtasks/", 0), 0u) << answer.body;
        DataSet ended;
        EXPECT_TRUE(eventually([&] {
            // The last reading is kept outside the lambda, so a timeout can print it and a success
            // returns it.
            ended = apiGet(client, task);
            // A status other than running is not enough: the end time must be there too, so a task
            // not yet fully written is polled again.
            return text(ended, "status") != "<null>" && text(ended, "status") != "running" &&
                   text(ended, "endTime") != "<null>";
        })) << DataSet::toXML(ended);
        return ended;
    }

};

TEST_F(FolderAgentTest, CreatesAnEncryptedFolderThenAttachesWithTheSavedKey) {
    const DataSet created =
        runTask("/status/services", "createFolderAndSave",
                att("encryptionMode", "SecretKeyEncryption") + att("sharedSecret", kPassphrase));
    EXPECT_EQ(text(created, "description"), "Completed OK") << DataSet::toXML(created);
    EXPECT_EQ(text(created, "result/createFolderRC"), "OK");
    const std::string folderId = text(created, "result/folderID");
    EXPECT_NE(folderId, "<null>");

    const DataSet settings = apiGet(client, "/config/cloudbackup");
    EXPECT_EQ(text(settings, "encryptionMode"), "SecretKeyEncryption") << DataSet::toXML(settings);
    const std::string salt = text(settings, "passPhraseSalt");
    // The salt in the task's result must be the one saved, or a key derived from it would not
    // match the folder's.
    EXPECT_EQ(salt, text(created, "result/passPhraseSalt"));
    char key[FolderKeys::kKeyLen];
    // The key is derived here from the passphrase and the saved salt, which gives the test the
    // exact value to look for in the settings and in the database file.
    FolderKeys::passphraseKey(kPassphrase, StringUtils::base64Decode(salt), key);
    const std::string secret = StringUtils::base64Encode(key, sizeof key);
    // The setting has to be present yet differ from the key; the second check alone would also
    // pass if nothing had been saved.
    EXPECT_NE(text(settings, "sharedSecret"), "<null>");
    EXPECT_NE(text(settings, "sharedSecret"), secret) << "the passphrase key is masked";
    EXPECT_EQ(agenttest::slurp(agent->dbFile()).find(secret), std::string::npos) << "stored in clear";

    const int since = sPortal->mark();
    // No passphrase goes along this time, so attaching can succeed only with what the creation
    // saved.
    const DataSet attached = runTask("/status/services", "attachFolderAndSave", "");
    EXPECT_EQ(text(attached, "result/attachFolderRC"), "OK") << DataSet::toXML(attached);
    EXPECT_EQ(text(attached, "result/folderID"), folderId);
    const std::vector<JsonValue> requests = sPortal->log({{"kind", "request"}, {"path", "/devices/folder-pc"}}, since);
    // Attaching takes two requests on the device's path, and the second carries the attach
    // command. The check is fatal because requests[1] is read next.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(text(DataSet::fromXML(requests[1]["body"].asString()), "name"), "attachEncryptedFolder");
}

TEST_F(FolderAgentTest, SingleSignOnTicketComesFromThePortal) {
    AAPITestResponse answer;
    ASSERT_TRUE(client.request(3, "/status/device", exec("getSSOTicket", ""), answer));
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The expected ticket contains the device name that SetUp gave the portal account, which ties
    // the answer to this device.
    EXPECT_EQ(text(DataSet::fromXML(answer.body), "ticket"), "token-for-folder-pc") << answer.body;
}

}  // namespace
