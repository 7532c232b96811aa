#pragma once
// An anonymous pipe whose write end becomes a child's standard output and
// whose read end the main loop reads, handing the output to the callback in
// raw chunks or line by line. The callback can pause reading (processOutput
// returns false) until resume(); the end of output is reported once through
// pipeGotEOF. Main thread only. The callback must outlive the pipe.
#include "libagent/EventHandler.h"
#include "libagent/RedirectOutPipeCallback.h"

#include <string>

class RedirectOutPipe : public EventHandler {
public:
    RedirectOutPipe(RedirectOutPipeCallback* callback, bool lineByLine);
    ~RedirectOutPipe() override;

    void handleEvents() override { process(); }

    // -1 when the pipe could not be created or the end is closed.
    int getReadFd() const { return mReadFd; }
    int getWriteFd() const { return mWriteFd; }
    void closeReadHandle();
    // The owner closes its copy of the write end once the child has it.
    void closeWriteHandle();
    void resume();

private:
    void process();
    // false when the callback paused reading.
    bool ProcessLineByLine(const char* data, int length);

    int mReadFd = -1;
    int mWriteFd = -1;
    RedirectOutPipeCallback* mCallback;
    bool mLineByLine;
    std::string mLineBuffer;
    // A carriage return ended the last data, so a line feed that opens the
    // next data belongs to the same break.
    bool mSkipLeadingLF = false;
};
