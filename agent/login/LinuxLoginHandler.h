#pragma once
// Signs local administrators in through PAM: the service "zovra-agent"
// checks the password (and the account), then the user must be root or a
// member of the group "zovra"; an account without that right is refused
// exactly as a wrong password is, so a refusal does not tell whether a
// password was right. Attempts are throttled per account (whatever
// spelling of its name reached it) and connection peer, so one local user
// cannot lock another out; the session is bound to
// the peer that signed in. Each check runs on a thread of its own, because PAM may block;
// the answer comes back on the main loop through the dispatcher.
//
// Threads: asyncLogin, abortCommand and destruction on the main thread. The
// login threads share only the throttle, under its own lock; each thread's
// PAM conversation answers with that login's own password.
#include "agent/login/BasicLoginHandler.h"
#include "agent/login/LoginCallback.h"
#include "common/BadLogin.h"
#include "common/Threads.h"
#include "db/OngoingCommandIface.h"
#include "libagent/GenericCommand.h"

#include <security/pam_appl.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

class DB;
class NASSession;
class ServiceDispatcher;

class LinuxLoginHandler : public BasicLoginHandler {
public:
    static constexpr const char* kServiceName = "zovra-agent";
    static constexpr const char* kAdminGroup = "zovra";
    static constexpr int kMaxGroups = 128;
    static constexpr int kMaxConvMessages = 32;
    static constexpr int kLoginTimeout = 30;

    static constexpr const char* kTooManyAttempts = "Too many Login attempts. Please wait";
    static constexpr const char* kWrongCredentials = "Wrong username or password";
    static constexpr const char* kEmptyPassword = "Login with empty password is not allowed";
    static constexpr const char* kUnknownPeer = "Sign-in refused: the connection's user cannot be identified";
    static constexpr const char* kAborted = "Operation aborted";

    // One login in progress: the handle the caller may abort, and the work
    // the dispatcher runs on the main loop once the check ended. It deletes
    // itself after answering.
    class Request : public OngoingCommandIface, public GenericCommand {
    public:
        Request(LinuxLoginHandler* owner, const AAPISSessionManager::credentials& creds, LoginCallback* callback);
        // An unanswered request waits for its thread and answers a callback
        // still attached with "Operation aborted".
        ~Request() override;

        void abortCommand() override { mCallback = nullptr; }
        int getTimeout() override { return kLoginTimeout; }
        void operator()() override;

    private:
        static void* threadFunc(void* arg);
        void doLogin();
        bool authenticate();
        void refuse(LoginRefusal refusal, const char* message);

        DB* mDB;
        ServiceDispatcher* mDispatcher;
        ThreadId mThread = 0;
        std::string mUser;
        std::string mPassword;
        std::string mSource;
        std::string mClientAddress;
        PeerIdentity mPeer;
        LoginCallback* mCallback;
        std::unique_ptr<NASSession> mSession;
        LoginRefusal mRefusal = LoginRefusal::None;
        std::string mMessage;
        LinuxLoginHandler* mOwner;
        bool mAnswered = false;
    };

    LinuxLoginHandler(DB* db, ServiceDispatcher* dispatcher);
    // Ends the requests still running (their threads are waited for).
    ~LinuxLoginHandler() override;
    LinuxLoginHandler(const LinuxLoginHandler&) = delete;
    LinuxLoginHandler& operator=(const LinuxLoginHandler&) = delete;

    OngoingCommandIface* asyncLogin(const AAPISSessionManager::credentials& creds, LoginCallback* callback) override;

    // Root, or a member of kAdminGroup among the first kMaxGroups groups the
    // system lists for the user. Any thread.
    static bool isAdministrator(const std::string& user);

private:
    bool canLogin(const std::string& key);
    void delGoodLogin(const std::string& key);
    void forget(Request* request) { mRequests.erase(request); }

    std::mutex mTrackerLock;
    BadLogin mTracker;
    DB* mDB;
    ServiceDispatcher* mDispatcher;
    std::set<Request*> mRequests;  // main thread
};

// The PAM conversation: answers every prompt with the password that data
// points at (a std::string); refuses more than kMaxConvMessages messages.
int wyx_pam_converse(int count, const pam_message** messages, pam_response** responses, void* data);
