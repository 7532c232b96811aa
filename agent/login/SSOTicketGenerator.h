#pragma once
// "getSSOTicket" of DeviceStatus: asks the portal, over the management
// connection, for a session token that signs the browser in to the portal.
// Each command has its own portal request and answer channel, so one
// portal answer never answers two commands. While the connection is down
// nothing is sent and the command ends at its time-out. Main thread; the
// management module outlives the generator.
#include "db/CommandListener.h"

class DB;
class ManagementModule;

class SSOTicketGenerator : public CommandListener {
public:
    static constexpr int kTimeoutSeconds = 60;

    SSOTicketGenerator(DB* db, ManagementModule* management) : mDB(db), mManagement(management) {}

    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override;

private:
    DB* mDB;
    ManagementModule* mManagement;
};
