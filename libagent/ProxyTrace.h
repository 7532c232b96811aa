#pragma once
// libcurl's verbose lines for the debug trace, with the proxy credentials
// masked: a Proxy-Authorization header keeps its scheme, never its value.
#include <curl/curl.h>

#include <string>

namespace ProxyTrace {

// Each line of a block of header text, masked where needed.
std::string maskCredentials(const std::string& text);

// CURLOPT_DEBUGFUNCTION: texts and headers go to the debug trace; bodies
// and TLS records are left out.
int curlDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* userData);

}  // namespace ProxyTrace
