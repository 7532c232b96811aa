/*
 * Carries one sign-in from form body to HTTP reply. handleRequest parses the credentials and
 * starts the check, then loginResponse turns the outcome into a cookie or an error. mRespIface is
 * the channel still owed an answer and mOngoing the check still running; both are cleared before
 * control goes elsewhere, so a late or repeated callback finds nothing to use. abortRequest drops
 * both without answering.
 */
#include "agent/login/LoginCommand.h"

#include "HTTPServer/HTTPRequest.h"
#include "agent/login/BasicLoginHandler.h"
#include "agent/login/LoginCreds.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/NASSessionManager.h"

#include <memory>

namespace {

const int kBadRequest = 400;
const int kForbidden = 403;
const int kTooManyRequests = 429;

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new LoginRefusal. Aborted leaves the switch and gets the general failure status.
int statusOf(LoginRefusal refusal) {
    switch (refusal) {
    case LoginRefusal::None:
        return AAPI_RC_OK;
    case LoginRefusal::BadCredentials:
        return AAPI_RC_UNAUTHORIZED;
    case LoginRefusal::TooManyAttempts:
        return kTooManyRequests;
    case LoginRefusal::UnknownPeer:
        return kForbidden;
    case LoginRefusal::Aborted:
        break;
    }
    return AAPI_RC_FAILURE;
}

// A session may configure the agent with full permission, unless it is
// marked read-only without being an administrator's.
bool mayConfigure(const NASSession& session) {
    return session.getPermission() == PERM_FULL && (!session.getFlagC() || session.isAdmin() || session.getFlagD());
}

}  // namespace

LoginCommand::~LoginCommand() {
    if (mOngoing) DlogFunc(DLOG_ERROR, "Internal check failed: !mOngoing\n");
    if (mRespIface) DlogFunc(DLOG_ERROR, "Internal check failed: !mRespIface\n");
    // The members are cleared before the abort, so a callback made during it would find no channel
    // to answer on.
    OngoingCommandIface* ongoing = mOngoing;
    mOngoing = nullptr;
    mRespIface = nullptr;
    if (ongoing) ongoing->abortCommand();
}

void LoginCommand::handleRequest(const AAPIRequest& request, const std::string& body, unsigned int& timeout,
                                 AAPISAsyncResponseIface* channel) {
    mRespIface = channel;
    AAPISSessionManager::credentials creds;
    if (!buildLoginCreds(body, creds)) {
        // The reply goes out at once, so the channel is forgotten first and no check is started.
        mRespIface = nullptr;
        AAPIResponse refused;
        refused.mStatus = kBadRequest;
        channel->sendResponse(refused, AAPISUtil::createRcResponse(1, kInvalidRequest));
        return;
    }
    // The peer comes from the connection, not from the form body, so a client cannot choose it.
    creds.peer = request.mPeer;
    mOngoing = mLogin->asyncLogin(creds, this);
    // The handler sets how long the responder waits; with LinuxLoginHandler that is 30.
    timeout = static_cast<unsigned int>(mOngoing->getTimeout());
}

void LoginCommand::abortRequest() {
    mRespIface = nullptr;
    OngoingCommandIface* ongoing = mOngoing;
    mOngoing = nullptr;
    if (ongoing) ongoing->abortCommand();
}

void LoginCommand::loginResponse(NASSession* given, LoginRefusal refusal, const std::string& message) {
    // Takes ownership at once, so a session that is not handed to the table is destroyed on
    // return.
    std::unique_ptr<NASSession> session(given);
    // The request is ending by itself; LinuxLoginHandler's deletes itself after this call, so a
    // kept pointer would dangle in abortRequest or the destructor.
    mOngoing = nullptr;
    AAPISAsyncResponseIface* channel = mRespIface;
    mRespIface = nullptr;
    AAPIResponse response;
    response.mStatus = statusOf(refusal);
    std::string text = message;
    if (session && mayConfigure(*session)) {
        AAPISessionID id;
        // release() passes the session to the table, which fills in the id for the cookie.
        mSessions->addSession(session.release(), true, id);
        response.mStatus = AAPI_RC_OK;
        response.mLines.push_back(StringUtils::formatString(0, "Set-Cookie: %s=%s; path=/; HttpOnly; SameSite=Strict",
                                                            HTTPRequest::kSessionIdKey, id.toStr().c_str()));
    } else if (session) {
        // The password was right but the session lacks the rights, so the status from refusal is
        // replaced by 403.
        response.mStatus = kForbidden;
        text = kNoConfigurePermission;
    } else if (response.mStatus == AAPI_RC_OK) {
        // LoginRefusal::None without a session would map to success; this keeps a success status
        // from going out without a cookie.
        response.mStatus = AAPI_RC_FAILURE;
    }
    const std::string body = response.mStatus == AAPI_RC_OK ? std::string() : AAPISUtil::createRcResponse(1, text);
    if (channel) channel->sendResponse(response, body);
}
