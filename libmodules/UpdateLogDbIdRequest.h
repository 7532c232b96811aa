#pragma once
// Publishes the id of the log database in use after a switch. Posted from
// the read connection's worker; runs on the main loop, which alone commits,
// and deletes itself there.
#include "libagent/GenericCommand.h"

class Logger;

class UpdateLogDbIdRequest : public GenericCommand {
public:
    explicit UpdateLogDbIdRequest(Logger* logger) : mLogger(logger) {}
    void operator()() override;

private:
    Logger* mLogger;
};
