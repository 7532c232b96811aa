/*
 * Drives one attach through a state machine fed by callbacks. The client, timer, Kerberos and
 * response callbacks record what happened in flags and members, then call runStateMachine;
 * stepStateMachine picks the next state from those, and enter carries out its actions. A lost link
 * or a timeout leads back to Connecting through TryNextAddr, while an answer of either kind ends
 * in Terminated. There the background task is closed and a deferred call hands the result to the
 * NAS module.
 */
#include "agent/serverAttach/AttachHandler.h"

#include "agent/serverAttach/NASModule.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/ServiceDispatcher.h"

#include <list>

// Indexed by the state's value, so the order must follow the enum; the assertion below checks only
// the count.
const char* const AttachHandler::sStateNames[] = {"Init",     "AcquireCred", "InitialConnect",
                                                  "Connecting", "Attaching", "KOLPError",
                                                  "Timeout",  "TryNextAddr", "Terminated"};
static_assert(sizeof AttachHandler::sStateNames / sizeof AttachHandler::sStateNames[0] ==
                  AttachHandler::Terminated + 1,
              "one name per state");

AttachHandler::AttachHandler(NASModule* nas, const std::string& server, DataSet request, const std::string& url,
                             GSSAPIHelper* gssapiHelper, NASSession* session)
    : mNas(nas),
      mGssapiHelper(gssapiHelper),
      mSession(session),
      mServer(server),
      mRequest(std::move(request)),
      mUrl(url),
      mTlsContext(std::make_unique<SSLCtx>(eSSLv23ClientMethod)) {
    // The password goes out only on a link whose chain and name are verified.
    try {
        // If this policy throws, the client verification policy takes its place and construction
        // goes on.
        mTlsContext->enableNasAuthorityPolicy();
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Attach Handler: %s\n", e.getMessage().c_str());
        mTlsContext->enableClientCertVerifyPolicy();
    }
    mTlsContext->loadMachineTrustedCAs();
    // The client gets a bare pointer to the TLS context, so the context is made first and must
    // outlive it.
    mClient = std::make_unique<KOLPSSLClient>(mTlsContext.get(), nullptr, nullptr, this);
    mTimer = std::make_unique<Timer<AttachHandler>>(this, &AttachHandler::evTimerExpired);
    mTaskId = BgTaskMgr::instance()->startBgTask("Attach to server " + server, this, TASK_STATUS_RUNNING, 0);
}

AttachHandler::~AttachHandler() {
    // Everything that could still call back into this object is stopped here. The request is
    // cancelled while its client exists, the deferred call is withdrawn, and the client goes
    // before the TLS context it uses.
    if (mAttachRequest) mClient->cancelKolpRequest(mAttachRequest);
    mAttachRequest = nullptr;
    if (mGssRequest) mGssRequest->abortCommand();
    mGssRequest.reset();
    ServiceDispatcher::instance()->cancelDeferred(this);
    mTimer.reset();
    mClient.reset();
    mTlsContext.reset();
}

void AttachHandler::runStateMachine() {
    // The actions in enter may cause a callback that lands here again. The nested call returns at
    // once; what it recorded is seen by the outer loop, which takes another step after every
    // change of state.
    if (mRunning) return;
    mRunning = true;
    do {
        // Without Kerberos, start runs from Init through AcquireCred and InitialConnect to
        // Connecting in this loop, then waits there for a client event.
        mChanged = false;
        stepStateMachine();
    } while (mChanged);
    mRunning = false;
}

void AttachHandler::stepStateMachine() {
    switch (mState) {
        case Init: enter(AcquireCred); return;
        case AcquireCred:
            // No pending request means either that no ticket was wanted or that it has arrived;
            // both go on to connect.
            if (mCredError)
                enter(Terminated);
            else if (!mGssRequest)
                enter(InitialConnect);
            return;
        case InitialConnect: enter(Connecting); return;
        case Connecting:
            if (mFailed)
                enter(Terminated);
            else if (mConnected)
                enter(Attaching);
            return;
        case Attaching:
            // The order counts. An aborted request is also null, so the lost link is tested first
            // and leads to the next address. With the link up, a null request was answered or
            // could not be sent, and an unarmed timer has run out.
            if (!mConnected)
                enter(KOLPError);
            else if (!mAttachRequest)
                enter(Terminated);
            else if (!mTimer->isArmed())
                enter(Timeout);
            return;
        case KOLPError:
        case Timeout: enter(TryNextAddr); return;
        case TryNextAddr: enter(Connecting); return;
        case Terminated: return;
    }
    DlogFunc(DLOG_ERROR, "WYX Attach Handler: Unknown state %d\n", static_cast<int>(mState));
    enter(Terminated);
}

