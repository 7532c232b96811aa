// Feeds arbitrary bytes as the agent's answer to one client exchange (over a
// socketpair the channel reads from), then runs the answer scanners and the
// entity decoder over the body the exchange collected and over the raw
// bytes.
#include "cli/AAPIC.h"
#include "cli/BackupConn.h"
#include "cli/CXml.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

void scan(const std::string& text) {
    CXml::FindAttVal(text, "rc");
    CXml::FindAttVal(text, "");
    CXml::FindListAttVal(text, "path");
    CXml::FindVal(text);
    std::string name;
    std::string value;
    for (size_t at = CXml::GetNextAttAndVal(text, 0, name, value); at != std::string::npos;
         at = CXml::GetNextAttAndVal(text, at, name, value))
        xmlDecode(value);
    std::string copy = text;
    xmlDecode(copy);
}

std::string exchange(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return std::string();
    // The agent's whole answer waits in the socket, then its end.
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fds[1], data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    AAPIC_channel* channel = AAPIC_open_channel();
    AAPIC_conn(channel)->fd = fds[0];
    channel->state = AAPIC_IDLE;
    std::string body;
    unsigned status = 0;
    unsigned contentType = 0;
    if (AAPIC_start_request(channel, 3, "/status/uiStatusReport", AAPIC_fixed_compare_id) == 0 &&
        AAPIC_end_request(channel) == 0 && AAPIC_start_rx_response(channel, &status, &contentType) == 0) {
        char line[64];
        unsigned type = 0;
        unsigned length = 0;
        while (AAPIC_read_response_extension(channel, &type, line, sizeof line, &length) > 0) {
        }
        body = read_aapic_body_to_string(channel);
    }
    AAPIC_close_channel(channel);
    close(fds[1]);
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // More than the socket buffer would block the writer.
    if (size > 65536) return 0;
    scan(exchange(data, size));
    scan(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
