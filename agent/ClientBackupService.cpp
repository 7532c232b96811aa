/*
 * Builds the agent's modules, links them and takes them apart again. The constructor works
 * upwards: session and network helpers, the servers, the management module, the sync module that
 * uses it, then the modules started through free functions. The links are largely raw pointers
 * into the unique_ptr members, so a borrower has to be created after what it borrows and released
 * before it. The database is loaded near the end, because loading notifies the listeners
 * registered by then. The destructor closes the servers first and releases the shared objects
 * towards the end.
 */
#include "agent/ClientBackupService.h"

#include "HTTPServer/HTTPServer.h"
#include "agent/AgentConfig.h"
#include "agent/AgentProps.h"
#include "agent/AgentStatus.h"
#include "agent/AutoSharesApi.h"
#include "agent/GuiConfigController.h"
#include "agent/HTTPSrvController.h"
#include "agent/PortalStatus.h"
#include "agent/SysHelper.h"
#include "agent/UserInteractiveStatus.h"
#include "agent/WYXCLI.h"
#include "agent/localBackup/CBackupListener.h"
#include "agent/localBackup/LinuxBackupStorage.h"
#include "agent/localBackup/LinuxLogicalFileSystem.h"
#include "agent/login/LinuxLoginHandler.h"
#include "agent/login/WYXMgmt.h"
#include "agent/reports/AsyncTask.h"
#include "agent/reports/FirmwareModule.h"
#include "agent/reports/SupportReportFactory.h"
#include "agent/reports/ModulePlaceholders.h"
#include "agent/reports/StatusReport.h"
#include "agent/serverAttach/NASModule.h"
#include "agent/serverAttach/ServerCmdSwitch.h"
#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "common/SSLCtx.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "fileSync/SSLEncryptHandler.h"
#include "libaapi/KOLPLocalServerPosix.h"
#include "libaapi/NASSessionManager.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/syncTransfer/CommandsDispatcher.h"
#include "libcloudBackup/backupSets/BackupUtils.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/portal/UsersHandler.h"
#include "libagent/ClientConnectionEventsManager.h"
#include "libagent/ConsumersManager.h"
#include "libagent/DummyIPHelper.h"
#include "libagent/MessagePipe.h"
#include "libagent/NetworkShareDBListener.h"
#include "libagent/ServiceDispatcher.h"

#include <curl/curl.h>
#include <netinet/in.h>

#include <chrono>
#include <vector>

const char* const ClientBackupService::dbFileName = "db.xml";

namespace {

// AGENT_TYPE_WORKSTATION and any unknown value share the default. The text goes to the log and
// into the identity given to the management module.
const char* agentTypeName(E_AgentType type) {
    switch (type) {
        case AGENT_TYPE_SERVER: return "Server Agent";
        case AGENT_TYPE_VDI: return "VDI Agent";
        default: return "Workstation Agent";
    }
}

}  // namespace

