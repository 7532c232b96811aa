// The cloud-sync commands that travel to the test portal over the signed-in
// management link: the portal's folder list as the not-synced folders, a new
// or merged cloud folder, a removal and a public link, with the portal's
// refusals and lost requests.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SyncEngineModule.h"

#include "db/CmdResponseIface.h"
#include "db/NASSession.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/support/JsonValue.h"
#include "tests/support/LoggerTestSupport.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

const char kDevice[] = "cmd-dev";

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
    // Completions and errors both raise this count, so a command that answered twice, in whatever
    // way, shows as 2. Aborts are counted apart.
    int answers = 0;
    int aborts = 0;
    DataSet result;
    int code = 0;
    std::string text;
};

// Gives text for every outcome, so that tests can compare strings without checking for null first:
// one marker when the data itself is null, another when only the path is missing, and otherwise
// the value.
std::string member(const DataSet& data, const char* path) {
    if (data == DataSet::NullDataSet) return "<null>";
    const DataSet found = data.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<none>" : found.value("");
}

std::string obj(std::initializer_list<std::pair<const char*, std::string>> members) {
    std::string body = "<obj>";
    for (const auto& m : members) {
        // A text that begins with an angle bracket is taken as ready-made markup from obj or list
        // and goes in unchanged; all else becomes a plain value. Nothing is escaped, so plain
        // values must not contain markup.
        const bool nested = !m.second.empty() && m.second[0] == '<';
        body += std::string("<att id=\"") + m.first + "\">" + (nested ? m.second : "<val>" + m.second + "</val>") +
                "</att>";
    }
    return body + "</obj>";
}

// The items are joined as they are, so each must already be the output of obj.
std::string list(std::initializer_list<std::string> items) {
    std::string body = "<list>";
    for (const std::string& item : items) body += item;
    return body + "</list>";
}

class CloudSyncPortalCommandsTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // The portal process serves several tests, so answers set up by an earlier one are cleared
        // before this one adds its own.
        sPortal->command({{"cmd", "clear_routes"}});
        root = files / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, files / "cache");
        management = makeDeviceManagement(database.db, &ip, "02:00:00:00:00:07", sPortal->caFile());
        // The module gets a bare pointer to the management module, which therefore has to be made
        // first and destroyed last.
        module = std::make_unique<EngineModule>(database.db, management.get());
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/path", DataSet(root.c_str())));
        session.reset(NASSession::generateSession(database.db, SessionPeer::localUser("root"), "root", PERM_FULL,
                                                  "local", "", 2, SessionFlags::standard()));
    }
    void TearDown() override {
        // The network's news for the management module was posted on the
        // loop: it reaches the module now, not the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        // Taken down in reverse order of creation: the session runs commands on the module, and
        // the module uses the management link.
        session.reset();
        module.reset();
        management.reset();
        PortalConnectorFixture::TearDown();
    }
    CloudSync& engine() { return module->engine(); }
    // Stores the portal settings and waits until the link is up. Before that, commands are refused
    // as not connected, so the tests that expect answers call this first.
    void signIn() {
        DataSet services = signInSettings(kDevice);
        // The short interval brings the link back soon after a route with the "close" action has
        // dropped it; tests then wait for the connected state before the next request.
        services.setAttribute("transientErrorReconnectInterval", DataSet(1));
        services.setAttribute("permanentErrorReconnectInterval", DataSet(0));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
        ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
    }
    // Scripts the portal's answer to one command; a later call for the same path and command
    // changes that answer. The path is the device's for some commands and empty for others. With
    // "close" as the action the connection ends without an answer, which the device sees as a lost
    // request.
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
        // The answer arrives through the event loop, so the loop has to be pumped here. The answer
        // object is local, and the copy is returned after it was filled.
        EXPECT_TRUE(pumpUntil([&] { return answer.answers > 0; }, 60000)) << name;
        EXPECT_EQ(answer.answers, 1) << name;
        return answer;
    }
    // The bodies of the requests the portal got since a mark that name the
    // command.
    std::vector<std::string> sent(int since, const std::string& command) {
        std::vector<std::string> out;
        // The command name is matched together with the brackets around it, so it must be a
        // complete value: getFoldersList is not found in a request for getUpdatedFoldersList. Each
        // result holds the address and the body, and a test may search either.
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
    // Reads the stored configuration and not the engine's folders, so a test sees what would
    // survive a restart.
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
        // The refusal comes as an exception out of executeOngoing itself and not through the
        // answer object, which is why that object must stay untouched.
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
    // Two folders lie two levels deep, below a group and a person, and three entries stand at the
    // top: one free, one already enabled and one without an id.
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
        // The levels above a nested folder become its scope name and owner, and a top folder has
        // neither. "On" is missing because it is enabled and "NoId" because it has no id. All
        // three commands give the same rows.
        EXPECT_EQ(rows, (std::vector<std::string>{"A1|Shared|alice|shared with me|true",
                                                  "A2|Shared|alice|shared with me|true",
                                                  "Top|<none>|<none>|private|true"}));
    }
    // A refusal with a message hands the portal's own text to the client. The next route has an
    // empty body, so the command falls back to its general text.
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
    // Runs the same command with and without merge, so the two results differ only by that flag
    // and not by the portal's answer.
    auto add = [&](bool merge) {
        return run("addToCloudSync", params({{"path", DataSet(local.c_str())}, {"merge", DataSet(merge)}})).result;
    };
    // With rc 3 the portal says that the name is taken, and it sends both a free name and the
    // entry of the existing folder. The first call reports this as a conflict; the merging call
    // uses the entry with id 77.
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
    // Exactly one request: a conflict is reported back to the client and not retried under the
    // suggested name.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Personal"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find(">Docs<"), std::string::npos) << requests[0];

    // The portal still answers rc 3, but with merge the existing folder is accepted, so the result
    // turns into OK and the suggested name is dropped.
    DataSet merged = add(true);
    EXPECT_EQ(member(merged, "rc"), "0");
    EXPECT_EQ(member(merged, "createFolderRC"), "OK");
    EXPECT_EQ(member(merged, "suggestedNewName"), "<none>");
    // The portal's entry carries no local path; the device adds the one the command was given.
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

    // A result code the device does not know becomes an error answer and not a result with a code.
    route("", "addCumuloReturnID", 200, obj({{"rc", "99"}}));
    // A second directory is needed because the first one is synced by now, and a refusal for that
    // reason would hide the ones tested here.
    const std::string other = files / "Other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    Answer unknown = run("addToCloudSync", params({{"path", DataSet(other.c_str())}}));
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.text, "Failed to create sync folder in portal");
    route("", "addCumuloReturnID", 500, obj({{"msg", "no"}}));
    // A refusal by the portal comes back as a normal result with its own createFolderRC, unlike
    // the unknown code above and the lost request below, which end in an error.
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
    // The id does not fit in 32 bits (the largest such number is 4294967295), so finding it whole
    // in the request shows that it was not cut on the way. The portal's rc 1 is turned into the
    // name of the reason.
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
    // Set by hand, because no folder details have come from the portal in this test; the link
    // request needs the folder's path there.
    engine().getFolderData(9)->portalFolderPath = "/L";
    // Before any sync session the portal's version is unknown: the old call.
    route("", "copyLink", 403, obj({{"msg", "links are off"}}));
    Answer refused = run("copyLink", params({{"path", DataSet((linked + "/a b.txt").c_str())}}));
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.text, "links are off");
    // An empty body gives no text to pass on, so the client gets the general message.
    route("", "copyLink", 403, "");
    EXPECT_EQ(run("copyLink", params({{"path", DataSet(linked.c_str())}})).text,
              "Failed to get a public link to a cloud folder from portal");
    route("", "copyLink", 200, obj({{"link", "https://portal.test/x"}}));
    since = sPortal->mark();
    EXPECT_EQ(member(run("copyLink", params({{"path", DataSet((linked + "/a b.txt").c_str())}})).result, "link"),
              "https://portal.test/x");
    const std::vector<std::string> links = sent(since, "copyLink");
    ASSERT_EQ(links.size(), 1u);
    // The request names the file below the folder, with the space in its name kept as it is.
    EXPECT_NE(links[0].find("/a b.txt"), std::string::npos) << links[0];
}

