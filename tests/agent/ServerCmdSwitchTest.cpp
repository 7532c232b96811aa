// The server command switch in process: the forwarding table by server type
// (recording listeners stand for the modules that serve the commands), the
// attach runs to a portal and to a NAS against the test portal, the attach
// task's mirror of the running step, detaching, and the single-sign-on query.
#include "agent/serverAttach/NASModule.h"
#include "agent/serverAttach/ServerCmdSwitch.h"
#include "agent/serverAttach/ServerType.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/agent/ServerAttachSupport.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace attachtest;
using aapitest::pumpUntil;

namespace {

// Stands for the modules that serve the forwarded commands.
class RecordingModule : public CommandListener {
public:
    // Notes the call as "Class.command@path" and answers in one of two ways: getFileSynced gets
    // the configured icon, and other commands get their own name back, so a test can tell whose
    // answer reached the caller.
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession*) override {
        calls.push_back(className + "." + command + "@" + path);
        // A clone keeps the parameters readable after the call has returned. A call without
        // parameters resets the field, so nothing is left over from an earlier one.
        lastParams = params ? params->clone() : DataSet::NullDataSet;
        if (command == "getFileSynced") {
            DataSet answer(DataSet::OBJ);
            answer.setAttribute("FileOverlayIcon", DataSet(fileIcon.c_str()));
            return answer;
        }
        DataSet answer(DataSet::OBJ);
        answer.setAttribute("answeredBy", DataSet(command.c_str()));
        return answer;
    }
    // Joins the calls with commas in the order they came, so one comparison checks which commands
    // ran, their order and that there was no extra one. No calls give an empty string.
    std::string joined() const {
        std::string out;
        for (const std::string& call : calls) out += (out.empty() ? "" : ",") + call;
        return out;
    }

    // Grows until a test clears it; tests that compare more than one step, or attach first, clear
    // it before the command they check.
    std::vector<std::string> calls;
    DataSet lastParams;
    // Tests change this to "FileIconNone" to make the switch go on to ask for the backup status.
    std::string fileIcon = "FileIconSynced";
};

// The commands the recorder takes over. Setup registers it and teardown unregisters it from this
// same table, so an entry added here is covered on both sides.
const struct {
    const char* className;
    const char* command;
} kForwarded[] = {
    {"CloudSyncSettings", "getCloudSyncParams"},   {"CloudSyncSettings", "getFileSynced"},
    {"ServicesStatus", "getFolderOrFileBackupStatus"}, {"SyncTaskStatus", "start"},
    {"SyncTaskStatus", "pause"},                {"SyncTaskStatus", "resume"},
    {"SyncTaskStatus", "cancel"},               {"SyncTaskStatus", "restorecancel"},
    {"BackupSettings", "start"},                   {"BackupSettings", "stopCurrent"},
    {"LocalBackupPolicy", "getBackupNasParams"},   {"LocalBackupPolicy", "getFileStatus"},
};

// The cloud backup's status with one task progress running.
class BackupStatusSupplier : public ProcHandler {
public:
    // The argument names the progress entry shown as running, for instance "restoreProgress"; no
    // other progress appears in the status.
    explicit BackupStatusSupplier(std::string running) : mRunning(std::move(running)) {}
    // Builds the status anew for each request and answers the whole of it or a part. For
    // "/proc/backup/backupStatus" the prefix is cut off and "backupStatus" is looked up in the
    // built set.
    DataSet supply(const std::string& path) override {
        DataSet progress(DataSet::OBJ, "SyncProgress");
        progress.setAttribute("status", DataSet("running"));
        DataSet status(DataSet::OBJ, "CloudBackupStatus");
        status.setAttribute(mRunning.c_str(), progress);
        DataSet backup(DataSet::OBJ, "ProcBackup");
        backup.setAttribute("backupStatus", status);
        return path == "/proc/backup" ? backup : backup.getPathNoThrow(path.substr(strlen("/proc/backup/")));
    }

private:
    std::string mRunning;
};

// Collects the outcome of a command that answers later. An abort is listed among the errors, so a
// wait for either list to fill ends on all three outcomes.
struct Answers : CmdResponseIface {
    void cmdComplete(DataSet answer) override { completed.push_back(answer.clone()); }
    void cmdError(int, const std::string& text) override { errors.push_back(text); }
    void cmdAborted() override { errors.push_back("aborted"); }
    std::vector<DataSet> completed;
    std::vector<std::string> errors;
};

