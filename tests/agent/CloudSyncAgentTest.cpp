// The sync engine inside zovra-agent: built at start-up on the shipped
// schema, its commands answered over the local socket, its status node read,
// and gone again after SIGTERM.
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using agenttest::AgentProcess;
using agenttest::apiGet;
using agenttest::apiPut;

namespace {

// POSTs a command without parameters; the answer's status and body.
std::pair<int, std::string> post(AAPITestClient& client, const std::string& uri, const std::string& name) {
    AAPITestResponse response;
    const std::string command = "<obj><att id=\"name\"><val>" + name + "</val></att></obj>";
    // No HTTP status is negative, so a failed exchange cannot be mistaken for the 200 the callers
    // expect.
    if (!client.request(AAPI_POST, uri, command, response)) return {-1, ""};
    return {response.status, response.body};
}

TEST(CloudSyncAgent, TheEngineAnswersOverTheSocketUntilTheAgentEnds) {
    TempDir temp;
    AgentProcess agent(temp);
    // Places the sync cache inside the test's own directory, so that deleteCloudSyncDB below works
    // on nothing outside it.
    agent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    const DataSet proc = apiGet(client, "/proc/cloudsync");
    ASSERT_NE(proc, DataSet::NullDataSet) << agent.output();
    // Only the presence of the attribute is checked; its value is left open.
    EXPECT_NE(proc.getAttributeNoThrow("serviceStatus"), DataSet::NullDataSet);
    EXPECT_NE(apiGet(client, "/proc/cloudsync/throughput"), DataSet::NullDataSet);

    // Answered by the engine: without it no listener has these commands.
    EXPECT_EQ(post(client, "/config/cloudsync", "deleteCloudSyncDB").first, 200) << agent.output();
    EXPECT_EQ(post(client, "/config/cloudsync", "getCloudSyncParams").first, 200) << agent.output();
    // The whole answer is kept because a 200 alone would not show that knowledge was returned. It
    // also runs after deleteCloudSyncDB, so the engine must still answer once its database was
    // deleted.
    const auto knowledge = post(client, "/config/cloudsync", "showKnowledge");
    EXPECT_EQ(knowledge.first, 200) << knowledge.second;
    EXPECT_NE(knowledge.second.find("SyncKnowledge"), std::string::npos) << knowledge.second;

    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0) << agent.output();
}

// The mode of a file or folder, -1 when it is missing.
int modeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a folder with
    // st_mode 040700 gives 0700. Masked values are not negative, so -1 stays distinct.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Entries differ only in id, local folder and template flag; each is enabled and named "F".
std::string folderEntry(long long id, const std::string& local, bool fromTemplate) {
    return "<obj><att id=\"id\"><val>" + std::to_string(id) + "</val></att><att id=\"name\"><val>F</val></att>"
           "<att id=\"isEnabled\"><val>true</val></att><att id=\"localFolder\"><val>" + local +
           "</val></att><att id=\"fromTemplate\"><val>" + (fromTemplate ? "true" : "false") + "</val></att></obj>";
}

