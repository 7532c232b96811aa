#include "libagent/TaskEnums.h"

#include "common/StringUtils.h"
#include "db/DBException.h"


namespace {
// Options in ordinal order, as the configuration schema declares them.
const char* const kTaskRunningStatus[] = {"waiting",   "running", "disabled",
                                          "stopping",  "retrying", "completed",
                                          "failed",    "completed with warnings",
                                          "stopped"};
const char* const kScheduleType[] = {"never",   "hourly",   "daily", "weekly",
                                     "monthly", "interval", "window"};

template <size_t N>
std::string optionText(const char* const (&options)[N], const char* enumName, int ordinal) {
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= N) {
        std::string n = StringUtils::i2s(ordinal);
        throw DBException("BUG - can't find ordinal" + n + " in enum " + enumName,
                          DBEX_TYPE_MISMATCH, "", n, enumName);
    }
    return options[ordinal];
}

template <size_t N>
int optionOrdinal(const char* const (&options)[N], const std::string& text) {
    for (size_t i = 0; i < N; ++i)
        if (text == options[i]) return static_cast<int>(i);
    return -1;
}
}  // namespace

std::string taskRunningStatusString(int ordinal) {
    return optionText(kTaskRunningStatus, "TaskRunningStatus", ordinal);
}

int taskRunningStatusOrdinal(const std::string& text) {
    return optionOrdinal(kTaskRunningStatus, text);
}

std::string scheduleTypeString(int ordinal) {
    return optionText(kScheduleType, "ScheduleType", ordinal);
}

int scheduleTypeOrdinal(const std::string& text) { return optionOrdinal(kScheduleType, text); }
