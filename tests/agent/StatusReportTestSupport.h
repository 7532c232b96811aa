#pragma once
// The status report's tests: the real schema and database, the module
// registered before the configuration loads, the clock in the test's hand,
// and scripted suppliers on the /proc nodes the report reads.
#include "agent/PortalStatus.h"
#include "agent/reports/ModulePlaceholders.h"
#include "agent/reports/StatusReport.h"
#include "db/NASSession.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"
#include "db/SessionPeer.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"

#include <map>
#include <memory>
#include <string>

namespace agenttest {

// Answers a copy of the data set it holds for the path read (or of answer
// for any other path); the null data set fails the read, as a missing node
// of its module does. Counts the reads.
class ScriptedSupplier : public ProcHandler {
public:
    DataSet supply(const std::string& path) override {
        ++reads;
        auto found = byPath.find(path);
        const DataSet& data = found == byPath.end() ? answer : found->second;
        if (data == DataSet::NullDataSet) throw DBException(("no such node " + path).c_str());
        return data.clone();
    }
    DataSet answer;
    std::map<std::string, DataSet> byPath;
    int reads = 0;
};

class StatusReportFixture : public AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        StatusReportInit(nullptr);
        start();
        commitStatus("/status/agent/hostname", DataSet("myhost"));
        commitStatus("/status/agent/details/machineType", DataSet(1));
        commitStatus("/status/agent/env/workingDir", DataSet("/work"));
        commitStatus("/status/agent/env/commonWorkingDir", DataSet("/common"));
    }

    void TearDown() override {
        CStatusReport::terminate();
        PortalStatus::terminate();
        AgentDBFixture::TearDown();
    }

    void commitStatus(const std::string& path, DataSet value) { ASSERT_TRUE(commitSet(path, value)); }

    // A supplier on a /proc path, owned by the proc engine.
    ScriptedSupplier& supplier(const std::string& path, const std::string& xml) {
        auto* supplier = new ScriptedSupplier;
        supplier->answer = xml.empty() ? DataSet::NullDataSet : DataSet::fromXML(xml);
        EXPECT_TRUE(static_cast<ProcDBEngine*>(db->getEngineByName("proc"))->registerHandler(path, supplier));
        return *supplier;
    }

    // The placeholders, and the sync engine's node as an idle engine answers it.
    void registerIdleModules() {
        registerModulePlaceholders(*db);
        supplier("/proc/cloudsync", DataSet::toXML(db->constructFromPath("/proc/cloudsync")));
    }

    DataSet command(const std::string& name, tUserPermission permission = PERM_FULL) {
        std::unique_ptr<NASSession> session(NASSession::generateSession(
            db, SessionPeer::localUser("root"), "root", permission, "local", "", 2, SessionFlags::standard()));
        return session->execute(CStatusReport::kReportPath, NASSession::generateCmdDS(name, DataSet(), 1));
    }
    DataSet report(tUserPermission permission = PERM_FULL) { return command("statusReport", permission); }

    ScopedTimeZone utc{"UTC"};
    FakeClock clock;
};

}  // namespace agenttest