ClientBackupService::ClientBackupService(CLIHandler* cli, unsigned int flags,
                                         const std::string& dbDir, const std::string& dataFolder,
                                         const std::string& webFolder,
                                         const std::string& clientContext, bool dbExisted)
    : mDispatcher(ServiceDispatcher::instance()), mDB(DB::instance()), mCLI(cli) {
    AgentProps* props = AgentProps::getInstance();
    props->init(dbExisted);
    E_AgentType type = AGENT_TYPE_WORKSTATION;
    std::string osName;
    std::vector<std::string> osDetails;
    props->getAgentType(type, osName, osDetails);
    // Prepared before the modules are built, but started by startWYXCLI as the constructor's last
    // step.
    initWYXCLI(mCLI);
    mInternalSession.reset(NASSession::generateSession(mDB, SessionPeer::internal("Management Module"), "", PERM_FULL,
                                                         enumString("SessionSource", 0), "", 2,
                                                         SessionFlags::standard()));
    mIPHelper = std::make_unique<DummyIPHelper>(mDispatcher);

    DlogFunc(DLOG_INFO, "%s %s %s\n", osName.c_str(),
             StringUtils::untokenize(osDetails.begin(), osDetails.end(), ",").substr(0, 1024).c_str(),
             agentTypeName(type));

    mLogicalFS = std::make_unique<LinuxLogicalFileSystem>(mDB);
    mSessionManager.reset(new NASSessionManager);
    // A loopback port of the system's choice until the settings are applied.
    const HTTPServer::ListenPort loopback = {0, IPAddress("127.0.0.1", AF_INET), 0};
    mHTTPServer.reset(new HTTPServer);
    // Has to come before the management module is built, since getLocalPort is read once, as an
    // argument of its constructor.
    mHTTPServer->setListenPorts(&loopback, 1);
    mConnectionEvents.reset(new ClientConnectionEventsManager);
    mLocalServer.reset(
        new KOLPLocalServerPosix(mDB, mDispatcher, nullptr, nullptr, 20, mConnectionEvents.get()));
    mLoginHandler = std::make_unique<LinuxLoginHandler>(mDB, mDispatcher);
    mUsersHandler = std::make_unique<UsersHandler>();
    // The tunnel serves the loopback port chosen above, not the one configured later.
    ManagementModuleCollaborators managementCollaborators;
    managementCollaborators.db = mDB;
    managementCollaborators.ipHelper = mIPHelper.get();
    managementCollaborators.events = mConnectionEvents.get();
    managementCollaborators.session = mInternalSession.get();
    managementCollaborators.usersHandler = mUsersHandler.get();
    // getId creates the id file if there is none, so building the identity here may write to disk
    // on a first start.
    mManagementModule = std::make_unique<ManagementModule>(
        managementCollaborators,
        DeviceIdentity{agentTypeName(type), mIPHelper->getLowestMac(), props->getId(), osName, props->mEighthFlag},
        "/config/cloudbackup", mHTTPServer->getLocalPort(), true);
    mManagementModule->getSSLCtx()->loadMachineTrustedCAs();
    mServerCmdSwitch = std::make_unique<ServerCmdSwitch>(mManagementModule.get());

    mInteractiveStatus.reset(new UserInteractiveStatus(mDB));
    mNetworkShares.reset(new NetworkSharesHandler);
    mNetworkShareListener.reset(new NetworkShareDBListener(*mDB, *mNetworkShares));
    mNetworkShareListener->init();
    mAutoSharesApi = std::make_unique<AutoSharesApi>();
    mSysHelper = std::make_unique<SysHelper>();
    SyncModuleCollaborators collaborators;
    collaborators.db = mDB;
    collaborators.management = mManagementModule.get();
    // The sync module comes back to this object for encryption handlers, so it must not outlive
    // it. The destructor therefore resets the module in its body, while this object is still
    // whole.
    collaborators.encryptFactory = this;
    collaborators.interactiveStatus = mInteractiveStatus.get();
    collaborators.fsHelper = mLogicalFS.get();
    collaborators.autoShares = mAutoSharesApi.get();
    collaborators.sysHelper = mSysHelper.get();
    // The configuration path in the settings is the one loadDB opens below: both are dbDir joined
    // with dbFileName.
    mSyncModule = std::make_unique<SyncModule>(
        collaborators, createStorageIface(mDB, mNetworkShares.get(), dataFolder),
        SyncModuleSettings{StringUtils::concatPath(dbDir.c_str(), dbFileName), dbDir, true});
    mHTTPServer->setSessionManager(mSessionManager.get());
    // Process-wide set-up of libcurl, matched by the one curl_global_cleanup in the destructor.
    curl_global_init(CURL_GLOBAL_ALL);
    NASMODULE_init(mDispatcher, mDB, mIPHelper.get(), nullptr);
    // A second storage object, owned by the local backup's rsync task.
    BCKLIS_init(mDB, createStorageIface(mDB, mNetworkShares.get(), dataFolder), dataFolder, mSyncModule.get(),
                mManagementModule.get());
    // The result is not used: the call makes sure the singleton exists from here on. The
    // destructor's last statement resets it.
    ConsumersManager::getInstnace();
    // Without a request generator there is no dispatcher; the member stays empty, and resetting it
    // in the destructor does nothing.
    if (RequestGenerator* engine = mSyncModule->getRequestGenerator())
        mCommandsDispatcher = std::make_unique<CommandsDispatcher>(mDB, engine);

    // A borrowed pointer: the destructor sets it back to null before it frees the file system.
    BackupUtils::instance()->setLogicalFS(mLogicalFS.get());
    registerModulePlaceholders(*mDB);
    StatusReportInit(mLogicalFS.get());
    // Set before FIRM_init and cleared after FIRM_term, so the firmware module has the management
    // module from its start to its end and no pointer to it once it is freed.
    FIRM_set_Management(mManagementModule.get());
    FIRM_init(mDB);
    SupportReportFactory::install(clientContext, mDB);
    MGMT_init(mDB, mSessionManager.get(), mLoginHandler.get(), nullptr, mManagementModule.get());

    // AgentStatus and the controllers below have to be registered before loadDB. AgentStatus
    // publishes its details on the load's notify-all pass, and if created later it could miss that
    // pass.
    AGENTSTATUS_init(mDB, dbDir, clientContext);
    AgentConfig::getInstance(mDB);
    MessagePipe::instance();
    mGuiConfigController.reset(new GuiConfigController(mDB));
    mHTTPSrvController.reset(new HTTPSrvController(mDB, mHTTPServer.get(), webFolder));

    loadDB(dbDir.c_str());
    // Comes after the load: CliModule ignores a template while it has no engine client, so the one
    // just loaded is not run.
    startWYXCLI(mCLI, flags);
}

