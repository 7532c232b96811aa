#pragma once
// "gettime" of DeviceStatus and "/proc/time": the agent's clocks, so a
// user interface can show the device's time beside its own. Stateless; any
// thread.
#include "db/CommandListener.h"
#include "db/ProcHandler.h"

class DateTimeListener : public CommandListener, public ProcHandler {
public:
    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    DataSet supply(const std::string& path) override;

    // {TimeGMT, LocalTime, uptime}.
    static DataSet timeDataSet();
};
