#pragma once
// zovra-agent with a share tree ("docs" below the storage root) backed up to
// the suite's test portal: the backup settings, the sign-in and attach that
// make the scheduled backup task, manual runs through the local socket, and
// readers of the portal's store, its request log and the agent's event log.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gunzip.h"
#include "tests/support/NoiseBytes.h"

#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "libcloudBackup/portal/FolderKeys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace backuprun {

using agenttest::apiGet;
using agenttest::eventually;
using agenttest::shell;
using agenttest::signIn;
using agenttest::slurp;
using datasettest::text;

inline std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

inline std::string dirEntry(const std::string& name, bool included, const std::string& children) {
    return "<obj class=\"DirEntry\">" + att("name", name) + att("isIncluded", included ? "true" : "false") +
           "<att id=\"children\"><list>" + children + "</list></att></obj>";
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

using agenttest::noise;

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class BackupRunFixture : public PortalAgentFixture {
protected:
    void SetUp() override {
        device = std::string("run-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sPortal->account(account());
        ::mkdir((temp / "devconf").c_str(), 0700);
        std::map<std::string, std::string> env = agentEnv;
        env["ZOVRA_DEVCONF_CACHE_DIR"] = temp / "devconf";
        ASSERT_NO_FATAL_FAILURE(startAgent(env));
        docs = agent->path("storage") + "/docs";
        ::mkdir(agent->path("storage").c_str(), 0755);
        ::mkdir(docs.c_str(), 0755);
        ::mkdir((docs + "/sub").c_str(), 0755);
        ::mkdir((docs + "/empty").c_str(), 0755);
        put("a.txt", "alpha");
        put("zero.bin", "");
        put("sub/b.txt", std::string(300000, 'b'));
        put("sub/gone.txt", "to be deleted");
        ASSERT_EQ(0, ::symlink("a.txt", (docs + "/link").c_str()));
    }
    // The portal's account of the user and this test's device.
    TestPortal::Account account() const {
        return TestPortal::Account::subscriber("bob", device, {"Cloud Backup"});
    }
    // A file below docs (its folders made), remembered with its content.
    void put(const std::string& relative, const std::string& content) {
        for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
            ::mkdir((docs + "/" + relative.substr(0, slash)).c_str(), 0755);
        writeFile(docs + "/" + relative, content);
        contents[relative] = content;
    }
    // The backup settings: the one include set selects "docs" of the
    // storage root unless selectionTree is set, run by hand unless
    // scheduleTopic holds a "BackupScheduleTopic".
    void putSettings() {
        const std::string tree = selectionTree.empty()
                                     ? dirEntry("root", false, dirEntry("root", false, dirEntry("docs", true, "")))
                                     : selectionTree;
        const std::string body =
            "<obj class=\"CloudBackupSettings\">" + att("encryptionMode", "NoEncryption") +
            "<att id=\"applicationsTopic\"><obj class=\"BackupApplicationsTopic\"/></att>" +
            (scheduleTopic.empty() ? std::string() : "<att id=\"scheduleTopic\">" + scheduleTopic + "</att>") +
            "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
            "<obj class=\"BackupSet\">" +
            att("name", includeSetName) + att("isEnabled", "true") + att("booleanFunction", "OR") +
            "<att id=\"directoryTree\">" + tree + "</att><att id=\"filterRules\"><list/></att></obj>"
            "</list></att></obj></att></obj>";
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudbackup", body));
    }
    // A folder encrypted under the empty passphrase (the agent keeps its key),
    // gzip, extended attributes backed up.
    void portalHasEncryptedFolder() {
        const std::string salt("\x0a\x0b\x0c\x0d", 4);
        char passphraseKey[FolderKeys::kKeyLen];
        FolderKeys::passphraseKey("", salt, passphraseKey);
        char key[FolderKeys::kKeyLen];
        FolderKeys::createFolderKey(key);
        folderKey.assign(key, sizeof key);
        const auto b64 = [](const std::string& bytes) {
            return StringUtils::base64Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
        };
        folder = {{"folderID", kFolder},
                  {"encryptionMode", 1},
                  {"encryptedFolderKey", b64(FolderKeys::wrapFolderKey(passphraseKey, key))},
                  {"passPhraseSalt", b64(salt)},
                  {"folderKey", b64(folderKey)},
                  {"passphrase", ""},
                  {"answer", JsonValue::Object{{"compressionMethod", "Gzip"},
                                               {"enableBackupExtendedAttributes", "true"}}}};
    }
    // The sign-in of the administration page; call under ASSERT_NO_FATAL_FAILURE.
    virtual void signInToPortal() { ASSERT_EQ(200, signIn(client, "bob", "bob password")); }
    // Signs in, puts the settings again once the portal link is up (which
    // attaches the folder), finishes the wizard and waits for the scheduled
    // backup task.
    void configureAndAttach() {
        sPortal->command({{"cmd", "folder"}, {"device", device}, {"folder", folder}});
        ASSERT_NO_FATAL_FAILURE(putSettings());
        ASSERT_NO_FATAL_FAILURE(signInToPortal());
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << agent->output();
        ASSERT_NO_FATAL_FAILURE(putSettings());
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/setupWizardStatus", "<val>finished</val>"));
        ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "OK"; }))
            << DataSet::toXML(apiGet(client, "/proc/backup/status")) << agent->output();
        ASSERT_TRUE(eventually([&] { return apiGet(client, "/status/sync/backupTaskId") != DataSet::NullDataSet; }))
            << agent->output();
    }
    // Sends a command of the backup task ("start", "cancel") as a user does.
    void taskCommand(const char* name) {
        AAPITestResponse answer;
        ASSERT_TRUE(client.request(3, "/status/sync", command(name), answer));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Starts a manual run and waits for its end in the history; its result text.
    std::string runBackup() {
        const std::string before = endBeforeARun();
        AAPITestResponse answer;
        EXPECT_TRUE(client.request(3, "/status/sync", command("start"), answer));
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(eventually([&] { return lastEnd() != before; })) << agent->output();
        return text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult");
    }
    static std::string command(const char* name) {
        return std::string("<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>") + name +
               "</val></att><att id=\"param\"><obj/></att></obj>";
    }
    std::string lastEnd() {
        return text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastEndedSync");
    }
    // Whether history records a run's end other than the one ended at
    // before; the portal's history without an end is none.
    static bool newEnd(const DataSet& history, const std::string& before) {
        const std::string end = text(history, "syncLastStatus/lastEndedSync");
        return end != before && end != "<null>" && text(history, "syncLastStatus/lastSyncResult") != "<null>";
    }
    // The last end, given once the wall clock has passed the second it
    // names: the end time has whole seconds, so a run started after this
    // ends with another text. The agent writes it in local time on this
    // machine, so it reads back as the same second here.
    std::string endBeforeARun() {
        const std::string before = lastEnd();
        const tDateTime ended{before};
        if (ended.isValid()) {
            EXPECT_TRUE(eventually([&] { return std::time(nullptr) > ended.seconds(); })) << before;
        }
        return before;
    }
    // The last versions of the live files of the portal's store by "path/name".
    std::map<std::string, JsonValue> storedFiles() {
        std::map<std::string, JsonValue> out;
        const JsonValue answer =
            sPortal->command({{"cmd", "cloudfs_store"}, {"folder", storeFolder}, {"payloads", false}});
        for (const JsonValue& file : answer["store"]["files"].asArray()) {
            const JsonValue::Array& versions = file["versions"].asArray();
            if (versions.empty() || (versions.back().has("deleted") && versions.back()["deleted"].asBool())) continue;
            const std::string path = file["path"].asString();
            out[path.empty() ? file["name"].asString() : path + "/" + file["name"].asString()] = versions.back();
        }
        return out;
    }
    // A stored file's content: each chunk is 0x01, the IV and the AES-256-CBC
    // cipher text of a gzip stream under the folder key; "<not restorable>"
    // when a chunk is not.
    std::string restored(const std::string& path, const std::string& name) {
        const std::string dir = temp / ("payloads-" + std::to_string(++payloadDirs));
        ::mkdir(dir.c_str(), 0755);
        const int count = sPortal->command({{"cmd", "cloudfs_payloads"}, {"folder", storeFolder}, {"path", path},
                                            {"name", name}, {"dir", dir}})["count"].asInt();
        std::string out;
        for (int i = 0; i < count; ++i) {
            char file[24];
            std::snprintf(file, sizeof file, "/%06d.bin", i);
            std::string plain;
            if (!openChunk(slurp(dir + file), plain)) return "<not restorable>";
            out += plain;
        }
        return out;
    }
    bool openChunk(const std::string& payload, std::string& out) {
        if (payload.size() < 17 || payload[0] != '\x01') return false;
        std::string gzip(payload.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, tail = 0;
        const bool decrypted =
            EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(folderKey.data()),
                               reinterpret_cast<const unsigned char*>(payload.data() + 1)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&gzip[0]), &n,
                              reinterpret_cast<const unsigned char*>(payload.data() + 17),
                              static_cast<int>(payload.size() - 17)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&gzip[n]), &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!decrypted) return false;
        gzip.resize(static_cast<size_t>(n + tail));
        return agenttest::gunzipMember(gzip, out);
    }
    // The transferred size of the last run's end in the event log.
    long long lastTransferredSize() {
        std::string ends;
        EXPECT_TRUE(eventually([&] {
            ends = logged(20010);
            return std::count(ends.begin(), ends.end(), '\n') >= ++endsSeen;
        })) << ends;
        const size_t at = ends.rfind("transferredSize");
        if (at == std::string::npos) return -1;
        const size_t digits = ends.find_first_of("0123456789", at);
        return digits == std::string::npos ? -1 : std::atoll(ends.c_str() + digits);
    }
    // The cloud requests of a type since the mark, for entries below "root".
    std::vector<JsonValue> requests(int msgType, int since) {
        std::vector<JsonValue> out;
        for (const JsonValue& entry : sPortal->log({{"kind", "cloudfs_request"}}, since)) {
            if (entry["msg_type"].asInt() != msgType) continue;
            if (entry.has("path") && entry["path"].asString().rfind("root", 0) != 0) continue;
            out.push_back(entry);
        }
        return out;
    }
    // The details of the event-log entries of that code.
    std::string logged(int code) {
        return shell("sqlite3 \"$(find '" + temp.path() + "' -name logs.db | head -1)\" "
                     "\"select details from logs where code = " + std::to_string(code) + "\" 2>&1");
    }

    static constexpr int kFolder = 921;
    std::map<std::string, std::string> agentEnv;  // set before SetUp
    std::string scheduleTopic;
    std::string includeSetName = "Docs";
    std::string selectionTree;
    std::string device;
    std::string docs;
    std::map<std::string, std::string> contents;  // below docs
    JsonValue::Object folder{{"folderID", kFolder}};
    int storeFolder = kFolder;  // the folder storedFiles and restored read
    std::string folderKey;
    int payloadDirs = 0;
    int endsSeen = 0;
};

}  // namespace backuprun
