#include "agent/login/LinuxLoginHandler.h"

#include "agent/login/LoginCallback.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libagent/ServiceDispatcher.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (!responses[i].resp) continue;
        explicit_bzero(responses[i].resp, strlen(responses[i].resp));
        free(responses[i].resp);
    }
    free(responses);
}

// The buffer size the _r look-ups want, with a floor for systems that give none.
size_t lookupBufferSize(int name) {
    const long size = sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

bool groupNamed(gid_t gid, const char* wanted) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry;
    group* found = nullptr;
    return getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
           strcmp(found->gr_name, wanted) == 0;
}

// The account as the system's look-up compares names: a directory may
// ignore case, and names may share an account. Names no account has can
// never sign in (see isAdministrator), so they share one count: a stream
// of made-up names costs its sender one name's tries and the table one key.
std::string accountKey(const std::string& user) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry;
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "no account";
    return "account " + std::to_string(found->pw_uid);
}

}  // namespace

int wyx_pam_converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > LinuxLoginHandler::kMaxConvMessages) return PAM_CONV_ERR;
    const std::string* password = static_cast<const std::string*>(data);
    auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON:
                answers[i].resp = strdup(password ? password->c_str() : "");
                if (answers[i].resp) break;
                [[fallthrough]];
            default:
                freeResponses(answers, i);
                *responses = nullptr;
                return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// ------------------------------------------------------------------ Request

LinuxLoginHandler::Request::Request(LinuxLoginHandler* owner, const AAPISSessionManager::credentials& creds,
                                    LoginCallback* callback)
    : mDB(owner->mDB),
      mDispatcher(owner->mDispatcher),
      mUser(creds.username),
      mPassword(creds.password),
      mSource(creds.source),
      mClientAddress(creds.clientAddress),
      mPeer(creds.peer),
      mCallback(callback),
      mOwner(owner) {
    mThread = BeginThread(threadFunc, this, 0);
    if (!mThread) {
        refuse(LoginRefusal::Aborted, kAborted);
        mDispatcher->execLater(this);
    }
}

LinuxLoginHandler::Request::~Request() {
    if (mAnswered) return;
    if (mThread) CloseThread(mThread);
    mDispatcher->cancelDeferred(this);
    LoginCallback* callback = mCallback;
    mCallback = nullptr;
    if (callback) callback->loginResponse(nullptr, LoginRefusal::Aborted, kAborted);
}

void* LinuxLoginHandler::Request::threadFunc(void* arg) {
    auto* request = static_cast<Request*>(arg);
    try {
        request->doLogin();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "LinuxLoginHandler::Request::threadFunc: Uncaught exception %s\n", e.what());
        request->mSession.reset();
        request->refuse(LoginRefusal::Aborted, kAborted);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "LinuxLoginHandler::Request::threadFunc: Uncaught exception of unknown type\n");
        request->mSession.reset();
        request->refuse(LoginRefusal::Aborted, kAborted);
    }
    // Posted also after a failure, so the caller gets an answer rather than its time-out.
    request->mDispatcher->execLater(request);
    return nullptr;
}

void LinuxLoginHandler::Request::doLogin() {
    // A session nobody could present, and a throttle key all strangers would share.
    if (!mPeer.isKnown()) {
        refuse(LoginRefusal::UnknownPeer, kUnknownPeer);
        return;
    }
    // The account the name reaches and the peer the kernel names: one
    // peer's failures never hold up the same account signing in from
    // another, and no spelling of a name gets tries of its own.
    const std::string key = accountKey(mUser) + "@" + mPeer.str();
    if (!mOwner->canLogin(key)) {
        refuse(LoginRefusal::TooManyAttempts, kTooManyAttempts);
        return;
    }
    if (!authenticate()) {
        refuse(LoginRefusal::BadCredentials, kWrongCredentials);
        return;
    }
    if (mPassword.empty()) {
        refuse(LoginRefusal::BadCredentials, kEmptyPassword);
        return;
    }
    if (!isAdministrator(mUser)) {
        DlogFunc(DLOG_INFO, "Refused the sign-in of %s from %s: not root and not in group %s\n", mUser.c_str(),
                 mPeer.str().c_str(), kAdminGroup);
        refuse(LoginRefusal::BadCredentials, kWrongCredentials);
        return;
    }
    mOwner->delGoodLogin(key);
    const std::string source = mSource.empty() ? enumString("SessionSource", 0) : mSource;
    mSession.reset(NASSession::generateSession(mDB, SessionPeer::authenticated(mUser, mPeer), mUser, PERM_FULL,
                                               source, mClientAddress, 2, SessionFlags::standard()));
}

void LinuxLoginHandler::Request::refuse(LoginRefusal refusal, const char* message) {
    mRefusal = refusal;
    mMessage = message;
}

bool LinuxLoginHandler::Request::authenticate() {
    const pam_conv conv = {wyx_pam_converse, &mPassword};
    pam_handle_t* handle = nullptr;
    int status = pam_start(kServiceName, mUser.c_str(), &conv, &handle);
    if (status == PAM_SUCCESS) status = pam_authenticate(handle, 0);
    // A locked or expired account must not sign in with a right password.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, 0);
    if (handle) pam_end(handle, status);
    return status == PAM_SUCCESS;
}

void LinuxLoginHandler::Request::operator()() {
    LoginCallback* callback = mCallback;
    mCallback = nullptr;
    std::unique_ptr<NASSession> session = std::move(mSession);
    if (mThread) CloseThread(mThread);
    mAnswered = true;
    mOwner->forget(this);
    if (callback) callback->loginResponse(session.release(), mRefusal, mMessage);
    delete this;
}

// -------------------------------------------------------- LinuxLoginHandler

LinuxLoginHandler::LinuxLoginHandler(DB* db, ServiceDispatcher* dispatcher) : mDB(db), mDispatcher(dispatcher) {}

LinuxLoginHandler::~LinuxLoginHandler() {
    while (!mRequests.empty()) {
        Request* request = *mRequests.begin();
        mRequests.erase(mRequests.begin());
        delete request;
    }
}

OngoingCommandIface* LinuxLoginHandler::asyncLogin(const AAPISSessionManager::credentials& creds,
                                                   LoginCallback* callback) {
    auto* request = new Request(this, creds, callback);
    mRequests.insert(request);
    return request;
}

bool LinuxLoginHandler::isAdministrator(const std::string& user) {
    if (user == "root") return true;
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry;
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    // A list too small is not filled everywhere (nss_wrapper), but the
    // count needed is reported: ask again with room for all of them.
    std::vector<gid_t> groups(kMaxGroups);
    int count = kMaxGroups;
    if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &count) < 0 && count > kMaxGroups) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &count) < 0) return false;
    }
    if (count <= 0) return false;
    if (count > kMaxGroups) count = kMaxGroups;
    for (int i = 0; i < count; ++i)
        if (groupNamed(groups[i], kAdminGroup)) return true;
    return false;
}

bool LinuxLoginHandler::canLogin(const std::string& key) {
    std::lock_guard<std::mutex> lock(mTrackerLock);
    return mTracker.canLogin(key);
}

void LinuxLoginHandler::delGoodLogin(const std::string& key) {
    std::lock_guard<std::mutex> lock(mTrackerLock);
    mTracker.delGoodLogin(key);
}
