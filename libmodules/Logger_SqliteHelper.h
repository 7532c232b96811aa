#pragma once
// Attaches a persistent event-log file to a connection under a name and
// sets that database's pragmas, telling a damaged file (isCorrupted) apart
// from other failures. Failures are traced and returned, never thrown.
// No lock, as SqlDoer.
#include "libmodules/SqlDoer.h"

#include <string>

class Logger_SqliteHelper {
public:
    Logger_SqliteHelper(const std::string& name, sqlite3* connection,
                        const std::string& databaseName, const std::string& path);

    // "PRAGMA <db>.<pragma>;"; 0 or 1.
    int setPragma(const std::string& pragma);
    int activateWal();
    int setSyncMode();
    // The path is bound, so any character in it is taken literally.
    int attach();
    // attach, WAL, synchronous NORMAL; stops at the first failure with 1.
    int attach_and_set_pragmas();
    int getLastError() const { return mDoer.getLastError(); }
    bool isCorrupted() const;

private:
    SqlDoer mDoer;
    std::string mDatabaseName;
    std::string mPath;
};
