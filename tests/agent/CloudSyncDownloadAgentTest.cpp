// Changes another device made on the test portal reaching the built
// zovra-agent: a new file lands with its bytes, time and mode and is marked
// synced, the portal's rename and delete follow it, and a local edit made
// while the download runs is kept and becomes a version of its own. Files
// refused for a passing reason (a full disk, a local edit) are asked for
// again with "Get Exceptions" and then decided anew.
#include "tests/agent/SyncAgentFixture.h"
#include "tests/support/NoiseBytes.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace syncagent;
using agenttest::slurp;

const char kPhone[] = "phone";

std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

using agenttest::noise;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class CloudSyncDownloadAgentTest : public SyncAgentFixture {
protected:
    // A version of a file made by the phone, chunks kept as the folder (which
    // compresses) keeps them.
    JsonValue phonePut(const std::string& name, const std::string& bytes) {
        return sPortal->command({{"cmd", "sync_put"},
                                 {"folder", static_cast<int>(kFolder)},
                                 {"name", name},
                                 {"data_b64", StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()))},
                                 {"device", kPhone},
                                 {"modified", 1700000000},
                                 {"mode", 0644},
                                 {"compress", true}});
    }
    JsonValue phoneCommand(const char* cmd, const JsonValue::Object& fields) {
        JsonValue::Object message{{"cmd", cmd}, {"folder", static_cast<int>(kFolder)}, {"device", kPhone}};
        for (const auto& field : fields) message[field.first] = field.second;
        return sPortal->command(message);
    }
    std::string digestOf(const std::string& name, const std::string& where = "") {
        const std::string path = (where.empty() ? folder : where) + "/" + name;
        return exists(path) ? sha256(slurp(path)) : std::string();
    }
    // The folder's exception ranges as the sync cache keeps them
    // ("Type.device:first-last,...#Type...").
    std::string cachedExceptions() const {
        return cacheQuery("select exceptionsVector from syncKnowledge where folder_id=" + std::to_string(kFolder) +
                          ";");
    }
    // Whether a "Get Exceptions" request since mark asked for this version
    // of the phone's in the folder.
    bool askedAgainSince(int mark, int version) {
        for (const JsonValue& request : sPortal->log({{"kind", "sync_exceptions"}}, mark))
            for (const JsonValue& entry : request["folders"].asArray())
                if (entry["folder"].asInt() == kFolder)
                    for (const JsonValue& range : entry["exceptions"].asArray()) {
                        const JsonValue::Array& part = range.asArray();
                        if (part.size() == 3 && part[0].asString() == kPhone && part[1].asInt() <= version &&
                            version <= part[2].asInt())
                            return true;
                    }
        return false;
    }
    // The agent's transfer records of the file in its event log, as
    // "code|details" (20091 transferred, 20092 failed).
    std::vector<std::string> transferRecords(const std::string& name) {
        const std::string rows =
            shell("sqlite3 -readonly \"$(find " + syncagent::quoted(temp.path()) + " -name logs.db | head -1)\" " +
                  syncagent::quoted("select code || '|' || details from logs where code in (20091, 20092) and "
                                    "details like '%filename:" + name + " %' order by id;") +
                  " 2>/dev/null");
        std::vector<std::string> out;
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    bool recorded(const std::string& name, const std::string& what) {
        for (const std::string& record : transferRecords(name))
            if (record.rfind(what, 0) == 0) return true;
        return false;
    }
    // No deleted version of the file at the portal, no deleted row of it in
    // the sync cache and no transfer record naming it deleted.
    void expectNoDeletedRecord(const std::string& name) {
        for (const JsonValue& file : storedFiles()) {
            if (file["name"].asString() != name) continue;
            for (const JsonValue& version : file["versions"].asArray()) {
                const JsonValue::Object& fields = version.asObject();
                const auto deleted = fields.find("deleted");
                EXPECT_TRUE(deleted == fields.end() || !deleted->second.asBool()) << name;
            }
        }
        EXPECT_EQ("0", cacheQuery("select count(*) from files where folder_id=" + std::to_string(kFolder) +
                                  " and name='" + name + "' and deleted='true';"));
        for (const std::string& record : transferRecords(name))
            EXPECT_EQ(std::string::npos, record.find("backupFileStatus:deleted")) << record;
    }
};

