/*
 * Builds the text of a response head from a status, a version and a few settings, plus the whole
 * page when the response is an error. init or initError comes first, as both wipe what the
 * previous response left; the setters then add to it and toStr puts the text together. An error
 * page travels in mBodyText and toStr appends it, while for other responses toStr yields the head
 * alone, with a length or chunking announced for a body sent separately.
 */
#include "HTTPServer/HTTPResponse.h"

#include "common/Uptime.h"

#include <ctime>

namespace {
// A status missing here is still sent with its number; only the phrase falls back.
const struct {
    int code;
    const char* phrase;
} s_http_status[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Not Available"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

// Types without a row are sent as application/octet-stream.
const struct {
    int type;
    const char* mime;
} s_content_type_map[] = {
    {AAPI_CT_XML, "text/xml"},
    {AAPI_CT_HTML, "text/html"},
    {AAPI_CT_SPREADSHEET, "application/vnd.ms-excel"},
    {AAPI_CT_ZIP, "application/zip"},
};
}  // namespace

const char* getHTTPStatus(int status) {
    for (const auto& row : s_http_status)
        if (row.code == status) return row.phrase;
    return "UNKNOWN CODE";
}

const char* getContentType(eAAPICotentType type) {
    for (const auto& row : s_content_type_map)
        if (row.type == type) return row.mime;
    return "application/octet-stream";
}

// Each input character is looked at once, so the ampersands of the entities written here are not
// escaped again.
std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The cached date is left alone on purpose of reuse: it belongs to the clock, not to one response,
// and toStr renews it when needed.
void HTTPResponse::init(HTTPVer version, int status, bool keepAlive) {
    mChunked = false;
    mVersion = version;
    mStatus = status;
    mKeepAlive = keepAlive;
    mHeaderLines.clear();
    mBodyText.clear();
    mContentType.clear();
    mContentLength = 0;
}

void HTTPResponse::initError(HTTPVer version, int status, const std::string& text) {
    // Must come before the type and the page are set, since init clears both. Keep-alive is off,
    // so an error response announces that the connection closes.
    init(version, status, false);
    mContentType = "text/html";
    std::string title = StringUtils::formatString(0, "%d - %s", status, getHTTPStatus(status));
    mBodyText = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
                "         \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
                "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n"
                " <head>\n"
                "  <title>" + title + "</title>\n"
                " </head>\n"
                " <body>\n"
                "  <h1>" + title + "</h1>\n" +
                htmlEscape(text) + "\n"
                " </body>\n"
                "</html>\n";
}

void HTTPResponse::setAAPIContentType(int type) {
    if (type == AAPI_CT_NONE) return;
    mContentType = getContentType(static_cast<eAAPICotentType>(type));
}

// Drops any page text, because toStr prefers the size of a non-empty mBodyText to the length given
// here.
void HTTPResponse::setContentLen(int length) {
    mContentLength = length;
    mBodyText.clear();
}

void HTTPResponse::addHeaders(const std::vector<std::string>& lines) {
    mHeaderLines.insert(mHeaderLines.end(), lines.begin(), lines.end());
}

// HTTP gives these statuses no body, so toStr leaves out their Content-Length line.
bool HTTPResponse::mustNotHaveBody() const {
    return (mStatus >= 100 && mStatus <= 199) || mStatus == 204 || mStatus == 304;
}

std::string HTTPResponse::toStr() {
    // Any version but 1.1 is answered as HTTP/1.0, including HTTP_VER_NONE from a request refused
    // before its version was known.
    std::string out = StringUtils::formatString(0, "%s%d %s", mVersion == HTTP_VER_11 ? "HTTP/1.1 " : "HTTP/1.0 ",
                                                mStatus, getHTTPStatus(mStatus));
    // Staying open is the default in HTTP/1.1, so only that case needs no Connection line. A
    // kept-alive 1.0 response says keep-alive, and a closing one of either version says close.
    if (!(mVersion == HTTP_VER_11 && mKeepAlive)) out += mKeepAlive ? "\r\nConnection: keep-alive" : "\r\nConnection: close";
    // Chunking wins over a length, as the two must not appear together.
    if (mChunked)
        out += "\r\nTransfer-Encoding: chunked";
    else if (!mustNotHaveBody())
        out += StringUtils::formatString(0, "\r\nContent-Length: %d",
                                         mBodyText.empty() ? mContentLength : static_cast<int>(mBodyText.size()));
    if (!mContentType.empty()) out += "\r\nContent-Type: " + mContentType;
    int now = static_cast<int>(rs_uptime());
    // The uptime second is the key of the cached text. The test for an empty text covers the first
    // call during second 0, which equals the initial mDateSecond.
    if (mDateSecond != now || mDateText.empty()) {
        mDateSecond = now;
        time_t calendar = rs_calendar_time();
        tm parts{};
        char text[64];
        // The C locale's names are the English ones the header needs.
        if (gmtime_r(&calendar, &parts) && strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts) > 0)
            mDateText = text;
    }
    out += "\r\nDate: " + mDateText;
    out += "\r\nServer: MEKT/1.0";
    // An empty line would put two CR LF in a row and end the head early, turning the remaining
    // headers into body bytes.
    for (const std::string& line : mHeaderLines)
        if (!line.empty()) out += "\r\n" + line;
    // The first CR LF ends the last header line, the second ends the head.
    out += "\r\n\r\n";
    // Page text without chunk framing would break a chunked body, so it is left out then.
    if (!mChunked) out += mBodyText;
    return out;
}
