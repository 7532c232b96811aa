#pragma once
// The head of one HTTP response, and the body of an error page: status line,
// Connection, length or chunking, Content-Type, Date, Server and the lines
// the responder and the connection add, always in that order with CR LF
// line ends. A connection keeps one and reuses it, so the date text is made
// at most once per uptime second. Main thread.
#include "HTTPServer/HTTPRequest.h"
#include "common/AAPITypes.h"

#include <string>
#include <vector>

// The reason phrase of a status, "UNKNOWN CODE" when the table lacks it.
const char* getHTTPStatus(int status);
const char* getContentType(eAAPICotentType type);
// &, <, >, " and ' as entities.
std::string htmlEscape(const std::string& text);

class HTTPResponse {
public:
    HTTPResponse() = default;

    void init(HTTPVer version, int status, bool keepAlive);
    // The text is HTML-escaped: it may quote the request.
    void initError(HTTPVer version, int status, const std::string& text);
    // 255 keeps the content type as it is.
    void setAAPIContentType(int type);
    void setChunkedBody() { mChunked = true; }
    void setContentLen(int length);
    void addHeaders(const std::vector<std::string>& lines);
    void addHeader(const std::string& line) { mHeaderLines.push_back(line); }
    std::string toStr();
    bool mustNotHaveBody() const;

    int getStatus() const { return mStatus; }

private:
    std::vector<std::string> mHeaderLines;
    std::string mBodyText;
    std::string mContentType;
    bool mChunked = false;
    HTTPVer mVersion = HTTP_VER_NONE;
    int mStatus = 0;
    bool mKeepAlive = false;
    int mDateSecond = 0;
    std::string mDateText;
    int mContentLength = 0;
};
