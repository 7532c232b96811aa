#pragma once
// The event log wired to a configuration database of the shipped schema in
// a private folder, as the agent wires them: the logger with its settings,
// a test storage helper, the logger installed as the database's generic
// logger, then the start-up replay. Adds one test-only class with a
// password to the configuration so secrets can be followed into the log.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/ConsumersManager.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerSettings.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/TestFSHelper.h"
#include "tests/support/DBTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

using dbtest::exists;
using dbtest::readAll;

// Rows of a database file read through its own connection; texts joined by "|".
inline std::vector<std::string> fileRows(const std::string& file, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return out;
    }
    // A retired read connection may be closing the file (and checkpointing).
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
        }
        out.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

class LoggerDBFixture : public ::testing::Test {
protected:
    static constexpr unsigned long long kVersion = 0x0006000002AF0002ULL;

    void SetUp() override {
        std::string schema = readAll(fixturePath("../../res/schema.xml"));
        const std::string config = "    <class id=\"Config\">\n";
        const size_t at = schema.find(config);
        ASSERT_NE(std::string::npos, at);
        schema.insert(at + config.size(), "        <field id=\"account\" type=\"TestAccount\"/>\n");
        schema.insert(
            at,
            "    <class id=\"TestAccount\">\n"
            "        <field id=\"name\" type=\"str\"><default><val>n</val></default></field>\n"
            "        <field id=\"password\" type=\"password\" mandatory=\"false\"/>\n"
            "    </class>\n");
        testdb::makeDBFolders(mTemp, schema);
        mOldLevel = gDLevel;
        db = DB::instance();
        Logger::was_logged = false;
    }

    void TearDown() override {
        stopLogger();
        // A raised server event builds the manager over this database.
        ConsumersManager::resetInstance();
        delete db;
        db = nullptr;
        Paths::clearOverrides();
        gDLevel = mOldLevel;
    }

    // The logger as the agent core creates it, optionally with the helper.
    void startLogger(bool withHelper = true) {
        logger.reset(new Logger(LOG_SOURCE_AGENT, db, uniqueUri()));
        logger->InitDB();
        Logger::mInstance = logger.get();
        if (withHelper) logger->SetFSHelper(new TestFSHelper(&fs));
        db->setGenericLogger(logger.get());
    }

    // The configuration loaded and replayed to the listeners.
    void startConfig() {
        store.reset(new DefaultCfgStoreHelper(mTemp / "db/db.xml"));
        db->initPersistent(kVersion, store.get());
        gDLevel = DLOG_ERROR;
    }

    void stopLogger() {
        if (!logger) return;
        db->setGenericLogger(nullptr);
        ServiceDispatcher::instance()->execDeferred();
        logger.reset();
        ServiceDispatcher::instance()->execDeferred();
    }

    // A fresh database and logger over the same folders: a restart.
    void restart(bool withHelper = true) {
        stopLogger();
        ConsumersManager::resetInstance();
        delete DB::instance();
        db = DB::instance();
        startLogger(withHelper);
        startConfig();
    }

    // Runs the main loop's deferred work until cond holds; false after
    // eventually's bound.
    template <typename Cond>
    bool pump(Cond cond) {
        return agenttest::eventually([&] {
            ServiceDispatcher::instance()->execDeferred();
            return cond();
        });
    }

    // Waits until every entry queued so far is stored and the switches and
    // queries queued so far have run and reported back.
    void settle() {
        static std::atomic<int> marker{0};
        const std::string details = "details:settle" + std::to_string(++marker);
        logger->Log(30004, "settle", details);
        ASSERT_TRUE(pump([&] { return countWhere("details = '" + details + "'") == 1; }));
        ASSERT_TRUE(pump([&] { return logger->getInquirer() != nullptr; }));
    }

    // Entries of the log in use, read through the logger's own query path.
    long long countWhere(const std::string& where) {
        std::string table = logger->getAttachedName().empty() ? std::string("logs")
                                                              : logger->getAttachedName() + ".logs";
        sqlite3_stmt* statement = nullptr;
        sqlite3_mutex_enter(logger->getLogDBLock());
        long long n = -1;
        const std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + where;
        if (sqlite3_prepare_v2(logger->getConnection(), sql.c_str(), -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_mutex_leave(logger->getLogDBLock());
        return n;
    }
    std::vector<std::string> rowsWhere(const std::string& columns, const std::string& where) {
        std::string table = logger->getAttachedName().empty() ? std::string("logs")
                                                              : logger->getAttachedName() + ".logs";
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        sqlite3_mutex_enter(logger->getLogDBLock());
        const std::string sql =
            "SELECT " + columns + " FROM " + table + " WHERE " + where + " ORDER BY id";
        if (sqlite3_prepare_v2(logger->getConnection(), sql.c_str(), -1, &statement, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const unsigned char* text = sqlite3_column_text(statement, i);
                    row += (i ? "|" : "") +
                           std::string(text ? reinterpret_cast<const char*>(text) : "");
                }
                out.push_back(row);
            }
        } else {
            ADD_FAILURE() << sql;
        }
        sqlite3_finalize(statement);
        sqlite3_mutex_leave(logger->getLogDBLock());
        return out;
    }

    // Commits one change of the settings; the commit's result.
    bool commitSetting(const std::string& member, DataSet value,
                       const std::string& user = "admin") {
        return dbtest::commitOne(db, std::string(LoggerSettings::kSettingsPath) + "/" + member, value, user);
    }

    TempDir mTemp;
    DB* db = nullptr;
    TestFSHelper::State fs;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    uint32_t mOldLevel = 0;
};

}  // namespace logtest
