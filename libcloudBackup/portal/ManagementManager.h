#pragma once
// The front end of the one-off management operations against a portal:
// the ServicesStatus commands "attachAndSave", "attach", "checkLogin",
// "singleSignOn" (and "isWebSsoEnabled" unless the owner serves it) turn
// their parameters into an authentication method and an operation and hand
// both to the runner, which opens a connection of its own. The management
// module also builds its sign-in requests here (sendPermLoginRequest,
// sendAttachDevice) and sends them over its permanent connection.
//
// Main thread only. The operator, DB, TLS context, session and helpers are
// not owned and must outlive the manager; it owns the runner and the ticket
// manager, and unregisters its commands when it goes.
#include "db/CommandListener.h"
#include "libcloudBackup/portal/DeviceIdentity.h"
#include "libcloudBackup/portal/ManagementOperationRunner.h"
#include "libcloudBackup/portal/SSOTicketManager.h"

#include <memory>
#include <string>

class AAPIBufferedResponseChannel;
class DBInterface;
class GSSAPIHelper;
class IManagementAuthentication;
class IManagementOperator;
class IPHelper;
class KOLPConnector;
class NASSession;
class SSLCtx;

class ManagementManager : public CommandListener {
public:
    ManagementManager(IManagementOperator* op, DBInterface* db, SSLCtx* ctx, NASSession* session, IPHelper* ipHelper,
                      GSSAPIHelper* gssapiHelper, DeviceIdentity device, bool noWebSsoCommand);
    ~ManagementManager() override;
    ManagementManager(const ManagementManager&) = delete;
    ManagementManager& operator=(const ManagementManager&) = delete;

    DataSet execute(const std::string& className, const std::string& method, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& method,
                                        const std::string& path, DataSet* params, CmdResponseIface* answer,
                                        NASSession* session) override;

    // Background task ids; each throws Exception before anything starts.
    int attachAndSave(DataSet* params, NASSession* session) { return attach(params, session, true); }
    int attach(DataSet* params, NASSession* session, bool save);
    int login(DataSet* params, NASSession* session);
    // The runner's handle for the command that waits on answer.
    OngoingCommandIface* getPublicInfo(DataSet* params, CmdResponseIface* answer, const std::string& name,
                                       DataSet defaultValue);
    OngoingCommandIface* getWebSSO(DataSet* params, CmdResponseIface* answer, DataSet defaultValue) {
        return getPublicInfo(params, answer, "hasWebSSO", std::move(defaultValue));
    }

    std::unique_ptr<IManagementAuthentication> generateAuthenticationMethod(DataSet* params, NASSession* session);
    // Over the caller's connection, answered on channel; the caller keeps auth.
    void sendPermLoginRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                              AAPIBufferedResponseChannel* channel);
    void sendAttachDevice(KOLPConnector* connector, const std::string& user, IManagementAuthentication* auth,
                          AAPIBufferedResponseChannel* channel);

    bool isBusy() const { return mRunner.isBusy(); }
    SSOTicketManager* getSSOTicketManager() { return mSSOTickets.get(); }

private:
    void storeTrustCertificate(DataSet* params, const char* failureFormat);

    DBInterface* mDB;
    GSSAPIHelper* mGSSAPIHelper;
    DeviceIdentity mDevice;
    IPHelper* mIPHelper;
    bool mNoWebSsoCommand;
    IManagementOperator* mOperator;
    std::unique_ptr<SSOTicketManager> mSSOTickets;
    ManagementOperationRunner mRunner;
};
