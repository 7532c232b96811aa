#pragma once
// The command line for the user interfaces: the "debugCmd" command of
// "DeviceSettings" runs one command line and answers what it printed.
// Holds one engine client (capturing its output) and one full-permission
// session for its whole life, so a transaction opened by one command line
// stays open for the next.
//
// Threads: main loop only (the database's command dispatch). Owned by
// CLIHandler's client list.
#include "db/CommandListener.h"
#include "libagent/CLIClient.h"

class CLIGUIHandler : public CLIClient, public CommandListener {
public:
    CLIGUIHandler();
    ~CLIGUIHandler() override;

    void SetCLIDef(cli_def* shared) override;
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;

private:
    cli_def* mCLIDef = nullptr;
};
