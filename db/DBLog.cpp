/*
 * Turns database events into a numeric code, a user and a details text, and hands them to a writer
 * function shared by the whole process. Events that carry values build their details in logPairs,
 * which logs a dropped-record entry instead when addToString reports the set incomplete; the rest
 * call LogHelper directly with empty details. LogHelper is the one place that calls the writer.
 */
#include "db/DBLog.h"

#include "common/DetailString.h"
#include "common/Dlog.h"

#include <atomic>
#include <initializer_list>
#include <utility>

namespace {

std::atomic<DBLogWriter> gWriter{nullptr};

// Holds pointers to the caller's strings, so a pair must not outlive the call that builds it.
typedef std::pair<const char*, const std::string*> Pair;

void logPairs(int code, const char* className, std::initializer_list<Pair> pairs,
              const std::string& user) {
    std::string details;
    std::string missing;
    bool first = true;
    bool complete = true;
    for (const Pair& p : pairs) addToString(details, p.first, *p.second, first, true, complete, missing);
    if (complete)
        LogHelper(code, user, details);
    else
        LogHelper(kRecordDroppedCode, user, droppedRecordDetails(className, missing));
}

}  // namespace

void setDBLogWriter(DBLogWriter writer) { gWriter = writer; }

void LogHelper(int code, const std::string& user, const std::string& details) {
    // Loads the pointer once, so that the writer tested for null is the one called even if
    // setDBLogWriter runs in between.
    DBLogWriter writer = gWriter;
    if (!writer) {
        DlogFunc(DLOG_DEBUG, "Cannot Log message, code: %d details: %s\n", code, details.c_str());
        return;
    }
    writer(code, user, details);
}

void DBLogFirmwareChanged(const std::string& previous, const std::string& current,
                          const std::string& user) {
    logPairs(40001, "FirmwareChanged", {{"previous", &previous}, {"current", &current}}, user);
}

void DBLogResetDB(const std::string& user) { LogHelper(40002, user, ""); }

void DBLogDBNotSaved(const std::string& user) { LogHelper(40003, user, ""); }

void DBLogImportSucceeded(const std::string& user) { LogHelper(40007, user, ""); }

void DBLogImportFailed(const std::string& user) { LogHelper(40008, user, ""); }

void DBLogResetField(const std::string& field, const std::string& problem, const std::string& user) {
    logPairs(40004, "ResetField", {{"field", &field}, {"problem", &problem}}, user);
}

void DBLogRemoveField(const std::string& field, const std::string& user) {
    logPairs(40005, "RemoveField", {{"field", &field}}, user);
}

void DBLogRemoveArrayElement(const std::string& type, const std::string& problem,
                             const std::string& user) {
    logPairs(40006, "RemoveArrayElement", {{"type", &type}, {"problem", &problem}}, user);
}