TEST_F(CloudSyncDownloadAgentTest, AFileOfAnotherDeviceLandsAndFollowsItsRenameAndDelete) {
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    const std::string bytes = noise(300000, 7);
    phonePut("from-phone.bin", bytes);

    ASSERT_TRUE(eventually([&] { return digestOf("from-phone.bin") == sha256(bytes); }, 180000)) << agent->output();
    struct stat info {};
    ASSERT_EQ(0, ::stat((folder + "/from-phone.bin").c_str(), &info));
    EXPECT_EQ(1700000000, info.st_mtime);
    EXPECT_EQ(0644u, info.st_mode & 07777);
    EXPECT_TRUE(eventually([&] { return cacheSynced("", "from-phone.bin") == "1"; })) << agent->output();

    phoneCommand("sync_rename", {{"name", "from-phone.bin"}, {"new_name", "renamed.bin"}});
    ASSERT_TRUE(eventually([&] { return digestOf("renamed.bin") == sha256(bytes); }, 180000)) << agent->output();
    EXPECT_FALSE(exists(folder + "/from-phone.bin"));

    phoneCommand("sync_delete", {{"name", "renamed.bin"}});
    EXPECT_TRUE(eventually([&] { return !exists(folder + "/renamed.bin"); }, 180000)) << agent->output();
}

TEST_F(CloudSyncDownloadAgentTest, ALocalEditRacingTheDownloadIsKeptAsItsOwnVersion) {
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    startUploadRole();
    const int mark = sPortal->mark();
    sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", true}});
    const JsonValue phone = phonePut("race.txt", "the phone's words\n");
    // The download has its map list and waits for its first block.
    ASSERT_TRUE(eventually([&] { return !sPortal->log({{"kind", "sync_block_held"}}, mark).empty(); }, 180000))
        << agent->output();
    put("race.txt", "edited here meanwhile\n");
    sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", false}});

    // The edit reaches the portal as a version of this device.
    auto uploaded = [&] {
        for (const JsonValue& file : storedFiles())
            if (file["name"].asString() == "race.txt")
                for (const JsonValue& version : file["versions"].asArray())
                    if (version["gvsn_device"].asString() != kPhone) return true;
        return false;
    };
    EXPECT_TRUE(eventually(uploaded, 180000)) << agent->output();
    EXPECT_EQ("edited here meanwhile\n", slurp(folder + "/race.txt"));
}