TEST_F(CloudSyncPortalCommandsTest, SpecialFoldersSyncedNamesAndAnswersAfterTheClientLeft) {
    signIn();
    DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
    // The list is empty but present, so the folders added below have a place to go.
    topic.setAttribute("foldersList", DataSet(DataSet::LIST, "id"));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic", topic));
    // Both commands get the same good answer, so the result cannot tell them apart; the log of
    // requests shows which one was used.
    for (const char* command : {"addCumuloReturnID", "addAttachmentsFolderReturnId"})
        route("", command, 200, obj({{"rc", "0"}, {"folderEntry", obj({{"id", "61"}, {"name", "Mail"}})}}));
    const std::string mail = files / "Mail";
    ASSERT_EQ(::mkdir(mail.c_str(), 0755), 0);
    // The attachments folder's request by the portal's version.
    const struct {
        const char* version;
        const char* command;
    } versions[] = {{nullptr, "addAttachmentsFolderReturnId"},
                    {"5.0.43", "addCumuloReturnID"},
                    {"5.0.44", "addAttachmentsFolderReturnId"}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version ? v.version : "unknown");
        if (v.version) {
            ASSERT_TRUE(database.db->setWithTransaction("/status/services/portalVersion", DataSet(v.version)));
        }
        const int since = sPortal->mark();
        run("addSpecialFolderToCloudSync",
            params({{"path", DataSet(mail.c_str())}, {"type", DataSet("attachmentsFolder")}}));
        EXPECT_EQ(sent(since, v.command).size(), 1u);
    }

    // The client left before the portal answered: the folder is still added.
    const std::string late = files / "Late";
    ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
    route("", "addCumuloReturnID", 200, obj({{"rc", "0"}, {"folderEntry", obj({{"id", "62"}, {"name", "Late"}})}}));
    Answer gone;
    OngoingCommandIface* later = session->executeOngoing(
        "/config/cloudsync", NASSession::generateCmdDS("addToCloudSync", params({{"path", DataSet(late.c_str())}}), 1),
        &gone);
    ASSERT_NE(later, nullptr);
    // The client gives up while the portal request is still out. Its answer object must not be
    // called any more, yet the portal has made the folder, so the device still has to list it.
    later->abortCommand();
    EXPECT_TRUE(pumpUntil([&] { return storedList().findByPrimaryKey("62") != DataSet::NullDataSet; }, 60000));
    EXPECT_EQ(gone.answers, 0);

    // A cloud folder whose name a synced folder has.
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("id", DataSet(70));
    entry.setAttribute("name", DataSet("Team"));
    entry.setAttribute("isEnabled", DataSet(true));
    // The synced folder lies in the sync root, while the one added next lies elsewhere, so the two
    // share a name and not a path.
    entry.setAttribute("localFolder", DataSet((root + "/Team").c_str()));
    ASSERT_NE(engine().createFolderData(entry), nullptr);
    const std::string team = files / "Team";
    ASSERT_EQ(::mkdir(team.c_str(), 0755), 0);
    route("", "addCumuloReturnID", 200, obj({{"rc", "3"}, {"folderEntry", obj({{"id", "70"}, {"name", "Team"}})}}));
    // The rc is 3 as in the earlier conflict, but here the folder is also synced on this device,
    // which gives a different reason to the client.
    EXPECT_EQ(member(run("addToCloudSync", params({{"path", DataSet(team.c_str())}})).result, "createFolderRC"),
              "FolderAlreadyExistsAndSynced");

    // Removing a folder synced here sends nothing and answers the list.
    const int since = sPortal->mark();
    DataSet list = run("removeFolderFromCloud", params({{"folderID", DataSet(70)}})).result;
    EXPECT_NE(list.findByPrimaryKey("62"), DataSet::NullDataSet);
    // The folder is known here as synced, so the command is settled on the device and the portal
    // is not told.
    EXPECT_TRUE(sent(since, "removeCumulo").empty());
}

