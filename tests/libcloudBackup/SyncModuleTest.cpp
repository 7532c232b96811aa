// The cloud backup module's place in the agent: the configuration paths,
// commands and "/proc/backup" it takes and gives back, its accessors, and
// when it counts as connected or able to run a backup.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "db/DBException.h"
#include "db/NASSession.h"
#include "fileSync/CloudFolder.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/CloudSyncCommands.h"
#include "libcloudBackup/syncEngine/ICachingModule.h"
#include "libcloudBackup/syncEngine/IPathConvertor.h"
#include "tests/support/PlainSyncModuleServices.h"

#include <algorithm>
#include <set>

using namespace syncmoduletest;

namespace {

class SyncModuleTest : public SyncModuleFixture {
protected:
    // Commits a change below each path the module may listen on; the
    // listener paths that were told.
    std::set<std::string> pathsTold() {
        // Drops what earlier commits told the module, so the result covers only the changes made
        // below.
        module->applied.clear();
        DataSet template_ = database.db->construct("ConfigTemplate");
        EXPECT_TRUE(database.db->setWithTransaction("/config/template", template_));
        EXPECT_TRUE(database.db->setWithTransaction("/config/cloudbackup/isDisabled", DataSet(true)));
        DataSet apps = database.db->construct("BackupApplicationsTopic");
        // The whole topic is written here, while the path the tests look for is its "includeApps"
        // child: a listener must also hear of a change made above it.
        EXPECT_TRUE(database.db->setWithTransaction("/config/cloudbackup/applicationsTopic", apps));
        EXPECT_TRUE(database.db->setWithTransaction("/config/agent/serverLogin/sessionUsername", DataSet("alice")));
        // Starts from the default settings so that the object is complete, and changes only the
        // server name and the user.
        DataSet services = read("/defaults/ServicesSettings/");
        services.setAttribute("serverName", DataSet("portal.test"));
        services.setAttribute("user", DataSet("alice"));
        EXPECT_TRUE(database.db->setWithTransaction("/config/services/", services));
        DataSet sla = read("/status/services/sla");
        EXPECT_TRUE(database.db->setWithTransaction("/status/services/sla", sla.clone()));
        // The set folds repeats together: a path told twice during these commits counts once, so
        // the tests compare the number of distinct paths.
        return std::set<std::string>(module->applied.begin(), module->applied.end());
    }
    // Gives the listener that answers a command on "/status/services", or null when there is none.
    // The permission starts as CMD_PERM_CHANGE, which no caller expects, so a lookup that fails to
    // set it is noticed.
    CommandListener* folderCommandListener(const char* command, eCmdPermType expected = CMD_PERM_PUBLIC) {
        eCmdPermType permission = CMD_PERM_CHANGE;
        CommandListener* listener = nullptr;
        std::string className;
        try {
            database.db->getExecParams("/status/services", command, nullptr, permission, listener, className);
        } catch (const std::exception&) {
            // A lookup that finds no listener throws. The permission is then not compared, so a
            // test for absence need not name the expected one.
            return nullptr;
        }
        EXPECT_EQ(expected, permission) << command;
        return listener;
    }
    // The same lookup for the sync engine's commands on "/config/cloudsync", but here the
    // permission is not checked.
    CommandListener* engineCommandListener(const char* command) {
        eCmdPermType permission = CMD_PERM_READ;
        CommandListener* listener = nullptr;
        std::string className;
        try {
            database.db->getExecParams("/config/cloudsync", command, nullptr, permission, listener, className);
        } catch (const std::exception&) {
            return nullptr;
        }
        return listener;
    }
};

TEST_F(SyncModuleTest, WithoutTheAgentFlagFourPathsAreListened) {
    makeModule(false);
    // Every change is committed with or without the flag; only the paths the module listens on
    // decide the count. Six with the flag less the two checked below leaves four.
    std::set<std::string> told = pathsTold();
    EXPECT_EQ(4u, told.size());
    EXPECT_EQ(0u, told.count("/config/agent/serverLogin/sessionUsername"));
    EXPECT_EQ(0u, told.count("/config/cloudbackup/applicationsTopic/includeApps"));
}

TEST_F(SyncModuleTest, TheAgentFlagAddsTheApplicationsAndTheSessionUser) {
    makeModule(true);
    std::set<std::string> told = pathsTold();
    EXPECT_EQ(6u, told.size());
    EXPECT_EQ(1u, told.count("/config/agent/serverLogin/sessionUsername"));
    EXPECT_EQ(1u, told.count("/config/cloudbackup/applicationsTopic/includeApps"));
}

TEST_F(SyncModuleTest, FolderCommandsAndProcBackupLiveWithTheModule) {
    makeModule();
    // Compares the pointer itself: the command must lead to this very module, not just to some
    // listener.
    EXPECT_EQ(module.get(), folderCommandListener("getFolderData"));
    // A file's status makes the daemon look the path up: not for every session.
    EXPECT_EQ(module.get(), folderCommandListener("getFolderOrFileBackupStatus", CMD_PERM_READ));
    EXPECT_STREQ("NotConfigured", read("/proc/backup/status/id").value());
    EXPECT_EQ("Sync module", std::string(module->name()));
    // Destroying the module must take back both the commands and the "/proc/backup" handler, as
    // the database lives on and would otherwise call into a deleted object.
    module.reset();
    EXPECT_EQ(nullptr, folderCommandListener("getFolderData"));
    EXPECT_EQ(nullptr, folderCommandListener("getFolderOrFileBackupStatus"));
    EXPECT_EQ(DataSet::NullDataSet, read("/proc/backup"));
}

TEST_F(SyncModuleTest, TheModuleMakesAndEndsTheSyncEngine) {
    makeModule();
    ASSERT_NE(nullptr, module->engine());
    EXPECT_EQ(database.db, module->engine()->getDB());
    // Walks the engine's own command table, so a command that is added there but not registered
    // fails here under its name.
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS)
        EXPECT_EQ(static_cast<CommandListener*>(module->engine()), engineCommandListener(command.name))
            << command.name;
    EXPECT_NE(DataSet::NullDataSet, read("/proc/cloudsync"));
    // The agent core's cloud-sync commands dispatcher works on the engine.
    EXPECT_EQ(static_cast<RequestGenerator*>(module->engine()), module->getRequestGenerator());
    // The engine goes with the module: its commands and its "/proc/cloudsync" answer must both
    // disappear.
    module.reset();
    EXPECT_EQ(nullptr, engineCommandListener("getCloudSyncParams"));
    EXPECT_EQ(DataSet::NullDataSet, read("/proc/cloudsync"));
}

