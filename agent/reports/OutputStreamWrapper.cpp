/*
 * Forwards the archive writer's blocks and its close to the command.
 */
#include "agent/reports/OutputStreamWrapper.h"

#include "agent/reports/SupportReportCommand.h"

void OutputStreamWrapper::write(char* data, int length) { mCommand->write(data, length); }

void OutputStreamWrapper::close() { mCommand->endResponse(); }
