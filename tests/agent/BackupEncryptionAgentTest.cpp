// Setting the backup folder up encrypted with the user's own passphrase
// through zovractl, against zovra-agent and the test portal: the passphrase
// asked for (never on the command line, in the event log or the agent's
// trace), a passphrase the policy refuses told apart with exit status 4, the
// mode kept in the configuration and the next backup's chunks encrypted
// under a key only that passphrase unwraps; and a backup start that cannot
// proceed ends with its reason instead of holding the run's slot.
#include "tests/agent/BackupRunFixture.h"
#include "tests/cli/ZovractlRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace backuprun;

const char kPassphrase[] = "Own backup phrase 7!";
const std::vector<std::string> kCreate = {"command",       "exec", "/status/services", "createFolderAndSave",
                                          "encryptionMode", "SecretKeyEncryption", "--secret", "sharedSecret"};

class BackupEncryptionAgentTest : public BackupRunFixture {
protected:
    void signInToPortal() override {
        const ZovractlResult signin =
            runZovractl({"signin", "-u", "bob", "-p", "bob password", AgentPortal::kName}, agent->socketPath());
        ASSERT_EQ(signin.exit, 0) << signin.out << signin.err << agent->output();
    }
    ZovractlResult zovractl(const std::vector<std::string>& args, const std::string& input = "") {
        return runZovractl(args, agent->socketPath(), input);
    }
    // The device's requests of that command the portal got since the mark.
    size_t requested(const char* command, int since) {
        size_t count = 0;
        for (JsonValue& entry : sPortal->log({{"kind", "request"}, {"path", "/devices/" + device}}, since))
            count += text(DataSet::fromXML(entry["body"].asString()), "name") == command;
        return count;
    }
    size_t creations(int since) { return requested("createBackupFolder", since); }
    // The stored backup is readable only with the folder key that the
    // portal keeps wrapped under the passphrase's key.
    void expectStoredUnder(const std::string& passphrase) {
        const JsonValue kept = sPortal->command({{"cmd", "folder"}, {"device", device}})["folder"];
        ASSERT_EQ(kept["encryptionMode"].asInt(), 2) << kept.dump();
        const std::string salt = StringUtils::base64Decode(kept["passPhraseSalt"].asString());
        char passphraseKey[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey(passphrase, salt, passphraseKey);
        char key[FolderKeys::kKeyLen];
        ASSERT_TRUE(FolderKeys::getFolderKey(kept["encryptedFolderKey"].asString(), passphraseKey, key));
        folderKey.assign(key, sizeof key);
        storeFolder = kept["folderID"].asInt();
        ASSERT_EQ(storedFiles().count("root/docs/sub/b.txt"), 1u);
        for (const auto& file : contents) {
            SCOPED_TRACE(file.first);
            const std::string full = "root/docs/" + file.first;
            const size_t slash = full.rfind('/');
            EXPECT_TRUE(restored(full.substr(0, slash), full.substr(slash + 1)) == file.second);
        }
    }
    // Once the folder is attached, a backup-start succeeds and stores cipher
    // text under the passphrase.
    void backUpOnceTheFolderIsReady() {
        ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "OK"; }))
            << DataSet::toXML(apiGet(client, "/proc/backup/status")) << agent->output();
        const ZovractlResult run = zovractl({"backup-start"});
        EXPECT_EQ(run.out, "Completed successfully\n") << run.err << agent->output();
        EXPECT_EQ(run.exit, 0);
        ASSERT_NO_FATAL_FAILURE(expectStoredUnder(kPassphrase));
    }
    std::string eventLog() {
        return shell("sqlite3 \"$(find '" + temp.path() + "' -name logs.db | head -1)\" \"select * from logs\" 2>&1");
    }
};

