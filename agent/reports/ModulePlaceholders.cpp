/*
 * Gives the status report something to read where no backup or sync module has registered. Each
 * supplier builds its root's default tree on request, so it holds no status of its own.
 */
#include "agent/reports/ModulePlaceholders.h"

#include "db/DB.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"

#include <memory>

namespace {

// The schema default of the node below the registered path.
class IdleModuleSupplier : public ProcHandler {
public:
    IdleModuleSupplier(DB& db, std::string root) : mDB(db), mRoot(std::move(root)) {}

    DataSet supply(const std::string& path) override {
        DataSet tree = mDB.constructFromPath(mRoot);
        // For root "/proc/backup" and path "/proc/backup/status", substr(13) leaves "status"; the
        // root itself leaves an empty rest.
        const std::string rest = path.size() > mRoot.size() ? path.substr(mRoot.size() + 1) : "";
        return rest.empty() ? tree : tree.getPathNoThrow(rest);
    }

private:
    DB& mDB;
    std::string mRoot;
};

}  // namespace

void registerModulePlaceholders(DB& db) {
    auto* proc = static_cast<ProcDBEngine*>(db.getEngineByName("proc"));
    for (const char* root : {"/proc/agent", "/proc/tasksStatus", "/proc/backup"}) {
        auto supplier = std::make_unique<IdleModuleSupplier>(db, root);
        // An accepted supplier is left to the engine; a refused one is deleted with the
        // unique_ptr.
        if (proc->registerHandler(root, supplier.get())) supplier.release();
    }
}

