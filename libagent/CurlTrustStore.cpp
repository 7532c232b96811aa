/*
 * Points a curl handle at the machine's CA file and folder, leaving alone whichever the store does
 * not name.
 */
#include "libagent/CurlTrustStore.h"

#include "common/SSLCtx.h"

void applyMachineTrustStore(CURL* handle) {
    const MachineTrustStore trust = machineTrustStore();
    // libcurl copies the strings.
    if (!trust.file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, trust.file.c_str());
    if (!trust.dir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, trust.dir.c_str());
}
