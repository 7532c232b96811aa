/*
 * Builds the request value and gives its method two translations, a name for log lines and an
 * action for audit messages; both switches have a default for values outside the four methods.
 */
#include "libaapi/AAPIRequest.h"

AAPIRequest::AAPIRequest(AAPIConnHandler* conn, int seq, eAAPIMethod method, const AAPISessionID& sessionId,
                         NASSession* session, const std::string& uri)
    : mMethod(method), mSession(session), mURI(uri), mSeq(seq), mSessionId(sessionId), mConn(conn) {}

// Session, sequence number, query and peer are ignored, so two separate GETs of one URI compare
// equal.
bool AAPIRequest::operator==(const AAPIRequest& other) const {
    return this == &other || (mMethod == other.mMethod && mURI == other.mURI);
}

// Takes a plain int, so an unchecked number can be logged too; the result is a string literal and
// must not be freed.
const char* methodLogName(int method) {
    switch (method) {
        case AAPI_GET: return "GET";
        case AAPI_PUT: return "PUT";
        case AAPI_DELETE: return "DELETE";
        case AAPI_POST: return "POST";
        default: return "<UNKNOWN>";
    }
}

std::string AAPIRequest::toString() const { return std::string(methodLogName(mMethod)) + " " + mURI; }

GenericLogger::Method getChangeAction(const AAPIRequest* request) {
    switch (request->mMethod) {
        case AAPI_GET: return GenericLogger::Method::Get;
        case AAPI_PUT: return GenericLogger::Method::Put;
        case AAPI_DELETE: return GenericLogger::Method::Delete;
        case AAPI_POST: return GenericLogger::Method::Post;
        default: return GenericLogger::Method::Other;
    }
}