std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
// Builds one attribute of a portal answer as XML. Name and value go in unescaped, so they must not
// contain characters that are special in XML.
std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

// Builds the real management module, NAS module and command switch around a test database, while
// the recorder stands in for the forwarding targets. Commands run through a session, as a client's
// would, and results are read back from the database, the recorder or the portal's log.
class ServerCmdSwitchTest : public ServerAttachFixture {
protected:
    // The order matters: the base class sets up name resolution, the switch needs the management
    // module it is given, and the session needs the database. The recorder is registered before
    // the stored settings are loaded.
    void SetUp() override {
        ServerAttachFixture::SetUp();
        module = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:01", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The portal listener's certificate comes from the test authority, so the module's links
        // have to be told to accept that authority.
        module->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        NASMODULE_init(ServiceDispatcher::instance(), database.db, nullptr, nullptr);
        serverSwitch = std::make_unique<ServerCmdSwitch>(module.get());
        for (const auto& f : kForwarded)
            database.db->registerCommandListener(f.className, f.command, &modules, CMD_PERM_PUBLIC, "");
        loadDB();
        // The session's user name, "tester", is later found as sessionUsername in the recorded
        // portal login, apart from the account name used to attach.
        session.reset(NASSession::generateSession(database.db, SessionPeer::internal("test"), "tester", PERM_FULL,
                                                  "local", "", 2, SessionFlags::standard()));
    }
    // Undoes the setup in reverse. The switch was given a plain pointer to the management module
    // and therefore goes before it, and the recorder is unregistered while it still exists, since
    // the database was given its address.
    void TearDown() override {
        session.reset();
        for (const auto& f : kForwarded) database.db->unregisterCommandListener(f.className, f.command, "");
        serverSwitch.reset();
        NASMODULE_term();
        module.reset();
        ServerAttachFixture::TearDown();
    }

