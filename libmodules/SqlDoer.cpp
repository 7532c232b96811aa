#include "libmodules/SqlDoer.h"

#include "common/Dlog.h"

SqlDoer::SqlDoer(const std::string& name, sqlite3* connection)
    : mConnection(connection), mName(name) {}

int SqlDoer::fail(const std::string& sql, const char* message) {
    DlogFunc(DLOG_DEBUG, "SQlite error in %s doing %s", mName.c_str(), sql.c_str());
    DlogFunc(DLOG_DEBUG, "SQlite error: %s", message ? message : "");
    return 1;
}

int SqlDoer::execute(const std::string& sql) {
    char* message = nullptr;
    mLastError = sqlite3_exec(mConnection, sql.c_str(), nullptr, nullptr, &message);
    if (mLastError == SQLITE_OK) return 0;
    fail(sql, message ? message : sqlite3_errstr(mLastError));
    sqlite3_free(message);
    return 1;
}

int SqlDoer::executeBound(const std::string& sql, const std::initializer_list<std::string>& texts) {
    sqlite3_stmt* statement = nullptr;
    mLastError = sqlite3_prepare_v2(mConnection, sql.c_str(), -1, &statement, nullptr);
    if (mLastError == SQLITE_OK) {
        int index = 1;
        for (const std::string& text : texts) {
            mLastError = sqlite3_bind_text(statement, index++, text.c_str(),
                                           static_cast<int>(text.size()), SQLITE_TRANSIENT);
            if (mLastError != SQLITE_OK) break;
        }
        while (mLastError == SQLITE_OK || mLastError == SQLITE_ROW)
            mLastError = sqlite3_step(statement);
        if (mLastError == SQLITE_DONE) mLastError = SQLITE_OK;
    }
    if (mLastError != SQLITE_OK) {
        // The extended code of a failed step is the connection's; keep the
        // primary one so callers can tell a damaged file apart.
        if (statement) mLastError = sqlite3_errcode(mConnection) & 0xff;
        fail(sql, sqlite3_errmsg(mConnection));
    }
    sqlite3_finalize(statement);
    return mLastError == SQLITE_OK ? 0 : 1;
}
