#pragma once
// The agent's unit tests: the real schema in a private etc folder, the data
// folder beside it, both moved there through the paths table; the database
// is deleted after each test.
#include "common/AgentVersion.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/ConsumersManager.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace agenttest {

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AgentDBFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(etcDir().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dbDir().c_str(), 0755), 0);
        mTemp.writeFile("etc/schema.xml", readAll(sourcePath("res/schema.xml")));
        Paths::setOverride(PathId::EtcDir, etcDir());
        Paths::setOverride(PathId::DbDir, dbDir() + "/");
        db = DB::instance();
    }

    void TearDown() override {
        // A raised server event builds the manager over this database.
        ConsumersManager::resetInstance();
        delete DB::instance();
        Paths::clearOverrides();
    }

    std::string etcDir() const { return mTemp / "etc"; }
    std::string dbDir() const { return mTemp / "db"; }

    // Loads the configuration: every registered listener gets its first
    // notification.
    void start() {
        helper.reset(new DefaultCfgStoreHelper(dbDir() + "/db.xml"));
        db->initPersistent(getVersion(), helper.get());
    }

    // Commits one set; false when a listener refused.
    bool commitSet(const std::string& path, DataSet value) {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("test");
        db->set(path, value, tx.get(), true, false);
        return db->commit(tx.get());
    }

    DataSet read(const std::string& path) { return db->get(path, nullptr, true, false); }

    TempDir mTemp;
    DB* db = nullptr;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
};

}  // namespace agenttest