// Each change of state first stops the timer and cancels the open request, so nothing started by
// the old state can act on the new one. Entering Timeout, for example, cancels the request that
// got no answer.
void AttachHandler::enter(state next) {
    if (gDLevel & DBG_CBCK)
        DlogFunc(DLOG_DEBUG, "WYX Attach Handler: Changing state %s->%s\n", sStateNames[mState], sStateNames[next]);
    mTimer->kill();
    if (mAttachRequest) mClient->cancelKolpRequest(mAttachRequest);
    mAttachRequest = nullptr;
    mState = next;
    mChanged = true;
    switch (next) {
        case AcquireCred:
            // Without a session or a helper no ticket is requested. A principal that cannot be
            // resolved sets mCredError, and the next step ends the attach with that error as its
            // status.
            if (mSession && mGssapiHelper) {
                std::string principal, error;
                if (mGssapiHelper->resolveServicePrincipal(mServer, "host", "", principal, error)) {
                    mGssRequest = mGssapiHelper->requestTicket(mSession, principal, this);
                    mStatusText = "Acquiring credentials";
                } else {
                    mStatusText = error;
                    mCredError = true;
                }
            }
            // Cleared before InitialConnect starts the client, whose events set them.
            mConnected = false;
            mFailed = false;
            return;
        case InitialConnect: {
            std::list<KOLPSSLClient::Resource> resources;
            KOLPSSLClient::constructDefaultResourceList(mServer, resources);
            mClient->restart(resources);
            return;
        }
        case Attaching:
            // Armed before sending, since the Attaching step takes an unarmed timer for a timeout.
            // Each further address that connects sends the request anew with its full 20 seconds.
            mTimer->set(kRequestTimeoutSeconds);
            mAttachRequest = mClient->sendKolpRequest(AAPI_POST, mUrl, DataSet::toXML(mRequest), this);
            mStatusText = mAttachRequest ? "Creating the account on the server..." : "Could not send request";
            return;
        case KOLPError: mStatusText = "Connection closed"; return;
        case Timeout: mStatusText = "Request timed out"; return;
        case TryNextAddr: mClient->tryNextAddress(); return;
        case Terminated: {
            E_TaskRunningStatus status = TASK_STATUS_FAILED;
            // mResult is set only by an OK answer, so it tells success from every kind of failure.
            if (mResult != DataSet::NullDataSet) {
                unsigned char* der = nullptr;
                // Taken now, while the client still exists; the owner deletes it with the handler.
                // The length is passed on because DER may contain zero bytes.
                const int length = mClient->getPeerCertificate(&der);
                if (length > 0) mCertificate.assign(reinterpret_cast<const char*>(der), length);
                KOLPSSLClient::freePeerCertificate(der);
                status = TASK_STATUS_COMPLETED;
            }
            BgTaskMgr::instance()->endBgTask(mTaskId, status, mStatusText, DataSet::NullDataSet, false);
            // The owner's callback deletes this object, so it must not run here, with enter and
            // runStateMachine still on the stack.
            ServiceDispatcher::instance()->execLater(this);
            return;
        }
        default: return;
    }
}

void AttachHandler::operator()() {
    if (mState != Terminated) {
        runStateMachine();
        return;
    }
    // attacheFinished deletes this handler: hand it copies.
    const std::string server = mServer;
    // After a failure this is NullDataSet and the certificate is empty.
    const DataSet result = mResult;
    const std::string nasName = mNasName;
    const std::string certificate = mCertificate;
    // Nothing may touch a member after this call.
    mNas->attacheFinished(server, result, nasName, certificate);
}

void AttachHandler::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) {
    if (request != mAttachRequest) DlogFunc(DLOG_ERROR, "Consistency check failed: req==mAttachRequest\n");
    // With the link up, a cleared request moves Attaching to Terminated, so a refusal by the
    // server is final and no other address is tried.
    mAttachRequest = nullptr;
    try {
        const DataSet answer = DataSet::fromXML(body);
        if (response.mStatus == AAPI_RC_OK) {
            mNasName = answer.getAttribute("nasName").value("");
            mStatusText = "Successfully attached to server " + mServer;
            // Set last, after the reads that may throw; the handler below clears it as well, so an
            // unreadable answer counts as a failure.
            mResult = answer;
        } else {
            mStatusText = answer.getAttribute("msg").value("");
        }
    } catch (const Exception& e) {
        mStatusText = "Unexpected error: " + e.getMessage();
        mResult = DataSet::NullDataSet;
    }
    runStateMachine();
}

// Only forgets the request and takes no step; the next event decides how the attach goes on.
void AttachHandler::abortResponse(const AAPIRequest* request) {
    if (request != mAttachRequest) DlogFunc(DLOG_ERROR, "Consistency check failed: req==mAttachRequest\n");
    mAttachRequest = nullptr;
}

void AttachHandler::clientUpdate(KOLPSSLClient*, KOLPSSLClient::Event event, const std::string& message) {
    // The task has ended and its result is queued, so late events must change nothing.
    if (mState == Terminated) return;
    // An event without text keeps the previous status.
    if (!message.empty()) mStatusText = message;
    mLastEvent = event;
    if (event == KOLPSSLClient::Event_Failed) mFailed = true;
    if (event == KOLPSSLClient::Event_Disconnected) mConnected = false;
    if (event == KOLPSSLClient::Event_Connected) mConnected = true;
    runStateMachine();
}

void AttachHandler::gssAPIResponse(const std::string& token, const std::string& error) {
    // Clearing the request is what lets AcquireCred move on; mCredError then chooses between
    // ending and connecting.
    mGssRequest.reset();
    if (!error.empty()) {
        mCredError = true;
        mStatusText = error;
    } else {
        DataSet param = mRequest.getAttributeNoThrow("param");
        // A request without "param" goes on without the token.
        if (param != DataSet::NullDataSet) param.setAttribute("authBLOB", DataSet(token.c_str()));
    }
    runStateMachine();
}

void AttachHandler::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                                DataSet&) {
    switch (mState) {
        case AcquireCred: percentage = 0; break;
        // Shows 33 once the client reports that it is connecting, and 20 before that.
        case Connecting: percentage = mLastEvent == KOLPSSLClient::Event_Connecting ? 33 : 20; break;
        case Attaching: percentage = 66; break;
        default: percentage = 100; break;
    }
    // Reports a running task in every state; the outcome goes out through endBgTask.
    status = TASK_STATUS_RUNNING;
    description = mStatusText;
}