// --------------------------------------- the portal's details of the folders

TEST_F(CloudSyncPortalCommandsTest, UpdatedFolderDetailsComeAtMostOnceInTwoMinutes) {
    signIn();
    auto folder = [&](long long id, const char* name, const char* scope) {
        DataSet entry(DataSet::OBJ);
        entry.setAttribute("id", DataSet(id));
        entry.setAttribute("name", DataSet(name));
        entry.setAttribute("isEnabled", DataSet(true));
        entry.setAttribute("scope", DataSet(scope));
        // A recognisable old value, so that both a new owner and a cleared one can be told from
        // one that was left alone.
        entry.setAttribute("owner", DataSet("old-owner"));
        entry.setAttribute("localFolder", DataSet((root + "/" + name).c_str()));
        ASSERT_NE(engine().createFolderData(entry), nullptr);
    };
    const long long big = 123456789012LL;
    folder(big, "Docs", "private");
    folder(10, "Home", "home");
    DataSet history(DataSet::OBJ);
    history.setAttribute("totalFiles", DataSet(1));
    // Gives the folder a file count of 1, which the portal's details must replace with 5.
    engine().getFolderData(big)->setBackupHistory(history);
    // Four entries test which ones are taken: a full one, one for the home folder with little in
    // it, one with a failing rc and one for a folder that is not synced here. The last two must
    // change nothing.
    const std::string body =
        obj({{"managePersonalFoldersAllowed", "true"},
             {"invitationPublicLinkAllowed", "false"},
             {"inviteLifetime", "7"},
             {"invitationMaxValidityDuration", "30"},
             {"updatedFolders",
              list({obj({{"rc", "0"},
                         {"id", "123456789012"},
                         {"cumuloUrl", "/Projects/Docs"},
                         {"folderEntry", obj({{"name", "Docs2"}, {"scope", "projects"}, {"scope_name", "P"},
                                              {"owner", "bob"}})},
                         {"collaborationAllowed", "true"},
                         {"totalFiles", "5"},
                         {"sharedWith", list({obj({{"user", "carol"}})})}}),
                    obj({{"rc", "0"}, {"id", "10"}, {"folderEntry", obj({{"scope", "private"}})}}),
                    obj({{"rc", "1"}, {"id", "11"}, {"folderEntry", obj({{"name", "Never"}})}}),
                    obj({{"rc", "0"}, {"id", "77"}, {"folderEntry", obj({{"name", "Unknown"}})}})})}});
    route("", "getUpdatedFoldersList", 200, body);
    const int since = sPortal->mark();
    CloudSync::GetUpdatedFoldersListRequest& request = engine().getUpdatedFoldersRequest();
    request.getUpdatedFoldersList();
    EXPECT_TRUE(request.isPending());
    // Pending: nothing more goes out.
    request.getUpdatedFoldersList();
    ASSERT_TRUE(pumpUntil([&] { return !request.isPending(); }, 60000));
    // Answered: the next two minutes ask nothing.
    request.getUpdatedFoldersList();
    const std::vector<std::string> asked = sent(since, "getUpdatedFoldersList");
    // Three calls, one request: the second call met a pending request and the third came inside
    // the two minutes.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("123456789012"), std::string::npos) << asked[0];
    // This request goes to the portal as a whole and not to the device's own address.
    EXPECT_EQ(asked[0].find("/devices/"), std::string::npos) << asked[0];

    std::shared_ptr<FolderData> docs = engine().getFolderData(big);
    EXPECT_EQ(docs->getName(), "Docs2");
    EXPECT_EQ(docs->getScope(), "projects");
    EXPECT_EQ(docs->getScopeName(), "P");
    EXPECT_EQ(docs->getOwner(), "bob");
    EXPECT_TRUE(docs->collaborationAllowed);
    EXPECT_EQ(docs->portalFolderPath, "/Projects/Docs");
    EXPECT_EQ(member(docs->getBackupHistory(), "totalFiles"), "5");
    EXPECT_NE(docs->sharedWith, DataSet::NullDataSet);
    std::shared_ptr<FolderData> home = engine().getFolderData(10);
    // The portal sent "private" for this folder, but a home folder keeps its scope.
    EXPECT_EQ(home->getScope(), "home");
    EXPECT_EQ(home->getOwner(), "") << "an answer without an owner clears it";
    EXPECT_EQ(home->sharedWith, DataSet::NullDataSet);
    EXPECT_TRUE(engine().isManagePersonalFoldersAllowed());
    // The answer has no member for this permission, so it counts as not allowed.
    EXPECT_FALSE(engine().isManageProjectsAllowed());
    EXPECT_FALSE(engine().isInvitationPublicLinkAllowed());
    EXPECT_EQ(engine().getInviteLifetime(), 7);
    EXPECT_EQ(engine().getInvitationMaxValidityDuration(), 30);

    // The synced folders as a client reads them, after asking the portal.
    DataSet listed = run("getSyncedFoldersList").result;
    std::vector<std::string> rows;
    for (DataSet::Iterator it = listed.begin(); !it.atEnd(); ++it)
        rows.push_back(member(*it, "folderEntry/id") + "|" + member(*it, "folderEntry/name") + "|" +
                       member(*it, "folderEntry/scope") + "|" + member(*it, "folderEntry/owner") + "|" +
                       member(*it, "collaborationAllowed"));
    // The rows come in the order of their ids, although the folder with the large id was created
    // first.
    EXPECT_EQ(rows, (std::vector<std::string>{"10|Home|home|<none>|false", "123456789012|Docs2|projects|bob|true"}));
    const std::string redirect = member(listed.get(1), "folderEntry/cumuloPortalRedirect");
    // The link is built from the folder's portal address, which only the first entry of the answer
    // carried; that is why the home folder's row has none.
    EXPECT_EQ(redirect.rfind("https://portal.test/Portalia?GUI_openFmFolder=", 0), 0u) << redirect;
    EXPECT_EQ(member(listed.get(0), "folderEntry/cumuloPortalRedirect"), "<none>");
    // Reading the list would also ask for fresh details, but the last answer is still recent
    // enough, so the count stays at 1.
    EXPECT_EQ(sent(since, "getUpdatedFoldersList").size(), 1u);

    // A lost request: the next call asks again at once.
    request.resetLastCacheUpdate();
    route("", "getUpdatedFoldersList", 200, "", "close");
    request.getUpdatedFoldersList();
    ASSERT_TRUE(pumpUntil([&] { return !request.isPending(); }, 60000));
    // The closed connection also ended the portal link, and a request made before it is back would
    // be refused.
    ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
    route("", "getUpdatedFoldersList", 500, "");
    request.getUpdatedFoldersList();
    EXPECT_TRUE(pumpUntil([&] { return !request.isPending(); }, 60000));
    // One answered, one lost and one refused request. The third needed no reset, which shows that
    // a lost request does not start the two minutes.
    EXPECT_EQ(sent(since, "getUpdatedFoldersList").size(), 3u);
}

