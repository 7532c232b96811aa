#pragma once
// The read-only configuration-database engine "logs": reading its root
// answers the 50 newest entries of the last 100 days; deeper paths and every
// change are refused. Its queries share the read connection's statements
// and are serialized with the connection's worker. Owned by the database.
#include "db/DBEngine.h"

class DB;
class Logger;

class LogsDBEngine : public DBEngine {
public:
    LogsDBEngine(DB* db, Logger* logger);

    DataSet get(const std::vector<std::string>& path) override;
    DataSet set(const std::vector<std::string>& path, DataSet data) override;
    void flush() override;

private:
    Logger* mLogger;
};
