#pragma once
// The local API under test in this process: a started configuration
// database on a small schema in a temporary folder (etc, db and the API
// socket under a TempDir), the default map with its database routes, a
// recording audit logger, command listeners for the POST cases, and
// helpers that run test clients on their own threads while the test thread
// runs the main loop.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/GenericLogger.h"
#include "db/NASSession.h"
#include "libaapi/AAPISDbFactories.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace localapitest {

const std::string kSchema = testdb::deviceSchema(testdb::kAllSessionSources, R"(
    <class id="Server">
        <field id="name" type="str"/>
        <field id="port" type="int" min="1" max="65535"><default><val>443</val></default></field>
        <field id="password" type="password" mandatory="false"/>
    </class>
    <class id="Agent">
        <field id="name" type="str" mandatory="false"/>
        <method id="exportToExcel" readonly="true"/>
        <method id="fail"/>
        <method id="echo"/>
    </class>
    <class id="Config">
        <field id="agent" type="Agent"/>
        <field id="servers" type="Server[]" primaryKey="name" mandatory="false"/>
        <field id="label" type="str" mandatory="false"/>
    </class>
    <class id="DeviceStatus">
        <field id="counter" type="int"><default><val>0</val></default></field>
    </class>)");

// What the database hands to the event log for the API's audit.
class AuditLog : public GenericLogger {
public:
    struct Record {
        bool command;  // LogDBCommandAuditMsg rather than LogAuditMsg
        std::string section;
        Method method;
        Result result;
        std::string failure;
        std::string path;
        std::string name;
        std::string params;
        std::string sessionId;
        std::string text;
        std::string user;
    };
    void Log(int, const std::string&, const std::string&) override {}
    void LogDBCommitAuditMsgs(DBTransaction*) override {}
    void LogDBCommandAuditMsg(const std::string& section, Method method, Result result,
                              const std::string& failureReason, const AuditedCommand& command,
                              const std::string& sessionId, const std::string& extraText,
                              const std::string& source) override {
        records.push_back({true, section, method, result, failureReason, command.path, command.name, command.params,
                           sessionId, extraText, source});
    }
    void LogAuditMsg(const std::string& section, Method method, Result result, const std::string& failureReason,
                     const std::string& uri, const std::string& sessionId, const std::string& details,
                     const std::string& source) override {
        records.push_back({false, section, method, result, failureReason, uri, "", "", sessionId, details, source});
    }
    std::vector<Record> records;
};

// Answers the Agent commands: a CSV export, an error of its own, an echo.
class AgentCommands : public CommandListener {
public:
    DataSet execute(const std::string&, const std::string& command, const std::string&, DataSet* params,
                    NASSession*) override {
        if (command == "exportToExcel") return DataSet("\"name\",\"port\"\n\"a\",\"1\"\n");
        return params ? params->clone() : DataSet("done");
    }
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params, CmdResponseIface* response,
                                        NASSession* session) override {
        if (command == "fail") {
            response->cmdError(7, "the agent is busy");
            return nullptr;
        }
        return CommandListener::executeOngoing(className, command, path, params, response, session);
    }
};

// Refuses, in verify, a label of "refused".
class LabelGuard : public DBListener {
public:
    bool verify(DB*, DBTransaction* tx, const std::string&, DataSet data) override {
        if (data != DataSet::NullDataSet && std::string(data.value("")) == "refused") {
            tx->setError("label refused by its guard");
            return false;
        }
        return true;
    }
    void apply(DB*, DBTransaction*, const std::string&, DataSet) override {}
    const char* name() override { return "LabelGuard"; }
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs fn on a thread while the main loop runs here; false when it did not
// finish within the limit.
inline bool runBeside(const std::function<void()>& fn, int limitMs = 30000) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    bool finished = aapitest::pumpUntil([&] { return done.load(); }, limitMs);
    worker.join();
    return finished;
}

class LocalApiFixture : public ::testing::Test {
protected:
    static constexpr unsigned long long kVersion = 0x0006000002AF0002ULL;

    void SetUp() override {
        testdb::makeDBFolders(mTemp, kSchema);
        Paths::setOverride(PathId::ApiSocket, socketPath());
        db = DB::instance();
        db->setGenericLogger(&audit);
        db->registerListener("/config/label", guard, false);
        helper.reset(new DefaultCfgStoreHelper(dbFile()));
        db->initPersistent(kVersion, helper.get());
        for (const char* command : {"exportToExcel", "fail", "echo"})
            db->registerCommandListener("Agent", command, &commands, CMD_PERM_READ, "");
        static bool registered = false;
        if (!registered) registerAAPISDbFactories();
        registered = true;
    }

    void TearDown() override {
        delete DB::instance();
        Paths::clearOverrides();
    }

    std::string dbFile() const { return mTemp / "db/db.xml"; }
    std::string socketPath() const { return mTemp / "api"; }

    NASSession* newSession(const std::string& user = "tester") {
        return NASSession::generateSession(db, SessionPeer::localUser(user), user, PERM_FULL, "local", "", 2,
                                           SessionFlags::standard());
    }

    TempDir mTemp;
    DB* db = nullptr;
    AuditLog audit;
    AgentCommands commands;
    LabelGuard guard;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
};

}  // namespace localapitest
