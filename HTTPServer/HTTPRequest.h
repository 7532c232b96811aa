#pragma once
// One parsed HTTP request head and its strict parser: the four methods GET,
// PUT, POST and DELETE, HTTP/1.0 and 1.1, CRLF line ends, bodies sized by a
// decimal Content-Length. Every refusal is a text plus a status (0 meaning
// 400); the parser never throws and reads only the bytes it is given. A
// plain value owned by its connection.
#include "common/AAPITypes.h"
#include "common/StringUtils.h"

#include <cstddef>
#include <map>
#include <string>

enum HTTPVer : int { HTTP_VER_NONE = 0, HTTP_VER_10 = 1, HTTP_VER_11 = 2 };

class HTTPRequest {
public:
    HTTPRequest() { init(); }

    // Back to the state before a parse; the connection calls it between requests.
    void init();

    // head: the request line through the CR LF of the last header line.
    // error must be empty on entry; on return it is empty on success.
    void parseHeaders(const char* head, size_t length, bool firstOnConnection, int& status,
                      std::string& error);

    // Offset of the first CR LF CR LF in data, or -1.
    static long findHeadEnd(const char* data, size_t length);

    // The header's value, or null.
    const std::string* header(const char* name) const;

    // The whole decoded form body is held in memory, so it is bounded.
    static constexpr long long kMaxFormBody = 2 * 1024 * 1024;
    static constexpr const char* kSessionIdKey = "_zovraSessionId_";

    long long mContentLength;
    long long mBodyReceived;
    bool mKeepAlive;
    HTTPVer mVersion;
    eAAPIMethod mMethod;
    std::string mUri;
    std::string mPath;
    std::string mQuery;
    std::map<std::string, std::string, case_insensitive_less> mHeaders;
    std::string mSessionIdText;
    bool mFormBody;
    std::string mRemoteAccessUrl;

private:
    bool parseTarget(const std::string& target, std::string& error);
    bool parseHeaderLine(const std::string& line, std::string& error);
};

// A remote-access prefix is put in front of redirect locations, so only a
// plain path prefix is accepted: one leading "/", printable bytes, and no
// "//", "\" or "..".
bool isSafeLocationPrefix(const std::string& prefix);
