// The cloud backup module inside zovra-agent: built at start-up, answering
// its commands over the socket, and torn down with the agent.
#include "tests/support/AgentProcess.h"
#include "tests/support/Eventually.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

#include <string>

using agenttest::AgentProcess;
using agenttest::apiGet;

namespace {

// Nothing could run: the start is refused with the reason, not answered as
// taken.
TEST(CloudBackupAgent, AStartOnAFreshAgentIsRefusedWithTheReason) {
    // Declared before the agent and therefore destroyed after it: the directory has to outlive the
    // process started on it.
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    // Fatal, because each later step needs the connection; the agent's output is printed along
    // with the failure.
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // No service subscription yet: the module reads as disabled.
    EXPECT_STREQ("Disabled", apiGet(client, "/proc/backup/status/id").value(""));
    AAPITestResponse response;
    // The return value tells only that an answer came back, so it is true here although the
    // command is refused. The refusal shows in the status and the body.
    ASSERT_TRUE(client.request(AAPI_POST, "/status/sync", "<obj><att id=\"name\"><val>start</val></att></obj>",
                               response));
    EXPECT_EQ(500, response.status) << response.body;
    EXPECT_NE(std::string::npos, response.body.find("Backup cannot start: Cloud backup is disabled")) << response.body;
    // Polled, with output() read anew on each try, since the log line need not be there yet when
    // the answer arrives.
    EXPECT_TRUE(agenttest::eventually(
        [&] { return agent.output().find("Backup is not initialized") != std::string::npos; }, 60000))
        << agent.output();
    // A refused start must leave no task id behind, hence the comparison with NullDataSet.
    EXPECT_EQ(DataSet::NullDataSet, apiGet(client, "/status/sync/backupTaskId"));
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
}

TEST(CloudBackupAgent, TheBackupStatusCarriesTheDevicesClockAndNoFolderSizes) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // Read once, so that all expectations below look at the same snapshot instead of at separate
    // requests.
    const DataSet status = apiGet(client, "/proc/backup/backupStatus");
    ASSERT_NE(DataSet::NullDataSet, status) << agent.output();
    EXPECT_STREQ("Disabled", status.getPathNoThrow("serviceStatus/id").value(""));
    EXPECT_STREQ("Not connected to portal", status.getPathNoThrow("backupHistory/syncLastStatus/lastSyncResult").value(""));
    // A missing path falls back to "", so this fails both for an absent clock and for an empty
    // one. The time itself varies and is not compared.
    EXPECT_STRNE("", status.getPathNoThrow("deviceTime/LocalTime").value(""));
    // The sizes must be present as "0": a missing attribute would read as "" and fail.
    EXPECT_STREQ("0", status.getPathNoThrow("averageBlockSizeKb").value(""));
    EXPECT_STREQ("0", status.getPathNoThrow("averageMapFileSizeKb").value(""));
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace

namespace {

// The arguments go into the XML unescaped, so mode must be plain text and body ready-made XML. An
// empty body gives a schedule with nothing but its mode, as the "never" case uses.
std::string schedule(const std::string& mode, const std::string& body) {
    return "<obj class=\"Schedule\"><att id=\"mode\"><val>" + mode + "</val></att>" + body + "</obj>";
}
// Both parts are sent even when zero: interval(0, 0) is the refused empty interval, interval(0, 3)
// the accepted one of three minutes.
std::string interval(int hours, int minutes) {
    return schedule("interval", "<att id=\"interval\"><obj class=\"IntervalSchedule\"><att id=\"hours\"><val>" +
                                    std::to_string(hours) + "</val></att><att id=\"minutes\"><val>" +
                                    std::to_string(minutes) + "</val></att></obj></att>");
}
std::string window(const std::string& start, const std::string& end) {
    return schedule("window", "<att id=\"window\"><obj class=\"WindowSchedule\"><att id=\"start\"><val>" + start +
                                  "</val></att><att id=\"end\"><val>" + end + "</val></att></obj></att>");
}
std::string scheduleTopic(const std::string& scheduleXml) {
    return "<obj class=\"BackupScheduleTopic\"><att id=\"overrideTemplate\"><val>true</val></att>"
           "<att id=\"schedule\">" +
           scheduleXml + "</att></obj>";
}
// op becomes the class of the operator object and right its operand: rule("File", "FileSize",
// "MoreThanOperator", "10") matches files by a size above 10.
std::string rule(const std::string& className, const std::string& field, const std::string& op,
                 const std::string& right) {
    return "<obj class=\"FilterRule\"><att id=\"className\"><val>" + className + "</val></att><att id=\"fieldName\"><val>" +
           field + "</val></att><att id=\"operator\"><obj class=\"" + op + "\"><att id=\"right\"><val>" + right +
           "</val></att></obj></att></obj>";
}
// Builds a policy with exactly one set. rules is any number of rule() results joined together; ""
// gives an empty list, so in the "a/b" case only the name can be the cause of the refusal.
std::string policy(const std::string& setName, const std::string& rules) {
    return "<obj class=\"BackupPolicy\"><att id=\"includeSets\"><list><obj class=\"BackupSet\">"
           "<att id=\"name\"><val>" +
           setName + "</val></att><att id=\"filterRules\"><list>" + rules + "</list></att></obj></list></att></obj>";
}

// The body is a std::string because the helpers build it at run time; the two pointers refer to
// string literals and need no owner.
struct SettingsCase {
    const char* path;
    std::string body;
    const char* refusal;  // null: the change is taken
};

// Changes of the backup settings and the template as a user or the portal
// sends them: each is taken or refused with the module's own text.
TEST(CloudBackupAgent, BackupSettingsChangesAreRefusedWithTheirReason) {
    // The daily part is complete, so the refusal expected for it is about the mode and not about a
    // missing field.
    const std::string dailySchedule =
        schedule("daily", "<att id=\"daily\"><obj class=\"DailySchedule\"><att id=\"hour\"><val>3</val></att></obj></att>");
    // The order matters, because all cases run against one agent and accepted changes stay in
    // force. The last accepted change of a path decides what the final reads find: "never" for the
    // schedule and the FileSize rule's "Docs" for the policy. The same "Dir" rule appears twice on
    // purpose: it is taken inside the template but refused when put directly into the backup
    // policy.
    const SettingsCase cases[] = {
        {"/config/cloudbackup/scheduleTopic", scheduleTopic(interval(0, 0)),
         "Invalid backup scheduling settings : interval must be positive"},
        {"/config/cloudbackup/scheduleTopic", scheduleTopic(window("08:00:00", "08:00:00")),
         "Invalid time range: the start time and end time cannot be the same"},
        {"/config/cloudbackup/scheduleTopic", scheduleTopic(dailySchedule),
         "Invalid backup scheduling mode : only interval, window or manual supported"},
        {"/config/cloudbackup/scheduleTopic", scheduleTopic(interval(0, 3)), nullptr},
        {"/config/cloudbackup/scheduleTopic", scheduleTopic(schedule("never", "")), nullptr},
        {"/config/template",
         "<obj class=\"ConfigTemplate\"><att id=\"backup\"><obj class=\"BackupTemplate\"><att id=\"scheduleTopic\">" +
             scheduleTopic(interval(0, 0)) + "</att></obj></att></obj>",
         "Invalid backup scheduling settings : interval must be positive"},
        {"/config/template",
         "<obj class=\"ConfigTemplate\"><att id=\"backup\"><obj class=\"BackupTemplate\"><att id=\"backupPolicy\">" +
             policy("x", rule("Dir", "FileName", "IsOperator", "a")) + "</att></obj></att></obj>",
         nullptr},
        {"/config/cloudbackup/backupPolicy", policy("a/b", ""),
         "Invalid backup set settings : Invalid character '/' was found in name"},
        {"/config/cloudbackup/backupPolicy", policy("Docs", rule("Dir", "FileName", "IsOperator", "a")),
         "Invalid className Dir in filter rule"},
        {"/config/cloudbackup/backupPolicy", policy("Docs", rule("File", "Foo", "IsOperator", "a")),
         "Invalid fieldName Foo in filter rule"},
        {"/config/cloudbackup/backupPolicy", policy("Docs", rule("File", "FileSize", "IsOperator", "a")),
         "Invalid operator type str for fieldName FileSize in filter rule"},
        {"/config/cloudbackup/backupPolicy", policy("Docs", rule("File", "FileSize", "MoreThanOperator", "10")),
         nullptr},
    };
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    for (const SettingsCase& c : cases) {
        AAPITestResponse response;
        ASSERT_TRUE(client.request(AAPI_PUT, c.path, c.body, response)) << c.body;
        const DataSet answer = DataSet::fromXML(response.body);
        // A refusal is recognised by the answer's class, not by its status. getClass() may return
        // null, which must not reach the std::string constructor, and any other answer counts as
        // no refusal.
        const std::string refusal = std::string(answer.getClass() ? answer.getClass() : "") == "ErrorReport"
                                        ? answer.get("msg").value("")
                                        : "";
        // An accepted case expects "", so an unexpected refusal fails with its text shown. The
        // comparison is of the whole message, and being non-fatal it lets the remaining cases run.
        EXPECT_EQ(c.refusal ? c.refusal : "", refusal) << c.body << "\n" << response.body;
        if (!c.refusal) {
            EXPECT_EQ(200, response.status) << response.body;
        }
    }
    // The refused changes left nothing behind.
    EXPECT_STREQ("never", apiGet(client, "/config/cloudbackup/scheduleTopic/schedule/mode").value(""));
    // The path picks the set out of the list by its name. It comes from the last case, the only
    // policy put directly that is accepted.
    EXPECT_STREQ("Docs", apiGet(client, "/config/cloudbackup/backupPolicy/includeSets/Docs/name").value(""));
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace
