#pragma once
// The two schema enumerations that task code converts: "TaskRunningStatus"
// (the E_TaskRunningStatus ordinals) and "ScheduleType" (TaskSchedule::mMode),
// through the running schema (Schema::instance()): a text that is not an
// option reads as -1, an ordinal without a text throws the DBException
// "BUG - can't find ordinal<n> in enum <name>". Without a running schema
// every text reads as -1 and every ordinal throws. Any thread.
#include <string>

// An ordinal of "TaskRunningStatus"; -1 for a persisted text it does not know.
using E_TaskRunningStatus = int;

enum : E_TaskRunningStatus {
    TASK_STATUS_WAITING = 0,
    TASK_STATUS_RUNNING = 1,
    TASK_STATUS_DISABLED = 2,
    TASK_STATUS_COMPLETED = 5,
    TASK_STATUS_FAILED = 6,
    TASK_STATUS_STOPPED = 8,
    TASK_STATUS_WARNINGS = 9,
};

std::string taskRunningStatusString(int ordinal);
int taskRunningStatusOrdinal(const std::string& text);

std::string scheduleTypeString(int ordinal);
int scheduleTypeOrdinal(const std::string& text);
