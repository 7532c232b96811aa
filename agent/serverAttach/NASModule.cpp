/*
 * Drives the TLS link to the NAS through a state machine. Database changes, client events, network
 * changes and commands leave their news in flags or in the timer and then call runStateMachine(),
 * which steps until the state stops changing; enter() does the work of each new state. Answers to
 * requests follow the same path one dispatcher turn later. An attach runs beside the link in its
 * own handler, and its result reaches the state machine through the login entry in the database,
 * where apply() picks it up.
 */
#include "agent/serverAttach/NASModule.h"

#include "agent/localBackup/CBackupListener.h"
#include "agent/serverAttach/AttachHandler.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/SSLCtx.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/IPHelper.h"
#include "libagent/ServiceDispatcher.h"

#include <list>

// stateChange() indexes this with the numeric state, so the order must follow the enum. The
// assertion below catches a wrong number of names but not two swapped ones.
const char* const NASModule::sStateNames[] = {"Init",      "Disabled",          "WaitNextConnect", "InitialConnect",
                                              "Connecting", "Login",            "ConnectNextServer", "Connected",
                                              "LoginError", "Clear"};
static_assert(sizeof NASModule::sStateNames / sizeof NASModule::sStateNames[0] == NASModule::Clear + 1,
              "one name per state");
const int NASModule::s_reconnect_intervals[3] = {60, 180, 600};
const char* const NASModule::kLoginPath = "/config/agent/login";

