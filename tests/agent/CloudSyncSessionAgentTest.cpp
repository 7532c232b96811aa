// A sync session of the built zovra-agent with the test portal: the folder
// attached on the management link, then the sync connection and its
// session; the run scans the folder into the sync cache and reports it
// synced; sign-out stops the run and its threads, SIGTERM ends the agent.
#include "tests/agent/SyncAgentFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace syncagent;
using agenttest::slurp;

class CloudSyncSessionAgentTest : public SyncAgentFixture {};

// The "Cloud Sync" task of /proc/bgtasks, null when there is none.
DataSet syncTask(AAPITestClient& client) {
    const DataSet tasks = apiGet(client, "/proc/bgtasks");
    DataSet found = DataSet::NullDataSet;
    for (DataSet::Iterator it = tasks.begin(); !it.atEnd(); ++it)
        if (text(*it, "name") == "Cloud Sync") found = *it;
    return found;
}

TEST_F(CloudSyncSessionAgentTest, AFolderOfAHundredFilesIsAttachedScannedAndSyncedThenSignOutStopsTheRun) {
    for (int i = 0; i < 100; ++i) put("file" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    startUploadRole();

    // In order: the attach on the management link, the sync connection's
    // handshake, then its session naming the attached folder.
    const std::vector<JsonValue> entries = sPortal->log({}, signInMark);
    int attachAt = -1, handshakeAt = -1, sessionAt = -1, managementConn = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        const JsonValue& e = entries[i];
        const std::string kind = e["kind"].asString();
        if (attachAt < 0 && kind == "request" && e.has("body") &&
            e["body"].asString().find("attachMultiFolders") != std::string::npos) {
            attachAt = int(i);
            managementConn = e["conn"].asInt();
        } else if (attachAt >= 0 && handshakeAt < 0 && kind == "handshake" && e["ok"].asBool() &&
                   e["conn"].asInt() != managementConn) {
            handshakeAt = int(i);
        } else if (kind == "session" && e["link"].asString() == "sync" && e["accepted"].asBool()) {
            sessionAt = int(i);
            break;
        }
    }
    ASSERT_GE(attachAt, 0) << agent->output();
    EXPECT_GT(handshakeAt, attachAt);
    EXPECT_GT(sessionAt, handshakeAt);
    const JsonValue& session = entries[size_t(sessionAt)];
    EXPECT_EQ(session["conn"].asInt(), entries[size_t(handshakeAt)]["conn"].asInt()) << "on the new connection";
    ASSERT_EQ(session["param"]["folders"].asArray().size(), 1u);
    EXPECT_EQ(session["param"]["folders"].asArray()[0].asString(), std::to_string(kFolder));

    ASSERT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000))
        << serviceStatus() << "\n" << agent->output();
    EXPECT_EQ(cacheFileRows(), 100) << cacheQuery("select path, name, deleted from files;");
    const DataSet running = syncTask(client);
    ASSERT_NE(running, DataSet::NullDataSet);
    EXPECT_EQ(text(running, "status"), "running");

    signOut();
    ASSERT_TRUE(eventually([&] { return text(syncTask(client), "status") == "stopped"; }))
        << text(syncTask(client), "status") << "\n" << agent->output();
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBeforeRun; }))
        << threadCount() << " threads, " << threadsBeforeRun << " before the run";

    client.disconnect();
    EXPECT_EQ(agent->terminate(), 0) << agent->output();
}