TEST_F(SyncModuleTest, ThePathConvertorAndCachingModuleReachTheEngine) {
    struct Convertor : IPathConvertor {
        bool templateSettingsApply() override { return true; }
        bool isActive() override { return false; }
    } convertor;
    struct Caching : ICachingModule {
        bool isPinned(long long, const std::string&) override { return true; }
    } caching;
    makeModule();
    module->setPathConvertor(&convertor);
    module->setCachingModule(&caching);
    EXPECT_EQ(&convertor, module->engine()->getPathConvertor());
    EXPECT_EQ(&caching, module->engine()->getCachingModule());
    // Both objects live on this test's stack, while the module belongs to the fixture and outlives
    // the test body. The pointers must be cleared here or the engine would keep addresses of
    // objects that are gone.
    module->setPathConvertor(nullptr);
    module->setCachingModule(nullptr);
    EXPECT_EQ(nullptr, module->engine()->getPathConvertor());
    EXPECT_EQ(nullptr, module->engine()->getCachingModule());
}

TEST_F(SyncModuleTest, AnEngineThatCannotStartLeavesNothingOfTheModuleBehind) {
    PlainSyncModuleServices services(database.db);
    // This engine takes the command paths first, so the one the module makes for itself meets a
    // listener already registered and its constructor throws. The services are declared before the
    // holder and therefore outlive it.
    auto holder = std::make_unique<CloudSync>(nullptr, &services, nullptr, "", nullptr, "/config/template", nullptr,
                                              nullptr, nullptr);
    try {
        makeModule();
        FAIL() << "constructed";
    } catch (const DBException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Another command listener already registered on "))
            << e.what();
    }
    // A constructor that throws gets no destructor call, so what the module registered before its
    // engine failed must be undone on the way out.
    EXPECT_EQ(nullptr, folderCommandListener("getFolderData"));
    EXPECT_EQ(nullptr, folderCommandListener("getFolderOrFileBackupStatus"));
    EXPECT_EQ(DataSet::NullDataSet, read("/proc/backup"));
    // Frees the command paths; the second makeModule() could not succeed while the first engine
    // holds them.
    holder.reset();
    // A listener left behind would be told of these changes after its module is gone.
    makeModule();
    EXPECT_EQ(6u, pathsTold().size());
}

