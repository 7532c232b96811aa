#pragma once
// The device's management link to the portal. It owns the management
// KOLPConnector and rebuilds it when the settings under "/config/services/"
// change; translates the connector's states into the portal service state
// shown at "/status/services/ZovraPortal"; signs the device in once the link
// is up (an attach with the user's password first when it has no shared
// secret yet) and stores what the portal answers; answers the ServicesStatus
// commands ("reconnect", "activateDevice"; the folder commands come later);
// tells the backup module when the link is usable; keeps the subscribed
// service flags; and signs the device out when the portal refuses it or a
// re-authentication timer fires (by erasing its settings at the idle tick).
// The folder commands send their requests here and hand the answers to
// taskers that report them as background tasks (CreateFolderTasker,
// AttachFolderTasker, AttachEncryptedFolderTasker).
//
// Everything runs on the main loop thread; the permanent and transfer
// disconnection requests may be set from any thread, and the display name
// read from any thread. The DB, IP helper, Kerberos helper, internal
// session, users handler and events manager are not owned and outlive the
// module; it owns its connector, manager, TLS context, answer channels and
// timers. The composition root creates exactly one.
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/NetStatusListener.h"
#include "libcloudBackup/portal/DeviceIdentity.h"
#include "libcloudBackup/portal/IManagementOperator.h"
#include "libcloudBackup/portal/KOLPConnectorCallBack.h"
#include "libcloudBackup/portal/SLAManager.h"
#include "libcloudBackup/portal/ServicesConnectionState.h"
#include "common/AAPITypes.h"

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class ClientConnectionEventsManager;
class ConnectionCallBack;
class DB;
struct FolderEncryptedData;
class DBTransaction;
class GSSAPIHelper;
class IPHelper;
class KOLPConnector;
class ManagementManager;
class NASSession;
class SSLCtx;
class UsersHandler;
template <class T>
class TimeOutManager;

// What the module borrows; each outlives the module. Only db is required;
// without an events manager there are no re-authentication timers.
struct ManagementModuleCollaborators {
    DB* db = nullptr;
    IPHelper* ipHelper = nullptr;
    ClientConnectionEventsManager* events = nullptr;
    NASSession* session = nullptr;
    UsersHandler* usersHandler = nullptr;
    GSSAPIHelper* gssapiHelper = nullptr;
};

