/*
 * Answers a read of the root with one fixed Logger query and throws DBException for the rest.
 */
#include "libmodules/LogsDBEngine.h"

#include "db/DBException.h"
#include "libmodules/Logger.h"

LogsDBEngine::LogsDBEngine(DB* db, Logger* logger) : DBEngine(db, "logs"), mLogger(logger) {}

DataSet LogsDBEngine::get(const std::vector<std::string>& path) {
    if (!path.empty()) throw DBException(("Logs db - path  " + path[0] + " not supported").c_str());
    return mLogger->Query(0, 7, 0, 50, 100, true, "", "", 0);
}

DataSet LogsDBEngine::set(const std::vector<std::string>&, DataSet) {
    throw DBException("Logs DB does not support updates");
}

// Nothing is pending here, since set refuses every change.
void LogsDBEngine::flush() {}
