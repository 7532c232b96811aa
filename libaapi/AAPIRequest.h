#pragma once
// One AAPI request as every server and client of the daemon sees it,
// whichever transport carried it. The session and the connection are not
// owned. Main thread only.
#include "common/AAPITypes.h"
#include "common/PeerIdentity.h"
#include "db/GenericLogger.h"
#include "libaapi/AAPISessionID.h"

#include <string>

class AAPIConnHandler;
class NASSession;

class AAPIRequest {
public:
    AAPIRequest(AAPIConnHandler* conn, int seq, eAAPIMethod method, const AAPISessionID& sessionId,
                NASSession* session, const std::string& uri);

    void setURI(const std::string& uri) { mURI = uri; }
    void setQuery(const std::string& query) { mQuery = query; }

    // Same object, or equal method and URI.
    bool operator==(const AAPIRequest& other) const;
    // "<method> <uri>", the form every log line about a request uses.
    std::string toString() const;

    eAAPIMethod mMethod;
    NASSession* mSession;
    std::string mURI;
    std::string mQuery;
    int mSeq;
    AAPISessionID mSessionId;
    AAPIConnHandler* mConn;
    // Who sent the request, where its transport tells; unknown otherwise.
    PeerIdentity mPeer;
};

const char* methodLogName(int method);

// The method the configuration database's audit messages take.
GenericLogger::Method getChangeAction(const AAPIRequest* request);
