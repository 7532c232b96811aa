#pragma once
// Keeps the agent signed in to the NAS it is attached to (server type NAS):
// one TLS client to the configured address, a login with the account an
// earlier attach created, reconnects after 60, 180, then 600 s (at once after
// new parameters or a dropped link), the link's state for the user at
// "/proc/agent" and "/status/agent/internalStatus", requests of the local
// backup to the NAS, and the attach itself (through an AttachHandler). The
// NAS may call the agent's own API over the link, under an internal session.
//
// One module per process, made by NASMODULE_init and deleted by
// NASMODULE_term (the composition root); the C-style functions reach it.
// Main thread only. The DB, dispatcher, IP helper and Kerberos helper are
// not owned and outlive the module; it owns its client, TLS context, timer,
// session and running attach.
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/KOLPSSLClient.h"
#include "libagent/GenericCommand.h"
#include "libagent/NetStatusListener.h"
#include "libagent/ProcLink.h"
#include "libagent/Timer.h"

#include <memory>
#include <string>

class AAPIRequest;
class AttachHandler;
class DB;
class GSSAPIHelper;
class IPHelper;
class NASSession;
class ServiceDispatcher;
class SSLCtx;

class NASModule : public DBListener,
                  public CommandListener,
                  public AAPIBufferedResponseChannel,
                  public GenericCommand,
                  public KOLPSSLClient::Callback,
                  public ProcHandler,
                  public NetStatusListener {
public:
    struct params {
        std::string addr;
        std::string username;
        std::string password;
        bool operator==(const params& other) const {
            return addr == other.addr && username == other.username && password == other.password;
        }
    };

    enum state {
        Init = 0,
        Disabled = 1,
        WaitNextConnect = 2,
        InitialConnect = 3,
        Connecting = 4,
        Login = 5,
        ConnectNextServer = 6,
        Connected = 7,
        LoginError = 8,
        Clear = 9,
    };
    static const char* const sStateNames[];
    static const int s_reconnect_intervals[3];
    static constexpr int kLoginTimeoutSeconds = 20;
    static const char* const kLoginPath;

    NASModule(ServiceDispatcher* dispatcher, DB* db, IPHelper* ipHelper, GSSAPIHelper* gssapiHelper);
    ~NASModule() override;
    NASModule(const NASModule&) = delete;
    NASModule& operator=(const NASModule&) = delete;

    // DBListener: "/config/agent/login".
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "NAS Module"; }
    // "attach" and "connect".
    DataSet execute(const std::string& className, const std::string& method, const std::string& path,
                    DataSet* params, NASSession* session) override;
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    // The deferred step after an answer.
    void operator()() override;
    void clientUpdate(KOLPSSLClient* client, KOLPSSLClient::Event event, const std::string& message) override;
    // "/proc/agent".
    DataSet supply(const std::string& path) override;
    void networkStatusChange(const NetStatus& status) override;

    // Forwards to the client whatever the state.
    AAPIRequest* sendKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                 AAPIBufferedResponseChannel* channel);
    // Null and nothing sent unless Connected; without a channel the module
    // takes the answers and returns null.
    AAPIRequest* sendExKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                   AAPIBufferedResponseChannel* channel);
    void cancelKolpRequest(const AAPIRequest* request);

    // Starts an attach; "/proc/bgtasks/<id>", the id through taskId when given.
    std::string handleAttachCmd(NASSession* session, DataSet* params, int* taskId);
    // Called by the handler once its task ended; deletes the handler.
    void attacheFinished(const std::string& server, DataSet result, const std::string& nasName,
                         const std::string& certificate);

    state getState() const { return mState; }

private:
    void runStateMachine();
    void stepStateMachine();
    void enter(state next);
    void stateChange(state next);
    void updateStatusForUser();
    void updateInternalStatus(bool connected);
    void handleConnectCmd();
    void evTimerExpired() { runStateMachine(); }
    void cancelLoginRequest();

    std::unique_ptr<KOLPSSLClient> mClient;
    GSSAPIHelper* mGssapiHelper;
    std::unique_ptr<NASSession> mSession;
    std::unique_ptr<SSLCtx> mTlsContext;
    DB* mDB;
    ServiceDispatcher* mDispatcher;
    IPHelper* mIPHelper;
    std::unique_ptr<Timer<NASModule>> mTimer;
    int mReconnectIndex = 0;
    params mParams;
    bool mParamsChanged = false;
    bool mLostWhileConnected = false;
    AAPIRequest* mLoginRequest = nullptr;
    AAPIRequest* mExternalRequest = nullptr;
    bool mLoginOK = false;
    bool mConnected = false;
    bool mFailed = false;
    std::string mLastMessage;
    DataSet mUserStatus;
    DataSet mLoginResponse;
    state mState = Init;
    bool mRunning = false;
    bool mChanged = false;
    std::unique_ptr<AttachHandler> mAttachHandler;
    ProcLink mProc;
};

// The process's module (one at a time).
void NASMODULE_init(ServiceDispatcher* dispatcher, DB* db, IPHelper* ipHelper, GSSAPIHelper* gssapiHelper);
void NASMODULE_term();
AAPIRequest* NASMODULE_sendRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                   AAPIBufferedResponseChannel* channel);
void NASMODULE_cancelRequest(const AAPIRequest* request);
// The attach's background-task id; throws Exception when it cannot start.
int NASMODULE_attach(NASSession* session, DataSet* params);
