// Feeds arbitrary bytes to the head-end search and the request-head parser,
// the code that reads what any local client sends, and renders the error
// page of whatever the parser refused.
#include "HTTPServer/HTTPRequest.h"
#include "HTTPServer/HTTPResponse.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The connection never hands the parser more than its 64 KiB buffer.
    if (size > 65536) return 0;
    // The parser must read only what it is given: no terminator after it.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    long end = HTTPRequest::findHeadEnd(bytes.data(), bytes.size());
    if (end >= 0 && (static_cast<size_t>(end) + 4 > size || bytes.compare(static_cast<size_t>(end), 4, "\r\n\r\n") != 0))
        abort();
    size_t headLength = end >= 0 ? static_cast<size_t>(end) + 2 : size;
    HTTPRequest request;
    int status = -1;
    std::string error;
    request.parseHeaders(bytes.data(), headLength, size > 0 && (data[0] & 1), status, error);
    if (error.empty()) {
        for (char c : request.mPath)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
        if (request.mContentLength < 0) abort();
        if (!request.mRemoteAccessUrl.empty() && !isSafeLocationPrefix(request.mRemoteAccessUrl)) abort();
    } else {
        if (status != 0 && status != 413 && status != 501 && status != 505) abort();
        HTTPResponse response;
        response.initError(request.mVersion, status ? status : 400, error);
        // The refused text quotes the request: it must reach the page escaped.
        std::string page = response.toStr();
        size_t from = page.find("</h1>\n") + 6;
        size_t to = page.rfind("\n </body>");
        if (page.substr(from, to - from).find_first_of("<>") != std::string::npos) abort();
    }
    return 0;
}
