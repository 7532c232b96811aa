// Commits a growing counter to the configuration as fast as it can and
// reports each committed value on standard output, until it is killed. The
// folders come from ZOVRA_ETCDIR and ZOVRA_DBDIR.
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "common/Paths.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    DefaultCfgStoreHelper helper(Paths::get(PathId::DbDir) + "/db.xml");
    DB* db = DB::instance();
    db->initPersistent(0x0006000002AF0002ULL, &helper);
    int next = db->get("/config/counter", nullptr, false, false).intValue(0) + 1;
    for (;; ++next) {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("crash");
        db->set("/config/counter", DataSet(next), tx.get(), false, false);
        if (!db->commit(tx.get())) return 1;
        const std::string line = std::to_string(next) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 2;
    }
}