TEST_F(CloudSyncPortalCommandsTest, WithoutThePortalTheUpdatedFoldersCannotBeAsked) {
    try {
        engine().getUpdatedFoldersRequest().getUpdatedFoldersList();
        ADD_FAILURE() << "sent";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Not connected to portal");
    }
    // The refused call must not leave the request marked as pending, or later calls would wait for
    // an answer that cannot come.
    EXPECT_FALSE(engine().getUpdatedFoldersRequest().isPending());
}

// ------------------------------------------------------------ home folder

TEST_F(CloudSyncPortalCommandsTest, TheFirstHomeFolderOfThePortalIsAddedOnce) {
    signIn();
    DataSet idle(DataSet::OBJ);
    idle.setAttribute("id", DataSet(1));
    idle.setAttribute("name", DataSet("Idle"));
    idle.setAttribute("isEnabled", DataSet(false));
    DataSet folders(DataSet::LIST, "id");
    folders.add(idle);
    DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
    topic.setAttribute("foldersList", folders);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic", topic));
    // This flag asks the device to look for a home folder at the portal; it is turned off again
    // once one has been added.
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/syncHomeFolder", DataSet(true)));
    auto home = [](const char* id, const char* name) {
        return obj({{"id", id}, {"name", name}, {"scope", "home"}, {"isEnabled", "false"}});
    };
    // Three candidates: 40 is not a home folder and is passed over, 50 is the first one that is,
    // and 51 comes too late.
    route(devicePath(), "getFoldersList", 200,
          obj({{"rc", "0"},
               {"foldersList", list({obj({{"id", "40"}, {"name", "Other"}, {"scope", "private"}}), home("50", "H1"),
                                     home("51", "H2")})}}));
    const int since = sPortal->mark();
    engine().checkHomeFolderSettings();
    auto listedIds = [&] {
        std::vector<std::string> ids;
        DataSet stored = storedList();
        for (DataSet::Iterator it = stored.begin(); !it.atEnd(); ++it) ids.push_back(member(*it, "id"));
        return ids;
    };
    // Two entries are the idle folder from the start and the added one. The wait is needed because
    // the portal's answer is handled later on the event loop.
    ASSERT_TRUE(pumpUntil([&] { return listedIds().size() == 2; }, 60000));
    EXPECT_EQ(listedIds(), (std::vector<std::string>{"1", "50"}));
    DataSet added = storedList().findByPrimaryKey("50");
    EXPECT_EQ(member(added, "scope"), "home");
    EXPECT_EQ(member(added, "isEnabled"), "true");
    EXPECT_EQ(member(added, "fromTemplate"), "false");
    EXPECT_EQ(member(database.db->get("/config/cloudsync", nullptr, false, false), "syncHomeFolder"), "false");
    // Listed now: a later start asks nothing.
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/syncHomeFolder", DataSet(true)));
    engine().checkHomeFolderSettings();
    // The flag was set again, but a home folder is already in the list, so the count of requests
    // stays at 1.
    EXPECT_EQ(sent(since, "getFoldersList").size(), 1u);
}

