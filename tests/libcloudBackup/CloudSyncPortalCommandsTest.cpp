// The cloud-sync commands that travel to the test portal over the signed-in
// management link: the portal's folder list as the not-synced folders, a new
// or merged cloud folder, a removal and a public link, with the portal's
// refusals and lost requests.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "db/CmdResponseIface.h"
#include "db/NASSession.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/support/JsonValue.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "cmd-dev";

class EngineModule : public SyncModule {
public:
    EngineModule(DB* db, ManagementModule* mgmt)
        : SyncModule(db, mgmt, nullptr, nullptr, nullptr, nullptr, nullptr, "db.xml", &gModuleEncryptFactory, "/tmp",
                     "/config/cloudbackup", "/config/template", false, "CloudBackupStatus", nullptr, nullptr) {}
    CloudSync& engine() { return *mCloudSync; }
    int attachFolder() override { return 0; }
};

class Answer : public CmdResponseIface {
public:
    void cmdComplete(DataSet data) override {
        ++answers;
        result = data;
    }
    void cmdError(int c, const std::string& t) override {
        ++answers;
        code = c;
        text = t;
    }
    void cmdAborted() override { ++aborts; }
    int answers = 0;
    int aborts = 0;
    DataSet result;
    int code = 0;
    std::string text;
};

std::string member(const DataSet& data, const char* path) {
    if (data == DataSet::NullDataSet) return "<null>";
    const DataSet found = data.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<none>" : found.value("");
}

std::string obj(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string body = "<obj>";
    for (const auto& m : members) {
        const bool nested = !m.second.empty() && m.second[0] == '<';
        body += std::string("<att id=\"") + m.first + "\">" + (nested ? m.second : "<val>" + m.second + "</val>") +
                "</att>";
    }
    return body + "</obj>";
}

std::string list(std::initializer_list<std::string> items) {
    std::string body = "<list>";
    for (const std::string& item : items) body += item;
    return body + "</list>";
}

class CloudSyncPortalCommandsTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        sPortal->command({{"cmd", "clear_routes"}});
        root = files / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        management = std::make_unique<ManagementModule>(database.db, &ip, nullptr, nullptr, "02:00:00:00:00:07",
                                                        "Workstation Agent", "/config/cloudbackup", nullptr,
                                                        "Test OS", 0, "device-id", false, true, nullptr);
        management->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        module = std::make_unique<EngineModule>(database.db, management.get());
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/path", DataSet(root.c_str())));
        session.reset(NASSession::generateSession(database.db, SessionPeer::localUser("root"), "root", PERM_FULL,
                                                  "local", "", 2, true, true, false, false));
    }
    void TearDown() override {
        session.reset();
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    CloudSync& engine() { return module->engine(); }
    void signIn() {
        DataSet services = signInSettings(kDevice);
        services.setAttribute("transientErrorReconnectInterval", DataSet(1));
        services.setAttribute("permanentErrorReconnectInterval", DataSet(0));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
    }
    void route(const std::string& path, const char* command, int status, const std::string& body,
               const std::string& action = "answer") {
        TestPortal::Route r;
        r.method = "POST";
        r.path = path;
        r.status = status;
        r.body = body;
        r.action = action;
        sPortal->route(r, command);
    }
    std::string devicePath() const { return std::string("/devices/") + kDevice; }
    // Runs a command and waits for its one answer.
    Answer run(const char* name, DataSet p = DataSet::NullDataSet) {
        Answer answer;
        session->executeOngoing("/config/cloudsync", NASSession::generateCmdDS(name, p, 1), &answer);
        EXPECT_TRUE(pumpUntil([&] { return answer.answers > 0; }, 60000)) << name;
        EXPECT_EQ(answer.answers, 1) << name;
        return answer;
    }
    // The bodies of the requests the portal got since a mark that name the
    // command.
    std::vector<std::string> sent(int since, const std::string& command) {
        std::vector<std::string> out;
        for (const JsonValue& e : sPortal->log({{"kind", "request"}}, since))
            if (e.has("body") && e["body"].asString().find(">" + command + "<") != std::string::npos)
                out.push_back(e["uri"].asString() + " " + e["body"].asString());
        return out;
    }
    static DataSet params(std::initializer_list<std::pair<const char*, DataSet>> fields) {
        DataSet p(DataSet::OBJ);
        for (const auto& field : fields) p.setAttribute(field.first, field.second);
        return p;
    }
    DataSet storedList() {
        return database.db->get("/config/cloudsync/multiFoldersListTopic/foldersList", nullptr, false, false);
    }

    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::string root;
    std::unique_ptr<ManagementModule> management;
    std::unique_ptr<EngineModule> module;
    std::unique_ptr<NASSession> session;
};