namespace {

const char* const kClass = "AgentStatus";
const char* const kCommands[] = {"attach", "connect"};
const char* const kProcPath = "/proc/agent";
const char* const kInternalStatusPath = "/status/agent/internalStatus";

NASModule* gModule = nullptr;

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

// A null object and a missing field both give an empty string. This is how a login entry without
// an address becomes empty parameters in apply().
std::string textOf(const DataSet& object, const char* field) {
    if (!present(object)) return "";
    const DataSet value = object.getAttributeNoThrow(field);
    return present(value) ? value.value("") : "";
}

DataSet readOrNull(DB* db, const std::string& path) {
    try {
        return db->get(path, nullptr, false, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

// Without the authority's file no unpinned NAS can pass: the link fails
// verification and the module waits as after any failed connect.
void trustNasAuthority(SSLCtx& ctx) {
    try {
        ctx.enableNasAuthorityPolicy();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "NAS Module: %s\n", e.getMessage().c_str());
        ctx.enableClientCertVerifyPolicy();
    }
}

DataSet userStatus(int ordinal, const std::string& description) {
    DataSet status(DataSet::OBJ, "AgentConnection");
    status.setAttribute("state", DataSet(enumString("AgentConnectState", ordinal).c_str()));
    status.setAttribute("description", DataSet(description.c_str()));
    return status;
}

}  // namespace

NASModule::NASModule(ServiceDispatcher* dispatcher, DB* db, IPHelper* ipHelper, GSSAPIHelper* gssapiHelper)
    : mGssapiHelper(gssapiHelper), mDB(db), mDispatcher(dispatcher), mIPHelper(ipHelper) {
    mSession.reset(NASSession::generateSession(db, SessionPeer::internal("NAS Module"), "RemoteUser", PERM_FULL,
                                               enumString("SessionSource", 0), "", 2, SessionFlags::standard()));
    // Made before the first listener is registered, because a callback can step the state machine
    // and stateChange() uses the timer at once.
    mTimer = std::make_unique<Timer<NASModule>>(this, &NASModule::evTimerExpired, dispatcher);
    if (mIPHelper) mIPHelper->registerNetStatListener(this);
    mClient = std::make_unique<KOLPSSLClient>(nullptr, mSession.get(), getDefaultResponseMap(), this);
    mClient->setIdleTimeout(300);
    mUserStatus = userStatus(0, "Connection parameters are not configured");
    mDB->registerListener(kLoginPath, *this, false);
    for (const char* command : kCommands) mDB->registerCommandListener(kClass, command, this, CMD_PERM_CHANGE, "");
    mProc.publish(mDB, kProcPath, this);
    runStateMachine();
}

// Releases the users of the client first, then the client, then what it uses. Left to the member
// order, mClient would go last, after the session and the TLS context it was given pointers to,
// hence the explicit resets.
NASModule::~NASModule() {
    mAttachHandler.reset();
    cancelLoginRequest();
    if (mExternalRequest) mClient->cancelKolpRequest(mExternalRequest);
    mExternalRequest = nullptr;
    // A step queued by rcvResponse() would otherwise run operator() on a deleted module.
    mDispatcher->cancelDeferred(this);
    for (const char* command : kCommands) mDB->unregisterCommandListener(kClass, command, "");
    mDB->unregisterListener(kLoginPath, *this, false);
    mClient.reset();
    mTimer.reset();
    mTlsContext.reset();
    mSession.reset();
}

// Entering a state can call into the client, and an event raised there comes back here through
// clientUpdate(); mRunning turns that nested call away. Its flags are not lost, since
// stateChange() has already set mChanged and the outer loop takes another pass.
void NASModule::runStateMachine() {
    if (mRunning) return;
    mRunning = true;
    do {
        mChanged = false;
        stepStateMachine();
    } while (mChanged);
    mRunning = false;
}

void NASModule::stepStateMachine() {
    // New parameters override the active state. From Connected the passes lead to Clear, which
    // stops the client, then Init, then WaitNextConnect without a timer, then InitialConnect. Init
    // is excepted because the flag is consumed there.
    if (mParamsChanged && mState != Init) {
        enter(mState == Clear ? Init : Clear);
        return;
    }
    switch (mState) {
        case Init:
            if (!mParams.addr.empty() && !mParams.username.empty()) {
                enter(WaitNextConnect);
                if (!mParamsChanged && !mLostWhileConnected) {
                    // Set after enter(), because stateChange() kills the timer; set earlier, the
                    // wait would vanish and the next pass would connect at once. Repeated failures
                    // wait 60, 180, 600, 600 seconds: index 0 and 1 advance, 2 stays.
                    mTimer->set(s_reconnect_intervals[mReconnectIndex]);
                    if (mReconnectIndex <= 1) ++mReconnectIndex;
                }
            } else {
                enter(Disabled);
            }
            // Cleared only after the timer decision has used them. If mParamsChanged stayed set,
            // the check at the top would send WaitNextConnect back to Clear and the loop would not
            // end.
            mParamsChanged = false;
            mLostWhileConnected = false;
            return;
        case Disabled: return;
        case WaitNextConnect:
            // An unarmed timer means go: it ran out, was killed by a network change or a connect
            // command, or was not set.
            if (!mTimer->isArmed()) enter(InitialConnect);
            return;
        case InitialConnect: enter(Connecting); return;
        case Connecting:
            if (mFailed)
                enter(Clear);
            else if (mConnected)
                enter(Login);
            return;
        case Login:
            // The link is checked before the request, because abortResponse() clears both. The
            // other way round, a dropped link would look like a refused login and end in
            // LoginError, where no retry is scheduled.
            if (!mConnected) {
                enter(ConnectNextServer);
            } else if (!mLoginRequest) {
                // A null request means that rcvResponse() has stored its verdict in mLoginOK, or
                // that none was sent, in which case mLoginOK is still false.
                enter(mLoginOK ? Connected : LoginError);
            } else if (!mTimer->isArmed()) {
                enter(ConnectNextServer);
            }
            return;
        case ConnectNextServer: enter(Connecting); return;
        case Connected:
            if (!mConnected) enter(Clear);
            return;
        // Rests here without a timer, so a refused login is not repeated until new parameters
        // arrive or networkStatusChange() sets mParamsChanged.
        case LoginError: return;
        case Clear: enter(Init); return;
    }
    DlogFunc(DLOG_ERROR, "Unknown NAS module state %d\n", static_cast<int>(mState));
    enter(Clear);
}

void NASModule::cancelLoginRequest() {
    if (mLoginRequest) mClient->cancelKolpRequest(mLoginRequest);
    mLoginRequest = nullptr;
}

// The part common to all transitions. The old state's timer and login request end here, so neither
// can act on the new state; enter() starts new ones only afterwards.
void NASModule::stateChange(state next) {
    if (gDLevel & DBG_CBCK)
        DlogFunc(DLOG_DEBUG, "WYX NAS Module: Changing state %s->%s\n", sStateNames[mState], sStateNames[next]);
    mTimer->kill();
    cancelLoginRequest();
    const state old = mState;
    mState = next;
    mChanged = true;
    updateStatusForUser();
    if (next == Connected || old == Connected) updateInternalStatus(next == Connected);
}

// Changes the state first and does the entry work second, so client events raised by that work
// already see the new state. A disconnect reported while Clear stops the client, for example, does
// not count as a lost connection.
void NASModule::enter(state next) {
    stateChange(next);
    switch (next) {
        case InitialConnect: {
            // A fresh context for each round, so a certificate stored by an attach since the last
            // one is used. The client is no longer running on the old context: after the first
            // round, the way here leads through Clear, which stops it.
            mTlsContext = std::make_unique<SSLCtx>(eSSLv23ClientMethod);
            const DataSet pinned = readOrNull(mDB, std::string(kLoginPath) + "/serverCertificate");
            // An empty value counts as not pinned; attacheFinished() stores one when it is given
            // no certificate bytes.
            if (present(pinned) && *pinned.value("") != '\0')
                mTlsContext->enableClientCertPolicyVerifyAttachCert(pinned.value(""));
            else
                trustNasAuthority(*mTlsContext);
            mClient->initSSLCtx(mTlsContext.get());
            std::list<KOLPSSLClient::Resource> resources;
            KOLPSSLClient::constructDefaultResourceList(mParams.addr, resources);
            // Cleared before restart(), since an event raised inside that call sets them; clearing
            // afterwards would wipe it and leave Connecting waiting.
            mConnected = false;
            mFailed = false;
            mClient->restart(resources);
            return;
        }
        case Login: {
            mLoginOK = false;
            mTimer->set(kLoginTimeoutSeconds);
            DataSet login(DataSet::OBJ);
            login.setAttribute("source", DataSet("BackupClient"));
            login.setAttribute("username", DataSet(mParams.username.c_str()));
            login.setAttribute("password", DataSet(mParams.password.c_str()));
            mLoginRequest = mClient->sendKolpRequest(AAPI_POST, "/login", DataSet::toXML(login), this);
            return;
        }
        case ConnectNextServer:
            mConnected = false;
            mFailed = false;
            mClient->tryNextAddress();
            return;
        // A completed login starts the waits over at 60 seconds; merely reaching the NAS does not.
        case Connected: mReconnectIndex = 0; return;
        case LoginError:
        case Clear: mClient->stop(); return;
        default: return;
    }
}

// States the machine passes straight through, such as Clear and Init, keep the previous status.
// The failure text lives in mLastMessage, so WaitNextConnect can still show why the attempt before
// it ended.
void NASModule::updateStatusForUser() {
    switch (mState) {
        case Disabled: mUserStatus = userStatus(0, "Connection parameters are not configured"); return;
        case WaitNextConnect: mUserStatus = userStatus(2, mLastMessage); return;
        case Connecting: mUserStatus = userStatus(1, mLastMessage); return;
        case Login: mUserStatus = userStatus(1, "Logging in..."); return;
        case Connected: mUserStatus = userStatus(3, "Connected to server " + mParams.addr); return;
        case LoginError: mUserStatus = userStatus(0, "Login failed"); return;
        default: return;
    }
}

void NASModule::updateInternalStatus(bool connected) {
    DataSet status(DataSet::OBJ, "AgentInternalStatus");
    status.setAttribute("connected", DataSet(connected));
    // No routes are known on this platform.
    status.setAttribute("routeType", DataSet(0));
    if (connected) {
        sockaddr_storage peer{};
        if (mClient->getPeer(peer))
            status.setAttribute("serverIP", DataSet(IPAddress(peer).str().c_str()));
        else
            DlogFunc(DLOG_DEBUG, "Hey! getPeer failed!\n");
    }
    if (!mDB->setWithTransaction(kInternalStatusPath, status))
        DlogFunc(DLOG_ERROR, "NAS Module: failed to write the internal status\n");
}

void NASModule::clientUpdate(KOLPSSLClient*, KOLPSSLClient::Event event, const std::string& message) {
    if (!message.empty()) mLastMessage = message;
    switch (event) {
        case KOLPSSLClient::Event_Failed: mFailed = true; break;
        case KOLPSSLClient::Event_Disconnected:
            mConnected = false;
            // Only the loss of a logged-in link earns an immediate reconnect; a drop during Login
            // tries the next address instead. Init reads this flag and clears it.
            if (mState == Connected) mLostWhileConnected = true;
            break;
        case KOLPSSLClient::Event_Connected: mConnected = true; break;
        default: break;
    }
    // Needed besides the call in stateChange(), because a new message can arrive without a
    // transition, for example while Connecting.
    updateStatusForUser();
    runStateMachine();
}

// Tells the login answer from others by the request pointer. A login is accepted with an OK status
// and a body that is empty or parses as XML; an OK answer that cannot be parsed ends in LoginError
// like a refusal.
void NASModule::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) {
    if (request == mLoginRequest) {
        mLoginOK = false;
        mLoginRequest = nullptr;
        mLoginResponse = DataSet::NullDataSet;
        if (response.mStatus == AAPI_RC_OK && body.empty()) {
            mLoginOK = true;
        } else if (response.mStatus == AAPI_RC_OK) {
            try {
                mLoginResponse = DataSet::fromXML(body);
                mLoginOK = true;
            } catch (const Exception& e) {
                DlogFunc(DLOG_DEBUG, "Failed parsing sever login response\n");
                DlogFunc(DLOG_DEBUG, "Response:%s\n", body.c_str());
                DlogFunc(DLOG_DEBUG, "%s\n", e.getMessage().c_str());
            }
        } else if (gDLevel & DBG_CBCK) {
            DlogFunc(DLOG_DEBUG, "Login failure response is %s\n", body.c_str());
        }
    } else {
        if (request != mExternalRequest) DlogFunc(DLOG_ERROR, "Consistency check failed: req == mRequest\n");
        mExternalRequest = nullptr;
        if (gDLevel & DBG_CBCK) {
            if (response.mStatus == AAPI_RC_OK)
                DlogFunc(DLOG_DEBUG, "External request successful\n");
            else
                DlogFunc(DLOG_DEBUG, "Request failure response is %s\n", body.c_str());
        }
    }
    // The machine moves on a later dispatcher turn, after this callback has returned, since the
    // next state may stop the client that is delivering the answer.
    mDispatcher->execLater(this);
}

// Only records the loss of a login request and does not step the machine; the next step finds
// Login without a link and tries the next address.
void NASModule::abortResponse(const AAPIRequest* request) {
    if (request == mLoginRequest) {
        mLoginRequest = nullptr;
        mConnected = false;
        return;
    }
    if (request != mExternalRequest) DlogFunc(DLOG_ERROR, "Consistency check failed: req==mRequest\n");
    mExternalRequest = nullptr;
}

void NASModule::operator()() { runStateMachine(); }

void NASModule::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    if (path != kLoginPath) return;
    if (tx && tx->notifyAll) updateInternalStatus(false);
    params next;
    next.addr = textOf(data, "addr");
    next.username = textOf(data, "username");
    next.password = Password(textOf(data, "password")).getClear();
    // Unchanged parameters must not restart a working link. A commit that touches only other
    // fields, such as name or serverCertificate, ends here; the certificate is read again at the
    // next InitialConnect.
    if (next == mParams) return;
    mParams = next;
    mParamsChanged = true;
    runStateMachine();
}