TEST_F(CloudSyncPortalCommandsTest, ATemplatesHomeFolderOnlyWhereTemplateFoldersMayLie) {
    signIn();
    DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
    topic.setAttribute("foldersList", DataSet(DataSet::LIST, "id"));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/multiFoldersListTopic", topic));
    const std::string portalList = list({obj({{"id", "50"}, {"name", "H"}, {"scope", "home"}})});
    // A local folder outside the user's home and the sync root is refused.
    engine().setHomeFolder(DataSet::fromXML(portalList), "/etc/zovra-home", DataSet::NullDataSet, true);
    EXPECT_EQ(storedList().findByPrimaryKey("50"), DataSet::NullDataSet);

    // The template asks for the home folder even with the device's flag off.
    const std::string local = root + "/MyHome";
    DataSet settings(DataSet::OBJ, "HomeFolderSettings");
    settings.setAttribute("localFolder", DataSet(local.c_str()));
    DataSet templateTopic(DataSet::OBJ, "TemplateFoldersListTopic");
    templateTopic.setAttribute("homeFolderSettings", settings);
    DataSet configTemplate(DataSet::OBJ, "ConfigTemplate");
    configTemplate.setAttribute("foldersListTopic", templateTopic);
    ASSERT_TRUE(database.db->setWithTransaction("/config/template", configTemplate));
    route(devicePath(), "getFoldersList", 200, obj({{"rc", "0"}, {"foldersList", portalList}}));
    engine().checkHomeFolderSettings();
    ASSERT_TRUE(pumpUntil([&] { return storedList().findByPrimaryKey("50") != DataSet::NullDataSet; }, 60000));
    DataSet added = storedList().findByPrimaryKey("50");
    EXPECT_EQ(member(added, "localFolder"), local);
    // The template named the path itself, so it does not count as the default one.
    EXPECT_EQ(member(added, "isDefaultPath"), "false");
    EXPECT_EQ(member(added, "fromTemplate"), "true");
}