TEST_F(CloudSyncPortalCommandsTest, WithoutThePortalTheCommandIsRefusedAndNothingIsSent) {
    for (const char* command : {"getFoldersList", "getTemplateFoldersList"}) {
        Answer answer;
        try {
            session->executeOngoing("/config/cloudsync", NASSession::generateCmdDS(command, DataSet::NullDataSet, 1),
                                    &answer);
            ADD_FAILURE() << command;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Not connected to portal");
        }
        EXPECT_EQ(answer.answers, 0);
    }
}

TEST_F(CloudSyncPortalCommandsTest, ThePortalsFolderListAsTheFoldersNotSyncedHere) {
    signIn();
    auto folder = [](const char* id, const char* name, bool enabled) {
        return obj({{"id", id}, {"name", name}, {"displayName", name}, {"isEnabled", enabled ? "true" : "false"}});
    };
    const std::string body = obj({{"foldersList",
                                   list({obj({{"name", "Shared"},
                                              {"children", list({obj({{"name", "alice"},
                                                                      {"children", list({folder("11", "A1", false),
                                                                                         folder("12", "A2", false)})}})})}}),
                                         folder("5", "Top", false), folder("6", "On", true),
                                         obj({{"name", "NoId"}, {"isEnabled", "false"}})})}});
    route(devicePath(), "getFoldersList", 200, body);
    for (const char* command : {"getFoldersList", "getNotSyncedFoldersList", "getTemplateFoldersList"}) {
        SCOPED_TRACE(command);
        DataSet answer = run(command).result;
        std::vector<std::string> rows;
        for (DataSet::Iterator it = answer.begin(); !it.atEnd(); ++it)
            rows.push_back(member(*it, "folderEntry/name") + "|" + member(*it, "folderEntry/scopeName") + "|" +
                           member(*it, "folderEntry/owner") + "|" + member(*it, "folderEntry/scope") + "|" +
                           member(*it, "canBeRemovedFromCloud"));
        EXPECT_EQ(rows, (std::vector<std::string>{"A1|Shared|alice|shared with me|true",
                                                  "A2|Shared|alice|shared with me|true",
                                                  "Top|<none>|<none>|private|true"}));
    }
    route(devicePath(), "getFoldersList", 500, obj({{"msg", "portal is busy"}}));
    Answer refused = run("getFoldersList");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.text, "portal is busy");
    route(devicePath(), "getFoldersList", 500, "");
    EXPECT_EQ(run("getFoldersList").text, "Failed to get folder list from portal");
}

