// A person puts a local folder into two-way sync from the command line on
// an account with the "Cloud folders" service: signed in and sync switched
// on, sync-add makes the cloud folder at the portal, the agent attaches it
// and the folder's files reach the portal byte for byte. Every refusal ends
// with a non-zero status and a sentence that says why, and the agent's log
// keeps the reason of each refusal that came from the agent or the portal.
#include "tests/cli/ZovractlSyncFixture.h"
#include "tests/support/NoiseBytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace syncagent;

class ZovractlSyncAddJourneyTest : public ZovractlSyncFixture {
protected:
    // A folder below the test's folder holding these files (relative path, bytes).
    std::string localFolder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string made = temp / name;
        ::mkdir(made.c_str(), 0755);
        for (const auto& [relative, bytes] : files) {
            const size_t slash = relative.rfind('/');
            if (slash != std::string::npos) ::mkdir((made + "/" + relative.substr(0, slash)).c_str(), 0755);
            std::ofstream(made + "/" + relative, std::ios::binary) << bytes;
        }
        return made;
    }
    // The id and name the folders list holds for a local folder (0 and "" when none).
    std::pair<long long, std::string> listed(const std::string& local) {
        const DataSet list = apiGet(client, "/config/cloudsync/multiFoldersListTopic/foldersList");
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
            if (text(*it, "localFolder") == local) return {std::atoll(text(*it, "id").c_str()), text(*it, "name")};
        return {0, ""};
    }
    // The device's requests for a new cloud folder since the mark.
    int creations(int since) {
        int n = 0;
        for (const JsonValue& entry : sPortal->log({{"kind", "request"}}, since))
            n += entry.has("body") && entry["body"].asString().find(">addCumuloReturnID<") != std::string::npos;
        return n;
    }
    bool stored(const std::string& path, const std::string& name) {
        for (const JsonValue& file : storedFiles())
            if (file["path"].asString() == path && file["name"].asString() == name &&
                !file["versions"].asArray().empty())
                return true;
        return false;
    }
    bool logged(const std::string& line) {
        return agent->output().find(line) != std::string::npos;
    }
};

TEST_F(ZovractlSyncAddJourneyTest, AFolderAddedFromTheCommandLineReachesThePortalByteForByte) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    ASSERT_NO_FATAL_FAILURE(switchSyncOn());
    const std::string plan = "the plan, written before the folder was synced\n";
    const std::string big = agenttest::noise(3 * 1024 * 1024 + 17, 7);
    const std::string projects = localFolder("Projects", {{"plan.txt", plan}, {"notes/big.bin", big}});

    const int mark = sPortal->mark();
    const ZovractlResult added = zovractl({"sync-add", "-f", projects});
    EXPECT_EQ("Finished Successfully\n", added.out) << added.err << agent->output();
    EXPECT_EQ("", added.err);
    ASSERT_EQ(0, added.exit);
    EXPECT_EQ(1, creations(mark));
    const auto [id, name] = listed(projects);
    ASSERT_NE(0, id) << agent->output();
    EXPECT_EQ("Projects", name);
    storeFolder = id;

    ASSERT_TRUE(eventually([&] { return !acceptedSyncSessions().empty(); })) << agent->output();
    sPortal->command({{"cmd", "sync_upload"}, {"device", device}, {"folders", JsonValue::Array{std::to_string(id)}}});
    ASSERT_TRUE(eventually([&] { return stored("", "plan.txt") && stored("notes", "big.bin"); }, 180000))
        << agent->output();
    EXPECT_EQ(plan, restored("", "plan.txt"));
    EXPECT_TRUE(restored("notes", "big.bin") == big) << "the portal's copy of notes/big.bin differs";
    EXPECT_TRUE(eventually([&] { return serviceStatus() == "Synced"; }, 180000))
        << serviceStatus() << "\n" << agent->output();

    // Once more: the folder is synced already, and the portal is not asked again.
    const int again = sPortal->mark();
    const ZovractlResult twice = zovractl({"sync-add", "-f", projects});
    EXPECT_EQ("", twice.out);
    EXPECT_EQ("Local folder already synced\n", twice.err);
    EXPECT_NE(0, twice.exit);
    EXPECT_EQ(0, creations(again));
    const std::string reason = "addToCloudSync: " + projects + " not added: LocalFolderAlreadySynced";
    EXPECT_TRUE(eventually([&] { return logged(reason); })) << agent->output();
}

TEST_F(ZovractlSyncAddJourneyTest, EveryRefusalSaysWhyAndFails) {
    ASSERT_NO_FATAL_FAILURE(signIn());
    const std::string docs = localFolder("Docs", {{"a.txt", "a\n"}});
    const std::string usage = "\nUsage: zovractl sync-add -f PATH";
    {
        // Sync still switched off: nothing goes to the portal.
        const int mark = sPortal->mark();
        const ZovractlResult off = zovractl({"sync-add", "-f", docs});
        EXPECT_EQ("", off.out);
        EXPECT_EQ("Failed: Cloud sync is switched off on this computer: switch it on first\n", off.err)
            << agent->output();
        EXPECT_NE(0, off.exit);
        EXPECT_EQ(0, creations(mark));
        const std::string reason = "addToCloudSync: " + docs + " not added: Cloud sync is switched off";
        EXPECT_TRUE(eventually([&] { return logged(reason); })) << agent->output();
    }
    ASSERT_NO_FATAL_FAILURE(switchSyncOn());
    {
        const ZovractlResult missing = zovractl({"sync-add", "-f", docs + "/missing"});
        EXPECT_EQ("", missing.out);
        EXPECT_EQ(0u, missing.err.rfind("Wrong path in -f option\n" + usage, 0)) << missing.err;
        EXPECT_NE(0, missing.exit);
    }
    {
        // The portal's folder of that name is not synced here: merge or rename.
        const std::string taken = localFolder("Folder " + std::to_string(kFolder), {});
        const ZovractlResult clash = zovractl({"sync-add", "-f", taken});
        EXPECT_EQ("", clash.out);
        EXPECT_EQ("Folder already exists on cloud\nUse --merge option or --rename option (suggestion \"Folder " +
                      std::to_string(kFolder) + " (2)\") \n",
                  clash.err);
        EXPECT_NE(0, clash.exit);
        EXPECT_EQ(0, listed(taken).first);
    }
    const struct {
        int status;
        std::string body;
        std::string reason;
    } refusals[] = {
        {500, "", "The portal could not create the cloud folder (it answered status 500)"},
        {404, "", "The portal could not create the cloud folder (it answered status 404)"},
        {503, "<obj><att id=\"msg\"><val>The portal is being serviced</val></att></obj>",
         "The portal is being serviced"},
        {200, "<obj/>", "The portal's answer holds no result"},
    };
    for (const auto& refusal : refusals) {
        TestPortal::Route route;
        route.method = "POST";
        route.path = "";
        route.status = refusal.status;
        route.body = refusal.body;
        sPortal->route(route, "addCumuloReturnID");
        const ZovractlResult refused = zovractl({"sync-add", "-f", docs});
        EXPECT_EQ("", refused.out) << refusal.status;
        EXPECT_EQ("Internal Server Error: " + refusal.reason + "\n", refused.err) << refusal.status;
        EXPECT_NE(0, refused.exit) << refusal.status;
        EXPECT_TRUE(eventually([&] { return logged("the portal did not create \"Docs\": " + refusal.reason); }))
            << refusal.status << "\n" << agent->output();
        sPortal->command({{"cmd", "clear_routes"}});
    }
    EXPECT_EQ(0, listed(docs).first);
}

}  // namespace
