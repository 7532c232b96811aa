// The backup module's answers to the user interfaces through client
// sessions: a path's backup status for the overlay icons from the backup
// sets and templates (and only for a client whose user may look the path
// up), the file record the filter rules read, and the folder figures, at
// once or from the test portal.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SelectionTreeSupport.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "libagent/DummyIPHelper.h"
#include "libcloudBackup/backupSets/BackupUtils.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonValue.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace syncmoduletest;
using portallinktest::PortalConnectorFixture;
using selection_tree::dir;
using selection_tree::leaf;
using selection_tree::rule;
using selection_tree::withRules;

namespace {

// The path the session commands below are executed on. The file status and the folder figures
// tests share it and differ only in the command name.
const char* const kServices = "/status/services";

// What a command's answer channel was told.
class Client : public CmdResponseIface {
public:
    // A completed answer and an error raise the same counter, so answers == 1 proves a single
    // reply of either kind. The tests tell the two apart by code, which stays 0 unless cmdError
    // ran.
    void cmdComplete(DataSet data) override {
        ++answers;
        answer = data;
    }
    void cmdError(int c, const std::string& t) override {
        ++answers;
        code = c;
        text = t;
    }
    // Counted apart from answers, so that an aborted command is not taken for an answered one.
    void cmdAborted() override { ++aborts; }
    int answers = 0;
    int aborts = 0;
    DataSet answer;
    int code = 0;
    std::string text;
};

// The caller owns the returned session. It gets PERM_FULL whoever the peer is, so when two peers
// are answered differently, the cause is the user and not the permission level.
NASSession* sessionOf(DB* db, const SessionPeer& peer) {
    return NASSession::generateSession(db, peer, peer.name, PERM_FULL, "local", "", 2, SessionFlags::standard());
}

// The param object is there even when params is empty. A command built with {} therefore tests a
// missing parameter, not a missing param object.
DataSet command(const char* name, std::initializer_list<std::pair<const char*, DataSet>> params) {
    DataSet param(DataSet::OBJ);
    for (const auto& p : params) param.setAttribute(p.first, p.second);
    DataSet cmd(DataSet::OBJ);
    cmd.setAttribute("name", DataSet(name));
    cmd.setAttribute("param", param);
    return cmd;
}

std::string member(const DataSet& data, const char* name) {
    if (data == DataSet::NullDataSet) return "<null>";
    DataSet value = data.getAttributeNoThrow(name);
    return value == DataSet::NullDataSet ? "<none>" : value.value("");
}

// A null tree and an empty rule list are left out of the set instead of being stored empty. The
// Docs set needs this, since it names its folders through templateDirectories and has neither tree
// nor rules.
DataSet backupSet(const char* name, DataSet tree, std::initializer_list<DataSet> rules = {}) {
    DataSet set(DataSet::OBJ, "BackupSet");
    set.setAttribute("name", DataSet(name));
    set.setAttribute("isEnabled", DataSet(true));
    if (tree != DataSet::NullDataSet) set.setAttribute("directoryTree", tree);
    if (rules.size()) {
        DataSet list(DataSet::LIST);
        for (const DataSet& r : rules) list.add(r);
        set.setAttribute("filterRules", list);
    }
    return set;
}

DataSet setList(std::initializer_list<DataSet> sets) {
    DataSet list(DataSet::LIST, "name");
    for (const DataSet& s : sets) list.add(s);
    return list;
}

class FileStatusTest : public SyncModuleFixture {
protected:
    // The module is created before startDatabase so that it is already listening when the
    // configuration loads. The session comes last, once the database is running.
    void SetUp() override {
        SyncModuleFixture::SetUp();
        // The BackupUtils instance outlives the test but now points at a member of this fixture.
        // TearDown has to clear the pointer, or a later test would reach a destroyed object.
        BackupUtils::instance()->setLogicalFS(&logicalFS);
        module = std::make_unique<ListeningModule>(database.db, true);
        startDatabase();
        internal.reset(sessionOf(database.db, SessionPeer::internal("test")));
    }
    // The session goes first, while the database it was generated on still exists. The base class
    // then takes down the rest.
    void TearDown() override {
        internal.reset();
        BackupUtils::instance()->setLogicalFS(nullptr);
        SyncModuleFixture::TearDown();
    }
    // Returns an empty string on success and the transaction's error otherwise, so that
    // ASSERT_EQ("", commit(...)) prints the reason for a refused value.
    std::string commit(const std::string& path, DataSet value) {
        std::unique_ptr<DBTransaction> tx = database.db->startTransaction("test");
        database.db->set(path, value, tx.get(), false, false);
        return database.db->commit(tx.get()) ? std::string() : tx->error;
    }
    // Own sets: /root/data with the txt files, minus a.txt; a template set
    // of the user's Documents.
    void configure() {
        // The cases expect $PRIMARYUSER/Documents to end up as /root/home/bob/Documents. This user
        // name and the paths in the case table have to change together.
        ASSERT_EQ("", commit("/config/agent/serverLogin/sessionUsername", DataSet("bob")));
        DataSet policy(DataSet::OBJ, "BackupPolicy");
        // The outer node is the top of the tree and the inner root is the directory /root, so the
        // leaf stands for /root/data. Only the leaf is marked true, which leaves paths such as
        // /root/elsewhere outside.
        policy.setAttribute("includeSets", setList({backupSet("Own", dir("root", false, {dir("root", false, {leaf("data", true)})}),
                                                              {rule("FileType", "IsOperator", "txt")})}));
        // Uses the same tree as the including set, so only the rules decide inside /root/data.
        // There a.txt matches both the type txt and the excluded name, while b.txt matches the
        // type alone.
        policy.setAttribute("excludeSets", setList({backupSet("NotA", dir("root", false, {dir("root", false, {leaf("data", true)})}),
                                                              {rule("FileName", "IsOperator", "a.txt")})}));
        ASSERT_EQ("", commit("/config/cloudbackup/backupPolicy", policy));
        DataSet docs = backupSet("Docs", DataSet::NullDataSet);
        DataSet directories(DataSet::LIST);
        directories.add(DataSet("$PRIMARYUSER/Documents"));
        docs.setAttribute("templateDirectories", directories);
        DataSet templatePolicy(DataSet::OBJ, "BackupPolicy");
        templatePolicy.setAttribute("includeSets", setList({docs}));
        DataSet backup(DataSet::OBJ, "BackupTemplate");
        backup.setAttribute("backupPolicy", templatePolicy);
        DataSet t(DataSet::OBJ, "ConfigTemplate");
        t.setAttribute("backup", backup);
        ASSERT_EQ("", commit("/config/template", t));
    }
    // Asks through the given session, or through the internal one when none is given. The client
    // lives on this stack frame and is read right after the call, so the command has to answer
    // before executeOngoing returns; the check for one answer guards that.
    DataSet status(const std::string& path, bool directory, NASSession* session = nullptr) {
        DataSet cmd = command("getFolderOrFileBackupStatus", {{"path", DataSet(path.c_str())}});
        // Set only for directories; for a file the parameter is absent, not false.
        if (directory) cmd.get("param").setAttribute("isDirectory", DataSet(true));
        Client client;
        (session ? session : internal.get())->executeOngoing(kServices, cmd, &client);
        EXPECT_EQ(1, client.answers) << client.text;
        return client.answer;
    }

