// zovra-agent backing a share tree up to the test portal: a manual run
// started through the local socket reaches the portal's store with every
// selected file (compressed and encrypted under the folder's key) and the
// device's configuration without its passwords; a second run sends nothing;
// an appended file and a deleted one give one upload of the missing chunks
// and one deletion; the history and the event log show each end; a cancel, a
// stop of the agent and the portal's refusal of the folder end a run.
#include "tests/agent/BackupRunFixture.h"
#include "tests/cli/ZovractlRunner.h"

#include "common/tBaseTimeDate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace backuprun;

class BackupRunAgentTest : public BackupRunFixture {};

TEST_F(BackupRunAgentTest, ARunStoresTheTreeAndTheNextRunsSendOnlyTheChanges) {
    put("big.bin", noise(20 << 20, 7));
    put("caf\xc3\xa9/na\xc3\xafve \xe2\x82\xac.txt", "utf-8 names");
    ASSERT_EQ(0, ::setxattr((docs + "/a.txt").c_str(), "user.colour", "blue", 4, 0));
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    EXPECT_EQ(runBackup(), "Completed successfully") << agent->output();

    std::map<std::string, JsonValue> stored = storedFiles();
    std::set<std::string> names;
    for (const auto& entry : stored) names.insert(entry.first);
    for (const char* expected : {"root", "root/docs", "root/docs/link", "root/docs/empty", "root/docs/sub",
                                 "root/docs/caf\xc3\xa9"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
    for (const auto& file : contents) {
        SCOPED_TRACE(file.first);
        const std::string full = "root/docs/" + file.first;
        ASSERT_EQ(names.count(full), 1u);
        const size_t slash = full.rfind('/');
        EXPECT_TRUE(restored(full.substr(0, slash), full.substr(slash + 1)) == file.second);
    }
    EXPECT_NE(stored["root/docs/a.txt"]["attributes"].asString().find("AdditionalAttr="), std::string::npos)
        << stored["root/docs/a.txt"].dump();
    EXPECT_TRUE(eventually([&] { return logged(20010).find("manual") != std::string::npos; })) << logged(20010);

    // The configuration copy the run sent holds no password value, neither
    // the one of the folder key nor its obscured form.
    const std::string live = slurp(agent->dbFile());
    const size_t at = live.find("<att id=\"sharedSecret\">");
    ASSERT_NE(at, std::string::npos) << live;
    const size_t from = live.find("<val>", at) + 5;
    const std::string secret = live.substr(from, live.find('<', from) - from);
    ASSERT_GT(secret.size(), 8u) << live;
    const std::string copy = slurp(temp / "devconf/db.xml");
    ASSERT_NE(copy.find("CloudBackupSettings"), std::string::npos);
    EXPECT_EQ(copy.find(secret), std::string::npos);
    struct stat info {};
    ASSERT_EQ(0, ::stat((temp / "devconf/db.xml").c_str(), &info));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string configPath;
    for (const std::string& name : names)
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "/db.xml") == 0) configPath = name;
    ASSERT_NE(configPath, "") << "no configuration file stored";
    const std::string sentCopy = restored(configPath.substr(0, configPath.rfind('/')), "db.xml");
    EXPECT_NE(sentCopy.find("CloudBackupSettings"), std::string::npos);
    EXPECT_EQ(sentCopy.find(secret), std::string::npos);

    int since = sPortal->mark();
    EXPECT_EQ(runBackup(), "Completed successfully");
    EXPECT_TRUE(requests(50, since).empty() && requests(65, since).empty());
    EXPECT_TRUE(requests(30, since).empty());
    for (const JsonValue& deletion : requests(190, since)) ADD_FAILURE() << "deleted: " << deletion.dump();
    EXPECT_EQ(storedFiles().size(), stored.size()) << "the share is kept with all its files";

    // The big file grows at its end: only its last chunks travel.
    const size_t chunks = requests(30, 0).size();
    put("big.bin", contents["big.bin"] + noise(1000, 8));
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    since = sPortal->mark();
    EXPECT_EQ(runBackup(), "Completed successfully");
    std::vector<JsonValue> transactions = requests(65, since);
    for (const JsonValue& t : requests(50, since)) transactions.push_back(t);
    std::set<std::string> sent;
    for (const JsonValue& t : transactions) sent.insert(t["name"].asString());
    // The folder that lost a file may have changed its time (then its record goes too).
    sent.erase("sub");
    EXPECT_EQ(sent, (std::set<std::string>{"big.bin"}));
    EXPECT_LE(requests(30, since).size(), 2u) << "of " << chunks;
    EXPECT_TRUE(restored("root/docs", "big.bin") == contents["big.bin"]);
    const std::vector<JsonValue> deletions = requests(190, since);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0]["entries"].asArray().size(), 1u);
    EXPECT_EQ(storedFiles().count("root/docs/sub/gone.txt"), 0u);
}

