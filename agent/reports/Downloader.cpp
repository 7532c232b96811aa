/*
 * Fetches one remote file over HTTP into a local path and accepts it only when the transfer, the
 * status code and the disk writes all succeeded. run opens the target, performs the request while
 * handleResponse stores the body piece by piece, closes the file and only then judges the result.
 * onComplete hands the path and the final status to the callback.
 */
#include "agent/reports/Downloader.h"

#include "common/StringUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

Downloader::Downloader(const std::string& fileHref, const std::string& localPath, CompleteCallback completeCb)
    : mFileHref(fileHref), mLocalPath(localPath), mCompleteCb(std::move(completeCb)) {}

bool Downloader::openTarget() {
    struct stat st;
    // unlink fails on a folder, so a folder in the file's place ends the download here.
    if (lstat(mLocalPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && unlink(mLocalPath.c_str()) != 0) return false;
    int fd = open(mLocalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(mFile = fdopen(fd, "wb"))) {
        close(fd);
        return false;
    }
    return true;
}

void Downloader::run() {
    logDebug("download", "start", mFileHref);
    if (!openTarget()) {
        logError("download", "open file", mLocalPath);
        fail();
        return;
    }
    prepareRequest(StringUtils::urlEncode(mFileHref, true));
    curl_easy_setopt(mCurl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(mCurl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(mCurl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(mCurl, CURLOPT_HEADERFUNCTION, &FileTransfer::sHandleHeader);
    CURLcode rc = curl_easy_perform(mCurl);
    // Closed before the verdict because fclose flushes buffered bytes, and a full disk may show
    // only then.
    bool closed = fclose(mFile) == 0;
    mFile = nullptr;
    long code = responseCode();
    if (rc != CURLE_OK) {
        logError("download", curl_easy_strerror(rc), mFileHref);
        fail();
    } else if (code != 200) {
        logRespFailure("download", code, mFileHref);
        fail();
    } else if (!closed || getStatus() == FT_FAILED) {
        logError("download", "write file", mLocalPath);
        fail();
    } else {
        logDebug("download", "succeed", mFileHref);
        return;
    }
    unlink(mLocalPath.c_str());
}

void Downloader::handleResponse(const char* data, size_t length) {
    if (mStatus != FT_SUCCESS) return;
    // Memory keeps just the first 4096 bytes: with 4000 held, a 500-byte piece adds 96, while the
    // file gets all 500.
    if (mResponse.size() < 4096) mResponse.append(data, std::min<size_t>(length, 4096 - mResponse.size()));
    size_t written = fwrite(data, 1, length, mFile);
    mTransferred += int64_t(written);
    if (written != length) {
        fail();
        return;
    }
    applyProgressRule(mLocalPath);
}

void Downloader::onComplete() {
    if (mCompleteCb) mCompleteCb(mLocalPath, getStatus());
}
