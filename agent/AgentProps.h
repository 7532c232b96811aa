#pragma once
// What the agent is on this platform: its type, the operating system's name,
// its capability flags and its id, kept in the id file of the paths table.
// One instance, created on first use and never freed. getInstance and the
// flags are read on the main thread; getId reads and writes the id file
// without a lock.
#include <string>
#include <vector>

enum E_AgentType { AGENT_TYPE_WORKSTATION = 1, AGENT_TYPE_SERVER = 2, AGENT_TYPE_VDI = 3 };

class AgentProps {
public:
    static AgentProps* getInstance();

    // Nothing to prepare on this platform.
    void init(bool dbExisted);
    // osDetails is left as it is.
    void getAgentType(E_AgentType& type, std::string& osName, std::vector<std::string>& osDetails);
    // The id file's first line; a missing id file (or anything but a regular
    // file at its path) is first replaced by a new UUID.
    std::string getId();

    // The capabilities that the agent status publishes.
    const bool mSupportBM = false;
    const bool mSupportApps = false;
    const bool mSupportShell = true;
    const bool mSupportOutlookPlugin = false;
    const bool mSupportEditOnline = false;
    const bool mSupportSqlBackup = false;
    const bool mSupportCachingMode = false;
    // Handed to the management module.
    const bool mEighthFlag = false;

private:
    AgentProps() = default;
};
