/*
 * Wraps the schema's enumString and enumOrdinal for two enumerations; each name is kept in one
 * constant, so both directions of a conversion look in the same enumeration.
 */
#include "libagent/TaskEnums.h"

#include "db/Schema.h"

namespace {
const char* const kTaskRunningStatus = "TaskRunningStatus";
const char* const kScheduleType = "ScheduleType";
}  // namespace

std::string taskRunningStatusString(int ordinal) {
    return enumString(kTaskRunningStatus, ordinal);
}

int taskRunningStatusOrdinal(const std::string& text) {
    return enumOrdinal(kTaskRunningStatus, text);
}

std::string scheduleTypeString(int ordinal) { return enumString(kScheduleType, ordinal); }

int scheduleTypeOrdinal(const std::string& text) { return enumOrdinal(kScheduleType, text); }