// Each generation of portal gets a file's transaction in its own messages:
// before 4.0.23 the transaction starts on its own (50) and its chunk lists
// follow (60), later the first chunk list opens it (65) and only entries
// without content (folders, empty files) start theirs on their own; before
// 4 a commit is 70, from 4 on 250. Whichever it is, the run stores every file.
class BackupRunPortalGenerationTest : public BackupRunFixture {
protected:
    void storesTheTreeThrough(const char* portalVersion, const std::set<int>& used, const std::set<int>& unused) {
        TestPortal::Account bob = account();
        if (portalVersion) bob.login["portalVersion"] = portalVersion;
        sPortal->account(bob);
        put("big.bin", noise(5 << 20, 11));
        portalHasEncryptedFolder();
        ASSERT_NO_FATAL_FAILURE(configureAndAttach());
        const int since = sPortal->mark();
        EXPECT_EQ(runBackup(), "Completed successfully") << agent->output();
        for (int type : used) EXPECT_FALSE(requests(type, since).empty()) << "message " << type << " never came";
        for (int type : unused)
            for (const JsonValue& request : requests(type, since))
                if (request.get("attributes", "").find("\nSize=0\n") == std::string::npos)
                    ADD_FAILURE() << "message " << type << ": " << request.dump();
        for (const auto& file : contents) {
            const std::string full = "root/docs/" + file.first;
            const size_t slash = full.rfind('/');
            EXPECT_TRUE(restored(full.substr(0, slash), full.substr(slash + 1)) == file.second) << file.first;
        }
    }
};

TEST_F(BackupRunPortalGenerationTest, ACurrentPortal) { storesTheTreeThrough(nullptr, {65, 250}, {50, 60, 70}); }

TEST_F(BackupRunPortalGenerationTest, APortalWhoseTransactionsStartOnTheirOwn) { storesTheTreeThrough("4.0.22", {50, 60, 250}, {65, 70}); }

TEST_F(BackupRunPortalGenerationTest, APortalBeforeVersion4) { storesTheTreeThrough("3.1.0", {50, 60, 70}, {65, 250}); }

// A cancel while chunks are in flight ends the run as the user's, closes the
// portal's snapshot with the cancelled run's code (a warning) and frees the module.
TEST_F(BackupRunAgentTest, ACancelMidRunEndsItAsCanceledByUser) {
    for (int i = 0; i < 6; ++i) put("big" + std::to_string(i) + ".bin", std::string(2 << 20, 'a' + i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"delay", 1}});
    const int since = sPortal->mark();
    const std::string before = endBeforeARun();
    AAPITestResponse answer;
    ASSERT_TRUE(client.request(3, "/status/sync", command("start"), answer));
    ASSERT_TRUE(eventually([&] { return !requests(30, since).empty(); })) << agent->output();
    ASSERT_TRUE(client.request(3, "/status/sync", command("cancel"), answer));
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(eventually([&] { return lastEnd() != before; })) << agent->output();
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Canceled by user");
    const std::vector<JsonValue> ends = requests(100, since);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["rc"].asString(), "warning");
    // Started at once, while the cancelled run's link may still be open: the
    // next run is not cancelled with it and stores every file.
    EXPECT_EQ(runBackup(), "Completed successfully") << agent->output();
    const std::map<std::string, JsonValue> stored = storedFiles();
    for (const auto& file : contents) EXPECT_EQ(stored.count("root/docs/" + file.first), 1u) << file.first;
}

