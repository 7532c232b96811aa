#pragma once
// The one way a libcurl client of an outside HTTPS peer takes the machine's
// trust store (machineTrustStore in common/SSLCtx.h): libcurl's own default
// ignores OpenSSL's environment, which names the test CA and an
// administrator's store alike.
#include <curl/curl.h>

// Sets the handle's CA file and folder where the store names them; libcurl
// keeps its default paths for the others. Again after each curl_easy_reset.
void applyMachineTrustStore(CURL* handle);