// Failures on the old network say little about the new one, so the waits start over and a running
// wait is cut short. After a refused login, mParamsChanged is borrowed to force the way through
// Clear and Init, the one exit LoginError has.
void NASModule::networkStatusChange(const NetStatus&) {
    mReconnectIndex = 0;
    if (mState == WaitNextConnect) mTimer->kill();
    if (mState == LoginError) mParamsChanged = true;
    runStateMachine();
}

DataSet NASModule::execute(const std::string&, const std::string& method, const std::string&, DataSet* params,
                           NASSession* session) {
    if (method == "attach") return DataSet(handleAttachCmd(session, params, nullptr).c_str());
    if (method == "connect") {
        handleConnectCmd();
        return DataSet::NullDataSet;
    }
    throw Exception("Unexpected command " + method);
}

// Only a reconnect wait can be cut short. In Disabled and LoginError no attempt is due, so the
// caller gets an exception; in the other states the call does nothing.
void NASModule::handleConnectCmd() {
    if (mState == Disabled || mState == LoginError) throw Exception("You need to attach first");
    if (mState != WaitNextConnect) return;
    mTimer->kill();
    runStateMachine();
}

// Checks the input and hands the finished command to a new AttachHandler; the link stays as it is
// until attacheFinished() stores a new login. Bad input throws before the handler exists, so a
// corrected attempt can follow at once.
std::string NASModule::handleAttachCmd(NASSession* session, DataSet* params, int* taskId) {
    if (mAttachHandler) throw Exception("Attach is already in progress");
    const DataSet given = params ? *params : DataSet::NullDataSet;
    const std::string server = textOf(given, "server");
    std::string hostname = textOf(readOrNull(mDB, "/status/agent"), "hostname");
    const DataSet multiUser = readOrNull(mDB, "/status/agent/isMultiUserMode");
    if (present(multiUser) && multiUser.boolValue(false)) {
        const std::string user = textOf(readOrNull(mDB, "/status/agent"), "multiUserName");
        if (user.empty()) throw Exception("Error mapping SID to username");
        hostname = StringUtils::canonizeHostName(user);
    }
    const DataSet details = readOrNull(mDB, "/status/agent/details");

    DataSet attach(DataSet::OBJ);
    attach.setAttribute("hostname", DataSet(hostname.c_str()));
    NASSession* kerberosSession = nullptr;
    const DataSet useUserCredentials = present(given) ? given.getAttributeNoThrow("useUserCredentials")
                                                      : DataSet::NullDataSet;
    // With the caller's own credentials no user name or password goes into the command; the
    // session is passed to the handler instead, together with the Kerberos helper.
    if (present(useUserCredentials) && useUserCredentials.boolValue(false)) {
        if (!mGssapiHelper) throw Exception("Attaching using existing credentials is not supported on this computer");
        kerberosSession = session;
    } else {
        const DataSet username = present(given) ? given.getAttributeNoThrow("username") : DataSet::NullDataSet;
        const DataSet password = present(given) ? given.getAttributeNoThrow("password") : DataSet::NullDataSet;
        if (!present(username) || !present(password)) throw Exception("No valid credentials were supplied");
        attach.setAttribute("username", username.clone());
        attach.setAttribute("password", password.clone());
    }
    attach.setAttribute("details", present(details) ? details.clone() : DataSet(DataSet::OBJ));
    DataSet command = NASSession::generateCmdDS("attach", attach, 1);

    mAttachHandler = std::make_unique<AttachHandler>(this, server, command, "/config/cbck", mGssapiHelper,
                                                     kerberosSession);
    // Read before start(), because attacheFinished() deletes the handler and mAttachHandler must
    // not be used after that.
    const int id = mAttachHandler->getTaskId();
    if (taskId) *taskId = id;
    mAttachHandler->start();
    return "/proc/bgtasks/" + std::to_string(id);
}

