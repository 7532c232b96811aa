// Changes another device made on the test portal reaching the built
// zovra-agent: a new file lands with its bytes, time and mode and is marked
// synced, the portal's rename and delete follow it, and a local edit made
// while the download runs is kept and becomes a version of its own.
#include "tests/agent/SyncAgentFixture.h"

#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

// Bytes that no compressor shrinks, the same for the same seed.
std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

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
    std::string digestOf(const std::string& name) {
        const std::string path = folder + "/" + name;
        return exists(path) ? sha256(slurp(path)) : std::string();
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

}  // namespace