// ------------------------------------------------- generic portal commands

class RecordingClient : public CloudSync::RequestClient {
public:
    // Both outcomes raise the same counter, so a client that is told twice shows up as 2; failures
    // are counted on top of that.
    void requestSucceeded(DataSet result) override {
        ++answers;
        succeeded = result;
    }
    void requestFailed() override {
        ++answers;
        ++failures;
    }
    int answers = 0;
    int failures = 0;
    DataSet succeeded = DataSet::NullDataSet;
};

TEST_F(CloudSyncPortalCommandsTest, GenericPortalCommandsAnswerTheirClientOnce) {
    RecordingClient offline;
    engine().generateRequestCommand(&offline, "getThing", "thing", "", DataSet(DataSet::OBJ));
    // Without a link this entry neither throws nor tells the client. Creating the request
    // directly, as below, does throw, so a caller must know which of the two it uses.
    EXPECT_EQ(offline.answers, 0);
    try {
        new CloudSync::CloudRequest(database.db, &engine(), nullptr, nullptr, "getThing", "thing", "",
                                    DataSet(DataSet::OBJ));
        ADD_FAILURE() << "sent";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CloudRequest - Not connected to portal");
    }

    signIn();
    // The portal wraps its result in a member called "thing", the name given with the command. The
    // client receives what is inside, so createFolderRC is found at the top of its result.
    route(devicePath(), "getThing", 200, obj({{"thing", obj({{"rc", "1"}, {"createFolderRC", "OK"}})}}));
    const int since = sPortal->mark();
    RecordingClient client;
    engine().generateRequestCommand(&client, "getThing", "thing", "CreateCumuloResult", DataSet(DataSet::OBJ));
    ASSERT_TRUE(pumpUntil([&] { return client.answers > 0; }, 60000));
    EXPECT_EQ(client.failures, 0);
    EXPECT_EQ(member(client.succeeded, "createFolderRC"), "OK");
    EXPECT_EQ(sent(since, "getThing").size(), 1u);

    // An answer that is not of its class, a refusal and a lost request all
    // fail with the command's name.
    const struct {
        int status;
        std::string body;
        const char* action;
    } failures[] = {{200, obj({{"thing", obj({{"rc", "one"}})}}), "answer"},
                    {500, obj({{"msg", "no"}}), "answer"},
                    {200, "", "close"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.status);
        // Every round has to start from a live link, since a request made without one throws from
        // the constructor.
        ASSERT_TRUE(pumpUntil([&] { return management->getServiceState() == eServicesConnected; }, 60000));
        route(devicePath(), "getThing", f.status, f.body, f.action);
        Answer answer;
        RecordingClient failed;
        // This form takes a command answer as well as a client, and both have to hear of the
        // failure. The test keeps no pointer to the request and waits on the two receivers.
        new CloudSync::CloudRequest(database.db, &engine(), &answer, &failed, "getThing", "thing",
                                    "CreateCumuloResult", DataSet(DataSet::OBJ));
        ASSERT_TRUE(pumpUntil([&] { return answer.answers > 0 && failed.answers > 0; }, 60000));
        EXPECT_EQ(answer.answers, 1);
        EXPECT_EQ(answer.code, 1);
        EXPECT_EQ(answer.text, "getThing Failed");
        EXPECT_EQ(failed.failures, 1);
    }
}

}  // namespace
