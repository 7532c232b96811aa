#pragma once
// The handle of a command that answers later through its CmdResponseIface.
// Main thread only. After abortCommand() the command never calls the
// client's answer channel.
class OngoingCommandIface {
public:
    virtual ~OngoingCommandIface() = default;
    virtual void abortCommand() = 0;
    // Seconds the client should wait for the answer.
    virtual int getTimeout() = 0;
};
