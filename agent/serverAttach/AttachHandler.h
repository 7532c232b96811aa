#pragma once
// One attach of the agent to a NAS: connects to the NAS over a TLS client of
// its own, optionally gets a Kerberos ticket first, posts the "attach"
// command that creates the agent's account there, and reports the run as a
// background task. Each resolved address is tried once: a closed link or
// 20 s of silence moves on to the next. The link must be verified (chain
// under the NAS authority or the system store, and the NAS's name) before
// the user's password goes out; a refused certificate is recorded for the
// user to trust, and the certificate verified is the one handed back.
//
// Main thread only. The NAS module creates the handler, owns it and deletes
// it from attacheFinished, which the handler calls from a deferred run
// after its task ended. The module, Kerberos helper and session are not
// owned and outlive the handler.
#include "db/DataSet.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/KOLPSSLClient.h"
#include "libagent/BgTasker.h"
#include "libagent/GenericCommand.h"
#include "libagent/Timer.h"
#include "libcloudBackup/portal/GSSAPIHelper.h"

#include <memory>
#include <string>

class AAPIRequest;
class NASModule;
class NASSession;
class OngoingCommandIface;
class SSLCtx;

class AttachHandler : public AAPIBufferedResponseChannel,
                      public GenericCommand,
                      public KOLPSSLClient::Callback,
                      public BgTasker,
                      public GSSAPIHelper::Callback {
public:
    enum state {
        Init = 0,
        AcquireCred = 1,
        InitialConnect = 2,
        Connecting = 3,
        Attaching = 4,
        KOLPError = 5,
        Timeout = 6,
        TryNextAddr = 7,
        Terminated = 8,
    };
    static const char* const sStateNames[];
    static constexpr int kRequestTimeoutSeconds = 20;

    AttachHandler(NASModule* nas, const std::string& server, DataSet request, const std::string& url,
                  GSSAPIHelper* gssapiHelper, NASSession* session);
    ~AttachHandler() override;
    AttachHandler(const AttachHandler&) = delete;
    AttachHandler& operator=(const AttachHandler&) = delete;

    void start() { runStateMachine(); }
    int getTaskId() const { return mTaskId; }
    state getState() const { return mState; }

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    void operator()() override;
    void clientUpdate(KOLPSSLClient* client, KOLPSSLClient::Event event, const std::string& message) override;
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void gssAPIResponse(const std::string& token, const std::string& error) override;

private:
    void runStateMachine();
    void stepStateMachine();
    void enter(state next);
    void evTimerExpired() { runStateMachine(); }

    NASModule* mNas;
    GSSAPIHelper* mGssapiHelper;
    NASSession* mSession;
    std::string mNasName;
    std::string mServer;
    DataSet mRequest;
    std::string mUrl;
    int mTaskId = 0;
    std::unique_ptr<SSLCtx> mTlsContext;
    std::string mCertificate;
    std::unique_ptr<KOLPSSLClient> mClient;
    std::unique_ptr<Timer<AttachHandler>> mTimer;
    AAPIRequest* mAttachRequest = nullptr;
    std::unique_ptr<OngoingCommandIface> mGssRequest;
    bool mCredError = false;
    bool mConnected = false;
    bool mFailed = false;
    std::string mStatusText;
    int mLastEvent = -1;
    DataSet mResult;
    state mState = Init;
    bool mRunning = false;
    bool mChanged = false;
};
