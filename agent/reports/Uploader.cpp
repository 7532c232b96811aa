/*
 * Sends one local file as a multipart POST that libcurl pulls piece by piece. The constructor
 * fixes the boundary and the tail; run opens the file, sets up the request, builds the head and
 * then blocks in curl_easy_perform while handleUploadWriteData supplies the body. readAnswer
 * judges the reply, and onComplete passes the path and final status to the callback. Failures at
 * any stage are recorded in the status, not thrown.
 */
#include "agent/reports/Uploader.h"

#include "common/Dlog.h"
#include "db/DataSet.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

namespace {

const char kCRLF[] = "\r\n";

std::string randomLetters(size_t count) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[64];
    // The count is capped to the buffer, so asking for more than 64 letters yields 64.
    count = std::min(count, sizeof bytes);
    if (RAND_bytes(bytes, int(count)) != 1) throw std::runtime_error("no random bytes for the boundary");
    std::string out;
    // sizeof counts the closing zero, so 63 - 1 leaves 62 letters and digits; a byte of 200 picks
    // index 14, "o".
    for (size_t i = 0; i < count; ++i) out += kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
    return out;
}

std::string field(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + kCRLF + "Content-Disposition: form-data; name=\"" + name + "\"" + kCRLF + kCRLF + value +
           kCRLF;
}

}  // namespace

Uploader::Uploader(const std::string& localPath, const std::string& fileHref, const std::string& folderUid,
                   CompleteCallback completeCb)
    : mLocalPath(localPath), mFileHref(fileHref), mFolderUid(folderUid), mCompleteCb(std::move(completeCb)) {
    try {
        mBoundary = std::string(BOUNDARY) + randomLetters(24);
    } catch (const std::exception& e) {
        logError("upload", e.what(), mLocalPath);
        fail();
    }
    // The leading line break ends the file part, because the file's own bytes are sent with
    // nothing added after them.
    mTail = std::string(kCRLF) + "--" + mBoundary + "--";
}

void Uploader::buildUploadMultipart() {
    size_t slash = mLocalPath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? mLocalPath : mLocalPath.substr(slash + 1);
    std::string fullpath = "https://" + mServerName + mFileHref;
    // "a.b.c" gives "a"; without a dot, find returns npos and substr keeps the whole name.
    std::string portalName = mServerName.substr(0, mServerName.find('.'));
    mMultipartHead = field(mBoundary, "name", name) + field(mBoundary, "fullpath", fullpath) +
                     field(mBoundary, "portalName", portalName) + field(mBoundary, "Filename", name) + "--" +
                     mBoundary + kCRLF + "Content-Disposition: form-data; name=\"Filename\"; filename=\"" + name +
                     "\"" + kCRLF + "Content-Type: application/octet-stream" + kCRLF + kCRLF;
}

