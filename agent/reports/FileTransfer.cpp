/*
 * Runs one portal request on the task's thread: it tests the current session, logs the device in
 * when that fails, then hands over to the derived class's run. All steps share one libcurl handle,
 * which prepareRequest resets each time. The session cookie is shared by the whole process, so a
 * login made by one transfer serves the next ones. mStatus carries failure and abort between the
 * steps, and the libcurl callbacks read it to cut a request short.
 */
#include "agent/reports/FileTransfer.h"

#include "common/Dlog.h"
#include "common/Password.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "libagent/CurlTrustStore.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

namespace {

// Guards gCookie, which transfers on different threads read and replace; getCookie returns a copy
// made under the lock.
std::mutex gCookieLock;
std::string gCookie;

// Slower than this for a minute counts as a dead link.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
// These limits are long because curl_easy_setopt takes its numeric options as long through
// variadic arguments.
constexpr long kConnectSeconds = 30;

// A missing and an empty setting are treated alike: both throw, and the constructor turns that
// into a failed task.
std::string textOf(DataSet services, const char* name) {
    const char* value = services.getAttribute(name).value();
    if (!value || !*value) throw std::runtime_error(std::string("no ") + name);
    return value;
}

std::string pathSuffix(const std::string& path) { return path.empty() ? "" : ", path [" + path + "]"; }

}  // namespace

std::string FileTransfer::getCookie() {
    std::lock_guard<std::mutex> guard(gCookieLock);
    return gCookie;
}

void FileTransfer::setCookie(const std::string& cookie) {
    std::lock_guard<std::mutex> guard(gCookieLock);
    gCookie = cookie;
}

// Errors do not leave the constructor. They set FT_FAILED, and runAsync then returns before it
// sends anything.
FileTransfer::FileTransfer() {
    mCurl = curl_easy_init();
    if (!mCurl) {
        DlogFunc(DLOG_ERROR, "Edit file transfer error: cannot create a libcurl handle\n");
        fail();
        return;
    }
    try {
        DataSet services = DB::instance()->get("/config/services", nullptr, false, false);
        if (services.element() == nullptr) throw std::runtime_error("no /config/services");
        mServerName = textOf(services, "serverName");
        mDeviceUid = textOf(services, "deviceUID");
        mSecret = Password(textOf(services, "sharedSecret")).getClear();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Edit file transfer error: portal settings unusable: %s\n", e.what());
        fail();
    }
}

FileTransfer::~FileTransfer() {
    // The thread must be gone before the handle it may be using.
    cancelTask();
    if (mFile) fclose(mFile);
    if (mCurl) curl_easy_cleanup(mCurl);
}

// The status is set first, so a report made from here already carries FT_ABORTED. For a started
// task nothing more happens here: the callbacks see the flag and stop the request. A task not yet
// started is deleted, so the caller must not use the pointer afterwards.
void FileTransfer::abort(bool noReport) {
    mStatus = FT_ABORTED;
    if (getIsStartToRun()) return;
    if (!noReport) onComplete();
    delete this;
}

void FileTransfer::runAsync() {
    if (mStatus != FT_SUCCESS) return;
    if (!isSessionValid()) login();
    // Set only after the session test and the login, so that their answers go to the base handlers
    // and land in mResponse, which login compares. From here on the derived class's handlers get
    // the data.
    mIsRunning = true;
    if (mStatus == FT_SUCCESS) run();
}

