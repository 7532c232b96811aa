#pragma once
// The hub of the commands with which the tray and the other local clients
// attach the agent to a server, detach it, ask its display state and steer
// the running backup, without knowing whether the server is a portal or a
// NAS. An attach probes the server type (ServerType), then attaches through
// the management manager (portal) or the NAS module (NAS), and shows the
// whole run as one background task mirroring the running step; only once
// the attach succeeded does it record the login and leave the server it
// was attached to; every attach
// task started during one run ends with that run's outcome. The web
// single-sign-on query runs on the same machine. Backup and status commands
// are forwarded by the held server type to the module serving that type.
//
// Main thread only (commands, listeners, task-ended calls). The management
// module is not owned and outlives the switch; the switch owns its prober.
// The composition root creates one right after the management module.
#include "db/CommandListener.h"
#include "db/DBListener.h"
#include "db/OngoingCommandIface.h"
#include "libagent/BgTaskEndedListner.h"
#include "libagent/BgTasker.h"

#include <memory>
#include <string>
#include <vector>

class CmdResponseIface;
class DB;
class ManagementModule;
class NASSession;
class ServerType;

class ServerCmdSwitch : public CommandListener, public BgTasker, public BgTaskEndedListner, public DBListener {
public:
    enum State { Idle = 0, GetServerType = 1, Attach = 2, GetSsoServerType = 3, Sso = 4 };

    explicit ServerCmdSwitch(ManagementModule* management);
    ~ServerCmdSwitch() override;
    ServerCmdSwitch(const ServerCmdSwitch&) = delete;
    ServerCmdSwitch& operator=(const ServerCmdSwitch&) = delete;

    DataSet execute(const std::string& className, const std::string& method, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& method,
                                        const std::string& path, DataSet* params, CmdResponseIface* answer,
                                        NASSession* session) override;
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void bgTaskEnded(int id, int status) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "ServerCmdSwitch"; }

    ServerType* getServerType() { return mServerType.get(); }
    State getState() const { return mState; }

private:
    // The session's handle on a pending single-sign-on query.
    class PendingSso : public OngoingCommandIface {
    public:
        explicit PendingSso(ServerCmdSwitch& owner) : mOwner(owner) {}
        void abortCommand() override;
        int getTimeout() override;

    private:
        ServerCmdSwitch& mOwner;
    };

    void updateStateMachine(int status, const std::string& text, DataSet result);
    void stateEnterGetServerType(State probing);
    void stateEnterSso();
    void stateEnterAttach();
    // After a successful attach only, so that a failed one leaves the
    // device signed in as it was: records the login and leaves the server
    // of the other kind.
    void commitAttach();
    void saveAttachParams();
    // A portal link that came up without an attach (the portal settings
    // written directly) ends in the state an attach leaves: the portal's
    // type and login recorded, the NAS left.
    void adoptPortalSignIn();
    void stateEnterIdle(int status, const std::string& text, DataSet result);
    void handleAttachServer();
    void handleWebSsoEnabled();
    void handleDettach();
    void dettachNas();
    void dettachPortal();
    void clearServerType();
    // A sign-out ends the login: the status names no user afterwards.
    void forgetSignedInUser();
    DataSet handleCmd(const std::string& method, DataSet params);
    DataSet forward(const std::string& command, const std::string& path, DataSet params);
    bool showShellExtension();
    void copyAttachParams(DataSet* params, NASSession* session);
    DataSet read(const std::string& path);

    DB* mDB;
    ManagementModule* mManagement;
    std::unique_ptr<ServerType> mServerType;
    std::vector<int> mAttachTaskIds;
    int mStepTaskId = 0;
    NASSession* mSession = nullptr;
    DataSet mAttachParams;
    CmdResponseIface* mPendingAnswer = nullptr;
    OngoingCommandIface* mSsoCommand = nullptr;
    PendingSso mPendingSso{*this};
    bool mTrustCertificate = false;
    bool mAttachingPortal = false;  // the kind of the attach under way
    State mState = Idle;
};
