// Feeds arbitrary header lines, as a proxy may send them, to the reader of
// Proxy-Authenticate lines. The line is copied into a buffer of exactly its
// length so that a read past it is caught.
#include "libagent/Proxy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    if (size) memcpy(line.get(), data, size);
    int kept = 0;
    if (Proxy::headerFunction(line.get(), 1, size, &kept) != size) abort();
    if (kept < 0 || kept > PROXY_AUTH_PRIORITY_NTLM) abort();
    if (size >= 18 && memcmp(line.get(), "Proxy-Authenticate", 18) != 0 && kept != 0) abort();
    Proxy::headerFunction(line.get(), 1, size, nullptr);
    return 0;
}
