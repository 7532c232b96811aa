#pragma once
// The event-log entries of the database layer (codes 40001 to 40008, and
// 30005 naming the last missing value). The database installs the
// writer once it exists; before that an entry only reaches the debug trace.
// Any thread may write; the writer must accept calls from any thread.
#include <string>

typedef void (*DBLogWriter)(int code, const std::string& user, const std::string& details);

void setDBLogWriter(DBLogWriter writer);
void LogHelper(int code, const std::string& user, const std::string& details);

void DBLogFirmwareChanged(const std::string& previous, const std::string& current,
                          const std::string& user);
void DBLogResetDB(const std::string& user);
void DBLogDBNotSaved(const std::string& user);
void DBLogImportSucceeded(const std::string& user);
void DBLogImportFailed(const std::string& user);
void DBLogResetField(const std::string& field, const std::string& problem, const std::string& user);
void DBLogRemoveField(const std::string& field, const std::string& user);
void DBLogRemoveArrayElement(const std::string& type, const std::string& problem,
                             const std::string& user);
