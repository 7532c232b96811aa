#pragma once
// Moves the log database to the configured volume on the read connection's
// worker, after the queries queued before it; on success it has the new
// database's id published from the main loop. No answer channel. Owns the
// ReadySettings it is given (freed after the switch or when dropped).
// The transaction only travels with it: a switch prepared with
// ReadySettings never reads it, so it may be gone by then.
#include "libagent/RequestAsync.h"

#include <string>

class DBTransaction;
class Logger;
struct ReadySettings;

class LoggerSwitchRequest : public RequestAsync {
public:
    LoggerSwitchRequest(Logger* logger, DBTransaction* transaction, const std::string& volume,
                        ReadySettings* settings);
    ~LoggerSwitchRequest() override;

    void performRequest() override;

private:
    Logger* mLogger;
    DBTransaction* mTransaction;
    std::string mVolume;
    ReadySettings* mSettings;
};