TEST_F(CloudSyncDownloadAgentTest, AFileRefusedForLackOfSpaceArrivesOnceSpaceIsFreed) {
    if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
    // The sync root is a 2 MiB tmpfs of the agent's own mount namespace,
    // seen from here through its /proc root.
    const std::string mountAndRun = "mount -t tmpfs -o size=2m,mode=0755 tmpfs " + syncagent::quoted(root) +
                                    " && mkdir " + syncagent::quoted(folder) + " && exec \"$@\"";
    launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c", mountAndRun, "sh"};
    // Debug lines: the monitor's notice.
    ASSERT_NO_FATAL_FAILURE(startSyncing({{"/config/logging/general/logLevel", val("4")}}));
    const std::string small = "/proc/" + std::to_string(agent->pid()) + "/root" + root;
    const std::string docs = small + "/Docs";
    struct statvfs disk {};
    ASSERT_EQ(0, ::statvfs(small.c_str(), &disk));
    ASSERT_LT(disk.f_blocks * disk.f_frsize, 4ull << 20) << "the root is not the small disk";
    // Outside the synced folder, leaving 256 KiB.
    const unsigned long long freeBytes = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    ASSERT_GT(freeBytes, 512ull << 10);
    { std::ofstream(small + "/filler.bin", std::ios::binary) << std::string(freeBytes - (256 << 10), 'f'); }

    const std::string bytes = noise(600000, 11);
    const int version = phonePut("big.bin", bytes)["gvsn_version"].asInt();
    // Refused: its version waits as an exception of that reason.
    ASSERT_TRUE(eventually([&] { return cachedExceptions().find("NoDiskSpaceAvailable." + std::string(kPhone)) !=
                                        std::string::npos; },
                           180000))
        << cachedExceptions() << "\n" << agent->output();
    EXPECT_EQ("", digestOf("big.bin", docs));
    // Too little room: the monitor does not have it asked for again yet.
    EXPECT_EQ(std::string::npos, agent->output().find("Retry downloads of folder")) << agent->output();

    const int mark = sPortal->mark();
    ASSERT_EQ(0, ::unlink((small + "/filler.bin").c_str()));
    ASSERT_TRUE(eventually([&] { return digestOf("big.bin", docs) == sha256(bytes); }, 180000)) << agent->output();
    EXPECT_NE(std::string::npos,
              agent->output().find("Retry downloads of folder " + std::to_string(kFolder) +
                                   " that failed with NoDiskSpaceAvailable"))
        << agent->output();
    EXPECT_TRUE(askedAgainSince(mark, version));
    EXPECT_TRUE(eventually([&] { return cacheSynced("", "big.bin") == "1"; })) << agent->output();
    EXPECT_TRUE(eventually([&] { return cachedExceptions().find("NoDiskSpaceAvailable") == std::string::npos; }))
        << cachedExceptions();
    // The refusal and the arrival are recorded as a new file from the portal.
    EXPECT_TRUE(eventually([&] {
        return recorded("big.bin", "20092|backupFileStatus:new direction:download") &&
               recorded("big.bin", "20091|backupFileStatus:new direction:download");
    }));
    expectNoDeletedRecord("big.bin");
}

TEST_F(CloudSyncDownloadAgentTest, AChangeRefusedForALocalEditIsAskedForAgainAndDecidedAnew) {
    // Version conflicts are asked for again every 5 s instead of every minute.
    ASSERT_NO_FATAL_FAILURE(startSyncing({{"/config/cloudsync/sendExceptionsIntervalInSeconds", val("5")}}));
    startUploadRole();
    const int mark = sPortal->mark();
    sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", true}});
    const int version = phonePut("edited.txt", "the phone's words\n")["gvsn_version"].asInt();
    ASSERT_TRUE(eventually([&] { return !sPortal->log({{"kind", "sync_block_held"}}, mark).empty(); }, 180000))
        << agent->output();
    put("edited.txt", "edited here meanwhile\n");
    sPortal->command({{"cmd", "sync_hold_blocks"}, {"hold", false}});

    // The phone's version is refused and asked for again.
    ASSERT_TRUE(eventually([&] { return askedAgainSince(mark, version); }, 180000))
        << cachedExceptions() << "\n" << agent->output();
    EXPECT_NE(std::string::npos, agent->output().find("changed during sync download. Ignore cloud version"))
        << agent->output();
    // Decided anew: the range is resolved and leaves the knowledge.
    EXPECT_TRUE(eventually([&] { return cachedExceptions().find(std::string(kPhone) + ":") == std::string::npos; },
                           180000))
        << cachedExceptions() << "\n" << agent->output();
    EXPECT_EQ("edited here meanwhile\n", slurp(folder + "/edited.txt"));
    EXPECT_TRUE(eventually([&] { return recorded("edited.txt", "20092|backupFileStatus:new direction:download"); }));
    expectNoDeletedRecord("edited.txt");
}

}  // namespace
