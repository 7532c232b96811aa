/*
 * Routes agent commands to the portal or to the NAS, depending on the recorded server type, and
 * runs attaches that span several background tasks. Plain commands go to handleCmd(), which mostly
 * forwards them under the caller's session. An attach and the web SSO query share one state
 * machine: a step starts a task, bgTaskEnded() receives its end, and updateStateMachine() picks
 * the next step. A successful attach detaches the other kind of server. Database notifications
 * keep the recorded type and user in line with portal sign-ins and sign-outs.
 */
#include "agent/serverAttach/ServerCmdSwitch.h"

#include "agent/AgentProps.h"
#include "agent/reports/EditFilesManager.h"
#include "agent/serverAttach/NASModule.h"
#include "agent/serverAttach/ServerType.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/ServerEvent.h"
#include "libcloudBackup/portal/ManagementManager.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/portal/ManagementOperationRunner.h"

#include <vector>

namespace {

struct Registration {
    const char* className;
    const char* command;
    eCmdPermType permission;
};

// The constructor and the destructor both walk this table, so a command added here is registered
// and unregistered alike. It also needs a branch in execute(), executeOngoing() or handleCmd();
// the last of these throws on an unknown name.
const Registration kCommands[] = {
    {"AgentStatus", "attachServer", CMD_PERM_CHANGE},
    {"AgentStatus", "dettachServer", CMD_PERM_CHANGE},
    {"AgentStatus", "connectServer", CMD_PERM_CHANGE},
    {"AgentStatus", "startBackup", CMD_PERM_CHANGE},
    {"AgentStatus", "stopBackup", CMD_PERM_CHANGE},
    {"AgentStatus", "suspendBackup", CMD_PERM_CHANGE},
    {"LocalBackupPolicy", "getBackupServerParams", CMD_PERM_PUBLIC},
    {"AgentStatus", "editFile", CMD_PERM_CHANGE},
    {"ServicesStatus", "isWebSsoEnabled", CMD_PERM_PUBLIC},
    {"AgentStatus", "getFolderOrFileStatus", CMD_PERM_CHANGE},
    {"AgentSettings", "shouldShowIconOverlay", CMD_PERM_PUBLIC},
};

const char* const kConnectionStatePath = "/status/services/ZovraPortal/connectionState";
const char* const kServerTypePath = "/config/agent/serverType";
const char* const kServicesPath = "/config/services/";
const char* const kListened[] = {kConnectionStatePath, kServerTypePath, kServicesPath};

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

std::string textOf(const DataSet& object, const char* field) {
    if (!present(object)) return "";
    const DataSet value = object.getAttributeNoThrow(field);
    return present(value) ? value.value("") : "";
}

// Whether the status set has an element name whose status is "running".
bool taskIsRunning(const DataSet& status, const char* name) {
    return textOf(present(status) ? status.getAttributeNoThrow(name) : DataSet::NullDataSet, "status") ==
           "running";
}

}  // namespace

ServerCmdSwitch::ServerCmdSwitch(ManagementModule* management)
    : mDB(DB::instance()), mManagement(management), mServerType(std::make_unique<ServerType>(mDB)) {
    for (const Registration& r : kCommands) mDB->registerCommandListener(r.className, r.command, this, r.permission, "");
    for (const char* path : kListened) mDB->registerListener(path, *this, false);
}

ServerCmdSwitch::~ServerCmdSwitch() {
    mServerType.reset();
    for (const Registration& r : kCommands) mDB->unregisterCommandListener(r.className, r.command, "");
    for (const char* path : kListened) mDB->unregisterListener(path, *this, false);
    if (mSsoCommand) mSsoCommand->abortCommand();
}

