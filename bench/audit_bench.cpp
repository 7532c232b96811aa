// Configuration audit: a client's commit of a list of a few thousand
// objects in which one element changed, with deep audit off and on. With it
// on, the old and new lists are printed, masked and compared in full.
#include "bench/BenchSourceDir.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/NASSession.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerSettings.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

const int kItems = 3000;

// The shipped schema with one list of items under /config/items.
std::string benchSchema() {
    std::ifstream in(benchSourceDir() + "/res/schema.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string schema = text.str();
    const std::string config = "    <class id=\"Config\">\n";
    const size_t at = schema.find(config);
    // The search text includes the indentation and the newline, so a reformatted schema stops the
    // benchmark here instead of running without the list.
    if (at == std::string::npos) std::abort();
    // The field goes in first because it lies behind `at`: the offset still marks the start of the
    // Config line when the BenchItem class is inserted before it.
    schema.insert(at + config.size(),
                  "        <field id=\"items\" type=\"BenchItem[]\" primaryKey=\"name\" "
                  "mandatory=\"false\"/>\n");
    schema.insert(at,
                  "    <class id=\"BenchItem\">\n"
                  "        <field id=\"name\" type=\"str\"/>\n"
                  "        <field id=\"value\" type=\"str\"/>\n"
                  "        <field id=\"password\" type=\"password\" mandatory=\"false\"/>\n"
                  "    </class>\n");
    return schema;
}

void BM_CommitList(benchmark::State& state) {
    const bool deepAudit = state.range(0) != 0;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/zovra-audit-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    const std::string root = folder;
    if (mkdir((root + "/etc").c_str(), 0755) != 0 || mkdir((root + "/db").c_str(), 0755) != 0)
        std::abort();
    std::ofstream(root + "/etc/schema.xml") << benchSchema();
    Paths::setOverride(PathId::EtcDir, root + "/etc");
    Paths::setOverride(PathId::DbDir, root + "/db");
    gDLevel = DLOG_NONE;
    {
        // The inner block ends the store's life before the overrides are cleared and the folder is
        // removed.
        DB* db = DB::instance();
        std::unique_ptr<Logger> logger(
            new Logger(LOG_SOURCE_AGENT, db, "file:audit_bench?mode=memory&cache=shared"));
        logger->InitDB();
        Logger::mInstance = logger.get();
        db->setGenericLogger(logger.get());
        DefaultCfgStoreHelper store(root + "/db/db.xml");
        db->initPersistent(1, &store);
        gDLevel = DLOG_NONE;
        // The setting is committed before the list exists, so the runs with 0 and 1 differ in
        // nothing else.
        if (!db->setWithTransaction("/config/logging/general/enableDeepAuditLogs",
                                    DataSet(deepAudit)))
            std::abort();

        DataSet items(DataSet::LIST);
        for (int i = 0; i < kItems; ++i) {
            DataSet item(DataSet::OBJ);
            item.set("name", DataSet(("item" + std::to_string(i)).c_str()));
            item.set("value", DataSet("v"));
            item.set("password", DataSet("Secret-1"));
            items.add(item, -1, false);
        }
        std::unique_ptr<NASSession> session(new NASSession(
            db, SessionPeer::internal("bench"), "admin", 0, 0, "", 0, SessionFlags{}));
        session->setId("bench-session");
        session->set("/config/items", items);
        // This untimed commit creates the list, so the timed ones replace a list of the same
        // length.
        if (!session->commit()) std::abort();

        int round = 0;
        for (auto _ : state) {
            // Reading the list and changing it are timed along with the commit.
            DataSet list = db->get("/config/items", nullptr, false, true);
            // Element 1500 gets "1", then "2" and so on. The rising number differs from the stored
            // value each time, starting from "v", so each commit has exactly one changed element.
            list.getIndex(kItems / 2).set("value", DataSet(std::to_string(++round).c_str()));
            session->set("/config/items", list);
            if (!session->commit()) std::abort();
        }
        state.SetItemsProcessed(state.iterations());
        // The order matters: the session uses the database and goes first, then the logger is
        // detached from the database before it is destroyed. Deferred work runs once while the
        // logger still exists and once after it is gone, and the database, which both were given
        // as a raw pointer, is deleted last.
        session.reset();
        db->setGenericLogger(nullptr);
        ServiceDispatcher::instance()->execDeferred();
        logger.reset();
        ServiceDispatcher::instance()->execDeferred();
        delete db;
    }
    // The overrides point into the folder removed next, and the function runs again with a new
    // folder for the other argument.
    Paths::clearOverrides();
    FSUtils::rm(root.c_str(), true, true);
}

}  // namespace

BENCHMARK(BM_CommitList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
