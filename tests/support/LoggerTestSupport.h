#pragma once
// Shared pieces of the event-log tests: the fixture catalogue as the running
// schema, a logger on its own in-memory database, an injectable wall clock,
// and a side connection to read the rows back.
#include "common/Dlog.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/Logger.h"
#include "libmodules/SqliteLock.h"
#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tinyxml.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace logtest {

inline std::string fixturePath(const std::string& name) { return sourcePath("tests/fixtures/" + name); }

// The fixture catalogue, loaded once per test binary and kept as the
// running schema.
inline Schema* logSchema() {
    static TiXmlDocument* document = nullptr;
    static Schema* schema = nullptr;
    if (!schema) {
        document = new TiXmlDocument(fixturePath("log/schema.xml").c_str());
        if (!document->LoadFile()) throw std::runtime_error("cannot load the log fixture schema");
        schema = new Schema(document->RootElement());
    }
    Schema::setInstance(schema);
    return schema;
}

inline std::string uniqueUri() {
    static std::atomic<int> counter{0};
    return "file:logger_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
           "?mode=memory&cache=shared";
}

// Loads the configuration in the agent's order: the event log starts
// first, so that its settings listener is registered before the database
// serves and the load replays to it. Started by a first event instead, it
// would register on a serving database, which the database reports as an
// order fault. The caller ends the logger before the database goes.
inline void loadAfterTheEventLog(DB& db, DBPersistenceHelper& store, unsigned long long version = 1) {
    Logger::instance(LOG_SOURCE_AGENT);
    db.initPersistent(version, &store);
}

// Ends, when it goes, the event logger that code under test started on
// the process's database. Declared after that database, it goes first: a
// logger left behind keeps the database's address, and a later test's
// clean-up that ends it reaches a database long gone.
class StartedLoggerEnd {
public:
    StartedLoggerEnd() = default;
    ~StartedLoggerEnd() { delete Logger::mInstance.load(); }
    StartedLoggerEnd(const StartedLoggerEnd&) = delete;
    StartedLoggerEnd& operator=(const StartedLoggerEnd&) = delete;
};

// A logger on its own in-memory database, installed as the singleton. Its
// catalogue comes from the fixture schema unless another one is given.
class TestLogger {
public:
    explicit TestLogger(E_LogSourceType type = LOG_SOURCE_AGENT, Schema* schema = nullptr) {
        if (schema)
            Schema::setInstance(schema);
        else
            logSchema();
        mLogger.reset(new Logger(type, nullptr, uniqueUri()));
        mLogger->InitDB();
        Logger::mInstance = mLogger.get();
        if (sqlite3_open_v2(mLogger->getMemDbUri().c_str(), &mSide,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the side connection");
        // Reads must not lock the writer out of the shared cache.
        sqlite3_exec(mSide, "PRAGMA read_uncommitted = true;", nullptr, nullptr, nullptr);
    }
    ~TestLogger() {
        sqlite3_close_v2(mSide);
        mLogger.reset();
    }
    Logger* operator->() const { return mLogger.get(); }
    Logger* get() const { return mLogger.get(); }

    // Runs SQL on the side connection; rows as texts joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(mSide, sql.c_str(), -1, &statement, nullptr))
            << sql << ": " << sqlite3_errmsg(mSide);
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row +=
                    (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(statement);
        return out;
    }
    long long count(const std::string& where = "1") {
        std::vector<std::string> result = rows("SELECT COUNT(*) FROM logs WHERE " + where);
        return result.empty() ? -1 : std::stoll(result[0]);
    }
    void exec(const std::string& sql) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(mSide, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    }
    // Waits until the condition on the rows holds (the writer is
    // asynchronous).
    bool waitFor(const std::string& where, long long expected) {
        return agenttest::eventually([&] { return count(where) == expected; });
    }
    // Logs a marker entry and waits until it is committed, so every entry
    // queued before it has been handled and no write of the logger is open.
    bool drain() {
        static std::atomic<int> marker{0};
        std::string details = "a:drain" + std::to_string(++marker);
        mLogger->Log(90001, "drain", details);
        const std::string where = "details = '" + details + "'";
        if (!waitFor(where, 1)) return false;
        // The side connection reads uncommitted rows; the writer holds the
        // log-database lock until the batch with the marker has ended.
        SqliteLock ended(mLogger->getLogDBLock());
        return count(where) == 1;
    }

private:
    std::unique_ptr<Logger> mLogger;
    sqlite3* mSide = nullptr;
};

// Keeps the trace quiet for the duration of a test.
class QuietTrace {
public:
    explicit QuietTrace(uint32_t level = DLOG_ERROR) : mOld(gDLevel.load()) { gDLevel = level; }
    ~QuietTrace() { gDLevel = mOld; }

private:
    uint32_t mOld;
};

}  // namespace logtest