void FileTransfer::prepareRequest(const std::string& path) {
    // The reset drops the options of the previous step but keeps open connections and libcurl's
    // cookies, which is why login empties the cookie list itself.
    curl_easy_reset(mCurl);
    mResponse.clear();
    std::string url = "https://" + mServerName + path;
    curl_easy_setopt(mCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(mCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(mCurl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    applyMachineTrustStore(mCurl);
    // With redirects off, a redirect from the session test arrives as its own 3xx code, not 200,
    // and so leads to a login.
    curl_easy_setopt(mCurl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(mCurl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    std::string cookie = getCookie();
    if (!cookie.empty()) curl_easy_setopt(mCurl, CURLOPT_COOKIE, cookie.c_str());
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &FileTransfer::sHandleResponse);
    curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, this);
}

long FileTransfer::responseCode() {
    long code = 0;
    curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// A request that fails here only returns false and leaves the status alone; login then makes its
// own try and decides whether the task fails.
bool FileTransfer::isSessionValid() {
    logDebug("session valid", "start", "");
    prepareRequest("/Portalia/");
    CURLcode rc = curl_easy_perform(mCurl);
    if (rc != CURLE_OK) {
        logError("session valid", curl_easy_strerror(rc), "");
        return false;
    }
    return responseCode() == 200;
}

void FileTransfer::login() {
    logDebug("login", "start", "");
    prepareRequest("/Portalia/api/login");
    char* uid = curl_easy_escape(mCurl, mDeviceUid.c_str(), int(mDeviceUid.size()));
    char* secret = curl_easy_escape(mCurl, mSecret.c_str(), int(mSecret.size()));
    std::string body;
    // "%5c" is an encoded backslash, and both values are escaped so that "&" or "=" in them cannot
    // split the form. A device uid "a b" gives "j_username=device%5ca%20b".
    if (uid && secret) body = std::string("j_username=device%5c") + uid + "&j_password=" + secret;
    curl_free(uid);
    curl_free(secret);
    if (body.empty()) {
        logError("login", "cannot encode the credentials", "");
        fail();
        return;
    }
    curl_easy_setopt(mCurl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    // libcurl keeps only the pointer, so body must outlive the perform call.
    curl_easy_setopt(mCurl, CURLOPT_POSTFIELDS, body.c_str());
    // Lets libcurl unpack a compressed answer, since the comparison below needs the plain text.
    curl_easy_setopt(mCurl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // Setting this option turns on libcurl's cookie engine, without which handleCookie would find
    // no cookie list.
    curl_easy_setopt(mCurl, CURLOPT_COOKIEFILE, "");
    CURLcode rc = curl_easy_perform(mCurl);
    // The body holds the secret: gone from the handle before anything else runs.
    curl_easy_setopt(mCurl, CURLOPT_POSTFIELDS, nullptr);
    if (rc != CURLE_OK) {
        logError("login", curl_easy_strerror(rc), "");
        fail();
    } else if (responseCode() == 200 && mResponse == "<val>Login succeed</val>") {
        // Must come before the cookie list is emptied at the end of this method.
        handleCookie();
        logDebug("login", "succeed", "");
    } else {
        logRespFailure("login", responseCode(), "");
        fail();
    }
    // Later steps send only the process's current cookie. The cookie file
    // name is dropped too: a reset would otherwise leak libcurl's copy.
    curl_easy_setopt(mCurl, CURLOPT_COOKIELIST, "ALL");
    curl_easy_setopt(mCurl, CURLOPT_COOKIEFILE, nullptr);
}

void FileTransfer::handleCookie() {
    curl_slist* cookies = nullptr;
    CURLcode rc = curl_easy_getinfo(mCurl, CURLINFO_COOKIELIST, &cookies);
    if (rc != CURLE_OK) {
        logError("get the cookies", curl_easy_strerror(rc), "");
        return;
    }
    // Only the first cookie of the list is looked at. Its line is in the Netscape format,
    // tab-separated with name and value last: a line ending in "JSESSIONID<tab>abc" becomes
    // "JSESSIONID=abc".
    if (cookies && cookies->data) {
        std::string line = cookies->data;
        size_t at = line.find(COOKIE_PREFIX);
        if (at != std::string::npos) {
            at += strlen(COOKIE_PREFIX);
            while (at < line.size() && (line[at] == '\t' || line[at] == ' ')) ++at;
            std::string cookie = std::string(COOKIE_PREFIX) + "=" + line.substr(at);
            if (cookie != getCookie()) setCookie(cookie);
        }
    }
    curl_slist_free_all(cookies);
}

size_t FileTransfer::sHandleResponse(char* data, size_t size, size_t count, void* transfer) {
    size_t n = size * count;
    auto* self = static_cast<FileTransfer*>(transfer);
    if (!self) return n;
    // libcurl ends the transfer when a callback returns a number other than the one it was given.
    // For an empty block 0 would mean success, so 1 is returned instead.
    if (self->isAborted()) return n > 0 ? 0 : 1;
    if (self->mIsRunning)
        self->handleResponse(data, n);
    else
        self->FileTransfer::handleResponse(data, n);
    // A derived handler that failed (a short write) ends the request.
    if (self->mStatus != FT_SUCCESS) return n > 0 ? 0 : 1;
    return n;
}

// prepareRequest does not install this callback, so a request that needs mContentLength must set
// it after calling prepareRequest.
size_t FileTransfer::sHandleHeader(char* data, size_t size, size_t count, void* transfer) {
    size_t n = size * count;
    auto* self = static_cast<FileTransfer*>(transfer);
    if (!self) return n;
    if (self->isAborted()) return n > 0 ? 0 : 1;
    if (self->mIsRunning)
        self->handleHeader(data, n);
    else
        self->FileTransfer::handleHeader(data, n);
    return n;
}

// libcurl may deliver one answer in several pieces, hence the append.
void FileTransfer::handleResponse(const char* data, size_t length) { mResponse.append(data, length); }

// Called with one header line at a time, which has no terminating null, so each step is bounded by
// length. The name is compared without regard to case. "Content-Length: 2048" followed by CR LF
// gives 2048, as the digits end at the CR.
void FileTransfer::handleHeader(const char* data, size_t length) {
    static const char kName[] = "content-length:";
    const size_t nameLength = sizeof kName - 1;
    if (length < nameLength || strncasecmp(data, kName, nameLength) != 0) return;
    size_t at = nameLength;
    while (at < length && (data[at] == ' ' || data[at] == '\t')) ++at;
    int64_t value = 0;
    // The bound is tested before multiplying: a value below 2^56 times 10 plus 9 still fits in
    // int64_t.
    while (at < length && std::isdigit(static_cast<unsigned char>(data[at])) && value < (int64_t(1) << 56))
        value = value * 10 + (data[at++] - '0');
    mContentLength = value;
}

void FileTransfer::applyProgressRule(const std::string& localPath) {
    // Without a known length the division below would have no meaning, so nothing is reported.
    if (!mProgressCb || mContentLength <= 0) return;
    // 512 of 2048 bytes give 25. A second call within the same uptime second is dropped unless it
    // has reached 100, so the final report is not lost.
    int percent = int(double(mTransferred) / double(mContentLength) * 100.0);
    long now = long(rs_uptime());
    if (now > mLastProgressTime) {
        mLastProgressTime = now;
    } else if (percent != 100) {
        return;
    }
    mProgressCb(localPath, percent);
}

void FileTransfer::logError(const std::string& action, const std::string& message, const std::string& path) {
    DlogFunc(DLOG_ERROR, "Edit file transfer error: server [%s], action [%s], error [%s]%s\n", mServerName.c_str(),
             action.c_str(), message.c_str(), pathSuffix(path).c_str());
}

void FileTransfer::logRespFailure(const std::string& action, long code, const std::string& path) {
    std::string item = "fileHref [" + path + "],";
    DlogFunc(DLOG_ERROR, "Edit file transfer failure: server [%s], action [%s], %s response [%ld, %s]\n",
             mServerName.c_str(), action.c_str(), item.c_str(), code, mResponse.c_str());
}

void FileTransfer::logDebug(const std::string& action, const std::string& info, const std::string& path) {
    DlogFunc(DLOG_DEBUG, "Edit file transfer info: server [%s], action [%s], info [%s]%s\n", mServerName.c_str(),
             action.c_str(), info.c_str(), pathSuffix(path).c_str());
}
