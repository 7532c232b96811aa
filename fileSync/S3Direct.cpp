/*
 * Uploads and downloads share one curl handle and one pattern: prepare refuses a disallowed URL
 * and sets the common options, the method adds its callbacks, and check turns the result into a
 * trace and, on failure, an Exception. The handle is made on first use and kept until the
 * destructor. The callbacks work on locals of the running call, so calls on one object must not
 * overlap.
 */
#include "fileSync/S3Direct.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/Chunk.h"
#include "libagent/CurlTrustStore.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Shared by all objects, and atomic because transfers on several threads read it.
std::atomic<bool> gAllowPlainHttp{false};

constexpr long kConnectSeconds = 30;
// A transfer slower than 1 byte per second for 120 seconds is aborted. There is no limit on the
// total time, so a slow but moving transfer can finish.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 120;
constexpr long kMaxRedirects = 5;

struct Body {
    const char* data;
    size_t size;
    size_t position;
};

// With 1000 bytes left and room for 600, successive calls give 600, 400 and then 0, which curl
// takes as the end of the body.
size_t readBody(char* buffer, size_t size, size_t count, void* user) {
    if (size == 0 || count == 0) return 0;
    Body* body = static_cast<Body*>(user);
    const size_t wanted = size * count;
    const size_t left = body->size - body->position;
    const size_t n = wanted < left ? wanted : left;
    std::memcpy(buffer, body->data + body->position, n);
    body->position += n;
    return n / size;
}

// A redirected PUT sends its body again from the start.
int seekBody(void* user, curl_off_t offset, int origin) {
    Body* body = static_cast<Body*>(user);
    // An offset equal to the size is valid and leaves nothing to send.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > body->size) return CURL_SEEKFUNC_CANTSEEK;
    body->position = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// An upload's answer body is no data of ours.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The full count tells curl that the data was taken; a smaller one would make the transfer fail.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

bool hasScheme(const std::string& url, const char* scheme) {
    const size_t length = std::strlen(scheme);
    return url.size() > length && strncasecmp(url.c_str(), scheme, length) == 0;
}

}  // namespace

S3Direct::~S3Direct() {
    if (mCurl) curl_easy_cleanup(mCurl);
}

bool S3Direct::init() {
    if (!mCurl) mCurl = curl_easy_init();
    return mCurl != nullptr;
}

void S3Direct::setAllowPlainHttp(bool allow) { gAllowPlainHttp = allow; }

std::string S3Direct::traceableUrl(const std::string& url) {
    // Cuts at the first of the two marks: a URL ending in "/p?x=1" is shown ending in "/p".
    const size_t end = url.find_first_of("?#");
    return end == std::string::npos ? url : url.substr(0, end);
}

void S3Direct::prepare(const std::string& url) {
    const bool plain = gAllowPlainHttp.load();
    if (!hasScheme(url, "https://") && !(plain && hasScheme(url, "http://")))
        throw Exception("Storage URL refused: " + traceableUrl(url));
    if (!init()) throw Exception("No curl handle");
    // Drops the previous transfer's options, among them upload mode and pointers to locals that
    // are gone, yet keeps open connections for reuse.
    curl_easy_reset(mCurl);
    // The same list governs redirects, so an https URL cannot lead to http unless the switch is
    // on.
    const char* protocols = plain ? "https,http" : "https";
    curl_easy_setopt(mCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(mCurl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(mCurl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(mCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(mCurl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(mCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name.
    curl_easy_setopt(mCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    applyMachineTrustStore(mCurl);
    curl_easy_setopt(mCurl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
}

void S3Direct::check(CURLcode rc, const char* label, const std::string& url, size_t size, const char* failure) {
    long status = 0;
    curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &status);
    // Both tests are needed: curl reports CURLE_OK for a complete 403 or 500 answer too, and the
    // status stays 0 when no answer came.
    const bool ok = rc == CURLE_OK && status >= 200 && status < 300;
    const std::string shown = traceableUrl(url);
    DlogFunc(ok ? DLOG_DEBUG : DLOG_ERROR, "%s size=0x%lx, url='%s') %s: %s status %ld\n", label,
             static_cast<unsigned long>(size), shown.c_str(), ok ? "ok" : "failed", curl_easy_strerror(rc), status);
    if (ok) return;
    DlogFunc(DLOG_ERROR, "%s. curl result code is: %d\n", failure, static_cast<int>(rc));
    throw Exception(rc == CURLE_OK ? std::string(failure) + ": HTTP status " + std::to_string(status)
                                   : std::string(failure) + ": " + curl_easy_strerror(rc));
}

bool S3Direct::uploadChunk(Chunk* chunk, int index, const std::string& url) {
    // One byte more for the marker: a chunk of 4096 bytes is sent as 4097.
    const size_t size = static_cast<size_t>(chunk->getChunkLength()) + 1;
    std::vector<char> data(size);
    data[0] = 0x01;
    std::memcpy(data.data() + 1, chunk->getChunkData(), size - 1);
    Body body{data.data(), size, 0};
    prepare(url);
    DlogFunc(DLOG_DEBUG, "S3Direct::uploadChunk #%d: size=0x%zx, url='%s')...\n", index, size,
             traceableUrl(url).c_str());
    // Set after prepare, whose reset would wipe them. body and data must live until
    // curl_easy_perform returns.
    curl_easy_setopt(mCurl, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(mCurl, CURLOPT_READDATA, &body);
    curl_easy_setopt(mCurl, CURLOPT_SEEKFUNCTION, &seekBody);
    curl_easy_setopt(mCurl, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(mCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(mCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    check(curl_easy_perform(mCurl), "S3Direct::uploadChunk", url, size, "failed uploading data");
    return true;
}

bool S3Direct::downloadChunk(const std::string& url, std::string& out) {
    prepare(url);
    DlogFunc(DLOG_DEBUG, "S3Direct::downloadChunk  url='%s')...\n", traceableUrl(url).c_str());
    const size_t before = out.size();
    // Collected apart from out, so a transfer that breaks off halfway leaves out as it was.
    std::string received;
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, &received);
    check(curl_easy_perform(mCurl), "S3Direct::downloadChunk", url, before + received.size(),
          "failed downloading data");
    // An error answer's body never counts as chunk data.
    out += received;
    return true;
}