DataSet ServerCmdSwitch::read(const std::string& path) {
    try {
        return mDB->get(path, nullptr, false, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

// The attach goes on after the command has returned, so it works on its own copy of the
// parameters. The session's user name is added because saveAttachParams() needs it at the end.
void ServerCmdSwitch::copyAttachParams(DataSet* params, NASSession* session) {
    mAttachParams = params && present(*params) ? params->clone() : DataSet::NullDataSet;
    if (present(mAttachParams) && session)
        mAttachParams.setAttribute("sessionUsername", DataSet(session->getUser().c_str()));
}

DataSet ServerCmdSwitch::execute(const std::string&, const std::string& method, const std::string&,
                                 DataSet* params, NASSession* session) {
    mSession = session;
    if (method == "shouldShowIconOverlay") {
        const DataSet show = read("/config/agent/showIconOverlay");
        DataSet answer(DataSet::OBJ);
        answer.setAttribute("showIconOverlay",
                            DataSet(present(show) && show.boolValue(false) && mServerType->isConnected()));
        return answer;
    }
    if (method == "attachServer") {
        copyAttachParams(params, session);
        const int id = BgTaskMgr::instance()->startBgTask("attachServer", this, TASK_STATUS_RUNNING, 0);
        // Listed before the state machine runs, because a step that ends at once reaches
        // stateEnterIdle(), which ends just the listed tasks. If an attach is already running,
        // this task ends with that attach's outcome.
        mAttachTaskIds.push_back(id);
        handleAttachServer();
        return DataSet(("/proc/bgtasks/" + std::to_string(id)).c_str());
    }
    if (method == "dettachServer") {
        handleDettach();
        return DataSet::NullDataSet;
    }
    if (method == "editFile") {
        DataSet answer(DataSet::OBJ);
        EditFilesManager* editor = EditFilesManager::getInstnace();
        const DataSet given = params ? *params : DataSet::NullDataSet;
        if (editor) editor->addFile(textOf(given, "fileHref"), textOf(given, "folderUid"));
        answer.setAttribute("handled", DataSet(editor != nullptr));
        return answer;
    }
    return handleCmd(method, params ? *params : DataSet::NullDataSet);
}

// Answers isWebSsoEnabled, which may have to wait for a server type probe; other methods go to the
// base class. The answer object is parked in mPendingAnswer until the step that deals with it
// takes it out.
OngoingCommandIface* ServerCmdSwitch::executeOngoing(const std::string& className, const std::string& method,
                                                     const std::string& path, DataSet* params,
                                                     CmdResponseIface* answer, NASSession* session) {
    if (method != "isWebSsoEnabled")
        return CommandListener::executeOngoing(className, method, path, params, answer, session);
    mSession = session;
    mPendingAnswer = answer;
    copyAttachParams(params, session);
    const DataSet trust = present(mAttachParams) ? mAttachParams.getAttributeNoThrow("trustCertificate")
                                                 : DataSet::NullDataSet;
    // Only a session that may change the configuration chooses what to trust.
    if (present(trust) && session && session->getPermission() == PERM_FULL) {
        mTrustCertificate = trust.boolValue(false);
        try {
            if (!mDB->setWithTransaction("/config/untrustedCertificate/trustCert", DataSet(mTrustCertificate)))
                throw DBException("commit refused");
        } catch (const DBException& e) {
            // Trust takes effect only once it is stored; after a failed write the certificate is
            // treated as not trusted.
            mTrustCertificate = false;
            DlogFunc(DLOG_DEBUG, "FAILD to set /config/untrustedCertificate/trustCert: %s\n", e.what());
        }
    }
    if (!mTrustCertificate) clearServerType();
    handleWebSsoEnabled();
    // Still set only while the server type probe runs, and then the caller gets a handle to abort
    // the wait. Otherwise stateEnterSso() has already taken the answer over.
    return mPendingAnswer ? &mPendingSso : nullptr;
}

// The probe itself runs on after an abort. When it ends, stateEnterSso() finds no answer to fill
// and merely returns to Idle, which is why the pointer has to be cleared.
void ServerCmdSwitch::PendingSso::abortCommand() {
    mOwner.mPendingAnswer = nullptr;
    if (mOwner.mSsoCommand) mOwner.mSsoCommand->abortCommand();
    mOwner.mSsoCommand = nullptr;
}

int ServerCmdSwitch::PendingSso::getTimeout() { return 2 * ManagementOperationRunner::kCommandTimeoutSeconds; }

// With the certificate trusted the query goes out directly. Otherwise the server type is probed
// first; GetSsoServerType is passed through at once, and Sso is the state that waits for the
// probe.
void ServerCmdSwitch::handleWebSsoEnabled() {
    if (mTrustCertificate) {
        stateEnterSso();
        return;
    }
    mState = GetSsoServerType;
    updateStateMachine(TASK_STATUS_COMPLETED, "", DataSet::NullDataSet);
}

void ServerCmdSwitch::handleAttachServer() {
    if (mState == Idle) updateStateMachine(TASK_STATUS_COMPLETED, "", DataSet::NullDataSet);
}

// Called when the work of the current state has ended, with its outcome. An attach runs Idle,
// GetServerType, Attach, Idle, and a failed probe goes straight back to Idle. An SSO query runs
// GetSsoServerType, Sso, Idle.
void ServerCmdSwitch::updateStateMachine(int status, const std::string& text, DataSet result) {
    switch (mState) {
        case Idle: stateEnterGetServerType(GetServerType); return;
        case GetServerType:
            // The listener is dropped before the next step starts, since that step registers this
            // same object for its own task.
            BgTaskMgr::instance()->unregisterBgTaskEndedListner(this);
            if (status == TASK_STATUS_COMPLETED)
                stateEnterAttach();
            else
                stateEnterIdle(status, text, result);
            return;
        case Attach:
            BgTaskMgr::instance()->unregisterBgTaskEndedListner(this);
            // Done while mState is still Attach: signing the portal out can make the services
            // entry vanish, and in Attach apply() then keeps the server type.
            if (status == TASK_STATUS_COMPLETED) commitAttach();
            stateEnterIdle(status, text, result);
            return;
        case GetSsoServerType: stateEnterGetServerType(Sso); return;
        case Sso:
            // The outcome of the probe is not looked at, so the SSO query is made even after a
            // failed one.
            BgTaskMgr::instance()->unregisterBgTaskEndedListner(this);
            stateEnterSso();
            return;
    }
}

// The state is set before the task starts, because a task that is already over leads back into
// updateStateMachine() from inside this call. It also decides where the result goes: GetServerType
// leads on to an attach, Sso to the query.
void ServerCmdSwitch::stateEnterGetServerType(State probing) {
    mState = probing;
    mStepTaskId = mServerType->updateServerType(textOf(mAttachParams, "server"), mSession);
    BgTaskMgr* tasks = BgTaskMgr::instance();
    // A task that is no longer running gets no listener. Its end is handled right here instead,
    // with failure as the status, so the machine does not wait for a call that may not come.
    if (tasks->isRunning(mStepTaskId)) {
        tasks->unregisterBgTaskEndedListner(this);
        tasks->registerBgTaskEndedListner(mStepTaskId, this);
    } else {
        bgTaskEnded(mStepTaskId, TASK_STATUS_FAILED);
    }
}

void ServerCmdSwitch::bgTaskEnded(int id, int status) {
    const DataSet task = BgTaskMgr::instance()->GetTaskDataSet(id);
    const DataSet result = present(task) ? task.getAttributeNoThrow("result") : DataSet::NullDataSet;
    updateStateMachine(status, textOf(task, "description"), result);
}

void ServerCmdSwitch::stateEnterSso() {
    CmdResponseIface* answer = mPendingAnswer;
    // From here the runner answers; a later failed attach must not answer again.
    mPendingAnswer = nullptr;
    mState = Idle;
    if (!answer) return;
    DataSet fallback(DataSet::OBJ, "PublicInfo");
    fallback.setAttribute("hasWebSSO", DataSet(false));
    DataSet params = present(mAttachParams) ? mAttachParams : DataSet(DataSet::OBJ);
    try {
        mSsoCommand = mManagement->getManagementManager()->getWebSSO(&params, answer, fallback);
    } catch (const Exception& e) {
        DataSet failure(DataSet::OBJ, "ManagementOperationResult");
        failure.setAttribute("rc", DataSet("connectFailure"));
        failure.setAttribute("msg", DataSet(e.getMessage().c_str()));
        answer->cmdComplete(failure);
    }
}

void ServerCmdSwitch::stateEnterAttach() {
    mState = Attach;
    // Ordinal 1 of ServerType means the portal; anything else, a missing entry included, is
    // attached as a NAS. mAttachingPortal keeps the decision for commitAttach(), which runs only
    // after the task has ended.
    const std::string type = textOf(read(kServerTypePath), "serverType");
    mAttachingPortal = type == enumString("ServerType", 1);
    try {
        BgTaskMgr* tasks = BgTaskMgr::instance();
        if (mAttachingPortal) {
            DataSet copy = present(mAttachParams) ? mAttachParams.clone() : DataSet(DataSet::OBJ);
            copy.setAttribute("user", DataSet(textOf(mAttachParams, "username").c_str()));
            E_AgentType agentType = AGENT_TYPE_WORKSTATION;
            std::string osName;
            std::vector<std::string> osDetails;
            AgentProps::getInstance()->getAgentType(agentType, osName, osDetails);
            if (agentType == AGENT_TYPE_VDI) {
                copy.remove("getReplacementCandidates");
                copy.remove("deviceToReplace");
            }
            mStepTaskId = mManagement->getManagementManager()->attachAndSave(&copy, mSession);
        } else {
            const DataSet multiUser = read("/status/agent/isMultiUserMode");
            // A NAS attach in multi-user mode needs an administrator session, and a missing
            // session counts as not being one. A portal attach does not make this check.
            if ((!mSession || !mSession->isAdmin()) && present(multiUser) && multiUser.boolValue(false))
                throw Exception(
                    "Permission Denied: To connect to ZOVRA appliance, you must have Administrator or Backup "
                    "Operator rights on this computer");
            mStepTaskId = NASMODULE_attach(mSession, present(mAttachParams) ? &mAttachParams : nullptr);
        }
        if (tasks->isRunning(mStepTaskId)) {
            tasks->unregisterBgTaskEndedListner(this);
            tasks->registerBgTaskEndedListner(mStepTaskId, this);
        } else {
            bgTaskEnded(mStepTaskId, TASK_STATUS_FAILED);
        }
    } catch (const Exception& e) {
        // The state is already Attach, so this goes the way of a failed task: the waiting tasks
        // end with the exception text and commitAttach() is not reached. Refusals thrown by
        // NASMODULE_attach() arrive here too.
        updateStateMachine(TASK_STATUS_FAILED, e.getMessage(), DataSet::NullDataSet);
    }
}

void ServerCmdSwitch::commitAttach() {
    saveAttachParams();
    if (mAttachingPortal)
        dettachNas();
    else
        dettachPortal();
}

// Brings the stored login in line with the portal that is now connected, unless recordPortal()
// returns false. Only srvname and username are replaced, on a clone that keeps the other login
// fields, and the NAS is dropped as after a portal attach.
void ServerCmdSwitch::adoptPortalSignIn() {
    const DataSet services = read(kServicesPath);
    if (!mServerType->recordPortal(textOf(services, "serverName"))) return;
    DataSet login = read("/config/agent/serverLogin");
    login = present(login) ? login.clone() : DataSet(DataSet::OBJ, "AgentServerLogin");
    login.setAttribute("srvname", DataSet(textOf(services, "serverName").c_str()));
    login.setAttribute("username", DataSet(textOf(services, "user").c_str()));
    if (!mDB->setWithTransaction("/config/agent/serverLogin", login))
        DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to store the server login\n");
    dettachNas();
}

void ServerCmdSwitch::saveAttachParams() {
    DataSet login(DataSet::OBJ, "AgentServerLogin");
    login.setAttribute("srvname", DataSet(textOf(mAttachParams, "server").c_str()));
    const std::string sessionUser = textOf(mAttachParams, "sessionUsername");
    // With an SSO server present the login carries the session's user; otherwise it carries the
    // user name given with the attach.
    const bool sso = !textOf(read("/status/agent"), "ssoServer").empty();
    login.setAttribute("username", DataSet((sso ? sessionUser : textOf(mAttachParams, "username")).c_str()));
    login.setAttribute("sessionUsername", DataSet(sessionUser.c_str()));
    if (!mDB->setWithTransaction("/config/agent/serverLogin", login))
        DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to store the server login\n");
}

void ServerCmdSwitch::stateEnterIdle(int status, const std::string& text, DataSet result) {
    mState = Idle;
    std::vector<int> ended;
    // The state is Idle and the list empty before the tasks end, so an attach started in response
    // can run at once and its id is not caught up in this loop.
    ended.swap(mAttachTaskIds);
    for (int id : ended) BgTaskMgr::instance()->endBgTask(id, status, text, result, false);
    // Covers an SSO query whose answer is still parked when an attach fails. The pointer is
    // cleared before the call, so the query is answered once.
    if (status == TASK_STATUS_FAILED && mPendingAnswer) {
        CmdResponseIface* answer = mPendingAnswer;
        mPendingAnswer = nullptr;
        DataSet failure(DataSet::OBJ, "ManagementOperationResult");
        failure.setAttribute("rc", DataSet("connectFailure"));
        failure.setAttribute("msg", DataSet(text.c_str()));
        answer->cmdComplete(failure);
    }
}

// An attach task has no progress of its own and mirrors the current step, so its percentage can
// fall when the probe gives way to the attach. Outputs stay as they are when no step has started
// or the step lacks a field.
void ServerCmdSwitch::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                                  DataSet& result) {
    if (mStepTaskId == 0) return;
    const DataSet step = BgTaskMgr::instance()->GetTaskDataSet(mStepTaskId);
    if (!present(step)) return;
    const DataSet stepPercentage = step.getAttributeNoThrow("percentage");
    if (present(stepPercentage)) percentage = stepPercentage.intValue(0);
    const DataSet stepStatus = step.getAttributeNoThrow("status");
    if (present(stepStatus)) status = enumOrdinal("TaskRunningStatus", stepStatus.value(""));
    const DataSet stepDescription = step.getAttributeNoThrow("description");
    if (present(stepDescription)) description = stepDescription.value("");
    const DataSet stepResult = step.getAttributeNoThrow("result");
    if (present(stepResult)) result = stepResult;
}

void ServerCmdSwitch::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    if (path == kConnectionStatePath) {
        ServerEvent("PortalConnectionStateChanged").raiseEvent(data);
        const bool connected = present(data) && std::string(data.value("")) == "Connected";
        if (connected) adoptPortalSignIn();
        if (EditFilesManager* editor = EditFilesManager::getInstnace()) editor->handleUserConnStateChange(connected);
    } else if (path == kServerTypePath) {
        ServerEvent("ServerTypeChanged").raiseEvent(data);
    } else if (path == kServicesPath) {
        // Our own attach signs the portal out before a NAS attach: the type it recorded stays.
        if (!present(data) && !(tx && tx->notifyAll) && !mManagement->getManagementManager()->isBusy() &&
            mState != Attach) {
            clearServerType();
            forgetSignedInUser();
        }
    }
}

// Clears both kinds of server without asking which one is attached, so it also works when the
// recorded type is missing.
void ServerCmdSwitch::handleDettach() {
    clearServerType();
    dettachPortal();
    dettachNas();
    forgetSignedInUser();
}

void ServerCmdSwitch::forgetSignedInUser() {
    if (textOf(read("/config/agent/serverLogin"), "username").empty()) return;
    if (!mDB->setWithTransaction("/config/agent/serverLogin/username", DataSet("")))
        DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to forget the signed-in user\n");
}

void ServerCmdSwitch::clearServerType() {
    if (present(read(kServerTypePath)) && !mDB->setWithTransaction(kServerTypePath, DataSet::NullDataSet))
        DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to clear the server type\n");
}

// Clearing the address is enough: NASModule::apply() then sees an empty one, and the module stops
// its client and settles in Disabled. The other login fields are not touched here.
void ServerCmdSwitch::dettachNas() {
    if (present(read(NASModule::kLoginPath)) &&
        !mDB->setWithTransaction(std::string(NASModule::kLoginPath) + "/addr", DataSet::NullDataSet))
        DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to clear the NAS address\n");
}

void ServerCmdSwitch::dettachPortal() {
    const char* const modePath = "/config/cloudsync/reAuthenticationRequiredMode";
    DataSet mode = read(modePath);
    if (present(mode) && mode.getBoolValueIfExist("authenticationRequired", false)) {
        mode = mode.clone();
        mode.setAttribute("authenticationRequired", DataSet(false));
        mode.setAttribute("serverName", DataSet(""));
        if (!mDB->setWithTransaction(modePath, mode))
            DlogFunc(DLOG_ERROR, "ServerCmdSwitch: failed to reset the re-authentication mode\n");
    }
    mManagement->disconnectPermanently();
}

// Needs both the setting and a connected server; a missing setting counts as off.
bool ServerCmdSwitch::showShellExtension() {
    const DataSet show = read("/config/agent/showShellExt");
    return present(show) && show.boolValue(false) && mServerType->isConnected();
}

// Runs the command under the session last stored by execute() or executeOngoing(), so the target
// command sees the caller's session and not one of the agent's own.
DataSet ServerCmdSwitch::forward(const std::string& command, const std::string& path, DataSet params) {
    if (!mSession) throw Exception("No session to run " + command);
    return mSession->execute(path, NASSession::generateCmdDS(command, params, 1));
}

// Translates a command into the one the attached kind of server understands. Whatever is not the
// portal takes the NAS branch, also when no server type is recorded.
DataSet ServerCmdSwitch::handleCmd(const std::string& method, DataSet params) {
    const bool portal = mServerType->isPortal();
    if (method == "getBackupServerParams") {
        if (!portal) {
            if (showShellExtension()) return forward("getBackupNasParams", "/config/backup/local", params);
            DataSet answer(DataSet::OBJ);
            answer.setAttribute("showShellExt", DataSet(false));
            return answer;
        }
        DataSet answer = forward("getCloudSyncParams", "/config/cloudsync", params);
        if (!present(answer)) answer = DataSet(DataSet::OBJ);
        bool allow = false;
        if (mSession) {
            const DataSet multiUser = read("/status/agent/isMultiUserMode");
            allow = mSession->isAdmin() || (present(multiUser) && multiUser.boolValue(false));
        }
        const DataSet caching = read("/config/agent/stubs/cachingMode");
        answer.setAttribute("allow", DataSet(allow));
        answer.setAttribute("showShellExt", DataSet(showShellExtension()));
        answer.setAttribute("isSSO", DataSet(!textOf(read("/status/agent"), "ssoServer").empty()));
        answer.setAttribute("cachingModeEnabled", DataSet(present(caching) && caching.boolValue(false)));
        return answer;
    }
    if (method == "connectServer")
        return portal ? forward("reconnect", "/status/services", params) : forward("connect", "/status/agent", params);
    if (method == "suspendBackup") {
        // For the portal only the exact text true pauses; false, a missing field or anything else
        // resumes. The NAS branch stores the text as given.
        const std::string suspend = textOf(params, "suspend");
        if (portal) return forward(suspend == "true" ? "pause" : "resume", "/status/sync", params);
        if (!mDB->setWithTransaction("/config/backup/suspended", DataSet(suspend.c_str())))
            throw Exception("Failed to store the suspended state");
        return DataSet::NullDataSet;
    }
    if (method == "startBackup")
        return portal ? forward("start", "/status/sync", params) : forward("start", "/config/backup", params);
    if (method == "stopBackup") {
        if (!portal) return forward("stopCurrent", "/config/backup", params);
        const DataSet status = read("/proc/backup/backupStatus");
        // A restore is cancelled on its own only when no backup runs. With restoreProgress running
        // and backupProgress not, restorecancel is sent; with both running, or neither, it is
        // cancel.
        const bool restoreOnly = !taskIsRunning(status, "backupProgress") && taskIsRunning(status, "restoreProgress");
        return forward(restoreOnly ? "restorecancel" : "cancel", "/status/sync", params);
    }
    if (method == "getFolderOrFileStatus") {
        if (!portal) return forward("getFileStatus", "/config/backup/local", params);
        const DataSet synced = forward("getFileSynced", "/config/cloudsync", params);
        // The sync state is asked first; when its icon is ordinal 0 of FileOverlayIcon, the backup
        // status is returned instead.
        if (enumOrdinal("FileOverlayIcon", textOf(synced, "FileOverlayIcon")) == 0)
            return forward("getFolderOrFileBackupStatus", "/status/services", params);
        return synced;
    }
    throw Exception("Unexpected command " + method);
}
