#pragma once
// The "/login" request: reads the form body, hands the credentials to the
// login handler and answers with the new session's cookie, or with the
// reason the sign-in failed. One command per request; its responder owns it.
// Main thread.
#include "agent/login/LoginCallback.h"
#include "libaapi/AAPISAsyncCommand.h"

#include <string>

class BasicLoginHandler;
class NASSessionManager;
class OngoingCommandIface;

class LoginCommand : public AAPISAsyncCommand, public LoginCallback {
public:
    static constexpr const char* kInvalidRequest = "Invalid login request";
    static constexpr const char* kNoConfigurePermission =
        "Permission denied: You have insufficient permissions to configure this agent.";

    // Neither is owned; both outlive the command.
    LoginCommand(NASSessionManager* sessions, BasicLoginHandler* login) : mSessions(sessions), mLogin(login) {}
    // Detaches a login still running.
    ~LoginCommand() override;
    LoginCommand(const LoginCommand&) = delete;
    LoginCommand& operator=(const LoginCommand&) = delete;

    void handleRequest(const AAPIRequest& request, const std::string& body, unsigned int& timeout,
                       AAPISAsyncResponseIface* channel) override;
    void abortRequest() override;
    // Answers 200 with the session's cookie; 401 for bad credentials, 429
    // while throttled, 403 for a peer nobody can name or a session that may
    // not configure the agent, 400 for a body that is no sign-in, else 500.
    void loginResponse(NASSession* session, LoginRefusal refusal, const std::string& message) override;

private:
    AAPISAsyncResponseIface* mRespIface = nullptr;
    OngoingCommandIface* mOngoing = nullptr;
    NASSessionManager* mSessions;
    BasicLoginHandler* mLogin;
};
