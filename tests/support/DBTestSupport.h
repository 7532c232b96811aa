#pragma once
// The database tests' equipment, shared with the event-log fixture: a
// database on the fixture schema in a private folder (etc and db folders
// under a TempDir, moved there through the paths table; the database is
// deleted again after each test), a one-change commit, a logger that
// records what the database hands to the event log, and a scriptable path
// listener.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/GenericLogger.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dbtest {

inline std::string fixture(const std::string& name) { return sourcePath("tests/fixtures/db/" + name); }

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Commits one set in a transaction of its own; the commit's result.
inline bool commitOne(DB* db, const std::string& path, DataSet value, const std::string& user = "test") {
    std::unique_ptr<DBTransaction> tx = db->startTransaction(user);
    db->set(path, value, tx.get(), false, false);
    return db->commit(tx.get());
}

class RecordingLogger : public GenericLogger {
public:
    void Log(int code, const std::string&, const std::string& details) override {
        entries.emplace_back(code, details);
    }
    void LogDBCommitAuditMsgs(DBTransaction*) override { ++audits; }
    int count(int code) const {
        int n = 0;
        for (const auto& e : entries) n += e.first == code;
        return n;
    }

    std::vector<std::pair<int, std::string>> entries;
    int audits = 0;
};

// A listener whose steps are functions; it records what it was called with.
class ScriptedListener : public DBListener {
public:
    explicit ScriptedListener(std::string name) : mName(std::move(name)) {}

    bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                  std::vector<std::string>*) override {
        calls.push_back("canonize " + path);
        return onCanonize ? onCanonize(db, tx, path, data) : false;
    }
    bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override {
        calls.push_back("verify " + path);
        return onVerify ? onVerify(db, tx, path, data) : true;
    }
    void apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) override {
        calls.push_back("apply " + path);
        applyNotifyAll.push_back(tx->notifyAll);
        if (onApply) onApply(data);
    }
    void migrate(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                 unsigned long long from, unsigned long long to) override {
        calls.push_back("migrate " + path);
        if (onMigrate) onMigrate(db, tx, path, data, from, to);
    }
    const char* name() override { return mName.c_str(); }

    std::function<bool(DB*, DBTransaction*, const std::string&, DataSet)> onCanonize;
    std::function<bool(DB*, DBTransaction*, const std::string&, DataSet)> onVerify;
    std::function<void(DataSet)> onApply;
    std::function<void(DB*, DBTransaction*, const std::string&, DataSet, unsigned long long,
                       unsigned long long)>
        onMigrate;
    std::vector<std::string> calls;
    std::vector<bool> applyNotifyAll;

private:
    std::string mName;
};

class DBFixture : public ::testing::Test {
protected:
    static constexpr unsigned long long kVersion = 0x0006000002AF0002ULL;  // 6.0.687.2

    void SetUp() override {
        testdb::makeDBFolders(mTemp, readAll(fixture("schema.xml")));
        db = DB::instance();
        db->setGenericLogger(&logger);
    }

    void TearDown() override {
        delete DB::instance();
        Paths::clearOverrides();
    }

    std::string etcDir() const { return mTemp / "etc"; }
    std::string dbDir() const { return mTemp / "db"; }
    std::string dbFile() const { return Paths::get(PathId::DbDir) + "/db.xml"; }

    void start(unsigned long long version = kVersion) {
        helper.reset(new DefaultCfgStoreHelper(dbFile()));
        db->initPersistent(version, helper.get());
    }

    // Commits one set; the commit's result.
    bool commitSet(const std::string& path, DataSet value) { return commitOne(db, path, value); }

    TempDir mTemp;
    DB* db = nullptr;
    RecordingLogger logger;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
};

}  // namespace dbtest