TEST_F(CloudSyncPortalCommandsTest, AddingAFolderAtThePortal) {
    signIn();
    // A list to add to: one folder not synced here.
    DataSet idle(DataSet::OBJ);
    idle.setAttribute("id", DataSet(1));
    idle.setAttribute("name", DataSet("Idle"));
    idle.setAttribute("isEnabled", DataSet(false));
    DataSet folders(DataSet::LIST, "id");
    folders.add(idle);
    DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
    topic.setAttribute("foldersList", folders);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic", topic));
    const std::string local = files / "Docs";
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    auto add = [&](bool merge) {
        return run("addToCloudSync", params({{"path", DataSet(local.c_str())}, {"merge", DataSet(merge)}})).result;
    };
    const std::string exists = obj({{"rc", "3"},
                                    {"suggestedNewName", "Docs (2)"},
                                    {"folderEntry", obj({{"id", "77"}, {"name", "Docs"}})}});
    route("", "addCumuloReturnID", 200, exists);
    int since = sPortal->mark();
    DataSet first = add(false);
    EXPECT_EQ(member(first, "rc"), "1");
    EXPECT_EQ(member(first, "createFolderRC"), "FolderAlreadyExists");
    EXPECT_EQ(member(first, "suggestedNewName"), "Docs (2)");
    const std::vector<std::string> requests = sent(since, "addCumuloReturnID");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Personal"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find(">Docs<"), std::string::npos) << requests[0];

    DataSet merged = add(true);
    EXPECT_EQ(member(merged, "rc"), "0");
    EXPECT_EQ(member(merged, "createFolderRC"), "OK");
    EXPECT_EQ(member(merged, "suggestedNewName"), "<none>");
    EXPECT_EQ(member(merged, "folderEntry/localFolder"), local);
    bool listed = false;
    DataSet stored = storedList();
    for (DataSet::Iterator it = stored.begin(); !it.atEnd(); ++it)
        if (member(*it, "id") == "77") {
            listed = true;
            EXPECT_EQ(member(*it, "localFolder"), local);
            EXPECT_EQ(member(*it, "scope"), "private");
            EXPECT_EQ(member(*it, "isEnabled"), "true");
        }
    EXPECT_TRUE(listed);

    route("", "addCumuloReturnID", 200, obj({{"rc", "99"}}));
    const std::string other = files / "Other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    Answer unknown = run("addToCloudSync", params({{"path", DataSet(other.c_str())}}));
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.text, "Failed to create sync folder in portal");
    route("", "addCumuloReturnID", 500, obj({{"msg", "no"}}));
    DataSet refused = run("addToCloudSync", params({{"path", DataSet(other.c_str())}})).result;
    EXPECT_EQ(member(refused, "createFolderRC"), "InternalServerError");
    route("", "addCumuloReturnID", 200, "", "close");
    Answer lost = run("addToCloudSync", params({{"path", DataSet(other.c_str())}}));
    EXPECT_EQ(lost.code, 1);
    EXPECT_EQ(lost.text, "Failed to create sync folder in portal");
}

TEST_F(CloudSyncPortalCommandsTest, RemovalAndPublicLinks) {
    signIn();
    route("", "removeCumulo", 200, obj({{"rc", "1"}}));
    int since = sPortal->mark();
    EXPECT_EQ(member(run("removeFolderFromCloud", params({{"folderID", DataSet(123456789012LL)}})).result, "rc"),
              "FolderHasOpenFiles");
    const std::vector<std::string> removals = sent(since, "removeCumulo");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_NE(removals[0].find("123456789012"), std::string::npos) << removals[0];

    const std::string linked = root + "/L";
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("id", DataSet(9));
    entry.setAttribute("name", DataSet("L"));
    entry.setAttribute("isEnabled", DataSet(true));
    entry.setAttribute("localFolder", DataSet(linked.c_str()));
    ASSERT_NE(engine().createFolderData(entry), nullptr);
    engine().getFolderData(9)->portalFolderPath = "/L";
    // Before any sync session the portal's version is unknown: the old call.
    route("", "copyLink", 403, obj({{"msg", "links are off"}}));
    Answer refused = run("copyLink", params({{"path", DataSet((linked + "/a b.txt").c_str())}}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.text, "links are off");
    route("", "copyLink", 403, "");
    EXPECT_EQ(run("copyLink", params({{"path", DataSet(linked.c_str())}})).text,
              "Failed to get a public link to a cloud folder from portal");
    route("", "copyLink", 200, obj({{"link", "https://portal.test/x"}}));
    since = sPortal->mark();
    EXPECT_EQ(member(run("copyLink", params({{"path", DataSet((linked + "/a b.txt").c_str())}})).result, "link"),
              "https://portal.test/x");
    const std::vector<std::string> links = sent(since, "copyLink");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_NE(links[0].find("/a b.txt"), std::string::npos) << links[0];
}

}  // namespace
