/*
 * Writes libcurl's debug output to the daemon's log with proxy credentials blanked out. curlDebug
 * picks the kinds of data worth logging and passes each block through maskCredentials, which
 * rebuilds it line by line.
 */
#include "libagent/ProxyTrace.h"

#include "common/Dlog.h"

#include <strings.h>

namespace {

const char kAuthorization[] = "Proxy-Authorization:";

// "Proxy-Authorization: Basic abc" becomes "Proxy-Authorization: Basic ***". The name is compared
// without regard to case, and a header with no value is returned unchanged.
std::string maskLine(const std::string& line) {
    const size_t nameLength = sizeof kAuthorization - 1;
    if (line.size() < nameLength || strncasecmp(line.c_str(), kAuthorization, nameLength) != 0)
        return line;
    size_t scheme = line.find_first_not_of(" \t", nameLength);
    if (scheme == std::string::npos) return line;
    size_t schemeEnd = line.find_first_of(" \t\r", scheme);
    return line.substr(0, schemeEnd == std::string::npos ? line.size() : schemeEnd) + " ***";
}

}  // namespace

namespace ProxyTrace {

std::string maskCredentials(const std::string& text) {
    std::string masked;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool lastLine = end == std::string::npos;
        std::string line = text.substr(start, lastLine ? std::string::npos : end - start);
        // The '\r' is taken off before masking and put back after, so a masked line keeps its line
        // ending.
        const bool carriageReturn = !line.empty() && line.back() == '\r';
        if (carriageReturn) line.pop_back();
        masked += maskLine(line);
        if (carriageReturn) masked += '\r';
        if (lastLine) break;
        masked += '\n';
        // When the text ends in '\n', start now equals its size and the loop ends without adding
        // an empty line.
        start = end + 1;
    }
    return masked;
}

int curlDebug(CURL*, curl_infotype type, char* data, size_t size, void*) {
    const char* direction;
    switch (type) {
    case CURLINFO_TEXT: direction = "*"; break;
    case CURLINFO_HEADER_IN: direction = "<"; break;
    case CURLINFO_HEADER_OUT: direction = ">"; break;
    default: return 0;
    }
    // libcurl's data is not null-terminated, so the string is built from its size. An outgoing
    // header block can hold several lines, hence the masking of each one.
    std::string text = maskCredentials(std::string(data, size));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    DlogFunc(DLOG_DEBUG, "curl %s %s", direction, text.c_str());
    return 0;
}

}  // namespace ProxyTrace
