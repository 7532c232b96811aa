// A backup policy from arbitrary data-set XML (templates come from the
// portal) through what the module does with a pending change and with the
// committed one: the clean-up of its sets against a share, the checks of
// names and filter rules, the main sets and the compiled rules.
#include "common/Exception.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "tests/support/SourceTree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The module with one share "root" on an empty folder: every selected
// folder reads as gone.
class FuzzModule : public SyncModule {
public:
    FuzzModule(DB* db, const std::string& share)
        : SyncModule(SyncModuleCollaborators{db}, nullptr, SyncModuleSettings{"db.xml", "/tmp", false}) {
        mShareMap["root"].mSharePath = share;
        mShareList.push_back("root");
        mBackupMapsUpdated = true;
    }
};

FuzzModule* module() {
    static FuzzModule* single = [] {
        char folder[] = "/tmp/backup_settings_fuzz.XXXXXX";
        if (!mkdtemp(folder)) abort();
        const std::string root = folder;
        for (const char* sub : {"/etc", "/db", "/share"})
            if (mkdir((root + sub).c_str(), 0755) != 0) abort();
        std::ifstream in(sourcePath("res/schema.xml"), std::ios::binary);
        std::stringstream schema;
        schema << in.rdbuf();
        std::ofstream(root + "/etc/schema.xml") << schema.str();
        Paths::setOverride(PathId::EtcDir, root + "/etc");
        Paths::setOverride(PathId::DbDir, root + "/db");
        return new FuzzModule(DB::instance(), root + "/share");
    }();
    return single;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzModule* target = module();
    DataSet policy;
    try {
        policy = DataSet::fromXML(std::string(reinterpret_cast<const char*>(data), size), true);
    } catch (const Exception&) {
        return 0;
    }
    if (policy == DataSet::NullDataSet || !policy.isType(DataSet::OBJ)) return 0;
    DataSet settings(DataSet::OBJ, "CloudBackupSettings");
    settings.setAttribute("backupPolicy", policy);
    DBTransaction tx(false, "fuzz", false);
    target->canonize(target->getDB(), &tx, "/config/cloudbackup", settings, nullptr);
    try {
        target->verify(target->getDB(), &tx, "/config/cloudbackup", settings);
    } catch (const Exception&) {
        // An operator class the schema does not know: the commit fails.
    }
    DataSet mainSet;
    FilterRulesVec rules;
    for (const char* list : {"includeSets", "excludeSets"}) {
        DataSet sets = SyncModule::memberOf(settings.get("backupPolicy"), list);
        try {
            target->createFilterRules(sets, rules);
        } catch (const Exception&) {
            // A rule whose value does not fit its operator is not compiled.
        }
        target->createMainBackupSet(mainSet, sets);
    }
    return 0;
}
