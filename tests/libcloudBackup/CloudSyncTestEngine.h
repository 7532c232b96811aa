#pragma once
// The sync engine's tests' equipment: the owner's plain services, the
// platform's variable rule for the logical file system ("$PRIMARYUSER"
// from the password database, other names from the environment), and a
// fixture that builds the engine on the shipped schema, with the
// configuration loaded after it as the agent does.
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/Logger.h"
#include "libmodules/TaskScheduler.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/PlainSyncModuleServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ManagementModule;

namespace cloudsynctest {

class PasswdFSHelper : public BackupFSHelper {
public:
    DataSet getSeedingTargetVolumes() override { return DataSet::NullDataSet; }
    bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& values, const std::string& user,
                            bool) override {
        if (variable.empty() || variable[0] != '$') return false;
        if (variable == "$PRIMARYUSER" && !user.empty()) {
            struct passwd* entry = getpwnam(user.c_str());
            if (!entry || !entry->pw_dir) return false;
            values.emplace_back(entry->pw_dir);
            return true;
        }
        const char* value = std::getenv(variable.c_str() + 1);
        if (!value || !*value) return false;
        values.emplace_back(value);
        return true;
    }
};

class CloudSyncFixture : public ::testing::Test {
protected:
    void TearDown() override {
        engine.reset();
        store.reset();
        // Singletons the engine's errors and events started are bound to
        // this database: they go with it, and no logger thread outlives
        // the test.
        delete Logger::mInstance.load();
        ConsumersManager::resetInstance();
        // The scheduler and the task registry bind to the database of their
        // first use: the next test's database gets its own.
        TaskScheduler::resetInstance();
        // The event log's settings set the process's trace level from this
        // database; the next test starts with the level this one found.
        gDLevel = traceLevel;
    }
    // cacheRoot: the engine's fixed cache folder ("" for the volume's).
    CloudSync& makeEngine(const std::string& cacheRoot = "") {
        engine = std::make_unique<CloudSync>(nullptr, &module, management, cacheRoot, nullptr, "/config/template",
                                             &fsHelper, nullptr, nullptr);
        return *engine;
    }
    // Loads the configuration, as the agent does once every module exists.
    void load() {
        store = std::make_unique<DefaultCfgStoreHelper>(temp / "db.xml");
        logtest::loadAfterTheEventLog(*database.db, *store);
    }
    DataSet read(const std::string& path) { return database.db->get(path, nullptr, false, false); }
    // What opening the cache needs besides the loaded configuration: a
    // sync root, a signed-in portal and the module's shares.
    void prepareCache(const std::string& syncRoot) {
        DataSet services(DataSet::OBJ, "ServicesSettings");
        services.setAttribute("serverName", DataSet("portal"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", services));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/path", DataSet(syncRoot.c_str())));
        DataSet none;
        engine->updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
    }
    // The cache opened on syncRoot with one enabled folder, 1 "A", at folderRoot.
    void openCacheWithFolderA(const std::string& syncRoot, const std::string& folderRoot) {
        prepareCache(syncRoot);
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        DataSet folder(DataSet::OBJ);
        folder.setAttribute("id", DataSet(1LL));
        folder.setAttribute("name", DataSet("A"));
        folder.setAttribute("isEnabled", DataSet(true));
        folder.setAttribute("localFolder", DataSet(folderRoot.c_str()));
        DataSet list(DataSet::LIST, "id");
        list.add(folder);
        engine->createEnableFoldersMap(list);
    }

    tasktest::TempDatabase database;
    TempDir temp;
    PlainSyncModuleServices module{database.db};
    // The engine's management module, when a test gives one; it outlives the engine.
    ManagementModule* management = nullptr;
    PasswdFSHelper fsHelper;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    std::unique_ptr<CloudSync> engine;
    const uint32_t traceLevel = gDLevel.load();
};

// Settings entries built in place: an object of the given members, a list of texts.
using Fields = std::initializer_list<std::pair<const char*, DataSet>>;

inline DataSet object(const char* cls, Fields fields) {
    DataSet e(DataSet::OBJ, cls);
    for (const auto& field : fields) e.setAttribute(field.first, field.second);
    return e;
}

inline DataSet entry(Fields fields) { return object(nullptr, fields); }

inline DataSet texts(std::initializer_list<const char*> values) {
    DataSet list(DataSet::LIST, nullptr, nullptr, true);
    for (const char* value : values) list.add(DataSet(value), -1, true);
    return list;
}

}  // namespace cloudsynctest
