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

    // The kind of API request and its outcome.
    enum class Method { Put = 0, Delete = 1, Post = 2, Get = 3, Other = 4 };
    enum class Result { Success = 0, Failure = 1 };
    // One API command as the deep audit records it: the path it ran on, its
    // name and its parameters.
    struct AuditedCommand {
        std::string path;
        std::string name;
        std::string params;
    };
    // One API command and one API request for the deep audit. An event log
    // that keeps no deep audit leaves them as they are: they record nothing.
    virtual void LogDBCommandAuditMsg(const std::string& /*section*/, Method /*method*/, Result /*result*/,
                                      const std::string& /*failureReason*/, const AuditedCommand& /*command*/,
                                      const std::string& /*sessionId*/, const std::string& /*extraText*/,
                                      const std::string& /*source*/) {}
    virtual void LogAuditMsg(const std::string& /*section*/, Method /*method*/, Result /*result*/,
                             const std::string& /*failureReason*/, const std::string& /*uri*/,
                             const std::string& /*sessionId*/, const std::string& /*details*/,
                             const std::string& /*source*/) {}
};