void NASModule::attacheFinished(const std::string& server, DataSet result, const std::string& nasName,
                                const std::string& certificate) {
    mAttachHandler.reset();
    if (!present(result)) return;
    try {
        DataSet login(DataSet::OBJ, "AgentLogin");
        login.setAttribute("addr", DataSet(server.c_str()));
        login.setAttribute("name", DataSet(nasName.c_str()));
        login.setAttribute("username", DataSet(textOf(result, "agentId").c_str()));
        login.setAttribute("password", DataSet(textOf(result, "sharedSecret").c_str()));
        // Base64 lets the raw certificate bytes fit a text attribute; InitialConnect later passes
        // this same text to the TLS context as the pinned certificate.
        login.setAttribute("serverCertificate",
                           DataSet(StringUtils::base64Encode(certificate.data(),
                                                             static_cast<unsigned>(certificate.size()))
                                       .c_str()));
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        mDB->set(kLoginPath, login, tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
        // A new account on the NAS: the local backup's history there starts afresh.
        const DataSet fresh = result.getAttributeNoThrow("newAttachment");
        // Reached only after the commit: if storing the login fails, the exception skips this and
        // the backup is not reset.
        if (present(fresh) && fresh.boolValue(false)) resetBackup();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "%s: unexpected exception %s\n", "attacheFinished", e.getMessage().c_str());
    }
}

