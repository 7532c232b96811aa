#include "agent/login/LoginCommand.h"

#include "HTTPServer/HTTPRequest.h"
#include "agent/login/BasicLoginHandler.h"
#include "agent/login/LoginCreds.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/NASSessionManager.h"

#include <memory>

namespace {

// A session may configure the agent with full permission, unless it is
// marked read-only without being an administrator's.
bool mayConfigure(const NASSession& session) {
    return session.getPermission() == PERM_FULL && (!session.getFlagC() || session.isAdmin() || session.getFlagD());
}

}  // namespace

LoginCommand::~LoginCommand() {
    if (mOngoing) DlogFunc(DLOG_ERROR, "Internal check failed: !mOngoing\n");
    if (mRespIface) DlogFunc(DLOG_ERROR, "Internal check failed: !mRespIface\n");
    OngoingCommandIface* ongoing = mOngoing;
    mOngoing = nullptr;
    mRespIface = nullptr;
    if (ongoing) ongoing->abortCommand();
}

void LoginCommand::handleRequest(const AAPIRequest&, const std::string& body, unsigned int& timeout,
                                 AAPISAsyncResponseIface* channel) {
    mRespIface = channel;
    AAPISSessionManager::credentials creds;
    if (!buildLoginCreds(body, creds)) {
        mRespIface = nullptr;
        channel->sendResponse(AAPIResponse(), AAPISUtil::createRcResponse(1, kInvalidRequest));
        return;
    }
    mOngoing = mLogin->asyncLogin(creds, this);
    timeout = static_cast<unsigned int>(mOngoing->getTimeout());
}

void LoginCommand::abortRequest() {
    mRespIface = nullptr;
    OngoingCommandIface* ongoing = mOngoing;
    mOngoing = nullptr;
    if (ongoing) ongoing->abortCommand();
}

void LoginCommand::loginResponse(NASSession* given, const std::string& message) {
    std::unique_ptr<NASSession> session(given);
    mOngoing = nullptr;
    AAPISAsyncResponseIface* channel = mRespIface;
    mRespIface = nullptr;
    AAPIResponse response;
    std::string text = message;
    if (session && mayConfigure(*session)) {
        AAPISessionID id;
        mSessions->addSession(session.release(), true, id);
        response.mStatus = AAPI_RC_OK;
        response.mLines.push_back(StringUtils::formatString(0, "Set-Cookie: %s=%s; path=/; HttpOnly; SameSite=Strict",
                                                            HTTPRequest::kSessionIdKey, id.toStr().c_str()));
    } else if (session) {
        text = kNoConfigurePermission;
    }
    const std::string body = response.mStatus == AAPI_RC_OK ? std::string() : AAPISUtil::createRcResponse(1, text);
    if (channel) channel->sendResponse(response, body);
}