// The link drops mid-run and the portal comes back without what it had
// taken (no snapshot open, no file): the run must not end as a success,
// though it went on to its end; a later run stores every file. The agent
// runs a backup that failed for a transient reason again once the folder
// is attached anew, and takes the portal's history then: either may come
// before or after the run's end, so the user's start may find that run
// under way and be refused as running, and a run started before the new
// link stands fails for the link and is retried; the history never goes
// back to an end before the failed run's.
TEST_F(BackupRunAgentTest, ARunWhosePortalLostTheDataMidRunIsNoSuccess) {
    for (int i = 0; i < 3; ++i) put("big" + std::to_string(i) + ".bin", noise(1 << 20, 30 + i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    // The portal takes each chunk at once and answers none, so the run is
    // still under way when the link goes.
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"hold", 1000000}});
    const int since = sPortal->mark();
    const std::string before = endBeforeARun();
    ASSERT_NO_FATAL_FAILURE(taskCommand("start"));
    ASSERT_TRUE(eventually([&] { return !requests(30, since).empty(); })) << agent->output();
    // What the portal refuses of the run's remains is the point of the case.
    sPortal->allowRefusals({{"kind", "refusal"}, {"code", 1001}});
    sPortal->command({{"cmd", "cloudfs_forget"}, {"folder", kFolder}});
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    sPortal->command({{"cmd", "close"}, {"conn", requests(30, since)[0]["conn"]}});
    // The end and its result from one reading, before the history is the portal's again.
    DataSet lost;
    ASSERT_TRUE(eventually([&] { return newEnd(lost = apiGet(client, "/proc/backup/history"), before); }, 300000))
        << agent->output();
    EXPECT_NE(text(lost, "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_NE(text(lost, "syncLastStatus/lastSyncRC"), "success");
    const std::string lostEnd = text(lost, "syncLastStatus/lastEndedSync");
    EXPECT_TRUE(eventually([&] { return apiGet(client, "/status/sync/backupTaskId") != DataSet::NullDataSet; }));

    // The end time has whole seconds: a run started now ends with another text.
    const time_t read = std::time(nullptr);
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > read; }));
    AAPITestResponse answer;
    ASSERT_TRUE(client.request(3, "/status/sync", command("start"), answer));
    if (answer.status != 200) {
        EXPECT_NE(answer.body.find("Cannot start backup: A backup task is already running"), std::string::npos)
            << answer.body;
    }
    DataSet next;
    const time_t lostAt = tDateTime(lostEnd).seconds();
    std::string older;
    ASSERT_TRUE(eventually(
        [&] {
            next = apiGet(client, "/proc/backup/history");
            const tDateTime ended(text(next, "syncLastStatus/lastEndedSync"));
            if (ended.isValid() && ended.seconds() < lostAt && older.empty()) older = DataSet::toXML(next);
            return newEnd(next, lostEnd) && text(next, "syncLastStatus/lastSyncResult") == "Completed successfully";
        },
        300000))
        << DataSet::toXML(next) << agent->output();
    EXPECT_EQ(older, "") << "the failed run's end gave way to an older one";
    const std::map<std::string, JsonValue> stored = storedFiles();
    for (const auto& file : contents) EXPECT_EQ(stored.count("root/docs/" + file.first), 1u) << file.first;
}

