// Two-way sync folders through the built zovra-agent signed in to the test
// portal: a folder added over the local socket (the portal's name clash,
// then the merge), attached and given its sync session at the portal, listed
// and reported; another added by zovractl sync-add and stopped by sync-stop;
// the portal's refusal of an account without the service, told in its words.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::eventually;
using datasettest::text;

const char kDevice[] = "alice-sync-pc";

std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

std::string att(const char* name, const std::string& body) {
    return std::string("<att id=\"") + name + "\">" + body + "</att>";
}

class ZovractlCloudSyncAgentTest : public PortalAgentFixture {
protected:
    void SetUp() override {
        sPortal->account(TestPortal::Account::subscriber("alice", kDevice, {"Cloud folders"}));
        sPortal->command({{"cmd", "clear_routes"}});
        ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}}));
    }
    ZovractlResult zovractl(const std::vector<std::string>& args) { return runZovractl(args, agent->socketPath()); }
    // A "CloudSyncSettings" command over the socket as root.
    AAPITestResponse command(const std::string& name, const std::string& param = "<obj/>") {
        AAPITestResponse response;
        const std::string body = "<obj>" + att("name", val(name)) + att("param", param) + "</obj>";
        EXPECT_TRUE(client.request(AAPI_POST, "/config/cloudsync", body, response)) << name;
        return response;
    }
    void addCumuloAnswers(const std::string& body) {
        TestPortal::Route route;
        route.method = "POST";
        route.path = "";
        route.body = body;
        sPortal->route(route, "addCumuloReturnID");
    }
    static std::string createdFolder(const char* rc, const char* id, const char* name) {
        return "<obj>" + att("rc", val(rc)) + att("suggestedNewName", val(std::string(name) + " (2)")) +
               att("folderEntry", "<obj>" + att("id", val(id)) + att("name", val(name)) + "</obj>") + "</obj>";
    }
    // The device's requests to the portal since the mark that name command.
    std::vector<std::string> sent(int since, const std::string& command) {
        std::vector<std::string> bodies;
        for (const JsonValue& entry : sPortal->log({{"kind", "request"}}, since))
            if (entry.has("body") && entry["body"].asString().find(">" + command + "<") != std::string::npos)
                bodies.push_back(entry["body"].asString());
        return bodies;
    }
    bool syncSessionOpened(int since) {
        for (const JsonValue& entry : sPortal->log({{"kind", "session"}}, since))
            if (entry["link"].asString() == "sync" && entry["accepted"].asBool()) return true;
        return false;
    }
    // Sync switched on with one folder the portal knows; returns once the
    // portal accepted the sync session.
    void syncOneFolder() {
        sPortal->command({{"cmd", "sync_folders"},
                          {"device", kDevice},
                          {"folders", JsonValue::Array{JsonValue::Object{{"folderID", 4242}}}}});
        const std::string root = temp / "Sync";
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((root + "/Docs").c_str(), 0755));
        const int since = sPortal->mark();
        ASSERT_EQ("", agenttest::syncOneFolder(client, root, 4242, "Docs", root + "/Docs")) << agent->output();
        ASSERT_TRUE(eventually([&] { return syncSessionOpened(since); })) << agent->output();
    }
    std::vector<std::string> syncedNames() {
        std::vector<std::string> names;
        const AAPITestResponse listed = command("getSyncedFoldersList");
        if (listed.status != 200) return names;
        const DataSet list = DataSet::fromXML(listed.body);
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) names.push_back(text(*it, "folderEntry/name"));
        return names;
    }
};