DataSet NASModule::supply(const std::string& path) {
    DataSet answer(DataSet::OBJ, "ProcAgent");
    DataSet connection = mUserStatus.clone();
    int timeToReconnect = 0;
    // Gives 0 outside a wait, the timer's remaining time during one, and -1 when the wait is over
    // and the connect is about to start.
    if (mState == WaitNextConnect) timeToReconnect = mTimer->isArmed() ? mTimer->timeToNextRun() : -1;
    connection.setAttribute("timeToReconnect", DataSet(timeToReconnect));
    if (present(mLoginResponse)) {
        const DataSet server = mLoginResponse.getAttributeNoThrow("server");
        if (present(server)) connection.setAttribute("server", server.clone());
    }
    answer.setAttribute("connection", connection);
    answer.setAttribute("now", DataSet(tDateTime(static_cast<long>(rs_calendar_time())).strVal().c_str()));
    return answer.getSubPath(path.c_str(), 2);
}

AAPIRequest* NASModule::sendKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                        AAPIBufferedResponseChannel* channel) {
    return mClient->sendKolpRequest(method, url, body, channel);
}

AAPIRequest* NASModule::sendExKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                          AAPIBufferedResponseChannel* channel) {
    if (mState != Connected) return nullptr;
    if (channel) return mClient->sendKolpRequest(method, url, body, channel);
    // The module receives this answer itself and only logs it. The caller gets null here just as
    // when not Connected, so null does not tell whether the request was sent.
    mExternalRequest = mClient->sendKolpRequest(method, url, body, this);
    return nullptr;
}