// The portal answers an attach that follows a failed run with its own,
// older history (it never heard that run's end): the failure stays what the
// history and zovractl's status show, and the portal's totals come in.
TEST_F(BackupRunAgentTest, AnAttachAfterAFailedRunKeepsThatRunsEnd) {
    const auto portalHistory = [](int totalFiles) {
        return JsonValue::Object{{"_class", "BackupHistory"},
                                 {"totalFiles", totalFiles},
                                 {"lastSuccessfulSync", "2020-01-02T03:05:05"},
                                 {"syncLastStatus", JsonValue::Object{{"_class", "SyncLastStatus"},
                                                                      {"lastSyncResult", "Completed successfully"},
                                                                      {"lastSyncRC", "success"},
                                                                      {"lastStartedSync", "2020-01-02T03:04:05"},
                                                                      {"lastEndedSync", "2020-01-02T03:05:05"}}}};
    };
    folder = {{"folderID", kFolder}, {"answer", JsonValue::Object{{"backupHistory", portalHistory(77)}}}};
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/history"), "totalFiles") == "77"; }));
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"error", 1}, {"text", "Quota exceeded"}});
    // The commit of a file whose chunks were refused is refused in turn.
    sPortal->allowRefusals({{"kind", "refusal"}, {"code", 1006}});
    const std::string failure = runBackup();
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    ASSERT_NE(failure, "Completed successfully") << agent->output();
    const DataSet failed = apiGet(client, "/proc/backup/history");
    // Files may have gone before the refusals: a partial result is no success either.
    ASSERT_NE(text(failed, "syncLastStatus/lastSyncRC"), "success") << DataSet::toXML(failed);

    // The settings put again attach the folder anew; its answer is told by its totals.
    folder["answer"] = JsonValue::Object{{"backupHistory", portalHistory(78)}};
    sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
    ASSERT_NO_FATAL_FAILURE(putSettings());
    DataSet after;
    ASSERT_TRUE(eventually([&] { return text(after = apiGet(client, "/proc/backup/history"), "totalFiles") == "78"; }))
        << agent->output();
    for (const char* field : {"syncLastStatus/lastSyncResult", "syncLastStatus/lastSyncRC",
                              "syncLastStatus/lastStartedSync", "syncLastStatus/lastEndedSync"})
        EXPECT_EQ(text(after, field), text(failed, field)) << field << DataSet::toXML(after);
    EXPECT_EQ(text(after, "lastSuccessfulSync"), text(failed, "lastSuccessfulSync"));
    const ZovractlResult status = runZovractl({"status"}, agent->socketPath());
    EXPECT_NE(status.out.find("Last backup status : " + failure + "\n"), std::string::npos) << status.out;
}

// The link drops mid-run and comes back: zovractl's progress shows the run
// waiting for the portal, never failing, and the run ends in success with
// every file stored.
TEST_F(BackupRunAgentTest, ARunThatWaitsOutALostLinkNeverShowsAFailure) {
    for (int i = 0; i < 3; ++i) put("big" + std::to_string(i) + ".bin", noise(1 << 20, 60 + i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const int since = sPortal->mark();
    sPortal->command({{"cmd", "cloudfs_drop"}, {"msg_type", 30}});
    const ZovractlResult run = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_FALSE(sPortal->log({{"kind", "cloudfs_drop"}}, since).empty());
    EXPECT_EQ(run.out, "Completed successfully\n") << run.err << agent->output();
    EXPECT_EQ(run.exit, 0);
    EXPECT_NE(run.err.find("Waiting for the portal connection"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("failure"), std::string::npos) << run.err;
    const std::map<std::string, JsonValue> stored = storedFiles();
    for (const auto& file : contents) EXPECT_EQ(stored.count("root/docs/" + file.first), 1u) << file.first;
}

// The history counts the bytes that went to the portal: a copy of a file
// the portal holds sends none of its chunks.
TEST_F(BackupRunAgentTest, TheTransferredSizeIsWhatWasSent) {
    put("big.bin", noise(4 << 20, 41));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    EXPECT_GE(lastTransferredSize(), 4 << 20);
    put("copy.bin", contents["big.bin"]);
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    EXPECT_LT(lastTransferredSize(), 256 << 10) << logged(20010);
}

// The folder turns out protected by a passphrase this device lacks: a start
// ends at once with that reason instead of holding the run's slot while it
// waits for a portal that will not change its answer, and the next start
// is not refused as "already running".
TEST_F(BackupRunAgentTest, AStartThatCannotProceedEndsAtOnceWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const std::string salt("\x01\x02\x03\x04", 4);
    char passphraseKey[FolderKeys::kKeyLen];
    FolderKeys::passphraseKey("the owner's own passphrase", salt, passphraseKey);
    char key[FolderKeys::kKeyLen];
    FolderKeys::createFolderKey(key);
    const auto b64 = [](const std::string& bytes) {
        return StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
    };
    folder = {{"folderID", kFolder},
              {"encryptionMode", 2},
              {"encryptedFolderKey", b64(FolderKeys::wrapFolderKey(passphraseKey, key))},
              {"passPhraseSalt", b64(salt)},
              {"folderKey", b64(std::string(key, sizeof key))},
              {"passphrase", "the owner's own passphrase"}};
    sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
    // Put again without a stored key, the settings attach the folder afresh.
    ASSERT_NO_FATAL_FAILURE(putSettings());
    ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "PermissionDenied"; }))
        << DataSet::toXML(apiGet(client, "/proc/backup/status"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string result = runBackup();
        EXPECT_EQ(result.rfind("Backup cannot start: ", 0), 0u) << result;
        EXPECT_NE(result.find("passphrase"), std::string::npos) << result;
        EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncRC"), "failure");
    }
}

// A portal that answers that the device has no backup folder (code 3) ends
// the run for good: the module shows NoFolder and drops the scheduled task.
TEST_F(BackupRunAgentTest, APortalWithoutTheFolderEndsTheRunAndTheSchedule) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    sPortal->command({{"cmd", "cloudfs_error"}, {"msg_type", 110}, {"code", 3}, {"text", "Folder does not exist"}});
    EXPECT_EQ(runBackup(), "Folder does not exist") << agent->output();
    EXPECT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "NoFolder"; }))
        << DataSet::toXML(apiGet(client, "/proc/backup/status"));
    EXPECT_TRUE(eventually([&] { return apiGet(client, "/status/sync/backupTaskId") == DataSet::NullDataSet; }));
}

}  // namespace

