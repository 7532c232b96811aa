// The browser host's frame reader and message parser on arbitrary input:
// the bytes arrive on a pipe, as the host's standard input would.
#include "UNIX_GUI/tray/ExtensionMsg.h"

#include <cstddef>
#include <cstdint>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A pipe holds 64 KiB without a reader; larger inputs add nothing here.
    if (size > 60000) return 0;
    int fds[2];
    if (pipe(fds) != 0) return 0;
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    QByteArray text;
    ExtensionMsg message;
    if (ExtensionMsg::readFrame(fds[0], text)) message.setFromJson(text);
    close(fds[0]);
    message.setFromJson(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    (void)message.parameter("host");
    return 0;
}
