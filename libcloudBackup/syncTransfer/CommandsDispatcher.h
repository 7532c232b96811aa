#pragma once
// Answers the two "CloudSyncSettings" commands by which a user interface
// takes a folder out of sync, "removeFromCloudSync" and "stopSyncingFolder":
// the engine stops syncing the folder and the answer carries
// "RemoveCumuloRC" ("OK", or the enumeration's value 1 when the folder was
// not synced).
// Ownership: made by the agent core after the engine; both pointers are
// borrowed and outlive it. Threads: main thread (commands are dispatched
// there).
#include "db/CommandListener.h"

class DB;
class RequestGenerator;

class CommandsDispatcher : public CommandListener {
public:
    static constexpr const char* CLASS_NAME = "CloudSyncSettings";

    CommandsDispatcher(DB* db, RequestGenerator* engine);
    ~CommandsDispatcher() override;
    CommandsDispatcher(const CommandsDispatcher&) = delete;
    CommandsDispatcher& operator=(const CommandsDispatcher&) = delete;

    // Every command is answered through executeOngoing.
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;

private:
    DB* db;
    RequestGenerator* requestGenerator;
};