class ManagementModule : public DBListener,
                         public CommandListener,
                         public KOLPConnectorCallBack,
                         public AAPIBufferedResponseChannel,
                         public IdleServiceHandler,
                         public NetStatusListener,
                         public SLAManager,
                         public IManagementOperator {
public:
    // Receives the answer of the device login (state 4 → 2, 5 or 6).
    class LoginAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit LoginAAPICback(ManagementModule* module) : mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        ManagementModule* mModule;
    };
    // Receives the answer of the attach with the user's password (state 3 → 4 or 5).
    class AttachAAPICback : public AAPIBufferedResponseChannel {
    public:
        explicit AttachAAPICback(ManagementModule* module) : mModule(module) {}
        void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
        void abortResponse(const AAPIRequest* request) override;

    private:
        ManagementModule* mModule;
    };

    static const char* const kServicesPath;
    static const char* const kStatusPath;

    // The device and noWebSsoCommand go to the ManagementManager;
    // localBackupPath is the settings a portal template fills; tunnelPort
    // the local web server's loopback port.
    ManagementModule(const ManagementModuleCollaborators& with, DeviceIdentity device, std::string localBackupPath,
                     int tunnelPort, bool noWebSsoCommand);
    ~ManagementModule() override;
    ManagementModule(const ManagementModule&) = delete;
    ManagementModule& operator=(const ManagementModule&) = delete;

    // DBListener.
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "Management Module"; }

    // CommandListener: "reconnect", "activateDevice", the folder commands
    // and "isPassphraseValid"; other names fail as unexpected commands.
    DataSet execute(const std::string& className, const std::string& method, const std::string& path,
                    DataSet* params, NASSession* session) override;

    // The connector's state, mapped and reported.
    void updateState(sockaddr_storage address, eKolpConnectStatus state, const char* error, int failedRetries,
                     long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    // Writes the status object; states 3 and 4 send the sign-in request.
    void updateState(sockaddr_storage address, E_ServicesConnectionState state, const char* error,
                     int failedRetries, long nextRetry, std::vector<DNSServiceInfo>& servers);

    // The answers of the module's own requests are only logged.
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;

    // The one-second tick: requested disconnections, the not-connected alert.
    void IdleHandler() override;
    void networkStatusChange(const NetStatus& status) override;

    bool isServiceEnabled(const char* name) override;
    bool isBackupServiceEnabled() override { return mBackupServiceEnabled; }
    bool isSyncServiceEnabled() override { return mSyncServiceEnabled; }

    // Erases "/config/services/" (signing the device out through apply).
    void disconnectPermanently() override;
    // Called by the re-authentication timers: the user must sign in again.
    void callBackAuthenticationRequired();
    // Asked by the transfer side when its connection ended: the management
    // link is dropped and rebuilt at the next tick. Any thread.
    void requestDisconnectAfterTransferDisconnection();

    DataSet activateDevice(DataSet* params);

    // Folder requests to the portal: the request's number, or -1 when
    // nothing was sent (no connector). The channel must live until its
    // answer or abort.
    int sendAttachFolder(AAPIBufferedResponseChannel* channel, bool cloudsync, long long folderId);
    int sendEncryptedAttachFolder(const char* folderKey, const char* passphraseKey,
                                  AAPIBufferedResponseChannel* channel, bool cloudsync, long long folderId);
    int sendCreateFolder(int encryptionMode, const char* passphraseKey, const char* folderKey,
                         const std::string& salt, AAPIBufferedResponseChannel* channel);
    int sendAttachMultiFolders(AAPIBufferedResponseChannel* channel, std::vector<long long> folderIds);
    // One check code per folder, in ascending id; the keys are only read.
    int sendEncryptedAttachMultiFolders(std::map<long long, FolderEncryptedData*>& folders,
                                        AAPIBufferedResponseChannel* channel, bool supportExtendedAttributes);
    // On a transfer connection.
    void sendAddNewSessionRequest(KOLPConnector* connector, std::string sessionId,
                                  AAPIBufferedResponseChannel* channel, bool cloudsync, long long folderId);
    void sendAddNewSessionMultiFoldersRequest(KOLPConnector* connector, std::string sessionId,
                                              AAPIBufferedResponseChannel* channel, std::vector<long long> folderIds,
                                              std::string deviceSyncUUID);
    // The name the portal knows this device by: "<device>.<server>", with
    // "public." before it unless the portal may reach the local web server;
    // the host name while the device is not signed in.
    std::string generateGeneralizedDeviceName();
    // Requests whose answers are only logged.
    void aapiCommand(eAAPIMethod method, DataSet* request);
    void aapiCommand(eAAPIMethod method, const std::string& url, DataSet& body);
    // A ValidPassphraseResult; valid tells whether the policy accepts it.
    DataSet isPassphraseValid(std::string passphrase, bool& valid);

    // For the folder taskers.
    int getSaveFlag() const { return mSaveFlag; }
    ConnectionCallBack* getConnectionCallBack() { return mConnectionCallBack; }
    // The base64 passphrase key the cloud-backup settings hold, "" without one.
    std::string storedSharedSecret();
    // Stores an encrypted folder's mode, passphrase key and salt in the
    // cloud-backup settings, in one transaction; a failure is only logged.
    void saveFolderKeys(const std::string& encryptionMode, const std::string& sharedSecret,
                        const std::string& passPhraseSalt);
    bool isSimplifiedMode();
    void clearTemplate(DB* db);

    void setUserDisplayName(const std::string& name);
    std::string getUserDisplayName();

    // Set by the backup module itself; null detaches it.
    void setConnectionCallBack(ConnectionCallBack* callback) { mConnectionCallBack = callback; }
    SSLCtx* getSSLCtx() { return mCtx.get(); }
    NASSession* getSession() { return mSession; }
    ManagementManager* getManagementManager() { return mManager.get(); }
    KOLPConnector* getConnector() { return mConnector.get(); }
    E_ServicesConnectionState getServiceState() const { return mPrevState; }
    const std::string& getBackupSessionId() const { return mBackupSessionId; }
    int getBackupDelayInterval() const { return mBackupDelayInterval; }
    int getSyncDelayInterval() const { return mSyncDelayInterval; }
    const TimeOutManager<ManagementModule>* getTimeOutManager() const { return mTimeOutManager.get(); }

private:
    void applyServices(DB* db, DBTransaction* tx, DataSet data);
    void signedOut();
    void reconnect(const std::string& serverName, DataSet data);
    // Tells the backup module, then stops and deletes old.
    void retireConnector(std::unique_ptr<KOLPConnector> old);
    void applyExtTrustedCA(DB* db, DataSet data);
    // Read at path, null when absent or unreadable.
    DataSet read(const std::string& path);
    void requestPermanentDisconnection();
    void storeLoginAnswer(DataSet body);
    void storeAttachAnswer(DataSet body);
    void refuseLogin(DataSet body);
    void reportSignInStep(E_ServicesConnectionState state);
    static bool isFolderCommand(const std::string& method);
    DataSet executeFolderCommand(const std::string& method, DataSet* params);
    DataSet attachFolder(DataSet* params);
    DataSet attachEncryptedFolder(DataSet* params);
    DataSet createFolder(DataSet* params);
    // The request's number, or -1.
    int sendDeviceCommand(KOLPConnector* connector, const std::string& command, DataSet params,
                          AAPIBufferedResponseChannel* channel);

    DB* mDB;
    IPHelper* mIPHelper;
    NASSession* mSession;
    UsersHandler* mUsersHandler;
    ClientConnectionEventsManager* mEvents;
    ConnectionCallBack* mConnectionCallBack = nullptr;
    std::unique_ptr<SSLCtx> mCtx;
    std::unique_ptr<KOLPConnector> mConnector;
    std::unique_ptr<ManagementManager> mManager;
    std::unique_ptr<LoginAAPICback> mLoginCback;
    std::unique_ptr<AttachAAPICback> mAttachCback;
    std::string mServerName;
    DataSet mStoredSettings;
    sockaddr_storage mCurrentAddress{};
    E_ServicesConnectionState mPrevState = eServicesDisconnected;
    bool mNetworkUp = false;
    unsigned mConfiguredSince = 0;
    time_t mLastDisconnection = 0;
    time_t mLastAlert = 0;
    bool mAuthenticationRequired = false;
    std::recursive_mutex mMutex;
    bool mDisconnectPermanently = false;
    bool mDisconnectAfterTransfer = false;
    bool mBackupServiceEnabled = false;
    bool mSyncServiceEnabled = false;
    std::string mBackupSessionId;
    int mBackupDelayInterval = 0;
    int mSyncDelayInterval = 0;
    std::shared_mutex mDisplayNameLock;
    std::string mUserDisplayName;
    int mTunnelPort;
    std::string mLocalBackupPath;
    // 1 for the "...AndSave" folder commands.
    int mSaveFlag = 0;
    std::unique_ptr<TimeOutManager<ManagementModule>> mTimeOutManager;
};
