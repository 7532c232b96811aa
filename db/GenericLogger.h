#pragma once
// The event log as the database sees it. The event log implements it and the
// agent core hands it over with DB::setGenericLogger. Both calls may come
// from the main thread while a commit runs; Log may come from any thread, so
// an implementation must accept calls from any thread and must not call back
// into a commit.
#include <string>

class DBTransaction;

class GenericLogger {
public:
    virtual ~GenericLogger() = default;
    // Hands one entry to the event log; failures are the event log's own.
    virtual void Log(int code, const std::string& source, const std::string& details) = 0;
    // Audit of a commit's pending changes, called after the reference check
    // and before storing. Reads tx, changes nothing in it.
    virtual void LogDBCommitAuditMsgs(DBTransaction* tx) = 0;
};
