/*
 * Carries one-line messages between local programs and handlers in the daemon. The sending side
 * appends a line feed and writes into the FIFO; on the receiving side the base class cuts the
 * input into lines and passes each to Handler, which picks the receiver by the first word. A line
 * whose word nobody registered is dropped silently.
 */
#include "libagent/MessagePipe.h"

#include "common/Dlog.h"
#include "common/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

MessagePipe* MessagePipe::instance() {
    // Lives for the daemon's run.
    static MessagePipe* pipe = new MessagePipe(Paths::get(PathId::MsgPipe));
    return pipe;
}

MessagePipe::MessagePipe(const std::string& path) : NASPipe(path.c_str()) {}

void MessagePipe::registerHandler(const std::string& key, PipeMsgHandler* handler) {
    mHandlers.emplace_back(handler, key);
}

void MessagePipe::unregisterHandler(PipeMsgHandler* handler) {
    // Removes every registration of this handler, whatever its key.
    mHandlers.erase(std::remove_if(mHandlers.begin(), mHandlers.end(),
                                   [handler](const auto& r) { return r.first == handler; }),
                    mHandlers.end());
}

// Exact first word only: "rsync-12" must never reach the handler of
// "rsync-123", nor an empty word the first registration.
void MessagePipe::Handler(const char* line) {
    // "rsync-12 done 5" gives word length 8, and the handler receives "done 5". Without a blank it
    // receives null, with nothing after the blank an empty string.
    const char* blank = strchr(line, ' ');
    size_t wordLength = blank ? static_cast<size_t>(blank - line) : strlen(line);
    for (const auto& registration : mHandlers) {
        const std::string& key = registration.second;
        if (key.size() == wordLength && key.compare(0, wordLength, line, wordLength) == 0) {
            registration.first->MsgHandler(blank ? blank + 1 : nullptr);
            // The list is not touched after the call, so a handler may unregister itself from
            // within MsgHandler.
            return;
        }
    }
}

bool MessagePipe::SendMsgToNASPipe(const std::string& text) {
    return SendMsgToNASPipe(Paths::get(PathId::MsgPipe), text);
}

bool MessagePipe::SendMsgToNASPipe(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        DlogFunc(DLOG_WARNING, "SendMsgToNASPipe: cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // One write keeps the message whole among other writers (up to PIPE_BUF).
    std::string message = text + "\n";
    // A short write is not continued; the caller learns of it through the false result.
    ssize_t written = write(fd, message.data(), message.size());
    bool complete = written == static_cast<ssize_t>(message.size());
    if (!complete) DlogFunc(DLOG_WARNING, "SendMsgToNASPipe: short write to %s", path.c_str());
    if (close(fd) != 0) complete = false;
    return complete;
}
