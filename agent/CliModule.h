#pragma once
// Runs the command lines of the configuration template
// ("/config/template" cliCommands) in order whenever the template changes
// after the command line was attached; the template present at start-up is
// not run. Holds one capturing engine client and one full-permission
// session.
//
// Threads: main loop only (the listener's apply step). Owned by
// CLIHandler's client list.
#include "db/DBListener.h"
#include "libagent/CLIClient.h"

class CliModule : public DBListener, public CLIClient {
public:
    explicit CliModule(DB* db);
    ~CliModule() override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "Cli Module"; }
    void SetCLIDef(cli_def* shared) override;

private:
    DB* mDB;
    cli_def* mCLIDef = nullptr;
};
