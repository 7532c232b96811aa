#pragma once
// The base of the backup commands: the request goes to "/status/agent/";
// once the agent accepted it, "--background" ends the command with one
// line, and otherwise the command waits for what it asked for (follow).
#include "cli/CLICommand.h"

class BackupCommand : public CLICommand {
public:
    std::string getPath() override { return "/status/agent/"; }
    int resultHandler(BackupConn& conn) override;

protected:
    // Waits for the outcome of the accepted request and tells it; the
    // result code.
    virtual int follow(BackupConn& conn) = 0;
    // The command word as typed, which the messages repeat.
    std::string typedWord() const { return mCmdName->sval[0]; }
};
