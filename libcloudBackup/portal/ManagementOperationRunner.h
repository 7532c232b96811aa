#pragma once
// Runs one management operation at a time over a portal connection of its
// own: connects to the server the command named (no retries, the portal's
// requests on it are not served), lets the authentication prepare itself,
// has the operation send its request, and reports the result to the waiting
// database command or to the background task it registered. Connection and
// certificate failures before the link is up become ManagementRC results
// (with the refused authority's details for UntrustedCA) that the sign-in
// pages can offer to trust.
//
// Main thread only. The DB, TLS context and session are not owned and must
// outlive the runner; it owns the operation and authentication in hand and
// its last connector (kept, disconnected, until the next operation).
#include "db/CmdResponseIface.h"
#include "db/OngoingCommandIface.h"
#include "libagent/BgTasker.h"
#include "libcloudBackup/portal/IManagementAuthentication.h"
#include "libcloudBackup/portal/IManagementOperation.h"
#include "libcloudBackup/portal/KOLPConnectorCallBack.h"

#include <memory>
#include <string>

class DBInterface;
class KOLPConnector;
class NASSession;
class SSLCtx;

class ManagementOperationRunner : public KOLPConnectorCallBack,
                                  public BgTasker,
                                  public CmdResponseIface,
                                  public IManagementAuthenticationCallBack,
                                  public OngoingCommandIface {
public:
    static constexpr int kCommandTimeoutSeconds = 60;

    ManagementOperationRunner(DBInterface* db, SSLCtx* ctx, NASSession* session);
    ~ManagementOperationRunner() override;

    // Both take the operation and authentication over, unless they throw
    // "Already trying to <description>" because an operation is in hand.
    // The task is registered before connecting, so it always ends.
    int runOperationAsTask(std::unique_ptr<IManagementOperation> operation,
                           std::unique_ptr<IManagementAuthentication> auth, const std::string& server);
    // answer must live until it is called or the command is aborted.
    OngoingCommandIface* runOperation(std::unique_ptr<IManagementOperation> operation,
                                      std::unique_ptr<IManagementAuthentication> auth, CmdResponseIface* answer,
                                      const std::string& server);
    // The request over someone else's connection, answered on channel; the
    // caller keeps everything. Throws what the operation throws.
    static void sendOpRequest(IManagementOperation* operation, IManagementAuthentication* auth,
                              KOLPConnector* connector, AAPIBufferedResponseChannel* channel);

    bool isBusy() const { return mBusy; }

    void updateState(sockaddr_storage address, eKolpConnectStatus status, const char* message, int failedRetries,
                     long nextRetry, std::vector<DNSServiceInfo>& servers) override;
    void doneCalcAuth(bool ok, std::string error) override;
    void cmdComplete(DataSet result) override;
    void cmdError(int ordinal, const std::string& text) override;
    void cmdAborted() override;
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& data) override;
    void abortCommand() override { mAnswer = nullptr; }
    int getTimeout() override { return kCommandTimeoutSeconds; }

    // The refused authority recorded under /config/untrustedCertificate, as
    // "caDetails" of result.
    void setCaDetails(DataSet& result);

private:
    void start(std::unique_ptr<IManagementOperation> operation, std::unique_ptr<IManagementAuthentication> auth,
               CmdResponseIface* answer, int taskId, const std::string& server);
    void connect(const std::string& server);
    void cleanupOp();

    bool mConnected = false;
    bool mBusy = false;
    std::unique_ptr<IManagementOperation> mOperation;
    // An ended operation may still be inside its own answer call; freed at
    // the next start.
    std::unique_ptr<IManagementOperation> mRetiredOperation;
    // The task of the operation in hand; 0 for a direct command, so a late
    // result never ends another operation's task.
    int mTaskId = 0;
    std::unique_ptr<KOLPConnector> mConnector;
    DBInterface* mDB;
    SSLCtx* mCtx;
    NASSession* mSession;
    std::unique_ptr<IManagementAuthentication> mAuth;
    CmdResponseIface* mAnswer = nullptr;
};
