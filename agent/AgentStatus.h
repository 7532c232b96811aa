#pragma once
// Publishes what the agent is under "/status/agent" once the configuration
// is loaded, and acts on the debugging switches under "/status/debug":
// "telnetMode" opens or closes the telnet command line (on 127.0.0.1 only,
// at the port of the paths table), "logToFile" sends the debug trace to the
// log file or back to the console. Turning telnet on is refused to
// sessions without full permission, and the command line admits only root
// and members of the local socket's group.
//
// Threads: main loop only, inside configuration-database transactions. One
// instance, held by AGENTSTATUS_init/AGENTSTATUS_term.
#include "db/DBListener.h"

#include <string>

class AgentStatus : public DBListener {
public:
    AgentStatus(DB* db, const std::string& workingDir, const std::string& clientContext);
    ~AgentStatus() override;

    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "agent status"; }

    // The address the telnet listener binds: local users only.
    static const char* const kTelnetAddress;

private:
    void publishDetails();

    DB* mDB;
    std::string mWorkingDir;
    std::string mClientContext;
    bool mDetailsPublished = false;
};

void AGENTSTATUS_init(DB* db, std::string workingDir, std::string clientContext);
void AGENTSTATUS_term();
