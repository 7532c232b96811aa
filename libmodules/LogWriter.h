#pragma once
// An extra sink of the asynchronous writer: sees every entry before it is
// stored, on the writer's worker thread. Owned by the writer.
#include "libmodules/LogEnums.h"

#include <string>

class LogWriter {
public:
    virtual ~LogWriter() = default;
    virtual void writeEntry(int code, E_LogTopic topic, E_LogSeverity severity,
                            const std::string& message, const std::string& username,
                            const std::string& details, long long time,
                            const std::string& source, E_LogSourceType sourceType) = 0;
};
