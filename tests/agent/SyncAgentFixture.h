#pragma once
// zovra-agent signed in to the suite's test portal with one two-way sync
// folder: the portal knows the folder for the test's own device, the agent
// attaches it, opens its sync connection and runs. Readers of the portal's
// log and store, the sync cache (through sqlite3 -readonly) and the agent's
// status nodes; the portal's upload role on demand.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gunzip.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace syncagent {

using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::eventually;
using agenttest::shell;
using datasettest::text;

inline std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

inline std::string att(const char* name, const std::string& body) {
    return std::string("<att id=\"") + name + "\">" + body + "</att>";
}

// Quoted for a shell command line.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class SyncAgentFixture : public PortalAgentFixture {
protected:
    static constexpr long long kFolder = 5301;

    void SetUp() override {
        device = std::string("sync-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        TestPortal::Account account = TestPortal::Account::subscriber("carol", device, {"Cloud folders"});
        // A version of major, minor and patch: a portal the agent sends file
        // identities (GUIDs) to.
        account.login["portalVersion"] = "10.2.0";
        sPortal->account(account);
        sPortal->command({{"cmd", "clear_routes"}});
        sPortal->command({{"cmd", "sync_folders"},
                          {"device", device},
                          {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(kFolder)}}}}});
        root = temp / "Sync";
        folder = root + "/Docs";
        cache = temp / "cache";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    }
    void TearDown() override {
        if (sPortal && !device.empty()) sPortal->command({{"cmd", "sync_upload"}, {"device", device}, {"on", false}});
        PortalAgentFixture::TearDown();
    }

    // A file below the synced folder.
    void put(const std::string& relative, const std::string& content) const {
        std::ofstream(folder + "/" + relative, std::ios::binary | std::ios::trunc) << content;
    }

    // Starts the agent, signs it in and, once it is connected, sets the
    // given configuration paths and gives it the folder; returns when the
    // portal accepted its sync session. The log index before the sign-in is
    // kept in signInMark.
    void startSyncing(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
        ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", cache}}));
        signInMark = sPortal->mark();
        ASSERT_EQ(200, agenttest::signIn(client, "carol", "carol password")) << agent->output();
        ASSERT_TRUE(eventually([&] {
            return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
        })) << agent->output();
        threadsBeforeRun = threadCount();
        for (const auto& [path, value] : settings)
            ASSERT_EQ(200, apiPut(client, path, value)) << path << "\n" << agent->output();
        ASSERT_EQ("", agenttest::syncOneFolder(client, root, kFolder, "Docs", folder)) << agent->output();
        ASSERT_TRUE(eventually([&] { return !acceptedSyncSessions().empty(); })) << agent->output();
    }

    // The portal's accepted sync sessions of this device since the sign-in.
    std::vector<JsonValue> acceptedSyncSessions() {
        std::vector<JsonValue> found;
        for (const JsonValue& e : sPortal->log({{"kind", "session"}}, signInMark))
            if (e["link"].asString() == "sync" && e["device"].asString() == device && e["accepted"].asBool())
                found.push_back(e);
        return found;
    }

    // "/proc/cloudsync/serviceStatus/id": the sync service's status name.
    std::string serviceStatus() { return text(apiGet(client, "/proc/cloudsync/serviceStatus"), "id"); }
    std::string serviceStatusField(const char* field) {
        return text(apiGet(client, "/proc/cloudsync/serviceStatus"), field);
    }

    // One query on the sync cache, read-only beside the running agent.
    std::string cacheQuery(const std::string& sql) const {
        std::string out = shell("sqlite3 -readonly " + quoted(cache + "/CloudSync.db") + " " + quoted(sql) +
                                " 2>/dev/null");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    int cacheFileRows() const {
        const std::string n = cacheQuery("select count(*) from files where folder_id=" + std::to_string(kFolder) +
                                         " and deleted<>'true' and name<>'';");
        return n.empty() ? -1 : std::atoi(n.c_str());
    }
    // The synced column of a file's row ("" when there is none).
    std::string cacheSynced(const std::string& path, const std::string& name) const {
        return cacheQuery("select synced from files where folder_id=" + std::to_string(kFolder) + " and path='" +
                          path + "' and name='" + name + "';");
    }

    // The agent's threads now (its /proc task entries).
    int threadCount() const {
        DIR* dir = ::opendir(("/proc/" + std::to_string(agent->pid()) + "/task").c_str());
        if (!dir) return -1;
        int n = 0;
        while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
        return n;
    }

    // The portal pulls the device's local changes of the folder over its
    // sync connection from now on.
    void startUploadRole() {
        sPortal->command({{"cmd", "sync_upload"},
                          {"device", device},
                          {"folders", JsonValue::Array{std::to_string(kFolder)}}});
    }
    // The portal's versions of the folder's files, payloads too when asked.
    std::vector<JsonValue> storedFiles(bool payloads = false) {
        return sPortal
            ->command({{"cmd", "cloudfs_store"}, {"folder", static_cast<int>(storeFolder)}, {"payloads", payloads}})
                ["store"]["files"]
            .asArray();
    }
    // The file as the portal would give it back: each chunk's payload (for
    // a folder without encryption a 1, then the gzip stream of the data) in
    // map order; "<not restorable>" when a chunk is not.
    std::string restored(const std::string& path, const std::string& name) {
        const std::string dir = temp / ("payloads-" + std::to_string(++payloadDirs));
        ::mkdir(dir.c_str(), 0755);
        const int count = sPortal->command({{"cmd", "cloudfs_payloads"}, {"folder", static_cast<int>(storeFolder)},
                                            {"path", path}, {"name", name}, {"dir", dir}})["count"].asInt();
        std::string out;
        for (int i = 0; i < count; ++i) {
            char file[24];
            std::snprintf(file, sizeof file, "/%06d.bin", i);
            if (!inflateChunk(agenttest::slurp(dir + file), out)) return "<not restorable>";
        }
        return out;
    }
    static bool inflateChunk(const std::string& payload, std::string& out) {
        return payload.size() >= 2 && payload[0] == '\x01' &&
               agenttest::gunzipMember(payload.data() + 1, payload.size() - 1, out);
    }

    // Signs the device out, as the tray's sign-out does.
    void signOut() {
        AAPITestResponse answer;
        const std::string body = "<obj>" + att("name", val("dettachServer")) + "</obj>";
        ASSERT_TRUE(client.request(AAPI_POST, "/status/agent", body, answer));
        ASSERT_EQ(200, answer.status) << answer.body;
    }

    std::string device;
    std::string root;
    std::string folder;
    std::string cache;
    long long storeFolder = kFolder;  // the folder storedFiles and restored read
    int payloadDirs = 0;
    int signInMark = 0;
    int threadsBeforeRun = -1;
};

}  // namespace syncagent
