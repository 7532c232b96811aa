/*
 * Turns the bytes of one request head into the fields of an HTTPRequest, or into an error text and
 * status. parseHeaders splits the head into lines, reads the request line, hands the target to
 * parseTarget and each header line to parseHeaderLine, then checks the headers that decide how the
 * body is framed. It stops at the first refusal and leaves the fields filled so far as they are.
 * It relies on init having run before, since several fields are set only when their header is
 * present.
 */
#include "HTTPServer/HTTPRequest.h"

#include <cstring>
#include <vector>

namespace {
// The colon is not in the list because parseHeaderLine cuts the name at the first one.
bool isHeaderKeyByte(unsigned char c) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return false;
    return !strchr("()<>@,;\\\"/[]?={} \t", c);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Plain decimal digits without a leading zero: "010" must not be read as
// octal 8 by one reader and as 10 by another.
bool parseDecimal(const std::string& text, long long& out) {
    // Eighteen digits stay below 10^18 and so fit a long long without an overflow check in the
    // loop. "0" passes; an empty text, "+5" and "007" do not.
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}
}  // namespace

// The prefix ends up in a Location header: a leading "//" would be read there as another host, and
// a CR or LF would start a new header line. The test for ".." is a plain text search, so "/a..b"
// is refused too.
bool isSafeLocationPrefix(const std::string& prefix) {
    if (prefix.size() < 1 || prefix[0] != '/') return false;
    for (char c : prefix) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E || c == '\\') return false;
    }
    return prefix.find("//") == std::string::npos && prefix.find("..") == std::string::npos;
}

void HTTPRequest::init() {
    mContentLength = 0;
    mBodyReceived = 0;
    mKeepAlive = false;
    mVersion = HTTP_VER_NONE;
    mMethod = AAPI_POST;
    mUri.clear();
    mPath.clear();
    mQuery.clear();
    mHeaders.clear();
    mSessionIdText.clear();
    mFormBody = false;
    mRemoteAccessUrl.clear();
}

// The offset is that of the first CR, so the head for parseHeaders is two bytes longer: "GET /
// HTTP/1.1" followed by CR LF CR LF gives 14, and the head is 16 bytes.
long HTTPRequest::findHeadEnd(const char* data, size_t length) {
    const void* at = memmem(data, length, "\r\n\r\n", 4);
    return at ? static_cast<const char*>(at) - data : -1;
}

const std::string* HTTPRequest::header(const char* name) const {
    auto it = mHeaders.find(name);
    return it == mHeaders.end() ? nullptr : &it->second;
}

bool HTTPRequest::parseTarget(const std::string& target, std::string& error) {
    // mUri keeps the target as it was sent, undecoded and with any session id still in its query.
    mUri = target;
    std::string part = target;
    if (StringUtils::startsWith(target, "http://")) {
        size_t slash = target.find('/', 7);
        if (slash != std::string::npos) part = target.substr(slash);
    }
    for (char c : part) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) {
            error = "Invalid character in URI";
            return false;
        }
    }
    std::string query;
    // The query is split off before decoding, so an encoded "%3F" stays part of the path and can't
    // start a query.
    size_t question = part.find('?');
    if (question != std::string::npos) {
        query = part.substr(question + 1);
        part.erase(question);
        size_t hash = query.find('#');
        if (hash != std::string::npos) query.erase(hash);
    }
    StringUtils::urlDecode(part, false);
    mPath = part;
    // A decoded NUL or control byte would cut the file name that the rules
    // matched in full.
    for (char c : mPath) {
        if (isControl(static_cast<unsigned char>(c))) {
            mPath.clear();
            error = "Invalid character in URI";
            return false;
        }
    }

    mSessionIdText.clear();
    const std::string key = std::string(kSessionIdKey) + "=";
    size_t at = query.find(key);
    // The key must begin a parameter, so a longer name that merely ends in it is not taken for the
    // session id.
    if (at != std::string::npos && (at == 0 || query[at - 1] == '&')) {
        size_t valueStart = at + key.size();
        size_t amp = query.find('&', valueStart);
        if (amp != std::string::npos) {
            mSessionIdText = query.substr(valueStart, amp - valueStart);
            // The id is cut out together with one "&", so the rest stays well formed:
            // "a=1&_zovraSessionId_=S&b=2" becomes "a=1&b=2", and with the id last,
            // "a=1&_zovraSessionId_=S" becomes "a=1".
            query.erase(at, amp + 1 - at);
        } else {
            mSessionIdText = query.substr(valueStart);
            query.erase(at == 0 ? 0 : at - 1);
        }
    }
    mQuery = query;
    return true;
}

