#include "libmodules/Logger_SqliteHelper.h"

Logger_SqliteHelper::Logger_SqliteHelper(const std::string& name, sqlite3* connection,
                                         const std::string& databaseName, const std::string& path)
    : mDoer(name, connection), mDatabaseName(databaseName), mPath(path) {}

int Logger_SqliteHelper::setPragma(const std::string& pragma) {
    return mDoer.execute("PRAGMA " + mDatabaseName + "." + pragma + ";");
}

int Logger_SqliteHelper::activateWal() {
    return setPragma("journal_mode = WAL");
}

int Logger_SqliteHelper::setSyncMode() {
    return setPragma("synchronous = NORMAL");
}

int Logger_SqliteHelper::attach() {
    return mDoer.executeBound("ATTACH DATABASE ?1 AS " + mDatabaseName + ";", {mPath});
}

int Logger_SqliteHelper::attach_and_set_pragmas() {
    if (attach() != 0 || activateWal() != 0 || setSyncMode() != 0) return 1;
    return 0;
}

bool Logger_SqliteHelper::isCorrupted() const {
    // The low byte is the primary code: extended 267 (256 + 11) becomes 11, SQLITE_CORRUPT.
    int code = mDoer.getLastError() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}