void NASModule::cancelKolpRequest(const AAPIRequest* request) {
    if (mState != Connected) DlogFunc(DLOG_ERROR, "Consistency check failed: mState==State_Connected\n");
    mClient->cancelKolpRequest(request);
}

void NASMODULE_init(ServiceDispatcher* dispatcher, DB* db, IPHelper* ipHelper, GSSAPIHelper* gssapiHelper) {
    gModule = new NASModule(dispatcher, db, ipHelper, gssapiHelper);
}

void NASMODULE_term() {
    delete gModule;
    gModule = nullptr;
}

AAPIRequest* NASMODULE_sendRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                   AAPIBufferedResponseChannel* channel) {
    return gModule ? gModule->sendExKolpRequest(method, url, body, channel) : nullptr;
}

void NASMODULE_cancelRequest(const AAPIRequest* request) {
    if (gModule) gModule->cancelKolpRequest(request);
}

// A missing module is an error here, while sending a request then just returns null. Exceptions
// from handleAttachCmd(), such as an attach already in progress, pass through to the caller.
int NASMODULE_attach(NASSession* session, DataSet* params) {
    if (!gModule) throw Exception("The NAS module is not running");
    int taskId = 0;
    gModule->handleAttachCmd(session, params, &taskId);
    return taskId;
}