bool HTTPRequest::parseHeaderLine(const std::string& line, std::string& error) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        error = StringUtils::formatString(100, "Header with no colon: '%s'", line.c_str());
        return false;
    }
    std::string name = StringUtils::trimSpaces(line.substr(0, colon));
    std::string value = StringUtils::trimSpaces(line.substr(colon + 1));
    for (char c : name) {
        if (!isHeaderKeyByte(static_cast<unsigned char>(c))) {
            error = StringUtils::formatString(100, "Header key with illegal characters: '%s'", name.c_str());
            return false;
        }
    }
    for (char c : value) {
        if (isControl(static_cast<unsigned char>(c))) {
            error = StringUtils::formatString(100, "Header value with control characters: '%s'", line.c_str());
            return false;
        }
    }
    // A repeated header is joined with a comma. Two Content-Length lines of 5 thus become "5,5",
    // which parseDecimal refuses, so no length is picked out of several.
    auto it = mHeaders.find(name);
    if (it == mHeaders.end())
        mHeaders.emplace(name, value);
    else
        it->second += "," + value;
    return true;
}

void HTTPRequest::parseHeaders(const char* head, size_t length, bool firstOnConnection, int& status,
                               std::string& error) {
    status = 0;
    std::vector<std::string> lines;
    StringUtils::tokenize(std::string(head, length), lines, "\n");
    for (std::string& line : lines) {
        // The split is at LF, so each line must still carry its CR; a bare LF fails the whole
        // head.
        if (line.empty() || line.back() != '\r') {
            error = "Line not ending by CRLF";
            return;
        }
        line.pop_back();
    }
    // One blank line ahead of a later request is tolerated, as some clients send an extra CR LF
    // after a body. On a new connection it is kept and fails as the request line.
    if (!firstOnConnection && !lines.empty() && lines[0].empty()) lines.erase(lines.begin());
    if (lines.empty()) {
        error = "No request line";
        return;
    }
    // Joins folded headers to the line before. Starting at 2 keeps the first header line from
    // being glued to the request line, and i stays put after an erase so that several continuation
    // lines reach the same header.
    for (size_t i = 2; i < lines.size();) {
        if (!lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t')) {
            lines[i - 1] += lines[i];
            lines.erase(lines.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }

    std::vector<std::string> parts;
    StringUtils::tokenize(lines[0], parts, " ");
    if (parts.size() != 3) {
        error = "Incomplete request line";
        return;
    }
    if (parts[2] == "HTTP/1.1") {
        mVersion = HTTP_VER_11;
    } else if (parts[2] == "HTTP/1.0") {
        mVersion = HTTP_VER_10;
    } else {
        // The version is judged before the method, so a request with both unknown gets 505, and
        // mVersion stays HTTP_VER_NONE.
        status = 505;
        error = "Unknown HTTP version";
        return;
    }
    static const struct {
        const char* name;
        eAAPIMethod method;
    } kMethods[] = {{"GET", AAPI_GET}, {"PUT", AAPI_PUT}, {"POST", AAPI_POST}, {"DELETE", AAPI_DELETE}};
    bool known = false;
    for (const auto& m : kMethods) {
        if (parts[0] == m.name) {
            mMethod = m.method;
            known = true;
        }
    }
    if (!known) {
        status = 501;
        error = "Unknown HTTP method";
        return;
    }
    // The path must be set before the headers are looked at, since the remote-access prefix is
    // removed from it below.
    if (!parseTarget(parts[1], error)) return;

    for (size_t i = 1; i < lines.size(); ++i)
        if (!parseHeaderLine(lines[i], error)) return;

    if (const std::string* prefix = header("X-ZOVRA-RemoteAccessUrl")) {
        // With the prefix "/ra", the path "/ra/index.html" becomes "/index.html". An unacceptable
        // prefix doesn't fail the request; it is ignored and mRemoteAccessUrl stays empty.
        if (isSafeLocationPrefix(*prefix)) {
            mRemoteAccessUrl = *prefix;
            size_t at = mPath.find(mRemoteAccessUrl);
            if (at != std::string::npos) mPath.erase(at, mRemoteAccessUrl.size());
        }
    }
    const std::string* contentLength = header("content-length");
    if (contentLength && !parseDecimal(*contentLength, mContentLength)) {
        error = "Bad Content-Length";
        return;
    }
    if (const std::string* type = header("Content-Type"))
        mFormBody = strcasecmp(type->c_str(), "application/x-www-form-urlencoded") == 0;
    // Only form bodies are bounded here: 2097152 bytes pass, 2097153 give 413.
    if (mFormBody && mContentLength > kMaxFormBody) {
        status = 413;
        error = "Form body too large";
        return;
    }
    // With a length as well, a proxy in front could frame the body by the
    // encoding and pass what we read as a body on as a request of its own.
    if (header("Transfer-Encoding")) {
        error = "Body length set by transfer-encoding is not supported";
        return;
    }
    // PUT and DELETE may come without a length; mContentLength then keeps the 0 from init.
    if (mMethod == AAPI_POST && !contentLength) {
        error = "POST with no Content-Length";
        return;
    }
    if (mMethod == AAPI_GET && contentLength) {
        error = "GET/HEAD with Content-Length";
        return;
    }
    // Set last, so every refusal above leaves mKeepAlive false as init made it. HTTP/1.0 requests
    // are not kept alive, whatever their Connection header says.
    mKeepAlive = mVersion == HTTP_VER_11;
    if (const std::string* connection = header("connection"))
        if (strcasecmp(connection->c_str(), "close") == 0) mKeepAlive = false;
}
