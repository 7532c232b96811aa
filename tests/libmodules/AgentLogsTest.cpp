/*
 * Feeds batches of received log entries and database ids to the logger for a few test hosts, then
 * checks what it keeps. AddAgentLogs and UpdateAgentDbId change a host's row of agents, which
 * pairs a database id with the next expected entry id, while accepted entries become rows of table
 * logs. The helper agentRow runs a BuildAgentQuery to completion before it reads that row under
 * the log-database lock. Rows of table logs are checked only after settle().
 */
#include "libmodules/RequestBuildAgentQuery.h"
#include "tests/support/LoggerDBTestSupport.h"

#include <gtest/gtest.h>

namespace {

using logtest::LoggerDBFixture;

struct Answer : CmdResponseIface {
    int completed = 0;
    DataSet result;
    void cmdComplete(DataSet answer) override {
        ++completed;
        result = answer;
    }
    // Errors and aborts leave completed at 0, so a failed request shows up as a pump whose
    // condition is never met.
    void cmdError(int, const std::string&) override {}
    void cmdAborted() override {}
};

// One received entry of a log class: the members every entry has, then the
// class's own.
DataSet entry(const char* className, int id,
              std::vector<std::pair<std::string, std::string>> own = {}) {
    DataSet e(DataSet::OBJ, className);
    e.set("id", DataSet(id));
    e.set("time", DataSet("2024-03-01T10:00:00"));
    e.set("username", DataSet("remote-user"));
    e.set("source", DataSet("ignored-source"));
    for (const auto& member : own) e.set(member.first.c_str(), DataSet(member.second.c_str()));
    return e;
}

class AgentLogsTest : public LoggerDBFixture {
protected:
    void SetUp() override {
        LoggerDBFixture::SetUp();
        startLogger(false);
        startConfig();
    }

    // The host's row of table agents, read on the writer's queue.
    std::pair<int, int> agentRow(const std::string& host) {
        Answer answer;
        logger->BuildAgentQuery(host, &answer);
        EXPECT_TRUE(pump([&] { return answer.completed == 1; }));
        // -1 is a real value, the database id of a host that has reported none, so -2 marks
        // outputs that GetAgentDbId left untouched because the host has no row.
        int dbid = -2;
        int logid = -2;
        sqlite3_mutex_enter(logger->getLogDBLock());
        logger->getAsyncLogger()->GetAgentDbId(host, dbid, logid);
        sqlite3_mutex_leave(logger->getLogDBLock());
        return {dbid, logid};
    }
};

TEST_F(AgentLogsTest, QueryParametersOfANewHost) {
    Answer answer;
    ASSERT_NE(nullptr, logger->BuildAgentQuery("new-host", &answer));
    ASSERT_TRUE(pump([&] { return answer.completed == 1; }));
    DataSet p = answer.result;
    EXPECT_STREQ("QueryLogsParam", p.getClass());
    EXPECT_EQ(0, p.get("minID").intValue());
    EXPECT_STREQ("info", p.get("minSeverity").value());
    EXPECT_EQ(1000, p.get("countLimit").intValue());
    EXPECT_EQ(10, p.get("maxAgeInDays").intValue());
    EXPECT_FALSE(p.get("descOrder").boolValue());
}

TEST_F(AgentLogsTest, BatchAdvancesTheExpectedId) {
    DataSet batch(DataSet::LIST);
    for (int id = 1; id <= 20; ++id)
        batch.add(entry("ConnectedToPortal", id,
                        {{"name", "portal"}, {"ip", "10.0.0." + std::to_string(id)}}),
                  -1, true);
    logger->AddAgentLogs("host-a", batch);
    // Ids 1 to 20 make 21 the next expected one; the database id stays -1 because only entries
    // were added.
    EXPECT_EQ(std::make_pair(-1, 21), agentRow("host-a"));
    Answer answer;
    logger->BuildAgentQuery("host-a", &answer);
    ASSERT_TRUE(pump([&] { return answer.completed == 1; }));
    EXPECT_EQ(21, answer.result.get("minID").intValue());

    settle();
    // The entries came with "ignored-source"; the host name passed to AddAgentLogs is stored in
    // its place.
    EXPECT_EQ(20, countWhere("code = 20021 AND source = 'host-a' AND source_type = 'agent'"));
    EXPECT_EQ((std::vector<std::string>{"remote-user|name:portal ip:10.0.0.1"}),
              rowsWhere("username, details", "code = 20021 AND details LIKE '%10.0.0.1'"));
}

TEST_F(AgentLogsTest, DatabaseIdUpdates) {
    struct Case {
        int dbid;
        int logid;
        std::pair<int, int> stored;
    } cases[] = {
        {7, 21, {7, 0}},    // a new database id starts from the first entry
        {-1, 21, {7, 21}},  // keeps the database id
        {7, -1, {7, 21}},   // same database: keeps the expected id
        {8, -1, {8, 0}},    // another database: starts again
    };
    // All cases work on the same host, so each starts from the row the one before it left and
    // their order matters: {-1, 21} gives {7, 21} only because 7 was stored first.
    for (const Case& c : cases) {
        logger->UpdateAgentDbId("host-b", c.dbid, c.logid);
        EXPECT_EQ(c.stored, agentRow("host-b")) << c.dbid << "," << c.logid;
    }
}

TEST_F(AgentLogsTest, ClassesTopicsAndDetails) {
    DataSet batch(DataSet::LIST);
    batch.add(entry("FirmwareChanged", 3, {{"previous", "6.0"}, {"current", "6.1"}}), -1, true);
    // Topic 4 (audit): dropped, yet its id counts.
    batch.add(entry("AuditLog", 9, {{"Setting", "s"}, {"Action", "add"}}), -1, true);
    // Not a class of the schema: dropped.
    batch.add(entry("NoSuchLog", 4), -1, true);
    // An empty member is left out of the details.
    batch.add(entry("ConnectedToPortal", 5, {{"name", ""}, {"ip", "1.2.3.4"}}), -1, true);
    logger->AddAgentLogs("host-c", batch);
    // The ids arrive as 3, 9, 4, 5. The highest one counts, not the last, and it belongs to the
    // dropped audit entry: 9 + 1 = 10.
    EXPECT_EQ(std::make_pair(-1, 10), agentRow("host-c"));
    settle();
    EXPECT_EQ((std::vector<std::string>{"previous:6.0 current:6.1"}),
              rowsWhere("details", "code = 40010 AND source = 'host-c'"));
    EXPECT_EQ(0, countWhere("code = 20011"));
    EXPECT_EQ((std::vector<std::string>{"ip:1.2.3.4"}),
              rowsWhere("details", "code = 20021 AND source = 'host-c'"));
}

TEST_F(AgentLogsTest, BatchWithoutIdsLeavesAgentsAlone) {
    DataSet batch(DataSet::LIST);
    batch.add(entry("ConnectedToPortal", 0, {{"name", "p"}, {"ip", "1.1.1.1"}}), -1, true);
    logger->AddAgentLogs("host-d", batch);
    // Id 0 does not create a row for the host, and neither does the query that agentRow sends
    // first.
    EXPECT_EQ(std::make_pair(-2, -2), agentRow("host-d"));
}

}  // namespace