    selection_tree::RootOnly logicalFS;
    std::unique_ptr<NASSession> internal;
};

// Two rows are easy to misread. /root/home is only a parent of the template folder, so it gets the
// children icon but neither flag. b.txt is expected to have AddedByTemplate although it comes from
// the own sets, not from the template.
TEST_F(FileStatusTest, APathsOverlayComesFromTheSetsAndTemplates) {
    configure();
    struct Case {
        const char* path;
        bool directory;
        const char* icon;
        const char* added;
        const char* excluded;
    } cases[] = {
        // A template folder without rules: its files are in, the folder itself partly.
        {"/root/home/bob/Documents/a.pdf", false, "FileIconIncluded", "true", "<none>"},
        {"/root/home/bob/Documents", true, "FileIconHasChilren", "true", "<none>"},
        // Both an including and an excluding rule match.
        {"/root/data/a.txt", false, "FileIconNone", "<none>", "true"},
        {"/root/data/b.txt", false, "FileIconIncluded", "true", "<none>"},
        {"/root/home", true, "FileIconHasChilren", "<none>", "<none>"},
        {"/root/elsewhere/x.txt", false, "FileIconNone", "<none>", "<none>"},
        // One component: nothing to walk.
        {"/root", true, "FileIconNone", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        const DataSet answer = status(c.path, c.directory);
        EXPECT_EQ(c.icon, member(answer, "FileOverlayIcon")) << c.path;
        EXPECT_EQ(c.added, member(answer, "AddedByTemplate")) << c.path;
        EXPECT_EQ(c.excluded, member(answer, "ExcludedByTemplate")) << c.path;
    }
}

TEST_F(FileStatusTest, WithoutSetsEveryPathIsOutside) {
    EXPECT_EQ("FileIconNone", member(status("/root/home/bob/Documents/a.pdf", false), "FileOverlayIcon"));
    Client client;
    // A command without any path is also answered as outside, instead of being refused with an
    // exception.
    internal->executeOngoing(kServices, command("getFolderOrFileBackupStatus", {}), &client);
    EXPECT_EQ("FileIconNone", member(client.answer, "FileOverlayIcon"));
}

// For a file the type is what follows the last dot, so a.b.c gives c and notes gives an empty
// type, and the folder keeps its trailing slash. For a directory the whole path becomes the
// folder, and name and type are empty. "/" and a path without a slash leave the record unfilled.
TEST(FileRecordTest, TheRecordTheFilterRulesRead) {
    struct Case {
        const char* path;
        bool directory;
        const char* name;
        const char* folder;
        const char* type;
    } cases[] = {
        {"/x/y/a.b.c", false, "a.b.c", "/x/y/", "c"},
        {"/x/y/a.b.c", true, "", "/x/y/a.b.c", ""},
        {"/x/notes", false, "notes", "/x/", ""},
        {"/", false, "<none>", "<none>", "<none>"},
        {"abc", false, "<none>", "<none>", "<none>"},
    };
    for (const Case& c : cases) {
        DataSet record(DataSet::OBJ, "File");
        SyncModule::createDataSetFile(c.path, record, c.directory);
        EXPECT_EQ(c.name, member(record, "FileName")) << c.path;
        EXPECT_EQ(c.folder, member(record, "PathName")) << c.path;
        EXPECT_EQ(c.type, member(record, "FileType")) << c.path;
        // The flag goes with the record: it is expected as true wherever a name was set, even an
        // empty one, and missing where nothing was filled in.
        EXPECT_EQ(std::string(c.name) == "<none>" ? "<none>" : "true", member(record, "QueryThefilesystem")) << c.path;
    }
}

// A client's user who cannot look a path up learns nothing of it, and the
// daemon does not look it up for it. Runs itself again under nss_wrapper.
TEST_F(FileStatusTest, AUserWhoCannotReachThePathIsAnsweredOutside) {
    // The variable tells the two processes apart. The first run prepares the user files, starts
    // the child and returns; the child finds the variable set and goes on to the real checks.
    // Without it each child would start another one.
    if (!std::getenv("ZOVRA_FILESTATUS_NSS")) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
        if (!nsswrapper::usable()) GTEST_SKIP() << "nss_wrapper is missing or cannot run under the sanitizers";
        struct stat st;
        // The test needs a /root that alice cannot enter. Mode 0700 has none of the 077 bits and
        // passes, while 0755 leaves 055 and skips the test.
        if (::stat("/root", &st) != 0 || (st.st_mode & 077) != 0) GTEST_SKIP() << "/root is open to others here";
        TempDir temp;
        // Supplies alice with a uid other than root's, so the machine itself needs no such
        // account.
        temp.writeFile("passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:5201:5201:a:/:/bin/false\n");
        temp.writeFile("group", "root:x:0:\nalice:x:5201:\n");
        ChildProcess::Launch launch;
        // The filter has to repeat this test's full name, so renaming the test means changing it
        // here too.
        launch.argv = {"/proc/self/exe", "--gtest_filter=FileStatusTest.AUserWhoCannotReachThePathIsAnsweredOutside"};
        launch.setEnv = {{"LD_PRELOAD", nsswrapper::kLibrary},
                         {"NSS_WRAPPER_PASSWD", temp / "passwd"},
                         {"NSS_WRAPPER_GROUP", temp / "group"},
                         {"ZOVRA_FILESTATUS_NSS", "1"}};
        launch.outputFile = temp / "run.txt";
        ChildProcess child(launch);
        EXPECT_EQ(0, child.waitExit(120000)) << temp.readFile("run.txt");
        // The exit code alone is not enough: googletest also exits with 0 when the filter matches
        // nothing or the test was skipped, but then it reports 0 tests passed.
        EXPECT_NE(std::string::npos, temp.readFile("run.txt").find("[  PASSED  ] 1 test")) << temp.readFile("run.txt");
        return;
    }
    configure();
    std::unique_ptr<NASSession> alice(sessionOf(database.db, SessionPeer::localUser("alice")));
    std::unique_ptr<NASSession> root(sessionOf(database.db, SessionPeer::localUser("root")));
    const char* path = "/root/home/bob/Documents/a.pdf";
    EXPECT_EQ("FileIconNone", member(status(path, false, alice.get()), "FileOverlayIcon"));
    EXPECT_EQ("<none>", member(status(path, false, alice.get()), "AddedByTemplate"));
    // Shows that the path really is inside the backup. Without this line alice's answer could just
    // as well come from a configuration that did not take effect.
    EXPECT_EQ("FileIconIncluded", member(status(path, false, root.get()), "FileOverlayIcon"));
    // The command needs at least read permission.
    std::unique_ptr<NASSession> guest(NASSession::generateSession(database.db, SessionPeer::localUser("root"), "root",
                                                                  PERM_DEFAULTS_ONLY, "local", "", 2,
                                                                  SessionFlags::standard()));
    Client client;
    // The peer is root, who was just given an answer for this path. The exception therefore comes
    // from PERM_DEFAULTS_ONLY and not from the path lookup.
    EXPECT_THROW(guest->executeOngoing(kServices, command("getFolderOrFileBackupStatus",
                                                         {{"path", DataSet(path)}}),
                                       &client),
                 std::exception);
}

// ------------------------------------------------------------ getFolderData

// The module whose portal version the test sets.
class VersionedModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    // Writes straight into the module's packed version. A text that does not parse stores 0, which
    // compares as older than any version.
    void setVersion(const std::string& version) { setPortalVersion(version, mPortalVersion); }
};

class FolderFiguresTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        module = std::make_unique<VersionedModule>(database.db, true);
        startDatabase();
        session.reset(sessionOf(database.db, SessionPeer::localUser("root")));
    }
    void TearDown() override {
        session.reset();
        SyncModuleFixture::TearDown();
    }
    // The cast is unchecked and holds only because SetUp puts a VersionedModule into module. A
    // test that replaces the module with another type must not call this.
    VersionedModule& versioned() { return static_cast<VersionedModule&>(*module); }
    std::unique_ptr<NASSession> session;
};

TEST_F(FolderFiguresTest, FiguresThatNeedNoPortalAreAnsweredAtOnce) {
    {
        // The inner block releases the mutex before any command runs. It is not recursive, so an
        // answer that locks the history on this thread would hang if it were still held.
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        module->getBackupHistory().setAttribute("totalFiles", DataSet(12));
        module->getBackupHistory().setAttribute("totalSize", DataSet(3400));
    }
    // One below the 4.1.15 used further down. At this version the backup folder's figures come
    // from the local history, so no link is needed.
    versioned().setVersion("4.1.14");
    Client cloud, backup;
    // A null result means that nothing is left running and the client was answered within the
    // call. The cloud folder reports zeros although the history holds 12 files and 3400 bytes.
    EXPECT_EQ(nullptr, session->executeOngoing(kServices, command("getFolderData", {{"isCloudFolder", DataSet(true)}}),
                                               &cloud));
    EXPECT_EQ(1, cloud.answers);
    EXPECT_STREQ("FolderData", cloud.answer.getClass());
    EXPECT_EQ("0", member(cloud.answer, "totalFiles"));
    EXPECT_EQ("0", member(cloud.answer, "totalSize"));
    EXPECT_EQ(nullptr, session->executeOngoing(kServices, command("getFolderData", {{"isCloudFolder", DataSet(false)}}),
                                               &backup));
    EXPECT_EQ(1, backup.answers);
    EXPECT_EQ("12", member(backup.answer, "totalFiles"));
    EXPECT_EQ("3400", member(backup.answer, "totalSize"));
    EXPECT_NE(DataSet::NullDataSet, backup.answer.getAttributeNoThrow("portalQuotaData"));

    struct Refusal {
        DataSet cmd;
        const char* text;
    } refusals[] = {
        {command("getFolderData", {}), "Get folder data should get isCloudFolder parama"},
        // A portal new enough to know the folder's figures, but no link.
        {command("getFolderData", {{"isCloudFolder", DataSet(false)}}), "Not connected to portal"},
    };
    // From this version on, the command that was answered locally above goes to the portal and
    // fails for want of a link. The missing parameter is refused as well.
    versioned().setVersion("4.1.15");
    for (Refusal& r : refusals) {
        Client client;
        try {
            session->executeOngoing(kServices, r.cmd, &client);
            ADD_FAILURE() << r.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(r.text)) << e.what();
        }
        // These refusals arrive as exceptions from executeOngoing. The client's channel must stay
        // untouched, or the caller would be told twice.
        EXPECT_EQ(0, client.answers);
    }
}