TEST_F(SyncModuleTest, ANullClientNameIsEmpty) {
    makeModule();
    EXPECT_EQ("", module->getClientName());
}

TEST_F(SyncModuleTest, ConnectedNeedsAConnectedBackupLinkWhileARunNeedsOnlyOne) {
    makeModule();
    // Idle: a backup connection that is not connected yet.
    auto idleConnector = [this] {
        // A new connector is made for each case, since the module takes over the one it is given.
        return std::make_unique<KOLPConnector>("portal.test", KOLPLinkPolicy::transfer(0),
                                               KOLPConnectorCollaborators{database.db});
    };
    // A run needs all three: the portal link, an attached folder and a backup connector. Each of
    // the first three rows lacks exactly one, and only the last has them all. The connector is
    // never connected, so isConnected() stays false even where a run is possible.
    const struct {
        bool link;
        bool attached;
        bool connector;
        bool canRun;
    } cases[] = {
        {false, true, true, false}, {true, false, true, false}, {true, true, false, false}, {true, true, true, true},
    };
    for (const auto& c : cases) {
        // One module serves all the rows, so each row sets every condition anew; term() undoes the
        // attachment left by the row before.
        module->setLink(c.link);
        if (c.attached)
            module->folder().init(42, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
        else
            module->folder().term();
        module->setBackupConnector(c.connector ? idleConnector() : nullptr);
        EXPECT_EQ(c.canRun, module->baseCanBackupRun()) << c.link << c.attached << c.connector;
        EXPECT_FALSE(module->isConnected()) << c.link << c.attached << c.connector;
    }
    // The last row attached folder 42, and that is the number the module gives.
    EXPECT_EQ(42, module->getFolderId());
    module->setBackupConnector(nullptr);
}

TEST_F(SyncModuleTest, ThePortalLinkFollowsTheManagementConnection) {
    makeModule();
    module->folder().init(42, false, false, nullptr, MockFilesOff, FolderChunking{false, 64, 640000}, 0, "");
    module->setBackupConnector(std::make_unique<KOLPConnector>("portal.test", KOLPLinkPolicy::transfer(0),
                                                               KOLPConnectorCollaborators{database.db}));
    // The folder and the connector are both there, so the portal link is the one condition still
    // missing. It comes with connected() and goes again with disconnected().
    EXPECT_FALSE(module->baseCanBackupRun());
    module->connected(nullptr, nullptr, "portal.test", nullptr, nullptr);
    EXPECT_TRUE(module->baseCanBackupRun());
    module->disconnected(false);
    EXPECT_FALSE(module->baseCanBackupRun());
    module->setBackupConnector(nullptr);
}

TEST_F(SyncModuleTest, TheRunCallbackIsNullBetweenRuns) {
    makeModule();
    EXPECT_EQ(nullptr, module->getSyncCallback());
    // Both accessors must agree, and the line above makes the shared answer null.
    EXPECT_EQ(module->getSyncCallback(), module->getSyncProgCallback());
}

TEST_F(SyncModuleTest, StopClosesAndStartOpens) {
    makeModule();
    EXPECT_FALSE(module->isClosed());
    module->stop("test");
    EXPECT_TRUE(module->isClosed());
    // A stop is not final: the same module opens again, without being built anew.
    module->start();
    EXPECT_FALSE(module->isClosed());
}

TEST_F(SyncModuleTest, ARunWithoutAPortalEndsAsTransient) {
    makeModule();
    configure(600);
    manager().setTask(0);
    class Recorder : public SyncCallback {
    public:
        void terminated(E_GenericRC rc, std::string message) override {
            code = rc;
            text = message;
        }
        // Begins at -1 so that a callback that never came cannot pass for the expected code 2.
        E_GenericRC code = -1;
        std::string text;
    } recorder;
    // The qualified name calls SyncModule's own backup() and not an override in the test module.
    // The callback's result is checked straight after, so the refusal must arrive before this call
    // returns.
    module->SyncModule::backup(&recorder, nullptr, true, false, "", "");
    EXPECT_EQ(2, recorder.code);
    EXPECT_EQ("Cannot start backup (no connection to portal)", recorder.text);
}

}  // namespace
