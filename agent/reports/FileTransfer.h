#pragma once
// Base of the edit-online requests to the portal's web application (the
// version check, the download and the upload): one task per request, with
// its own libcurl handle, the portal's server name and device credentials
// read from /config/services at construction, the session test and device
// login, the process's session cookie, the abort flag and the progress rule.
//
// Every step starts from a reset handle: the peer's chain and host name are
// verified against the agent's trust store (SSL_CERT_FILE / SSL_CERT_DIR
// when set), TLS 1.2 at least, no redirects, and only the current session
// cookie is sent. Answers are read whole.
//
// Threads: constructed on the creator's thread (curl_global_init must have
// run in the composition root); the handle is used only on the task's
// thread. abort may come from any thread.
#include "agent/reports/AsyncTask.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

enum FileTransferStatus {
    FT_SUCCESS = 0,
    FT_FAILED = 1,
    FT_ABORTED = 2,
    FT_PERMISSION_DENIED = 3,
};

class FileTransfer : public AsyncTask {
public:
    using ProgressCallback = std::function<void(const std::string& localPath, int percent)>;

    static constexpr const char* COOKIE_PREFIX = "JSESSIONID";

    FileTransfer();
    ~FileTransfer() override;

    // Not started yet: reports FT_ABORTED on the caller's thread (unless
    // noReport) and deletes the task. Running: the request ends at its next
    // data callback.
    void abort(bool noReport);
    FileTransferStatus getStatus() const { return FileTransferStatus(mStatus.load()); }

    // Set by the creator before the task starts.
    ProgressCallback mProgressCb;

    // The session cookie the last login received ("JSESSIONID=value").
    static std::string getCookie();
    static void setCookie(const std::string& cookie);

    bool isSessionValid();
    void login();

protected:
    void runAsync() override;
    void onComplete() override = 0;
    // The request proper of the derived class.
    virtual void run() = 0;
    virtual void handleHeader(const char* data, size_t length);
    virtual void handleResponse(const char* data, size_t length);

    // A handle reset to the common options for "https://" + server + path;
    // clears mResponse.
    void prepareRequest(const std::string& path);
    long responseCode();
    void fail() { mStatus = FT_FAILED; }
    bool isAborted() const { return mStatus == FT_ABORTED; }

    // The progress rule: at most once per clock second, always at 100; no
    // percentage without a length.
    void applyProgressRule(const std::string& localPath);

    static size_t sHandleResponse(char* data, size_t size, size_t count, void* transfer);
    static size_t sHandleHeader(char* data, size_t size, size_t count, void* transfer);

    void logError(const std::string& action, const std::string& message, const std::string& path);
    void logRespFailure(const std::string& action, long code, const std::string& path);
    void logDebug(const std::string& action, const std::string& info, const std::string& path);

    std::string mServerName;
    std::string mResponse;
    CURL* mCurl = nullptr;
    FILE* mFile = nullptr;
    std::atomic<int> mStatus{FT_SUCCESS};
    bool mIsRunning = false;
    int64_t mContentLength = 0;
    int64_t mTransferred = 0;
    long mLastProgressTime = 0;

private:
    void handleCookie();

    std::string mDeviceUid;
    std::string mSecret;
};