// Against the test portal, over the management connection.
class FolderDataPortalTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        hosts.add("portal.test", "127.0.0.1");
        // The test's own name goes into the device name, so each test has its own path on the
        // portal. Routes and logged requests of one test then do not mix with another's.
        device = std::string("fd-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        mgmt = std::make_unique<ManagementModule>(
            ManagementModuleCollaborators{database.db, &ip},
            DeviceIdentity{"Workstation Agent", "02:00:00:00:00:03", "device-id", "Test OS", false},
            "/config/cloudbackup", 0, true);
        // The portal's CA has to be trusted before the sign-in settings are stored below, since
        // the connection made from them is checked against it.
        mgmt->getSSLCtx()->loadTrustedCAs(sPortal->caFile().c_str());
        module = std::make_unique<SyncModule>(SyncModuleCollaborators{database.db, mgmt.get(), &gModuleEncryptFactory},
                                              nullptr, SyncModuleSettings{"db.xml", files / "work", true});
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        ASSERT_TRUE(database.db->setWithTransaction("/config/services/", signInSettings(device)));
        ASSERT_TRUE(aapitest::pumpUntil([&] { return mgmt->getServiceState() == eServicesConnected; }, 60000));
        // An attached folder's figures come from the portal whatever its version.
        module->setBackupConfStatus(3);
        session.reset(sessionOf(database.db, SessionPeer::localUser("root")));
    }
    // The order matters. Deferred work runs once while the module and the management connection
    // still exist, and again for what their destruction may have queued. The module goes before
    // mgmt because it was given a plain pointer to it.
    void TearDown() override {
        session.reset();
        ServiceDispatcher::instance()->execDeferred();
        module.reset();
        mgmt.reset();
        ServiceDispatcher::instance()->execDeferred();
        PortalConnectorFixture::TearDown();
    }
    // Sets the portal's reply to getFolderData for this device. It has to be called before ask,
    // since the request may be served as soon as the dispatcher is pumped.
    void script(const std::string& body, int status, double delay = 0) {
        TestPortal::Route route;
        route.method = "POST";
        route.path = "/devices/" + device;
        route.status = status;
        route.body = body;
        route.delaySeconds = delay;
        sPortal->route(route, "getFolderData");
    }
    // Returns the ongoing command, which is not null while the portal's answer is pending. The
    // client must outlive that wait, or the session must be dropped first.
    OngoingCommandIface* ask(Client& client) {
        return session->executeOngoing(kServices, command("getFolderData", {{"isCloudFolder", DataSet(false)}}),
                                       &client);
    }

    std::string device;
    DummyIPHelper ip{ServiceDispatcher::instance()};
    std::unique_ptr<ManagementModule> mgmt;
    std::unique_ptr<SyncModule> module;
    std::unique_ptr<NASSession> session;
};

