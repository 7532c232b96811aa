#pragma once
// Finds out whether a server name the user typed names a portal or a NAS
// appliance, records it at "/config/agent/serverType" and reports each probe
// as a background task. In order: a "._KOLP._tcp." service record (a NAS),
// a configured proxy (a portal), a "._zovra._tcp." record (a portal), and
// last a TLS link to the name itself asking "/config/serverType". The probe
// link serves none of the server's requests and trusts only what the system
// store or the NAS authority vouches for, under the name probed.
//
// Main thread only. The DB is not owned and outlives the prober; it owns
// its TLS context and its probe client. The server command switch owns the
// one prober and routes by the type it holds.
#include "db/DBListener.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/KOLPSSLClient.h"
#include "libagent/BgTasker.h"
#include "libagent/GenericCommand.h"
#include "libagent/NameResRequest.h"

#include <memory>
#include <string>

class AAPIRequest;
class DB;
class NASSession;
class ServiceDispatcher;
class SSLCtx;

class ServerType : public DBListener,
                   public BgTasker,
                   public NameResRequest,
                   public AAPIBufferedResponseChannel,
                   public KOLPSSLClient::Callback,
                   public GenericCommand {
public:
    static const char* const kPath;

    explicit ServerType(DB* db);
    ~ServerType() override;

    // Starts a probe (replacing one that runs); its background task id. The
    // probe acts for no session: the caller's session is not lent to it.
    int updateServerType(const std::string& server, NASSession* session);
    // Whether the agent is linked to its server, of whichever type it holds.
    bool isConnected();
    // The type text last applied ("NAS", "portal" or empty).
    const std::string& getServerType() const { return mServerType; }
    bool isPortal() const;
    // Records the portal type for a portal link that no probe preceded (the
    // portal settings written directly): the commands follow the link. Does
    // nothing (false) while a probe runs or when the type is already the
    // portal's.
    bool recordPortal(const std::string& server);

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "Server type"; }
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void clientUpdate(KOLPSSLClient* client, KOLPSSLClient::Event event, const std::string& text) override;
    // The deferred stop of the probe client.
    void operator()() override;
    void do_answer(const std::string& name, int count, DNSServiceInfo* services) override;
    using NameResRequest::do_answer;
    void dns_state_changed(bool) override {}

private:
    enum Step { Start = 0, WaitNasRecord = 1, WaitPortalRecord = 2, RequestProbe = 3 };

    void runStateMachine();
    // The type the current step stands for.
    void setServerType();
    void setServerType(const std::string& text);
    void finishTask(E_TaskRunningStatus status);
    bool probing() const { return mTaskStatus == TASK_STATUS_RUNNING; }

    DB* mDB;
    ServiceDispatcher* mDispatcher;
    std::unique_ptr<SSLCtx> mCtx;
    std::unique_ptr<KOLPSSLClient> mClient;
    AAPIRequest* mRequest = nullptr;
    std::string mServer;
    std::string mServerType;
    int mStep = Start;
    bool mProbeSent = false;
    int mTaskId = 0;
    E_TaskRunningStatus mTaskStatus = TASK_STATUS_COMPLETED;
    std::string mTaskMessage;
};