namespace {

// Stopping the agent while chunks are in flight stops the run first: the
// agent waits for the run's threads and exits cleanly.
TEST_F(BackupRunAgentTest, StoppingTheAgentMidRunEndsTheRunAndThenTheAgent) {
    for (int i = 0; i < 4; ++i) put("big" + std::to_string(i) + ".bin", noise(1 << 20, 20 + i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"delay", 1}});
    const int since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(taskCommand("start"));
    ASSERT_TRUE(eventually([&] { return !requests(30, since).empty(); })) << agent->output();
    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
}

// The agent is killed mid-run, with many small files' commits at the portal
// still unanswered (held), and started again: the next run stores every file
// once, whole, and deletes nothing.
TEST_F(BackupRunAgentTest, AnAgentKilledMidRunStoresEveryFileOnceInTheNextRun) {
    for (int i = 0; i < 300; ++i)
        put("many/f" + std::to_string(i) + ".bin", noise(1024 + 7 * static_cast<size_t>(i), 500 + i));
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    // Commits are answered only in batches of 1000: the run cannot end before the kill.
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 250}, {"hold", 1000}});
    const int since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(taskCommand("start"));
    ASSERT_TRUE(eventually([&] { return requests(250, since).size() >= 100; })) << agent->output();
    client.disconnect();
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    EXPECT_NE(agent->waitExit(), -1);
    sPortal->command({{"cmd", "transfer_clear_scripts"}});

    std::map<std::string, std::string> env = agentEnv;
    env["ZOVRA_DEVCONF_CACHE_DIR"] = temp / "devconf";
    agent->start({}, env);
    ASSERT_TRUE(agent->connect(client)) << agent->output();
    ASSERT_TRUE(eventually([&] { return apiGet(client, "/status/sync/backupTaskId") != DataSet::NullDataSet; }))
        << agent->output();
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
    EXPECT_EQ(runBackup(), "Completed successfully") << agent->output();

    // The files the killed run committed unanswered are committed again, in
    // the new run's snapshot; no chunk is put twice.
    std::map<std::string, int> puts;
    for (const JsonValue& put : requests(30, since)) ++puts[put["chunk_id"].asString()];
    for (const auto& put : puts) EXPECT_EQ(put.second, 1) << put.first;
    const std::map<std::string, JsonValue> stored = storedFiles();
    long long lastSnapshot = 0;
    for (const auto& file : stored) lastSnapshot = std::max(lastSnapshot, static_cast<long long>(file.second["snapshot"].asNumber()));
    for (const auto& file : contents) {
        SCOPED_TRACE(file.first);
        const std::string full = "root/docs/" + file.first;
        ASSERT_EQ(stored.count(full), 1u);
        EXPECT_EQ(static_cast<long long>(stored.at(full)["snapshot"].asNumber()), lastSnapshot);
        // A few read back whole: each read costs a pass over the store.
        if (std::set<std::string>{"many/f0.bin", "many/f150.bin", "many/f299.bin", "a.txt"}.count(file.first)) {
            const size_t slash = full.rfind('/');
            EXPECT_TRUE(restored(full.substr(0, slash), full.substr(slash + 1)) == file.second);
        }
    }
    for (const JsonValue& deletion : requests(190, since)) ADD_FAILURE() << "deleted: " << deletion.dump();
}

