// Local changes of a synced folder reaching the test portal from the built
// zovra-agent: the portal pulls them over the sync connection (GetChanges,
// UploadFile) into its store; the cache row of an uploaded file is marked
// synced, a rename keeps the file's identity and a removal becomes a
// deleted record.
#include "tests/agent/SyncAgentFixture.h"
#include "tests/support/NoiseBytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace syncagent;
using agenttest::slurp;

using agenttest::noise;

class CloudSyncUploadAgentTest : public SyncAgentFixture {
protected:
    // The newest stored version of a file, null when the portal has none.
    JsonValue newestVersion(const std::string& path, const std::string& name) {
        for (const JsonValue& f : storedFiles())
            if (f["path"].asString() == path && f["name"].asString() == name && !f["versions"].asArray().empty())
                return f["versions"].asArray().back();
        return JsonValue();
    }
    bool storedLive(const std::string& path, const std::string& name) {
        const JsonValue v = newestVersion(path, name);
        return !v.isNull() && !(v.has("deleted") && v["deleted"].asBool());
    }
    // Compared without printing megabytes of bytes on a failure.
    static ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
        if (got == want) return ::testing::AssertionSuccess();
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                             << ", first difference at " << at;
    }
    // The portal pulls the device's changes on each of its sync connections,
    // knowing what it stored before, as a portal does across restarts.
    void relay(bool on) {
        relayed = on;
        sPortal->command({{"cmd", "sync_relay"},
                          {"on", on},
                          {"devices", JsonValue::Array{device}},
                          {"folders", JsonValue::Array{std::to_string(kFolder)}}});
    }
    void TearDown() override {
        sPortal->command({{"cmd", "transfer_clear_scripts"}});
        if (relayed) relay(false);
        SyncAgentFixture::TearDown();
    }
    bool relayed = false;
};

TEST_F(CloudSyncUploadAgentTest, AWrittenFileReachesThePortalARenameKeepsItsIdentityAndARemovalIsRecorded) {
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    ASSERT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000))
        << serviceStatus() << "\n" << agent->output();
    startUploadRole();

    const std::string bytes = noise(5 << 20, 54);
    put("big.bin", bytes);
    ASSERT_TRUE(eventually([&] { return storedLive("", "big.bin"); }, 180000))
        << serviceStatus() << " uploading " << serviceStatusField("uploadingFiles") << "\n"
        << agent->output();
    EXPECT_TRUE(sameBytes(restored("", "big.bin"), bytes));
    EXPECT_TRUE(eventually([&] { return cacheSynced("", "big.bin") == "1"; }))
        << cacheQuery("select * from files where name='big.bin';");
    const JsonValue uploaded = newestVersion("", "big.bin");
    ASSERT_FALSE(uploaded["guid_device"].asString().empty()) << "the portal keeps the file's GUID";

    ASSERT_EQ(0, std::rename((folder + "/big.bin").c_str(), (folder + "/moved.bin").c_str()));
    ASSERT_TRUE(eventually([&] { return storedLive("", "moved.bin"); }, 180000)) << agent->output();
    const JsonValue moved = newestVersion("", "moved.bin");
    EXPECT_EQ(moved["guid_device"].asString(), uploaded["guid_device"].asString());
    EXPECT_EQ(moved["guid_version"].asNumber(), uploaded["guid_version"].asNumber());
    EXPECT_TRUE(sameBytes(restored("", "moved.bin"), bytes));

    ASSERT_EQ(0, std::remove((folder + "/moved.bin").c_str()));
    EXPECT_TRUE(eventually([&] { return !newestVersion("", "moved.bin").isNull() && !storedLive("", "moved.bin"); },
                           180000))
        << agent->output();

    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