// A sync root that goes from under a running sync is said in the status,
// not "Synced"; put back, even made again empty, the folder syncs again and
// says "Synced" only once every file is on disk. The portal keeps every
// file all along: a root gone is not every file deleted.
TEST_F(CloudSyncSessionAgentTest, ARootGoneIsSaidInTheStatusAndThePortalKeepsEveryFile) {
    const std::vector<std::string> names = {"a.txt", "b.txt"};
    ASSERT_NO_FATAL_FAILURE(startSyncing());
    startUploadRole();
    for (const std::string& name : names) put(name, "content of " + name);
    auto storedLive = [&] {
        std::vector<std::string> live;
        for (const JsonValue& f : storedFiles()) {
            const auto& versions = f["versions"].asArray();
            if (!versions.empty() && !(versions.back().has("deleted") && versions.back()["deleted"].asBool()))
                live.push_back(f["name"].asString());
        }
        std::sort(live.begin(), live.end());
        return live;
    };
    ASSERT_TRUE(eventually([&] { return serviceStatus() == "Synced" && storedLive() == names; }, 180000))
        << serviceStatus() << "\n" << agent->output();

    const std::string away = temp / "away";
    const struct {
        const char* what;
        std::function<void()> goAway;
        const char* status;
        std::function<void()> comeBack;
    } cases[] = {
        {"path emptied", [&] { ASSERT_EQ(200, apiPut(client, "/config/cloudsync/path", val(""))); },
         "SettingsNotConfigured", [&] { ASSERT_EQ(200, apiPut(client, "/config/cloudsync/path", val(root))); }},
        {"root moved away", [&] { ASSERT_EQ(0, ::rename(root.c_str(), away.c_str())); }, "VolumeUnavailable",
         [&] { ASSERT_EQ(0, ::rename(away.c_str(), root.c_str())); }},
        {"root removed", [&] { ASSERT_EQ(0, ::system(("rm -rf " + syncagent::quoted(root)).c_str())); },
         "VolumeUnavailable",
         // A restart of the run may have made the root again already.
         [&] { ASSERT_EQ(0, ::system(("mkdir -p " + syncagent::quoted(folder)).c_str())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(c.goAway());
        EXPECT_TRUE(eventually([&] { return serviceStatus() == c.status; })) << serviceStatus() << "\n"
                                                                             << agent->output();
        ASSERT_NO_FATAL_FAILURE(c.comeBack());
        EXPECT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000)) << serviceStatus() << "\n"
                                                                                      << agent->output();
        EXPECT_EQ(storedLive(), names);
        // "Synced" means the folder holds every file the portal does.
        for (const std::string& name : names)
            EXPECT_EQ(slurp(folder + "/" + name), "content of " + name) << name << "\n" << agent->output();
    }
    EXPECT_TRUE(sPortal->log({{"kind", "sync_change"}, {"deleted", true}}, signInMark).empty());
    EXPECT_EQ(storedLive(), names);
}

// A device asked to sync its home folder finds it in the portal's folder
// list and adds it to its own, once.
TEST_F(CloudSyncSessionAgentTest, TheHomeFolderIsTakenFromThePortalsFolderList) {
    sPortal->command({{"cmd", "sync_folders"},
                      {"device", device},
                      {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(kFolder)}},
                                                   JsonValue::Object{{"folderID", "5302"},
                                                                     {"name", "Home"},
                                                                     {"scope", "home"}}}}});
    ASSERT_NO_FATAL_FAILURE(startSyncing({{"/config/cloudsync/syncHomeFolder", val("true")}}));
    auto homeEntries = [&] {
        std::vector<std::string> names;
        const DataSet list = apiGet(client, "/config/cloudsync/multiFoldersListTopic/foldersList");
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
            if (text(*it, "scope") == "home") names.push_back(text(*it, "id") + " " + text(*it, "name"));
        return names;
    };
    ASSERT_TRUE(eventually([&] { return !homeEntries().empty(); })) << agent->output();
    EXPECT_EQ(homeEntries(), std::vector<std::string>{"5302 Home"});
    EXPECT_TRUE(eventually([&] {
        return text(apiGet(client, "/config/cloudsync"), "syncHomeFolder") == "false";
    })) << agent->output();
    // Both folder lists the engine asks for are answered as a portal does.
    auto statuses = [&](const std::string& command) {
        std::vector<int> found;
        for (const JsonValue& e : sPortal->log({{"kind", "request"}}, signInMark))
            if (e.has("body") && e["body"].asString().find(">" + command + "<") != std::string::npos)
                found.push_back(e["status"].asInt());
        return found;
    };
    for (const char* command : {"getFoldersList", "getUpdatedFoldersList"}) {
        ASSERT_TRUE(eventually([&] { return !statuses(command).empty(); })) << command << "\n" << agent->output();
        for (int status : statuses(command)) EXPECT_EQ(200, status) << command;
    }
}

}  // namespace
