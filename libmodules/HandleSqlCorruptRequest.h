#pragma once
// Carries a damaged-log-database report from the read connection's thread
// to the main loop, where the logger recovers. Posted with
// Logger::postToMainLoop; deletes itself after it ran, or the logger drops
// it when the logger goes first.
#include "libagent/GenericCommand.h"

class Logger;

class HandleSqlCorruptRequest : public GenericCommand {
public:
    explicit HandleSqlCorruptRequest(Logger* logger) : mLogger(logger) {}
    void operator()() override;

private:
    Logger* mLogger;
};
