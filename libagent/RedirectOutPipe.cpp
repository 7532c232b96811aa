/*
 * Reads a child's output from a pipe as the dispatcher reports it ready and passes it on raw or
 * split into lines. Each event leads to at most one read; in line mode mLineBuffer keeps what has
 * no break yet. Select type 0 pauses the reading and 1 resumes it. At the end, buffered text is
 * delivered before the read end closes and pipeGotEOF is called.
 */
#include "libagent/RedirectOutPipe.h"

#include "common/Dlog.h"
#include "common/SocketOptions.h"
#include "libagent/ServiceDispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

RedirectOutPipe::RedirectOutPipe(RedirectOutPipeCallback* callback, bool lineByLine)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, nullptr), mCallback(callback), mLineByLine(lineByLine) {
    int fds[2];
    // Both ends close on exec: the exec primitive's dup2 hands the write end
    // to its one child as standard output, and no other child started
    // meanwhile can hold it open and delay the end of output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        DlogFunc(DLOG_ERROR, "RedirectOutPipe: cannot create a pipe, errno %d", errno);
        return;
    }
    mReadFd = fds[0];
    mWriteFd = fds[1];
    // A blocking read would hold up the main loop whenever no data is there.
    if (SetSocketBlockingMode(mReadFd, false) != 0)
        DlogFunc(DLOG_ERROR, "RedirectOutPipe: cannot make the pipe non-blocking, errno %d", errno);
    setSocket(mReadFd);
    setSelectType(1);
    ServiceDispatcher::instance()->registerSocketHandler(this);
}

RedirectOutPipe::~RedirectOutPipe() {
    closeReadHandle();
    closeWriteHandle();
}

void RedirectOutPipe::closeReadHandle() {
    // Unregistered before the close, so the dispatcher does not keep watching a descriptor number
    // that may be reused.
    if (ServiceDispatcher* at = mRegisterdAt) at->unregisterSocketHandler(this);
    if (mReadFd < 0) return;
    if (close(mReadFd) != 0) DlogFunc(DLOG_WARNING, "RedirectOutPipe: close failed, errno %d", errno);
    mReadFd = -1;
    setSocket(-1);
}

void RedirectOutPipe::closeWriteHandle() {
    if (mWriteFd < 0) return;
    if (close(mWriteFd) != 0)
        DlogFunc(DLOG_WARNING, "RedirectOutPipe: close failed, errno %d", errno);
    mWriteFd = -1;
}

void RedirectOutPipe::resume() { setSelectType(1); }

void RedirectOutPipe::process() {
    if (mReadFd < 0) return;
    char buffer[4096];
    ssize_t n = read(mReadFd, buffer, sizeof buffer);
    // Nothing to read yet or an interrupted call is not the end of output; the next event tries
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) {
        bool goOn = mLineByLine ? ProcessLineByLine(buffer, static_cast<int>(n))
                                : mCallback->processOutput(buffer, static_cast<int>(n));
        if (!goOn) setSelectType(0);
        return;
    }
    if (n < 0) DlogFunc(DLOG_WARNING, "RedirectOutPipe read failed errno=%d", errno);
    if (mLineByLine) {
        // Delivers whole lines left over from a pause. If the callback pauses again, the pipe
        // stays open, and after resume() the next read reports the end once more and continues
        // here.
        if (!ProcessLineByLine(nullptr, 0)) {
            setSelectType(0);
            return;
        }
        // A last line without a break is output too.
        if (!mLineBuffer.empty()) {
            std::string last;
            // Emptied before the call, so a pause on this last line does not deliver it twice.
            last.swap(mLineBuffer);
            if (!mCallback->processOutput(last.c_str(), static_cast<int>(last.size()) + 1)) {
                setSelectType(0);
                return;
            }
        }
    }
    closeReadHandle();
    // May delete this pipe.
    mCallback->pipeGotEOF();
}

bool RedirectOutPipe::ProcessLineByLine(const char* data, int length) {
    if (length > 0) {
        // With "a\r" and then "\nb", the line "a" went out with the first chunk; dropping the line
        // feed avoids an extra empty line.
        if (mSkipLeadingLF && data[0] == '\n') {
            ++data;
            --length;
        }
        mSkipLeadingLF = false;
        mLineBuffer.append(data, static_cast<size_t>(length));
    }
    while (!mLineBuffer.empty()) {
        // The earliest break ends the line, whichever kind it is.
        size_t at = mLineBuffer.find_first_of("\r\n");
        if (at == std::string::npos) break;
        // For "ab\r\ncd", at is 2, the callback gets "ab" with length 3, four bytes are dropped
        // and "cd" remains.
        bool wasCR = mLineBuffer[at] == '\r';
        mLineBuffer[at] = '\0';
        bool accepted = mCallback->processOutput(mLineBuffer.data(), static_cast<int>(at) + 1);
        size_t drop = at + 1;
        if (drop < mLineBuffer.size() && mLineBuffer[drop] == '\n')
            ++drop;
        else if (drop == mLineBuffer.size() && wasCR)
            mSkipLeadingLF = true;
        // Removed even when the callback returns false: that asks for a pause, not for the same
        // line again.
        mLineBuffer.erase(0, drop);
        if (!accepted) return false;
    }
    return true;
}