void Uploader::run() {
    logDebug("upload", "start", mFileHref);
    int fd = open(mLocalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // The checks use the open descriptor, so the file checked is the file read. fdopen comes last:
    // once it succeeds the stream owns fd, and the close below is reached only when no stream
    // does.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(mFile = fdopen(fd, "rb")))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        logError("upload", "open file", mLocalPath);
        fail();
        return;
    }
    mContentLength = st.st_size;
    curl_slist* headers = nullptr;
    // No body length is announced, so the body ends when the read function returns 0.
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    headers = curl_slist_append(headers, ("Content-Type: multipart/form-data;boundary=" + mBoundary).c_str());
    // An empty value removes libcurl's own "Expect: 100-continue" header, and with it the wait for
    // the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    prepareRequest("/Portalia/upload/folders/" + mFolderUid + ";");
    curl_easy_setopt(mCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(mCurl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(mCurl, CURLOPT_READFUNCTION, &Uploader::handleUploadWriteData);
    curl_easy_setopt(mCurl, CURLOPT_READDATA, this);
    // Must come before the perform call, as the read function sends the head from mMultipartHead
    // and takes its size as the end of that part.
    buildUploadMultipart();
    CURLcode rc = curl_easy_perform(mCurl);
    // Detached before the list is freed, or the handle would keep a pointer to freed memory.
    curl_easy_setopt(mCurl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // The read function causes this both for an abort and for a file read error, so the debug line
    // can follow a logged error.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        logDebug("upload", "aborted", mFileHref);
        fail();
    } else if (rc != CURLE_OK) {
        logError("upload", curl_easy_strerror(rc), mFileHref);
        fail();
    } else {
        readAnswer();
    }
}

void Uploader::readAnswer() {
    long code = responseCode();
    std::string rc;
    std::string msg;
    try {
        DataSet answer = DataSet::fromXML(mResponse);
        if (answer.element() && answer.isType(DataSet::OBJ)) {
            answer.getOptionalStringVal("rc", rc);
            answer.getOptionalStringVal("msg", msg);
        }
    } catch (const std::exception& e) {
        // Not a data-set document: a failed answer like any other.
        DlogFunc(DLOG_DEBUG, "Uploader: the answer is not a data set: %s\n", e.what());
    }
    // All three must hold. An answer that did not parse leaves rc and msg empty and so fails even
    // with code 200; success leaves mStatus untouched.
    if (code == 200 && rc == "0" && msg == "OK") {
        logDebug("upload", "succeed", mFileHref);
        return;
    }
    logRespFailure("upload", code, mFileHref);
    if (!rc.empty() && std::atoi(rc.c_str()) == 3)
        mStatus = FT_PERMISSION_DENIED;
    else
        fail();
}

// Sends the next piece of text and returns 0 once it is used up: 700 bytes with room for 512 go
// out as 512, 188, 0. sent never passes the text's size, which keeps the subtraction from
// wrapping.
size_t Uploader::copyOut(const std::string& text, size_t& sent, char* buffer, size_t n) {
    size_t count = std::min(n, text.size() - sent);
    std::memcpy(buffer, text.data() + sent, count);
    sent += count;
    mTransferred += int64_t(count);
    return count;
}

// mPart steps from 0 (head) through 1 (file) and 2 (tail) to 3 (done), and the bytes of one call
// come from a single part. A short count is fine, but 0 ends the body.
size_t Uploader::handleUploadWriteData(char* buffer, size_t size, size_t count, void* uploader) {
    auto* self = static_cast<Uploader*>(uploader);
    size_t n = size * count;
    if (!self || n == 0) return 0;
    if (self->isAborted()) return CURL_READFUNC_ABORT;
    size_t out = 0;
    if (self->mPart == 0) {
        out = self->copyOut(self->mMultipartHead, self->mHeadSent, buffer, n);
        if (self->mHeadSent == self->mMultipartHead.size()) self->mPart = 1;
    } else if (self->mPart == 1) {
        size_t got = fread(self->mReadBuffer, 1, std::min(n, READ_BUFFER_SIZE), self->mFile);
        if (got > 0) {
            std::memcpy(buffer, self->mReadBuffer, got);
            self->mTransferred += int64_t(got);
            // fread gives 0 for an error as well as for the end. Without this test a half-read
            // file would get a proper tail and look complete to the server.
            out = got;
        } else if (ferror(self->mFile)) {
            self->logError("upload", "read file", self->mLocalPath);
            self->fail();
            return CURL_READFUNC_ABORT;
        } else {
            // Falls through to the tail in the same call; returning 0 here would end the body
            // before the closing boundary.
            self->mPart = 2;
        }
    }
    if (self->mPart == 2 && out == 0) {
        out = self->copyOut(self->mTail, self->mTailSent, buffer, n);
        if (out == 0) self->mPart = 3;
    }
    self->applyProgressRule(self->mLocalPath);
    return out;
}

void Uploader::onComplete() {
    if (mCompleteCb) mCompleteCb(mLocalPath, getStatus());
}