// With status 500 the client gets code 1 and the msg from the body if there is one. An empty body
// falls back to the module's own text.
TEST_F(FolderDataPortalTest, ThePortalsAnswerOrItsRefusalReachesTheClient) {
    struct Case {
        std::string body;
        int status;
        int code;
        std::string text;
    } cases[] = {
        {"<obj class=\"FolderData\"><att id=\"totalFiles\"><val>7</val></att></obj>", 200, 0, ""},
        {"<obj><att id=\"msg\"><val>Folder is being moved</val></att></obj>", 500, 1, "Folder is being moved"},
        {"", 500, 1, "Fail to get folder data from portal"},
    };
    for (const Case& c : cases) {
        script(c.body, c.status);
        Client client;
        ASSERT_NE(nullptr, ask(client));
        ASSERT_TRUE(aapitest::pumpUntil([&] { return client.answers > 0; }, 60000)) << c.body;
        EXPECT_EQ(1, client.answers);
        EXPECT_EQ(c.code, client.code) << c.body;
        EXPECT_EQ(c.text, client.text) << c.body;
        if (c.code == 0) {
            EXPECT_EQ("7", member(client.answer, "totalFiles"));
        }
    }
    // The requests as the portal got them: the device's command, without cloudsync.
    const std::vector<JsonValue> requests = sPortal->log({{"path", "/devices/" + device}});
    // The log also holds this device's other requests, such as those of the sign-in, so only
    // bodies naming getFolderData count. The expected 3 is the number of cases above and changes
    // with them.
    int asked = 0;
    for (const JsonValue& entry : requests) {
        const std::string body = entry["body"].asString();
        if (body.find("getFolderData") == std::string::npos) continue;
        ++asked;
        EXPECT_EQ(std::string::npos, body.find("cloudsync")) << body;
    }
    EXPECT_EQ(3, asked);
}

TEST_F(FolderDataPortalTest, AClientGoneBeforeTheAnswerIsAnsweredNothing) {
    // The half second delay holds the answer back long enough for the session to be dropped while
    // the request is still under way.
    script("<obj class=\"FolderData\"/>", 200, 0.5);
    TraceCapture trace;
    Client client;
    ASSERT_NE(nullptr, ask(client));
    session.reset();
    // Waits for the trace line that the late answer leaves behind. Checking answers before it
    // appears would prove nothing, because the portal would not have replied yet.
    ASSERT_TRUE(aapitest::pumpUntil(
        [&] { return trace.captured().find("getFolderData: the client is gone") != std::string::npos; }, 60000));
    EXPECT_EQ(0, client.answers);
}

}  // namespace
