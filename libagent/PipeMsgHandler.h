#pragma once
// A receiver of message-pipe lines, registered with MessagePipe under the
// exact first word of the lines it wants. Called on the main thread.
class PipeMsgHandler {
public:
    virtual ~PipeMsgHandler() = default;
    // text is what follows the first blank of the line, or null when the line
    // has no blank. The result is not used.
    virtual int MsgHandler(const char* text) = 0;
};