class BackupScheduleAgentTest : public BackupRunFixture {
protected:
    BackupScheduleAgentTest() {
        agentEnv["ZOVRA_BACKUP_START_DELAY"] = "0";
        scheduleTopic =
            "<obj class=\"BackupScheduleTopic\">" + att("overrideTemplate", "true") +
            "<att id=\"schedule\"><obj class=\"Schedule\">" + att("mode", "interval") +
            "<att id=\"interval\"><obj class=\"IntervalSchedule\">" + att("hours", "0") + att("minutes", "1") +
            "</obj></att></obj></att></obj>";
    }
};

// A one-minute interval without a start delay backs up by itself, recorded
// as a scheduled run.
TEST_F(BackupScheduleAgentTest, AOneMinuteIntervalRunsTheBackupByItself) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_TRUE(eventually([&] { return logged(20010).find("scheduled") != std::string::npos; }, 240000))
        << logged(20010) << agent->output();
    EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(storedFiles().count("root/docs/sub/b.txt"), 1u);
    EXPECT_EQ(logged(20010).find("manual"), std::string::npos) << logged(20010);
}

// A zone far from UTC, without daylight saving.
class BackupRunClockAgentTest : public BackupRunFixture {
protected:
    BackupRunClockAgentTest() { agentEnv["TZ"] = "Asia/Kathmandu"; }
};

// A command tells the run it asked for by the run's recorded end read
// against the clock the backup status carries: the record, the agent's own
// or the portal's copy taken at an attach, is on that clock and never
// after it.
TEST_F(BackupRunClockAgentTest, TheStatusClockIsTheClockOfTheRecordedRuns) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    const auto expectOnTheClock = [&](const char* which) {
        const DataSet status = apiGet(client, "/proc/backup/backupStatus");
        const tDateTime clock(text(status, "deviceTime/LocalTime"));
        const tDateTime started(text(status, "backupHistory/syncLastStatus/lastStartedSync"));
        const tDateTime ended(text(status, "backupHistory/syncLastStatus/lastEndedSync"));
        ASSERT_TRUE(clock.isValid() && started.isValid() && ended.isValid()) << which << DataSet::toXML(status);
        EXPECT_LE(started.seconds(), ended.seconds()) << which << DataSet::toXML(status);
        EXPECT_LE(ended.seconds(), clock.seconds()) << which << DataSet::toXML(status);
        // Far less than the zone's offset from UTC.
        EXPECT_LT(clock.seconds() - ended.seconds(), 1800) << which << DataSet::toXML(status);
    };
    expectOnTheClock("the agent's record: ");
    const int since = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(putSettings());
    ASSERT_TRUE(eventually([&] {
        bool attached = false;
        for (const JsonValue& entry : sPortal->log({{"kind", "request"}}, since))
            attached = attached ||
                       (entry.has("body") && entry["body"].asString().find(">attachFolder<") != std::string::npos);
        return attached && text(apiGet(client, "/proc/backup/status"), "id") == "OK";
    })) << agent->output();
    expectOnTheClock("the portal's copy: ");
}

}  // namespace