// Each unique_ptr member is reset by hand. Left to themselves, the members would be destroyed
// after this body, in reverse order of declaration, which leaves no place for the free functions
// that must run between two of them.
ClientBackupService::~ClientBackupService() {
    // The controller was given the HTTP server's pointer and goes before it. Both servers close
    // ahead of the modules that serve their clients.
    mHTTPSrvController.reset();
    mLocalServer.reset();
    mHTTPServer.reset();

    // The modules behind these free functions were lent the session manager, login handler,
    // management module and sync module, so they end while those still exist.
    MGMT_term(mDB);
    AGENTSTATUS_term();
    AgentConfig::terminate();
    BCKLIS_term();
    NASMODULE_term();
    // Edit-online transfers use curl and OpenSSL: none may outlive them.
    if (!AsyncTask::waitForRunningTasks(std::chrono::seconds(30)))
        DlogFunc(DLOG_WARNING, "edit-online transfers still running at shutdown\n");
    curl_global_cleanup();
    FIRM_term(mDB);
    FIRM_set_Management(nullptr);
    CStatusReport::terminate();
    PortalStatus::terminate();

    mGuiConfigController.reset();
    // Was built on the sync module's request generator, so it goes before that module.
    mCommandsDispatcher.reset();
    // The module lets go of the logical file system and the management module.
    mSyncModule.reset();
    mSysHelper.reset();
    mAutoSharesApi.reset();
    BackupUtils::instance()->setLogicalFS(nullptr);
    mLogicalFS.reset();
    mCfgStore.reset();
    mIPHelper.reset();
    // The listener was given a reference to the shares handler, so it goes first.
    mNetworkShareListener.reset();
    mNetworkShares.reset();
    // Was given the management module's pointer, so it goes before that module.
    mServerCmdSwitch.reset();
    mInteractiveStatus.reset();
    mUsersHandler.reset();
    mLoginHandler.reset();
    mManagementModule.reset();
    // The module's internal session goes after the module.
    mInternalSession.reset();
    mSessionManager.reset();
    mConnectionEvents.reset();
    // Last: every thread that raises events (the sync module's above all)
    // has ended; its commands still go before the database.
    ConsumersManager::resetInstance();
}

// A null dir stands for the folder in the paths table. The store is kept in a member because
// initPersistent receives a raw pointer to it, not ownership.
void ClientBackupService::loadDB(const char* dir) {
    const std::string folder = dir ? dir : Paths::get(PathId::DbDir);
    mCfgStore.reset(new DefaultCfgStoreHelper(StringUtils::concatPath(folder.c_str(), dbFileName)));
    mDB->initPersistent(getVersion(), mCfgStore.get());
}

// Reads no member of this object, so calls from several transfer threads need no lock here.
std::unique_ptr<EncryptHandler> ClientBackupService::getEncryptHandler() {
    return std::make_unique<SSLEncryptHandler>();
}