// Before any folder: a start ends with the reason; a passphrase the policy
// refuses is told apart and nothing is created; the passphrase typed at the
// prompt creates the folder, whose mode the configuration keeps, and the
// next backups, also after the device attached the folder again with what
// was saved, store only cipher text. The passphrase is nowhere in the event
// log or the trace, even at the highest debug level.
TEST_F(BackupEncryptionAgentTest, AFolderCreatedWithAPassphraseEncryptsTheBackup) {
    folder = {{"missing", true}, {"answer", JsonValue::Object{{"compressionMethod", "Gzip"}}}};
    sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
    ASSERT_NO_FATAL_FAILURE(putSettings());
    ASSERT_NO_FATAL_FAILURE(signInToPortal());
    ASSERT_NO_FATAL_FAILURE(putSettings());
    ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "NoFolder"; }))
        << DataSet::toXML(apiGet(client, "/proc/backup/status")) << agent->output();
    const ZovractlResult none = zovractl({"backup-start"});
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Failed: Backup cannot start: No backup folder exists for this device\n");
    EXPECT_EQ(none.exit, 4);

    const struct {
        std::string passphrase;
        std::string reason;
    } refused[] = {
        {"Sh0rt!", "it is too short"},
        {"only letters and spaces", "it needs a letter, a digit and a special character"},
        {"bob's phrase 7!", "it contains the user name"},
    };
    const int before = sPortal->mark();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.passphrase);
        const ZovractlResult result = zovractl(kCreate, c.passphrase + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "The passphrase was refused: " + c.reason + "\n");
        EXPECT_EQ(result.exit, 4);
    }
    EXPECT_EQ(creations(before), 0u);
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "encryptionMode"), "NoEncryption");

    ASSERT_EQ(zovractl({"dbg", "0xffffffff"}).exit, 0);
    const ZovractlResult created =
        runZovractlOnTerminal(kCreate, agent->socketPath(), std::string(kPassphrase) + "\r", "Enter sharedSecret: ");
    EXPECT_EQ(created.exit, 0) << created.out;
    EXPECT_NE(created.out.find("Enter sharedSecret: ********************"), std::string::npos) << created.out;
    EXPECT_NE(created.out.find("Create folder: Finished Successfully\r\n"), std::string::npos) << created.out;
    EXPECT_EQ(created.out.find(kPassphrase), std::string::npos) << created.out;
    EXPECT_EQ(creations(before), 1u);
    ASSERT_EQ(zovractl({"dbg", "0x3f"}).exit, 0);

    const DataSet settings = apiGet(client, "/config/cloudbackup");
    EXPECT_EQ(text(settings, "encryptionMode"), "SecretKeyEncryption");
    EXPECT_NE(text(settings, "sharedSecret"), "");
    EXPECT_NE(text(settings, "passPhraseSalt"), "");
    ASSERT_NO_FATAL_FAILURE(backUpOnceTheFolderIsReady());

    // What was saved unlocks the folder when the device attaches again.
    put("later.txt", "backed up after the folder was attached again");
    const int reattach = sPortal->mark();
    const ZovractlResult reconnect = zovractl({"command", "exec", "/status/services", "reconnect"});
    EXPECT_EQ(reconnect.exit, 0) << reconnect.err;
    ASSERT_TRUE(eventually([&] { return requested("attachEncryptedFolder", reattach) == 1; })) << agent->output();
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/proc/backup/status"), "id") == "OK" &&
               apiGet(client, "/status/sync/backupTaskId") != DataSet::NullDataSet;
    })) << DataSet::toXML(apiGet(client, "/proc/backup/status")) << agent->output();
    const ZovractlResult again = zovractl({"backup-start"});
    EXPECT_EQ(again.out, "Completed successfully\n") << again.err << agent->output();
    EXPECT_EQ(again.exit, 0);
    ASSERT_NO_FATAL_FAILURE(expectStoredUnder(kPassphrase));

    EXPECT_EQ(eventLog().find(kPassphrase), std::string::npos);
    EXPECT_EQ(agent->output().find(kPassphrase), std::string::npos);
    EXPECT_EQ(slurp(agent->dbFile()).find(kPassphrase), std::string::npos);
}

