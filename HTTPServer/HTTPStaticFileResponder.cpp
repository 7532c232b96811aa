/*
 * Waits for the end of the request, then lets the rule for the cleaned path decide between a
 * redirect, a fixed text and a file. A file is read and sent in a loop until the channel would
 * block; the refused buffer then waits in mCurSkb. sendNow() offers that buffer again and, once it
 * is taken, goes back to the loop. The open file keeps the read position between these rounds.
 */
#include "HTTPServer/HTTPStaticFileResponder.h"

#include "common/Dlog.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"

#include <cstring>

HTTPStaticFileResponder::HTTPStaticFileResponder(HTTPStaticFileFactory* factory, const std::string& root,
                                                 const std::string& routePath)
    : mFactory(factory), mRoot(root), mRoutePath(routePath) {}

HTTPStaticFileResponder::~HTTPStaticFileResponder() { closeFile(); }

// Drops the held buffer along with the file. Both pointers are cleared, so the destructor may call
// this again after an abort or a finished answer.
void HTTPStaticFileResponder::closeFile() {
    if (mFile) fclose(mFile);
    mFile = nullptr;
    delete mCurSkb;
    mCurSkb = nullptr;
}

void HTTPStaticFileResponder::doRcvBody(uskb* piece) { delete piece; }

void HTTPStaticFileResponder::doAbort() { closeFile(); }

// Replaces a target parameter of the request's query with the rule's own and keeps the other
// parameters. With redirectTo "/login", redirectTarget "/main" and query "a=1&target=x&b=2", the 9
// characters from index 3 are erased, leaving "a=1&b=2", and the result is
// "/login?a=1&b=2&target=/main".
std::string HTTPStaticFileResponder::genRedirTarget(const HTTPStaticFileFactory::HandlingRule& rule) const {
    std::string location = rule.redirectTo;
    std::string query = mCurRequest->mQuery;
    if (StringUtils::startsWith(query, "target=")) {
        size_t amp = query.find('&');
        query.erase(0, amp == std::string::npos ? std::string::npos : amp + 1);
    } else {
        size_t at = query.find("&target=");
        if (at != std::string::npos) {
            size_t next = query.find('&', at + 1);
            query.erase(at, next == std::string::npos ? std::string::npos : next - at);
        }
    }
    if (!rule.redirectTarget.empty() || !query.empty()) location += "?" + query;
    if (!rule.redirectTarget.empty()) location += (query.empty() ? "" : "&") + std::string("target=") + rule.redirectTarget;
    return location;
}

void HTTPStaticFileResponder::doEnd() {
    AAPIRequest* request = mCurRequest;
    AAPIResponseChannel* channel = mChannel;
    // A URI no longer than the route gives an empty path, which is the key of the "/" rules.
    std::string relative = request->mURI.size() > mRoutePath.size() ? request->mURI.substr(mRoutePath.size()) : "";
    std::string clean;
    const HTTPStaticFileFactory::HandlingRule* rule = nullptr;
    // A path that fails here gets no rule and is never opened, so it ends in the 404 below.
    bool pathOK = StringUtils::sanitizePath(relative, clean);
    if (pathOK) rule = mFactory->getHandlingRule(clean, request->mSession != nullptr);

    AAPIResponse response;
    // A redirect takes precedence over a fixed text, and both over a file on disk.
    if (rule && !rule->redirectTo.empty()) {
        response.mStatus = 307;
        response.mContentType = AAPI_CT_HTML;
        response.mLines.push_back("Location: " + channel->getResponseLocationPrefix() + genRedirTarget(*rule));
        channel->startResponse(request, &response);
        channel->endResponse(request);
        return;
    }
    if (rule && !rule->fixedText.empty()) {
        response.mStatus = 200;
        response.mContentType = AAPI_CT_HTML;
        response.mLines.push_back("Cache-Control: no-cache");
        channel->startResponse(request, &response);
        uskb* body = uskb::alloc_uskb(static_cast<int>(rule->fixedText.size()), 0);
        // The response has already been started with status 200, so it can only be broken off.
        if (!body) {
            channel->abortResponse(request);
            return;
        }
        memcpy(body->data(), rule->fixedText.data(), rule->fixedText.size());
        body->put(static_cast<int>(rule->fixedText.size()));
        // The first piece of an answer is always taken.
        channel->sendResponseBody(request, body, this);
        channel->endResponse(request);
        return;
    }
    if (pathOK) mFile = fopen((mRoot + "/" + clean).c_str(), "rb");
    if (!mFile) {
        response.mStatus = 404;
        response.mContentType = AAPI_CT_HTML;
        channel->startResponse(request, &response);
        channel->endResponse(request);
        return;
    }
    response.mStatus = 200;
    response.mContentType = AAPI_CT_NONE;
    response.mLines.push_back("Content-Type: " + mFactory->getMimeType(clean));
    // A file without a rule counts as cacheable; max-age is in seconds, here 365 days. Pages that
    // must stay fresh therefore need a rule with cacheable false.
    response.mLines.push_back(!rule || rule->cacheable ? "Cache-Control: public, max-age=31536000"
                                                       : "Cache-Control: no-cache");
    channel->startResponse(request, &response);
    keepSending();
}

bool HTTPStaticFileResponder::trySend(uskb* buffer) {
    int rc = mChannel->sendResponseBody(mCurRequest, buffer, this);
    ZV_ASSERT(rc == kAsyncOK || rc == kAsyncWouldBlock || rc == kAsyncIOError);
    // Only in this case does the buffer stay with the responder; otherwise it must not be touched
    // again.
    if (rc == kAsyncWouldBlock) {
        mCurSkb = buffer;
        return false;
    }
    return true;
}

// Entered with no buffer held back, as there is room for just one.
void HTTPStaticFileResponder::keepSending() {
    ZV_ASSERT(mCurSkb == NULL);
    while (mFile && mChannel) {
        uskb* buffer = uskb::alloc_uskb(kBufferSize, 0);
        if (!buffer) {
            closeFile();
            mChannel->abortResponse(mCurRequest);
            return;
        }
        size_t n = fread(buffer->data(), 1, kBufferSize, mFile);
        buffer->put(static_cast<int>(n));
        // A short read means either an error or the end of the file, and ferror tells them apart.
        // On an error the bytes just read are dropped and the response is aborted, so that a
        // truncated file does not pass for a complete one.
        bool failed = n < static_cast<size_t>(kBufferSize) && ferror(mFile);
        bool ended = n < static_cast<size_t>(kBufferSize) && !failed;
        if (n > 0 && !failed) {
            // If the last buffer is refused here, the loop resumes after sendNow(), reads 0 bytes
            // and ends the response then. A file of exactly 262,144 bytes also needs that second,
            // empty read.
            if (!trySend(buffer)) return;
        } else {
            delete buffer;
        }
        if (failed) {
            closeFile();
            mChannel->abortResponse(mCurRequest);
            return;
        }
        if (ended || feof(mFile)) {
            closeFile();
            mChannel->endResponse(mCurRequest);
            return;
        }
    }
}

void HTTPStaticFileResponder::sendNow() {
    ZV_ASSERT(mCurSkb);
    if (!mCurSkb) return;
    uskb* buffer = mCurSkb;
    // Cleared first, because trySend() sets it again when the channel is still busy and
    // keepSending() expects it to be empty.
    mCurSkb = nullptr;
    if (trySend(buffer)) keepSending();
}