TEST_F(ZovractlCloudSyncAgentTest, FoldersAddedAreAttachedListedAndStopped) {
    sPortal->command({{"cmd", "sync_folders"},
                      {"device", kDevice},
                      {"folders", JsonValue::Array{JsonValue::Object{{"folderID", 4242}},
                                                   JsonValue::Object{{"folderID", 4343}}}}});
    const ZovractlResult signin = zovractl({"signin", "-u", "alice", "-p", "alice password", AgentPortal::kName});
    ASSERT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
    // The account has cloud folders, and sync is off until it is switched on.
    ZovractlResult shown;
    EXPECT_TRUE(eventually([&] {
        shown = zovractl({"status"});
        return shown.out.find("[ sync suspended ]\n") != std::string::npos;
    })) << shown.out << shown.err;
    const std::string root = temp / "Sync";
    ASSERT_EQ(200, apiPut(client, "/config/cloudsync/path", val(root))) << agent->output();
    ASSERT_EQ(200, apiPut(client, "/config/cloudsync/mode", val("enabled"))) << agent->output();
    EXPECT_TRUE(eventually([&] {
        shown = zovractl({"status"});
        return shown.out.find("[ sync suspended ]") == std::string::npos;
    })) << shown.out << shown.err;

    // The portal has a folder of that name: the clash, then the merge.
    const std::string docs = temp / "Docs";
    ASSERT_EQ(0, ::mkdir(docs.c_str(), 0755));
    addCumuloAnswers(createdFolder("3", "4242", "Docs"));
    const int since = sPortal->mark();
    const AAPITestResponse clash = command("addToCloudSync", "<obj>" + att("path", val(docs)) + "</obj>");
    ASSERT_EQ(200, clash.status) << clash.body;
    EXPECT_EQ("FolderAlreadyExists", text(DataSet::fromXML(clash.body), "createFolderRC")) << clash.body;
    EXPECT_EQ("Docs (2)", text(DataSet::fromXML(clash.body), "suggestedNewName")) << clash.body;
    const AAPITestResponse merged = command(
        "addToCloudSync", "<obj>" + att("path", val(docs)) + att("merge", val("true")) + "</obj>");
    ASSERT_EQ(200, merged.status) << merged.body;
    EXPECT_EQ("OK", text(DataSet::fromXML(merged.body), "createFolderRC")) << merged.body;
    EXPECT_EQ(2u, sent(since, "addCumuloReturnID").size());

    // Attached at the portal and syncing over its own session.
    EXPECT_TRUE(eventually([&] {
        for (const std::string& body : sent(since, "attachMultiFolders"))
            if (body.find("4242") != std::string::npos) return true;
        return false;
    })) << agent->output();
    EXPECT_TRUE(eventually([&] { return syncSessionOpened(since); })) << agent->output();
    EXPECT_TRUE(eventually([&] { return syncedNames() == std::vector<std::string>{"Docs"}; })) << agent->output();
    const AAPITestResponse status = command("getCloudSyncStatus");
    ASSERT_EQ(200, status.status) << status.body;
    const std::string name = text(DataSet::fromXML(status.body), "status");
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(std::string::npos, name.find_first_of("0123456789")) << "a status name, not a number: " << name;

    // zovractl adds another folder and stops it again.
    const std::string other = temp / "Other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    addCumuloAnswers(createdFolder("0", "4343", "Other"));
    const ZovractlResult added = zovractl({"sync-add", "-f", other});
    EXPECT_EQ("Finished Successfully\n", added.out) << added.err << agent->output();
    EXPECT_EQ(0, added.exit);
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> names = syncedNames();
        return names.size() == 2 && names[1] == "Other";
    })) << agent->output();
    const ZovractlResult stopped = zovractl({"sync-stop", "--name", "Other"});
    EXPECT_EQ("Finished successfully\n", stopped.out) << stopped.err << agent->output();
    EXPECT_EQ(0, stopped.exit);
    EXPECT_TRUE(eventually([&] { return syncedNames() == std::vector<std::string>{"Docs"}; })) << agent->output();

    client.disconnect();
    EXPECT_EQ(0, agent->terminate()) << agent->output();
}

// A device with no backup set up attaches no backup folder: once connected,
// after the sign-in, with sync running and after a restart, the last backup
// line must not deny the link that the status line reports.
TEST_F(ZovractlCloudSyncAgentTest, StatusWithoutABackupFolderDoesNotDenyTheLink) {
    const ZovractlResult signin = zovractl({"signin", "-u", "alice", "-p", "alice password", AgentPortal::kName});
    ASSERT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
    for (const std::string when : {"signed in", "syncing", "restarted"}) {
        if (when == "syncing") {
            ASSERT_NO_FATAL_FAILURE(syncOneFolder());
        }
        if (when == "restarted") {
            agent->terminate();
            ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}}));
        }
        ZovractlResult shown;
        ASSERT_TRUE(eventually([&] {
            shown = zovractl({"status"});
            return shown.out.find("Status             : Connected to portal.test") != std::string::npos;
        })) << when << "\n" << shown.out << shown.err << agent->output();
        EXPECT_NE(std::string::npos, shown.out.find("\nLast backup status : Backup has not run yet\n"))
            << when << "\n" << shown.out;
        EXPECT_EQ(std::string::npos, shown.out.find("Not connected")) << when << "\n" << shown.out;
        // Nor a failure code without its reason: a follower would read it as a refusal.
        const DataSet history = apiGet(client, "/proc/backup/history");
        EXPECT_EQ(DataSet::NullDataSet, history.getPathNoThrow("syncLastStatus/lastSyncRC")) << when;
    }
}

// An account with backup only: the portal refuses the folder, and the person
// reads its reason rather than a server error.
TEST_F(ZovractlCloudSyncAgentTest, AnAccountWithoutTheServiceIsToldWhy) {
    sPortal->account(TestPortal::Account::subscriber("bob", "bob-pc", {"Cloud Backup"}));
    const ZovractlResult signin = zovractl({"signin", "-u", "bob", "-p", "bob password", AgentPortal::kName});
    ASSERT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
    const std::string folder = temp / "Docs";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const int since = sPortal->mark();
    const ZovractlResult added = zovractl({"sync-add", "-f", folder});
    EXPECT_EQ("", added.out);
    EXPECT_EQ("Permission denied: The account is not subscribed to the Cloud folders service\n", added.err)
        << agent->output();
    EXPECT_EQ(4, added.exit);
    EXPECT_EQ(1u, sent(since, "addCumuloReturnID").size());
    EXPECT_TRUE(syncedNames().empty());
}

}  // namespace
