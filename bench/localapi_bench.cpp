// GET round trips over the local API socket: a server thread runs the main
// loop with the database (on a temporary folder), the default map and the
// local server; 1 or 20 client threads each send GET "/config/label" on a
// connection of their own. Compare items per second between the two.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/KOLPLocalServerPosix.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "bench/RawClientLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const std::string kSchema = testdb::deviceSchema(testdb::kLocalSessionSource, R"(
    <class id="Config"><field id="label" type="str"><default><val>bench</val></default></field></class>
    <class id="DeviceStatus"/>)");

class StopLoop : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// The daemon side, on a thread of its own that is the main loop's thread.
class LocalApiServer {
public:
    LocalApiServer() {
        testdb::makeDBFolders(mTemp, kSchema);
        Paths::setOverride(PathId::ApiSocket, socketPath());
        mThread = std::thread([this] { run(); });
        while (!mReady) std::this_thread::yield();
    }
    ~LocalApiServer() {
        ServiceDispatcher::instance()->execLater(&mStop);
        mThread.join();
        Paths::clearOverrides();
    }
    std::string socketPath() const { return mTemp / "api"; }

private:
    void run() {
        DB* db = DB::instance();
        DefaultCfgStoreHelper helper(mTemp / "db/db.xml");
        db->initPersistent(0x0006000002AF0002ULL, &helper);
        registerAAPISDbFactories();
        {
            KOLPLocalServerPosix server(db, ServiceDispatcher::instance(), nullptr, nullptr, 20, nullptr);
            mReady = true;
            ServiceDispatcher::instance()->Run();
        }
        delete db;
    }

    TempDir mTemp;
    StopLoop mStop;
    std::atomic<bool> mReady{false};
    std::thread mThread;
};

LocalApiServer& server() {
    static LocalApiServer instance;
    return instance;
}

void BM_LocalApiGet(benchmark::State& state) {
    if (runRawClientGets(state, server().socketPath(), "/config/label",
                         [](const AAPITestResponse& r) { return r.status == 200; }))
        state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalApiGet)->Threads(1)->Threads(20)->UseRealTime();

}  // namespace