    // Runs a command and returns its answer at once. Errors arrive as exceptions, which end the
    // test unless the command is run through failure().
    DataSet run(const std::string& path, const std::string& command, DataSet params = DataSet::NullDataSet) {
        return session->execute(path, NASSession::generateCmdDS(command, params, 1));
    }
    // Returns the message of the exception a command raises, or an empty string when it succeeds,
    // so an unexpected success fails a comparison with a message.
    std::string failure(const std::string& path, const std::string& command, DataSet params = DataSet::NullDataSet) {
        try {
            run(path, command, params);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "";
    }
    // Writes the server type straight to the database, which lets a test choose the routing
    // without a probe or an attach.
    void setType(const char* type) {
        DataSet value(DataSet::OBJ, "AgentServerType");
        value.setAttribute("serverType", DataSet(type));
        value.setAttribute("serverName", DataSet("server.test"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/agent/serverType", value));
    }
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }
    static DataSet params(std::initializer_list<std::pair<const char*, const char*>> items) {
        DataSet p(DataSet::OBJ);
        for (const auto& item : items) p.setAttribute(item.first, DataSet(item.second));
        return p;
    }
    // Attach commands answer with the path of a background task, and the number after the 14
    // characters of "/proc/bgtasks/" is its id. For "/proc/bgtasks/5" the text handed to the
    // parser is "5".
    int taskIdOf(const DataSet& path) {
        int id = 0;
        const std::string text = path.value("");
        EXPECT_EQ(0u, text.find("/proc/bgtasks/")) << text;
        EXPECT_TRUE(BgTaskMgr::parseProcId(text.substr(14), id)) << text;
        return id;
    }
    // The attach advances on the main loop, so the wait has to keep that loop running. The task's
    // data is read after its end and holds the final status and result.
    DataSet waitTask(int id) {
        EXPECT_TRUE(pumpUntil([&] { return !BgTaskMgr::instance()->isRunning(id); }, 120000));
        return BgTaskMgr::instance()->GetTaskDataSet(id);
    }
    // Runs an attach to its end and returns the finished task. The DNS record and the server's
    // answers must be in place before the call.
    DataSet attach(const std::string& server, const char* user = "gina") {
        const int id = taskIdOf(run("/status/agent", "attachServer",
                                    params({{"server", server.c_str()}, {"username", user}, {"password", "pw"}})));
        return waitTask(id);
    }
    // Attached to a NAS, then signed in to the portal by writing its
    // settings, as a PUT of /config/services/ does.
    void attachToANasThenWriteThePortalSettings() {
        nasRecord();
        nasAccepts();
        ASSERT_EQ("completed", text(attach("nas.test"), "status"));
        // Starts from the default settings and changes two of them, so the remaining fields hold
        // the values a fresh configuration would have.
        DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
        services.setAttribute("serverName", DataSet("portal.test"));
        services.setAttribute("user", DataSet("gina"));
        set("/config/services/", services);
    }
    // Makes the NAS grant the attach as a new attachment and accept the login. Checks further down
    // expect this agent id, name and secret.
    void nasAccepts() {
        sPortal->nasRole("nas", {{"attach",
                                  JsonValue::Object{{"nasName", "NAS One"},
                                                    {"agentId", "agent-7"},
                                                    {"sharedSecret", "nas-secret"},
                                                    {"newAttachment", true}}},
                                 {"login", "accept_body"}});
    }
    std::string base64(const std::string& der) {
        return StringUtils::base64Encode(der.data(), static_cast<unsigned>(der.size()));
    }

    std::unique_ptr<ManagementModule> module;
    std::unique_ptr<ServerCmdSwitch> serverSwitch;
    // A member of the fixture, so it outlives the registrations that teardown removes.
    RecordingModule modules;
    std::unique_ptr<NASSession> session;
};

TEST_F(ServerCmdSwitchTest, CommandsAreForwardedByServerType) {
    // The same client command leads to different targets: startBackup becomes a sync start for a
    // portal and a backup start for a NAS. The suspend column is null for commands that take a
    // path instead.
    const struct {
        const char* type;
        const char* method;
        const char* suspend;
        const char* expected;
    } cases[] = {
        {"portal", "startBackup", nullptr, "SyncTaskStatus.start@/status/sync"},
        {"NAS", "startBackup", nullptr, "BackupSettings.start@/config/backup"},
        {"portal", "stopBackup", nullptr, "SyncTaskStatus.cancel@/status/sync"},
        {"NAS", "stopBackup", nullptr, "BackupSettings.stopCurrent@/config/backup"},
        {"portal", "suspendBackup", "true", "SyncTaskStatus.pause@/status/sync"},
        {"portal", "suspendBackup", "false", "SyncTaskStatus.resume@/status/sync"},
        {"portal", "getFolderOrFileStatus", nullptr, "CloudSyncSettings.getFileSynced@/config/cloudsync"},
        {"NAS", "getFolderOrFileStatus", nullptr, "LocalBackupPolicy.getFileStatus@/config/backup/local"},
        {"portal", "getBackupServerParams", nullptr, "CloudSyncSettings.getCloudSyncParams@/config/cloudsync"},
    };
    for (const auto& c : cases) {
        // The type changes between passes while the switch stays the same object, so routing has
        // to follow the stored type and not one read at start.
        setType(c.type);
        modules.calls.clear();
        DataSet p = c.suspend ? params({{"suspend", c.suspend}}) : params({{"path", "/home/gina/a.txt"}});
        // The parameter query belongs to the local backup settings and is sent to their path; the
        // other commands go to the agent's status path.
        const char* path = std::string(c.method) == "getBackupServerParams" ? "/config/backup/local" : "/status/agent";
        run(path, c.method, p);
        EXPECT_EQ(c.expected, modules.joined()) << c.type << " " << c.method;
        // The caller's own parameter must arrive at the target. For suspendBackup with "false" the
        // recorder sees resume, and the parameter still reads "false".
        EXPECT_EQ(c.suspend ? c.suspend : "/home/gina/a.txt",
                  text(modules.lastParams, c.suspend ? "suspend" : "path"))
            << c.method;
    }
}

// Signing in by writing the portal settings runs no probe: the link that
// comes up leaves the state an attach leaves. The agent is a portal agent
// with the portal's login, the NAS it was attached to is left, and backups
// go to the portal.
TEST_F(ServerCmdSwitchTest, APortalLinkWithoutAnAttachEndsAsAnAttachDoes) {
    // Leaves the agent attached to the NAS with portal settings written over it, so the checks can
    // tell that the NAS address is dropped and the type turns to portal.
    ASSERT_NO_FATAL_FAILURE(attachToANasThenWriteThePortalSettings());
    set("/status/services/ZovraPortal/connectionState", DataSet("Connected"));
    // No main loop runs between the change of the connection state and these reads, so the switch
    // has to react within the write itself.
    EXPECT_EQ("portal", text(read("/config/agent/serverType"), "serverType"));
    EXPECT_EQ("portal.test", text(read("/config/agent/serverType"), "serverName"));
    EXPECT_EQ("portal.test", text(read("/config/agent/serverLogin"), "srvname"));
    EXPECT_EQ("gina", text(read("/config/agent/serverLogin"), "username"));
    EXPECT_EQ("<null>", text(read("/config/agent/login"), "addr"));
    // The list may hold calls from the steps before, and the comparison covers the whole list.
    modules.calls.clear();
    run("/status/agent", "startBackup");
    EXPECT_EQ("SyncTaskStatus.start@/status/sync", modules.joined());
}

// For a portal, stopBackup normally becomes a cancel of the sync. When the backup status shows a
// restore as the one running task, it has to become restorecancel instead.
TEST_F(ServerCmdSwitchTest, StopWhileOnlyARestoreRunsCancelsTheRestore) {
    setType("portal");
    auto* proc = static_cast<ProcDBEngine*>(database.db->getEngineByName("proc"));
    // The supplier must be in place before the command, because the choice between the two cancels
    // depends on the status at that moment.
    ASSERT_TRUE(proc->registerHandler("/proc/backup", new BackupStatusSupplier("restoreProgress")));
    run("/status/agent", "stopBackup");
    EXPECT_EQ("SyncTaskStatus.restorecancel@/status/sync", modules.joined());
}

// With "FileIconNone" as the first answer, the switch asks a second module about the same file.
// Both calls are expected in this order, and the caller gets the second answer.
TEST_F(ServerCmdSwitchTest, AFileWithoutSyncIconAsksTheBackupStatus) {
    setType("portal");
    modules.fileIcon = "FileIconNone";
    const DataSet answer = run("/status/agent", "getFolderOrFileStatus", params({{"path", "/x"}}));
    EXPECT_EQ("CloudSyncSettings.getFileSynced@/config/cloudsync,"
              "ServicesStatus.getFolderOrFileBackupStatus@/status/services",
              modules.joined());
    EXPECT_EQ("getFolderOrFileBackupStatus", text(answer, "answeredBy"));
}

// A NAS has no pause command to forward to. The value is stored in the backup settings as given,
// the command answers with nothing, and the recorder stays empty.
TEST_F(ServerCmdSwitchTest, SuspendOnANasStoresTheText) {
    setType("NAS");
    EXPECT_EQ(DataSet::NullDataSet, run("/status/agent", "suspendBackup", params({{"suspend", "true"}})));
    EXPECT_EQ("true", text(read("/config/backup"), "suspended"));
    EXPECT_TRUE(modules.calls.empty());
}

// Both the shell extension setting and the link must be on before the query is forwarded. If
// either is off, the switch answers by itself with showShellExt set to false.
TEST_F(ServerCmdSwitchTest, BackupServerParamsOnANasNeedTheShellExtensionAndALink) {
    setType("NAS");
    const struct {
        bool showShellExt;
        bool connected;
        const char* calls;
    } cases[] = {
        {false, true, ""},
        {true, false, ""},
        {true, true, "LocalBackupPolicy.getBackupNasParams@/config/backup/local"},
    };
    for (const auto& c : cases) {
        modules.calls.clear();
        set("/config/agent/showShellExt", DataSet(c.showShellExt));
        set("/status/agent/internalStatus/connected", DataSet(c.connected));
        const DataSet answer = run("/config/backup/local", "getBackupServerParams");
        EXPECT_EQ(c.calls, modules.joined());
        // A forwarded query returns the recorder's answer, which has no showShellExt and so reads
        // as "<null>". The other two cases must say "false".
        EXPECT_EQ(*c.calls ? "<null>" : "false", text(answer, "showShellExt"));
    }
}

// The recorder's answer holds nothing but answeredBy, so the four further values must have been
// added by the switch on the way back. The link, caching mode and sign-on server are set
// beforehand for that.
TEST_F(ServerCmdSwitchTest, PortalBackupServerParamsGetTheAdditions) {
    setType("portal");
    set("/status/services/ZovraPortal/connectionState", DataSet("Connected"));
    set("/config/agent/stubs/cachingMode", DataSet(true));
    set("/status/agent/ssoServer", DataSet("sso.test"));
    const DataSet answer = run("/config/backup/local", "getBackupServerParams");
    EXPECT_EQ("getCloudSyncParams", text(answer, "answeredBy"));
    EXPECT_EQ("true", text(answer, "allow"));
    EXPECT_EQ("true", text(answer, "showShellExt"));
    EXPECT_EQ("true", text(answer, "isSSO"));
    EXPECT_EQ("true", text(answer, "cachingModeEnabled"));
}

// The type alone does not make an agent attached: no login has been stored, so connecting is
// refused with an error instead of being tried.
TEST_F(ServerCmdSwitchTest, ConnectOnADisabledNasAsksForAnAttach) {
    setType("NAS");
    EXPECT_EQ("You need to attach first", failure("/status/agent", "connectServer"));
}

TEST_F(ServerCmdSwitchTest, EditFileIsNotHandledWithoutAnEditManager) {
    const DataSet answer = run("/status/agent", "editFile", params({{"fileHref", "/f"}, {"folderUid", "u"}}));
    EXPECT_EQ("false", text(answer, "handled"));
}

// The same command is asked with the link down and then up, and its answer has to change with the
// flag without a new attach.
TEST_F(ServerCmdSwitchTest, IconOverlaysShowOnlyWhileLinked) {
    setType("NAS");
    for (bool connected : {false, true}) {
        set("/status/agent/internalStatus/connected", DataSet(connected));
        EXPECT_EQ(connected ? "true" : "false",
                  text(run("/config/agent", "shouldShowIconOverlay"), "showIconOverlay"));
    }
}

// The portal answers the device request with a secret and a device name. That name must end up in
// the service settings, and the server and user in the recorded login.
TEST_F(ServerCmdSwitchTest, AttachToAPortalRecordsTypeAndLoginAndEndsWithTheOperation) {
    portalRecord();
    TestPortal::Route r;
    r.method = "POST";
    r.path = "/users/gina";
    r.body = obj(att("sharedSecret", "s") + att("deviceName", "gina-dev"));
    sPortal->route(r);
    const DataSet task = attach("portal.test");
    EXPECT_EQ("completed", text(task, "status"));
    EXPECT_EQ("AttachOK", text(task, "result/rc"));
    EXPECT_EQ("portal", text(read("/config/agent/serverType"), "serverType"));
    EXPECT_EQ("portal.test", text(read("/config/agent/serverType"), "serverName"));
    const DataSet login = read("/config/agent/serverLogin");
    EXPECT_EQ("portal.test", text(login, "srvname"));
    EXPECT_EQ("gina", text(login, "username"));
    // The login keeps two names: gina is the portal account, tester the user of the session that
    // ran the command.
    EXPECT_EQ("tester", text(login, "sessionUsername"));
    EXPECT_EQ("gina-dev", text(read("/config/services/"), "deviceName"));
    // The switch must be back in its idle state once the task has ended, not still hold the
    // finished operation.
    EXPECT_EQ(ServerCmdSwitch::Idle, serverSwitch->getState());
}

TEST_F(ServerCmdSwitchTest, AttachToANasCreatesTheAccountAndSignsIn) {
    nasRecord();
    nasAccepts();
    const int since = sPortal->mark();
    const DataSet task = attach("nas.test");
    EXPECT_EQ("completed", text(task, "status"));
    EXPECT_EQ("Successfully attached to server nas.test", text(task, "description"));
    const auto posted = sPortal->log({{"kind", "request"}, {"path", "/config/cbck"}}, since);
    // One request means the account was created once. The check is fatal because its body is
    // parsed next.
    ASSERT_EQ(1u, posted.size());
    const DataSet command = DataSet::fromXML(posted[0]["body"].asString());
    EXPECT_EQ("attach", text(command, "name"));
    EXPECT_EQ("gina", text(command, "param/username"));
    EXPECT_EQ("pw", text(command, "param/password"));
    EXPECT_NE("<null>", text(command, "param/hostname"));
    EXPECT_NE(DataSet::NullDataSet, command.getPathNoThrow("param/details"));

    const DataSet login = read("/config/agent/login");
    EXPECT_EQ("nas.test", text(login, "addr"));
    EXPECT_EQ("NAS One", text(login, "name"));
    EXPECT_EQ("agent-7", text(login, "username"));
    // The certificate the listener presented is stored with the login, where later connections can
    // compare it.
    EXPECT_EQ(base64(sPortal->certificates().der("nas")), text(login, "serverCertificate"));

    // The sign-in is a request of its own that may come after the attach task has ended, so the
    // main loop is run until the portal has logged it.
    ASSERT_TRUE(logged({{"kind", "request"}, {"path", "/login"}}, since));
    const auto signedIn = sPortal->log({{"kind", "request"}, {"path", "/login"}}, since);
    const DataSet body = DataSet::fromXML(signedIn[0]["body"].asString());
    EXPECT_EQ("BackupClient", text(body, "source"));
    EXPECT_EQ("agent-7", text(body, "username"));
    EXPECT_EQ("nas-secret", text(body, "password"));
    // The logged request shows that the login was sent, not that its answer was handled; the state
    // turns to Connected later and needs its own wait.
    ASSERT_TRUE(pumpUntil([&] { return text(read("/proc/agent"), "connection/state") == "Connected"; }, 120000));
    EXPECT_EQ("Connected to server nas.test", text(read("/proc/agent"), "connection/description"));
    EXPECT_EQ("nas.test", text(read("/proc/agent"), "connection/server/name"));
    EXPECT_EQ("true", text(read("/status/agent/internalStatus"), "connected"));
    EXPECT_EQ("127.0.0.1", text(read("/status/agent/internalStatus"), "serverIP"));
}

// The second command follows while the first is under way. Each gets its own task id, yet both
// tasks must complete with the same description.
TEST_F(ServerCmdSwitchTest, TwoAttachCommandsEndTogether) {
    nasRecord();
    nasAccepts();
    const DataSet p = params({{"server", "nas.test"}, {"username", "gina"}, {"password", "pw"}});
    const int first = taskIdOf(run("/status/agent", "attachServer", p));
    const int second = taskIdOf(run("/status/agent", "attachServer", p));
    EXPECT_NE(first, second);
    EXPECT_EQ("completed", text(waitTask(first), "status"));
    EXPECT_EQ("completed", text(waitTask(second), "status"));
    EXPECT_EQ(text(BgTaskMgr::instance()->GetTaskDataSet(first), "description"),
              text(BgTaskMgr::instance()->GetTaskDataSet(second), "description"));
}

TEST_F(ServerCmdSwitchTest, TheAttachTaskMirrorsTheRunningStep) {
    nasRecord();
    // A NAS that never answers the attach request holds the operation at this step, which gives
    // the test time to look at the running task.
    sPortal->nasRole("nas", {{"attach", "silence"}});
    const int since = sPortal->mark();
    const int id = taskIdOf(run("/status/agent", "attachServer",
                                params({{"server", "nas.test"}, {"username", "gina"}, {"password", "pw"}})));
    ASSERT_TRUE(logged({{"kind", "request"}, {"path", "/config/cbck"}}, since));
    // The request can reach the log before the task shows the new step, so the description is
    // awaited separately.
    ASSERT_TRUE(pumpUntil([&] {
        return text(BgTaskMgr::instance()->GetTaskDataSet(id), "description") == "Creating the account on the server...";
    }));
    const DataSet running = BgTaskMgr::instance()->GetTaskDataSet(id);
    EXPECT_EQ("66", text(running, "percentage"));
    EXPECT_EQ("running", text(running, "status"));
    EXPECT_EQ("attachServer", text(running, "name"));
}

// Begins with a NAS login and portal settings both present. After the detach the type, the portal
// settings and the NAS address are gone, while the agent's user name on the NAS stays stored.
TEST_F(ServerCmdSwitchTest, DetachForgetsBothServers) {
    ASSERT_NO_FATAL_FAILURE(attachToANasThenWriteThePortalSettings());
    run("/status/agent", "dettachServer");
    EXPECT_EQ(DataSet::NullDataSet, read("/config/agent/serverType"));
    EXPECT_EQ(DataSet::NullDataSet, read("/config/services/"));
    EXPECT_EQ("<null>", text(read("/config/agent/login"), "addr"));
    EXPECT_EQ("agent-7", text(read("/config/agent/login"), "username"));
    // Routing keeps the last probed type until another probe.
    EXPECT_EQ("NAS", serverSwitch->getServerType()->getServerType());
}

// Clears the portal settings twice: first during an attach, where the server type must survive,
// then after it, where the type must go as well.
TEST_F(ServerCmdSwitchTest, PortalSignOutClearsTheTypeUnlessAnAttachRuns) {
    portalRecord();
    TestPortal::Route r;
    r.method = "POST";
    r.path = "/users/gina";
    r.body = obj(att("sharedSecret", "s") + att("deviceName", "gina-dev"));
    // The delayed answer keeps the attach open long enough for the first sign-out to fall inside
    // it.
    r.delaySeconds = 2;
    sPortal->route(r);
    DataSet services = database.db->get("/defaults/ServicesSettings/", nullptr, false, false);
    // An earlier sign-in under another user gives the sign-out something to clear while gina's
    // attach is running.
    services.setAttribute("serverName", DataSet("portal.test"));
    services.setAttribute("user", DataSet("old"));
    set("/config/services/", services);
    const int since = sPortal->mark();
    const int id = taskIdOf(run("/status/agent", "attachServer",
                                params({{"server", "portal.test"}, {"username", "gina"}, {"password", "pw"}})));
    // Waiting for the device request makes sure the attach is really under way before the settings
    // are cleared.
    ASSERT_TRUE(logged({{"kind", "request"}, {"path", "/users/gina"}}, since));
    set("/config/services/", DataSet::NullDataSet);
    EXPECT_EQ("portal", text(read("/config/agent/serverType"), "serverType"));
    // The attach must still complete although the settings were cleared beneath it. Its end also
    // sets the scene for the second sign-out, with no attach running.
    EXPECT_EQ("completed", text(waitTask(id), "status"));

    set("/config/services/", DataSet::NullDataSet);
    EXPECT_EQ(DataSet::NullDataSet, read("/config/agent/serverType"));
}

// Asks one server that can be reached and one, gone.test, that has neither a service record nor an
// entry in the host table.
TEST_F(ServerCmdSwitchTest, WebSsoQueryAsksThePortalOrReportsTheFailure) {
    portalRecord();
    sPortal->publicInfo({{"hasWebSSO", "true"}});
    const struct {
        const char* server;
        const char* rc;
        const char* hasWebSSO;
    } cases[] = {
        {"portal.test", "connectOK", "true"},
        {"gone.test", "connectFailure", "<null>"},
    };
    for (const auto& c : cases) {
        Answers answers;
        // The answer comes through the callback object after the call has returned, so the object
        // must stay alive while the main loop runs.
        session->executeOngoing("/status/services",
                                NASSession::generateCmdDS("isWebSsoEnabled", params({{"server", c.server}}), 1),
                                &answers);
        ASSERT_TRUE(pumpUntil([&] { return !answers.completed.empty() || !answers.errors.empty(); }, 120000));
        // A failed connection is also a completed command: its rc says connectFailure and msg
        // carries the reason, and nothing goes to the error list.
        ASSERT_EQ(1u, answers.completed.size()) << c.server;
        EXPECT_EQ(c.rc, text(answers.completed[0], "rc")) << c.server;
        EXPECT_EQ(c.hasWebSSO, text(answers.completed[0], "result/hasWebSSO")) << c.server;
        if (std::string(c.rc) == "connectFailure") {
            EXPECT_NE("<null>", text(answers.completed[0], "msg"));
        }
    }
}

// With trustCertificate set, the query goes to the portal without first finding out what kind of
// server it is, and the choice to trust is stored.
TEST_F(ServerCmdSwitchTest, WebSsoQueryWithTrustCertificateSkipsTheProbe) {
    portalRecord();
    // A type that does not fit the portal is set on purpose: a probe would be expected to replace
    // it, so finding "NAS" afterwards shows that none ran.
    setType("NAS");
    Answers answers;
    DataSet p = params({{"server", "portal.test"}});
    // The params helper takes texts, so the boolean is added separately.
    p.setAttribute("trustCertificate", DataSet(true));
    session->executeOngoing("/status/services", NASSession::generateCmdDS("isWebSsoEnabled", p, 1), &answers);
    ASSERT_TRUE(pumpUntil([&] { return !answers.completed.empty() || !answers.errors.empty(); }, 120000));
    // The fake DNS server lists the names it was asked for, and a probe for a NAS would have left
    // this service name among them.
    for (const std::string& name : queries()) EXPECT_NE("_KOLP._tcp.portal.test", name);
    EXPECT_EQ("NAS", text(read("/config/agent/serverType"), "serverType"));
    EXPECT_EQ("true", text(read("/config/untrustedCertificate"), "trustCert"));
}

}  // namespace