// Root reads any file whatever its mode; without the two capabilities that
// allow it, the agent (still uid 0, owning its folders) reads files as an
// ordinary user would, so a mode-000 file is one it cannot open.
TEST_F(CloudSyncUploadAgentTest, AFileTheAgentCannotReadIsReportedUnreadableAndNotDeleted) {
    if (agenttest::shell("command -v setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
    launcher = {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
    put("readable.txt", "open to all");
    const int fd = ::open((folder + "/locked.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(6, ::write(fd, "secret", 6));
    ::close(fd);
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    startUploadRole();

    ASSERT_TRUE(eventually([&] { return storedLive("", "readable.txt"); }, 180000)) << agent->output();
    std::vector<JsonValue> attempts;
    ASSERT_TRUE(eventually([&] {
        attempts = sPortal->log({{"kind", "sync_upload"}, {"name", "locked.txt"}}, signInMark);
        return !attempts.empty() && !attempts.back()["code"].isNull();
    }, 180000)) << agent->output();
    EXPECT_EQ(attempts.back()["code"].asInt(), 1008);
    EXPECT_TRUE(newestVersion("", "locked.txt").isNull()) << "neither stored nor recorded as deleted";
    EXPECT_TRUE(sPortal->log({{"kind", "sync_change"}, {"name", "locked.txt"}, {"deleted", true}}, signInMark).empty());
    EXPECT_NE(cacheQuery("select deleted from files where name='locked.txt';"), "true");

    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

// The commit thread holds marks of committed uploads for a batch and writes
// them as it stops. The portal stores a file before it answers the commit,
// so a stop can cut off replies: here the portal answers commits five at a
// time and holds the last two (unless its "synced" word for them came
// first). After a restart the folder settles as a portal that keeps what it
// stored asks for changes again: the files marked at the stop are not sent
// again, the others are offered once more.
TEST_F(CloudSyncUploadAgentTest, UploadsStoredBeforeAStopAreAllSyncedAfterARestartAndTheMarkedOnesNotSentAgain) {
    constexpr int kFiles = 12;
    constexpr int kRepliesAtOnce = 5;
    for (int i = 0; i < kFiles; ++i) put("f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 250}, {"hold", kRepliesAtOnce}});
    relay(true);
    ASSERT_TRUE(eventually([&] {
        int stored = 0;
        for (const JsonValue& e : sPortal->log({{"kind", "sync_upload"}}, signInMark))
            stored += !e["code"].isNull() && e["code"].asInt() == 0;
        return stored >= kFiles;
    }, 180000)) << agent->output();
    client.disconnect();
    ASSERT_EQ(agent->terminate(), 0) << agent->output();
    sPortal->command({{"cmd", "transfer_clear_scripts"}});

    const std::string ours = "from files where folder_id=" + std::to_string(kFolder) +
                             " and name like 'f%.txt' and deleted='false'";
    std::vector<std::string> markedAtStop;
    std::istringstream marked(cacheQuery("select name " + ours + " and synced=1;"));
    for (std::string name; std::getline(marked, name);) markedAtStop.push_back(name);
    RecordProperty("markedAtStop", static_cast<int>(markedAtStop.size()));

    const int restartMark = sPortal->mark();
    ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", cache}}));
    ASSERT_EQ(200, agenttest::signIn(client, "carol", "carol password")) << agent->output();
    const auto synced = [&] { return cacheQuery("select count(*) " + ours + " and synced=1;"); };
    ASSERT_TRUE(eventually([&] { return synced() == std::to_string(kFiles); }, 180000))
        << cacheQuery("select name, synced from files;") << "\n" << agent->output();
    EXPECT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000))
        << serviceStatus() << "\n" << agent->output();
    EXPECT_EQ(serviceStatusField("uploadingFiles"), "0");
    for (const std::string& name : markedAtStop)
        EXPECT_TRUE(sPortal->log({{"kind", "sync_upload"}, {"name", name}}, restartMark).empty())
            << name << " was marked synced at the stop and sent again";
    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

// Lists of a few files each, so that the portal asks for the next list
// while the uploads of the last one still await its store, and the
// portal's role stopped in the middle and started again, knowing nothing:
// each role uploads each file once, the store keeps a version for each of
// those uploads and no other, and every file's newest version is its bytes.
TEST_F(CloudSyncUploadAgentTest, EveryFileOfManyListsReachesThePortalOncePerRoleAsItsBytes) {
    constexpr int kFiles = 60;
    ASSERT_EQ(0, ::mkdir((folder + "/m").c_str(), 0755));
    std::map<std::string, std::string> written;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        written[name] = noise(100 + 37 * i, static_cast<uint32_t>(i + 1));
        put("m/" + name, written[name]);
    }
    ASSERT_NO_FATAL_FAILURE(startSyncing({{"/config/cloudsync/UploadListSizeLimit", val("7")}}));
    // The stored uploads of the test's files logged after mark, by file.
    const auto uploads = [&](int mark) {
        std::map<std::string, int> counts;
        for (const JsonValue& e : sPortal->log({{"kind", "sync_upload"}}, mark))
            if (e["path"].asString() == "m" && !e["code"].isNull() && e["code"].asInt() == 0)
                ++counts[e["name"].asString()];
        return counts;
    };
    startUploadRole();
    ASSERT_TRUE(eventually([&] { return uploads(signInMark).size() >= kFiles / 3; }, 180000)) << agent->output();
    sPortal->command({{"cmd", "sync_upload"}, {"device", device}, {"on", false}});
    // The stopped role settles what it awaits before it ends.
    ASSERT_TRUE(eventually([&] { return !sPortal->log({{"kind", "sync_role"}, {"event", "end"}}, signInMark).empty(); },
                           180000));
    const int restartMark = sPortal->mark();
    const std::map<std::string, int> first = uploads(signInMark);
    startUploadRole();
    ASSERT_TRUE(eventually([&] { return uploads(restartMark).size() == written.size(); }, 180000))
        << uploads(restartMark).size() << " of " << written.size() << "\n" << agent->output();

    const size_t lists = sPortal->log({{"kind", "transfer_own_request"}, {"msg_type", 210}}, signInMark).size();
    EXPECT_GT(lists, static_cast<size_t>(kFiles / 7)) << "the files came in too few lists";
    for (const auto& [name, count] : first) EXPECT_EQ(count, 1) << name;
    for (const auto& [name, count] : uploads(restartMark)) EXPECT_EQ(count, 1) << name;
    // A version the store held already settles the second role's upload of
    // it at once, before the device's new commit of it lands.
    const auto everyUploadStored = [&] {
        const std::map<std::string, int> counts = uploads(signInMark);
        for (const JsonValue& f : storedFiles()) {
            const auto count = counts.find(f["name"].asString());
            if (f["path"].asString() == "m" && count != counts.end() &&
                f["versions"].asArray().size() < static_cast<size_t>(count->second))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually(everyUploadStored, 180000)) << agent->output();
    int stored = 0;
    for (const JsonValue& f : storedFiles()) {
        if (f["path"].asString() != "m") continue;
        ++stored;
        const std::string name = f["name"].asString();
        ASSERT_TRUE(written.count(name)) << name;
        EXPECT_EQ(f["versions"].asArray().size(), static_cast<size_t>(uploads(signInMark)[name])) << name;
        EXPECT_TRUE(sameBytes(restored("m", name), written[name])) << name;
    }
    EXPECT_EQ(stored, kFiles);
    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

// The first scan hands its rows to the cache a batch at a time; an agent
// killed once some are in must start again from a cache that holds no more
// than the disk, so that every file reaches the portal, and only once. (The
// folder's files of earlier tests come down from the shared portal: only
// the d* directories are this test's.)
TEST_F(CloudSyncUploadAgentTest, AKillDuringTheFirstScanLeavesACacheFromWhichEveryFileIsUploadedOnce) {
    constexpr int kDirs = 4;
    constexpr int kPerDir = 750;  // several of the scan's batches in all
    for (int d = 0; d < kDirs; ++d) {
        ASSERT_EQ(0, ::mkdir((folder + "/d" + std::to_string(d)).c_str(), 0755));
        for (int i = 0; i < kPerDir; ++i)
            put("d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    const int files = kDirs * kPerDir;
    const std::string ours = "select count(*) from files where folder_id=" + std::to_string(kFolder) +
                             " and path like 'd%' and deleted='false'";
    const auto rows = [&](const std::string& condition) { return std::atoi(cacheQuery(ours + condition).c_str()); };
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    ASSERT_TRUE(eventually([&] { return rows(";") > 0; }, 180000)) << agent->output();
    const int rowsAtKill = rows(";");
    ASSERT_EQ(0, ::kill(agent->pid(), SIGKILL));
    ASSERT_NE(-1, agent->waitExit());
    RecordProperty("rowsAtKill", rowsAtKill);

    client.disconnect();
    ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", cache}}));
    ASSERT_EQ(200, agenttest::signIn(client, "carol", "carol password")) << agent->output();
    ASSERT_TRUE(eventually([&] { return acceptedSyncSessions().size() >= 2; }, 180000)) << agent->output();
    startUploadRole();
    ASSERT_TRUE(eventually([&] { return rows(" and synced=1;") == files; }, 600000))
        << rows(" and synced=1;") << " synced of " << files << "\n" << agent->output();

    std::map<std::string, int> uploads;
    for (const JsonValue& e : sPortal->log({{"kind", "sync_upload"}}, signInMark))
        if (e["path"].asString().rfind("d", 0) == 0 && !e["code"].isNull() && e["code"].asInt() == 0)
            ++uploads[e["path"].asString() + "/" + e["name"].asString()];
    EXPECT_EQ(static_cast<int>(uploads.size()), files);
    for (const auto& [file, count] : uploads) EXPECT_EQ(count, 1) << file;
    int stored = 0;
    for (const JsonValue& f : storedFiles()) {
        if (f["path"].asString().rfind("d", 0) != 0) continue;
        ++stored;
        EXPECT_EQ(f["versions"].asArray().size(), 1u) << f["path"].asString() << "/" << f["name"].asString();
    }
    EXPECT_EQ(stored, files);
    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

}  // namespace