TEST(CloudSyncAgent, AnEnabledFolderGetsItsCacheAndRootAndTheTemplateGuardsItsEntries) {
    TempDir temp;
    // Only the path strings are made here. The test creates neither folder, so finding them later
    // proves that the agent did.
    const std::string root = temp / "Sync";
    const std::string cache = temp / ".zovra/cloudSync";
    AgentProcess agent(temp);
    agent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", cache}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    auto command = [&client](const std::string& uri, const std::string& name, const std::string& param) {
        AAPITestResponse response;
        const std::string body = "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"param\">" + param +
                                 "</att></obj>";
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
        // compile in a lambda that returns the body.
        EXPECT_TRUE(client.request(AAPI_POST, uri, body, response)) << name;
        return response.body;
    };
    // Registered before the mode is changed, since the event consumed further down is the one that
    // change raises.
    command("/status/serverEvents", "registerEvent",
            "<obj><att id=\"eventId\"><val>cloudSyncModeChanged</val></att>"
            "<att id=\"consumerId\"><val>test</val></att></obj>");
    // The .invalid domain is reserved and does not resolve, so the folders below have to appear
    // without any portal being reached.
    ASSERT_EQ(apiPut(client, "/config/services/",
                     "<obj class=\"ServicesSettings\"><att id=\"serverName\"><val>portal.invalid</val></att>"
                     "<att id=\"deviceUID\"><val>7</val></att></obj>"),
              200)
        << agent.output();
    const std::string list = "<obj class=\"MultiFoldersListTopic\"><att id=\"foldersList\"><list>" +
                             folderEntry(1, root + "/Docs", false) + "</list></att></obj>";
    // Root path, mode and folder list go in as separate changes, each of which must be accepted
    // before the next is sent.
    ASSERT_EQ(apiPut(client, "/config/cloudsync/path", "<val>" + root + "</val>"), 200) << agent.output();
    ASSERT_EQ(apiPut(client, "/config/cloudsync/mode", "<val>enabled</val>"), 200) << agent.output();
    ASSERT_EQ(apiPut(client, "/config/cloudsync/multiFoldersListTopic", list), 200) << agent.output();

    // The 200 answers do not promise that the work is done, so the database file is waited for.
    // Once it exists its folder does too, and the mode can be read without polling.
    EXPECT_TRUE(agenttest::eventually([&] { return modeOf(cache + "/CloudSync.db") != -1; })) << agent.output();
    EXPECT_EQ(modeOf(cache), 0700);
    EXPECT_TRUE(agenttest::eventually([&] { return modeOf(root + "/Docs") != -1; })) << agent.output();
    EXPECT_EQ(modeOf(root + "/Docs"), 0700);
    // The root is the parent of Docs, so it exists by now; it must be closed to group and others
    // as well.
    EXPECT_EQ(modeOf(root), 0700);

    // Uses the consumerId registered above. The event's params carry the new mode.
    const DataSet event = DataSet::fromXML(
        command("/status/serverEvents", "consumeEvent", "<obj><att id=\"consumerId\"><val>test</val></att></obj>"));
    EXPECT_STREQ(event.getAttributeNoThrow("eventId").value(""), "cloudSyncModeChanged");
    EXPECT_STREQ(event.getAttributeNoThrow("params").value(""), "enabled");

    const std::string templated =
        "<obj class=\"ConfigTemplate\"><att id=\"foldersListTopic\"><obj class=\"TemplateFoldersListTopic\">"
        "<att id=\"foldersList\"><list>" + folderEntry(5, root + "/Team", false) + "</list></att></obj></att></obj>";
    ASSERT_EQ(apiPut(client, "/config/template", templated), 200) << agent.output();
    // Folder 1 is sent unchanged, so only folder 5 can cause the refusal: the template has it at
    // Team, and this list moves it to Elsewhere.
    const std::string changed = "<obj class=\"MultiFoldersListTopic\"><att id=\"foldersList\"><list>" +
                                folderEntry(1, root + "/Docs", false) + folderEntry(5, root + "/Elsewhere", true) +
                                "</list></att></obj>";
    AAPITestResponse refused;
    // Sent through request() and not apiPut(), because the refusal's text is needed and not just
    // the status.
    ASSERT_TRUE(client.request(1, "/config/cloudsync/multiFoldersListTopic", changed, refused));
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("Error: Folder Configured From Template"), std::string::npos)
        << refused.status << " " << refused.body;

    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0) << agent.output();
}

// The caller over the socket is the session's user: its status reads, a
// new folder made for it, a refusal as its answer.
TEST(CloudSyncAgent, CommandsAnswerTheCallerOverTheSocket) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // Returns the whole response, as the callers below expect success from some commands and a
    // refusal from another.
    auto command = [&client](const std::string& name, const std::string& param) {
        AAPITestResponse response;
        const std::string body = "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"param\">" + param +
                                 "</att></obj>";
        EXPECT_TRUE(client.request(AAPI_POST, "/config/cloudsync", body, response)) << name;
        return response;
    };
    const AAPITestResponse status = command("getCloudSyncStatus", "<obj/>");
    EXPECT_EQ(status.status, 200) << status.body;
    // Any non-empty status will do; a missing attribute reads as "" and fails.
    EXPECT_STRNE(DataSet::fromXML(status.body).getAttributeNoThrow("status").value(""), "") << status.body;

    const std::string made = temp / "made";
    const AAPITestResponse created =
        command("makeNewLocalFolder", "<obj><att id=\"path\"><val>" + made + "</val></att></obj>");
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_STREQ(DataSet::fromXML(created.body).getAttributeNoThrow("created").value(""), "true") << created.body;
    // Checked without waiting: the folder must exist when the command is answered. It gets 0755,
    // unlike the 0700 of the synced folders in the test above.
    EXPECT_EQ(modeOf(made), 0755);
    // The parent "no" was not created, so the folder cannot be made. The / binds tighter than +,
    // so the path is joined before the XML is put around it.
    const AAPITestResponse refused = command(
        "makeNewLocalFolder", "<obj><att id=\"path\"><val>" + temp / "no/such" + "</val></att></obj>");
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("Permission Denied"), std::string::npos) << refused.body;

    const AAPITestResponse failed = command("getSyncFailedFiles", "<obj/>");
    EXPECT_EQ(failed.status, 200) << failed.body;

    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0) << agent.output();
}

}  // namespace
