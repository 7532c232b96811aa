#pragma once
// The composition root of zovra-agent. WyxMain builds exactly one, after the
// process-wide singletons exist and before the main loop runs, and destroys
// it after the loop has ended. The constructor creates the modules in a
// fixed order, hands each its collaborators, loads the configuration last
// (so every listener registered on the way gets one first-notification
// apply on the loaded configuration); the destructor tears them down in a
// fixed order. A constructor that throws leaves what it built (the process
// is ending).
//
// It is also the encryption-handler factory of the transfer layer;
// getEncryptHandler may be called from any thread.
//
// Main thread only, while the main loop is not running. The database and
// the dispatcher are singletons and not owned; every other module is.
#include "fileSync/EncryptHandlerFactory.h"

#include <memory>
#include <string>

class AutoSharesApi;
class CLIHandler;
class CommandsDispatcher;
class ClientConnectionEventsManager;
class DB;
class DefaultCfgStoreHelper;
class GuiConfigController;
class HTTPServer;
class HTTPSrvController;
class IPHelper;
class KOLPLocalServerPosix;
class LinuxLogicalFileSystem;
class LinuxLoginHandler;
class ManagementModule;
class NASSession;
class NASSessionManager;
class NetworkShareDBListener;
class NetworkSharesHandler;
class ServerCmdSwitch;
class ServiceDispatcher;
class SyncModule;
class SysHelper;
class UserInteractiveStatus;
class UsersHandler;

class ClientBackupService : public EncryptHandlerFactory {
public:
    static const char* const dbFileName;

    // cli: the command-line handler (not owned); dbDir: the database folder,
    // ending with "/"; dataFolder: the value of ZOVRA_DBDIR; webFolder: the
    // administration pages; flags: the start-up flags word; dbExisted:
    // whether db.xml was there before start.
    ClientBackupService(CLIHandler* cli, unsigned int flags, const std::string& dbDir, const std::string& dataFolder,
                        const std::string& webFolder, const std::string& clientContext,
                        bool dbExisted);
    ~ClientBackupService() override;
    ClientBackupService(const ClientBackupService&) = delete;
    ClientBackupService& operator=(const ClientBackupService&) = delete;

    // The configuration store over dir joined with dbFileName (null: the
    // value of ZOVRA_DBDIR), then the persistent configuration loaded.
    void loadDB(const char* dir);

    // A new SSLEncryptHandler, owned by the caller.
    std::unique_ptr<EncryptHandler> getEncryptHandler() override;

private:
    ServiceDispatcher* mDispatcher;
    DB* mDB;
    CLIHandler* mCLI;
    std::unique_ptr<DefaultCfgStoreHelper> mCfgStore;
    std::unique_ptr<IPHelper> mIPHelper;
    // The management module's session; ends with the process.
    std::unique_ptr<NASSession> mInternalSession;
    std::unique_ptr<LinuxLogicalFileSystem> mLogicalFS;
    std::unique_ptr<UserInteractiveStatus> mInteractiveStatus;
    std::unique_ptr<NetworkSharesHandler> mNetworkShares;
    std::unique_ptr<NetworkShareDBListener> mNetworkShareListener;
    std::unique_ptr<AutoSharesApi> mAutoSharesApi;
    std::unique_ptr<SysHelper> mSysHelper;
    std::unique_ptr<NASSessionManager> mSessionManager;
    std::unique_ptr<HTTPServer> mHTTPServer;
    std::unique_ptr<ClientConnectionEventsManager> mConnectionEvents;
    std::unique_ptr<KOLPLocalServerPosix> mLocalServer;
    std::unique_ptr<LinuxLoginHandler> mLoginHandler;
    std::unique_ptr<UsersHandler> mUsersHandler;
    std::unique_ptr<ManagementModule> mManagementModule;
    std::unique_ptr<SyncModule> mSyncModule;
    std::unique_ptr<CommandsDispatcher> mCommandsDispatcher;
    std::unique_ptr<ServerCmdSwitch> mServerCmdSwitch;
    std::unique_ptr<GuiConfigController> mGuiConfigController;
    std::unique_ptr<HTTPSrvController> mHTTPSrvController;
};
