#pragma once
// Reader of a named FIFO on the main loop: splits what local programs write
// into lines and hands each to Handler(). The FIFO is created here with mode
// 0600 and accepted only when it is a FIFO owned by this process's user that
// nobody else may open, so only the daemon's user can send messages. Lines
// end at the first line feed, carriage return or backspace; a line that does
// not fit the buffer (more than 4094 characters) is dropped. Construct,
// destroy and read on the main thread.
#include "libagent/EventHandler.h"

#include <string>

class NASPipe : public EventHandler {
public:
    explicit NASPipe(const char* path);
    ~NASPipe() override;

    void handleEvents() override;
    // One line without its separator; the base does nothing.
    virtual void Handler(const char* line);

    // Whether the FIFO is open and watched.
    bool isOpen() const { return getSocket() >= 0; }

private:
    static constexpr int kBufferSize = 4096;

    bool openFifo();
    void closeFifo();
    void splitLines();

    std::string mPath;
    char mBuffer[kBufferSize];
    int mTotal = 0;
    const void* mem_guard;
};