// The folder's creation fails at the portal while the device attaches
// afresh: a start ends at once with that reason, again on the next start
// rather than "already running"; a creation the portal refuses through
// zovractl says so with exit status 4; once the folder is created, backups
// run.
TEST_F(BackupEncryptionAgentTest, AStartAfterAFailedCreationEndsWithTheReasonAndRunsOnceTheFolderIsMade) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    // Signed in through single sign-on, the agent creates a folder the
    // portal says it lacks.
    ASSERT_EQ(200, agenttest::apiPut(client, "/status/agent/ssoServer", "<val>sso.portal.test</val>"));
    sPortal->command({{"cmd", "folder"},
                      {"device", device},
                      {"folder", JsonValue::Object{{"missing", true},
                                                   {"answer", JsonValue::Object{{"compressionMethod", "Gzip"}}}}}});
    TestPortal::Route refusal;
    refusal.method = "POST";
    refusal.path = "/devices/" + device;
    refusal.body = "<obj><att id=\"rc\"><val>1</val></att></obj>";
    sPortal->route(refusal, "createBackupFolder");
    const int since = sPortal->mark();
    // Settings put again without a stored key attach the folder afresh.
    ASSERT_NO_FATAL_FAILURE(putSettings());
    ASSERT_TRUE(eventually([&] {
        return agent->output().find("rcvResponse: Create folder failed: Internal server error") != std::string::npos;
    })) << agent->output();
    EXPECT_EQ(creations(since), 1u);
    EXPECT_EQ(text(apiGet(client, "/proc/backup/status"), "id"), "Attaching");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const ZovractlResult start = zovractl({"backup-start"});
        EXPECT_EQ(start.out, "");
        const std::string end = "Backup failed: Backup cannot start: Create folder failed: Internal server error\n";
        ASSERT_GE(start.err.size(), end.size()) << start.err;
        EXPECT_EQ(start.err.substr(start.err.size() - end.size()), end) << start.err;
        EXPECT_EQ(start.exit, 4);
    }

    const ZovractlResult refused = zovractl(kCreate, std::string(kPassphrase) + "\n");
    EXPECT_EQ(refused.out, "");
    const std::string said = "\nCreate folder: Failure\n";
    ASSERT_GE(refused.err.size(), said.size()) << refused.err;
    EXPECT_EQ(refused.err.substr(refused.err.size() - said.size()), said) << refused.err;
    EXPECT_EQ(refused.exit, 4);
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "encryptionMode"), "NoEncryption");

    sPortal->command({{"cmd", "clear_routes"}});
    const ZovractlResult created = zovractl(kCreate, std::string(kPassphrase) + "\n");
    EXPECT_EQ(created.out, "Create folder: Finished Successfully\n") << created.err;
    EXPECT_EQ(created.exit, 0);
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "encryptionMode"), "SecretKeyEncryption");
    ASSERT_NO_FATAL_FAILURE(backUpOnceTheFolderIsReady());
}

// A device whose backup folder holds a backup: setting up encryption (or
// any new folder) is refused with the reason and exit status 4, nothing
// reaches the portal and the device still lists and reaches its backup;
// also after it attached the folder again and knows of the backup only
// from the portal's history.
TEST_F(BackupEncryptionAgentTest, AFolderThatHoldsABackupIsNeverReplaced) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const ZovractlResult first = zovractl({"backup-start"});
    ASSERT_EQ(first.out, "Completed successfully\n") << first.err << agent->output();
    const int since = sPortal->mark();
    const std::string refusal =
        "Failed: This device already has backups in its backup folder at the portal. A new folder would leave "
        "them where this device can no longer restore them, so none was created: encryption is set up before "
        "the first backup.\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            const int reattach = sPortal->mark();
            ASSERT_EQ(zovractl({"command", "exec", "/status/services", "reconnect"}).exit, 0);
            ASSERT_TRUE(eventually([&] {
                return requested("attachFolder", reattach) >= 1 &&
                       text(apiGet(client, "/proc/backup/status"), "id") == "OK";
            })) << agent->output();
        }
        const ZovractlResult encrypted = zovractl(kCreate, std::string(kPassphrase) + "\n");
        EXPECT_EQ(encrypted.out, "");
        EXPECT_EQ(encrypted.err, refusal);
        EXPECT_EQ(encrypted.exit, 4);
        const ZovractlResult plain =
            zovractl({"command", "exec", "/status/services", "createFolder", "encryptionMode", "NoEncryption"});
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, refusal);
        EXPECT_EQ(plain.exit, 4);
    }
    EXPECT_EQ(creations(since), 0u);
    EXPECT_EQ(sPortal->command({{"cmd", "folder"}, {"device", device}})["folder"]["folderID"].asInt(), kFolder);
    EXPECT_EQ(text(apiGet(client, "/config/cloudbackup"), "encryptionMode"), "NoEncryption");
    const ZovractlResult listed = zovractl({"command", "exec", "/status/sync", "listSnapshots"});
    EXPECT_EQ(listed.exit, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;
    const ZovractlResult again = zovractl({"backup-start"});
    EXPECT_EQ(again.out, "Completed successfully\n") << again.err << agent->output();
}

}  // namespace
