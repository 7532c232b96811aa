/*
 * Checks how the database finds the listeners for a change or a command and in what order it calls
 * them. Change listeners are registered by path, go through start() and commits, and record their
 * calls, while hooks on them script failures and migrations. Command listeners are looked up by
 * class, command and path, and the last test asks which commands count as read-only.
 */
#include "tests/support/DBTestSupport.h"

#include "db/CmdResponseIface.h"
#include "db/SchemaExceptions.h"

#include <algorithm>
#include <cstring>

using dbtest::DBFixture;
using dbtest::ScriptedListener;

namespace {

// Records the class, command and path it was called with and answers "done", so a test can check
// both the routing and the returned answer.
class EchoCommand : public CommandListener {
public:
    DataSet execute(const std::string& className, const std::string& command,
                    const std::string& path, DataSet*, NASSession*) override {
        calls.push_back(className + "." + command + " " + path);
        return DataSet("done");
    }
    std::vector<std::string> calls;
};

// Keeps the completed answers and counts the other two outcomes, so a test can tell that one
// callback came and no other.
class RecordingResponse : public CmdResponseIface {
public:
    void cmdComplete(DataSet answer) override { completed.push_back(answer.value()); }
    void cmdError(int, const std::string&) override { ++errors; }
    void cmdAborted() override { ++aborted; }
    std::vector<std::string> completed;
    int errors = 0;
    int aborted = 0;
};

}  // namespace

class DBListeners : public DBFixture {};

TEST_F(DBListeners, DeeperPathsAreNotifiedFirst) {
    ScriptedListener top("top"), agent("agent"), http("http"), other("other");
    db->registerListener("/config", top, false);
    db->registerListener("/config/agent", agent, false);
    db->registerListener("/status", other, false);
    db->registerListener("/config/agent/http", http, false);
    // Neither refusal throws, and neither leaves a second entry behind: "agent" appears once in
    // the order below.
    db->registerListener("/config/agent", agent, false);  // refused: already registered
    db->registerListener("/config/nosuch", agent, false);  // refused: unknown path
    std::vector<std::string> order;
    for (ScriptedListener* l : {&top, &agent, &http, &other})
        l->onApply = [&order, l](DataSet) { order.push_back(l->name()); };
    start();
    // Registration began with the shortest path, yet the deepest is called first. "/config" and
    // "/status" are equally deep, and here the one registered first leads.
    EXPECT_EQ(order, (std::vector<std::string>{"http", "agent", "top", "other"}));
    for (ScriptedListener* l : {&top, &agent, &http, &other}) {
        // The apply at start covers everything, so each listener gets notifyAll once. Calls and
        // flags are then cleared to let the next checks see the commit alone.
        EXPECT_EQ(l->applyNotifyAll, std::vector<bool>{true}) << l->name();
        l->calls.clear();
        l->applyNotifyAll.clear();
    }

    order.clear();
    ASSERT_TRUE(commitSet("/config/agent/http/port", DataSet(8080)));
    EXPECT_EQ(order, (std::vector<std::string>{"http", "agent", "top"}));
    // A commit runs canonize, verify and apply in this order. Each call names the path the
    // listener registered, not the changed /config/agent/http/port.
    EXPECT_EQ(http.calls, (std::vector<std::string>{"canonize /config/agent/http",
                                                    "verify /config/agent/http",
                                                    "apply /config/agent/http"}));
    EXPECT_EQ(http.applyNotifyAll, std::vector<bool>{false});
    EXPECT_TRUE(other.calls.empty());
}

// The shorter of the two paths must be a prefix of the other, with no regard to where a path
// element ends. "/config/agentX" agrees with "/config/agent" in all 13 characters and so concerns
// it; "/config/backupSets" differs at the ninth.
TEST_F(DBListeners, ChangeConcernsListenersByTextPrefix) {
    struct Case {
        const char* change;
        const char* listener;
        bool concerned;
    } cases[] = {
        {"/config", "/config/agent", true},
        {"/config/agentX", "/config/agent", true},
        {"/config/agent/http", "/config/agent", true},
        {"/config/backupSets", "/config/agent", false},
        {"/status", "/config", false},
    };
    for (const Case& c : cases) {
        size_t length = 0;
        // The listener pointer can be null because matching needs just the registered path.
        DB::RegListener reg{c.listener, nullptr, false};
        EXPECT_EQ(DB::matchListenerWithPath(c.change, reg, length), c.concerned) << c.change;
        // The length of the listener's path is handed back even when the change does not concern
        // it.
        EXPECT_EQ(length, strlen(c.listener));
    }
}

TEST_F(DBListeners, DestroyedListenerIsForgotten) {
    start();
    {
        ScriptedListener gone("gone");
        db->registerListener("/config/agent", gone, false);
    }
    // The listener went out of scope without being unregistered. Its destruction must remove the
    // registration, or this commit would call through a dangling pointer.
    EXPECT_TRUE(commitSet("/config/agent/name", DataSet("n")));
}

TEST_F(DBListeners, LateListenerGetsNotifyAllOnItsFirstApply) {
    start();
    ScriptedListener late("late");
    db->registerListener("/config/agent", late, false);
    ASSERT_TRUE(commitSet("/config/agent/name", DataSet("a")));
    ASSERT_TRUE(commitSet("/config/agent/name", DataSet("b")));
    // Two entries for two commits: registering after the start applies nothing by itself, and the
    // first commit makes up for it with notifyAll.
    EXPECT_EQ(late.applyNotifyAll, (std::vector<bool>{true, false}));
}

TEST_F(DBListeners, MigrationRunsEveryConfigListenerAndStoresTheirChanges) {
    mTemp.writeFile("db/db.xml",
                    "<db id=\"config\" firmware=\"1.2\"><obj class=\"Config\"/></db>");
    ScriptedListener failing("failing"), migrating("migrating"), status("status");
    // One listener that throws must neither stop the migration of the others nor keep their
    // changes from being stored.
    failing.onMigrate = [](DB*, DBTransaction*, const std::string&, DataSet, unsigned long long,
                           unsigned long long) { throw DBException("cannot migrate"); };
    // Both start with values other than the expected ones, so a hook that was not called would
    // fail the checks.
    unsigned long long seenFrom = 1, seenTo = 0;
    migrating.onMigrate = [&](DB* d, DBTransaction* tx, const std::string&, DataSet,
                              unsigned long long from, unsigned long long to) {
        seenFrom = from;
        seenTo = to;
        // Passing the given transaction makes the change part of the migration, which is how it
        // reaches the file checked at the end.
        d->set("/config/agent/name", DataSet("migrated"), tx, false, false);
    };
    db->registerListener("/config/agent/http", failing, false);
    db->registerListener("/config/agent", migrating, false);
    db->registerListener("/status", status, false);
    start();
    // The stored firmware "1.2" counts as version 0, and the log entry shows it as 0.0.0.0.
    EXPECT_EQ(seenFrom, 0u);
    EXPECT_EQ(seenTo, kVersion);
    EXPECT_STREQ(db->get("/config/agent/name", nullptr, false, false).value(), "migrated");
    EXPECT_EQ(std::count(status.calls.begin(), status.calls.end(), "migrate /status"), 0)
        << "only /config listeners migrate";
    EXPECT_EQ(std::count(failing.calls.begin(), failing.calls.end(), "migrate /config/agent/http"), 1);
    EXPECT_EQ(logger.count(40001), 1);
    EXPECT_EQ(logger.entries.back().second, "previous:0.0.0.0 current:6.0.687.2");
    EXPECT_NE(dbtest::readAll(dbFile()).find("migrated"), std::string::npos);
}

TEST_F(DBListeners, CommandRegistrationAndLookUp) {
    EchoCommand echo;
    db->registerCommandListener("UIStatusReport", "statusReport", &echo, CMD_PERM_PUBLIC, "");
    db->registerCommandListener("Session", "kill", &echo, CMD_PERM_CHANGE, "/status/sessions");
    try {
        // The first registration has an empty path and so blocks this one for "/status" too. The
        // message ends in a bare colon because it prints the path of the existing entry.
        db->registerCommandListener("UIStatusReport", "statusReport", &echo, CMD_PERM_READ,
                                    "/status");
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Another command listener already registered on UIStatusReport.statusReport:");
    }
    EXPECT_THROW(db->registerCommandListener("UIStatusReport", "nosuch", &echo, CMD_PERM_READ, ""),
                 NoSuchElementEx);

    // Starts as another permission than the expected one, so the lookup has to overwrite it.
    eCmdPermType perm = CMD_PERM_READ;
    CommandListener* found = nullptr;
    std::string className;
    db->getExecParams("/status/uiStatusReport", "statusReport", nullptr, perm, found, className);
    EXPECT_EQ(found, &echo);
    EXPECT_EQ(perm, CMD_PERM_PUBLIC);
    EXPECT_EQ(className, "UIStatusReport");
    // Registered for the list /status/sessions and found for an element below it.
    db->getExecParams("/status/sessions/abc", "kill", nullptr, perm, found, className);
    EXPECT_EQ(perm, CMD_PERM_CHANGE);

    // The first two are refused because of the path itself. The last two get as far as a class,
    // UIStatusReport or Agent, and fail because no listener is registered for the command.
    struct Failing {
        const char* path;
        const char* command;
        const char* message;
    } failing[] = {
        {"/status/sessions", "kill", "Can't execute command kill on path /status/sessions"},
        {"/status/counter", "kill", "Can't execute command kill on path /status/counter"},
        {"/status/uiStatusReport", "reset",
         "No command listener is registered on UIStatusReport.reset:/status/uiStatusReport"},
        {"/config/agent", "restart", "No command listener is registered on Agent.restart:/config/agent"},
    };
    for (const Failing& f : failing) {
        try {
            db->getExecParams(f.path, f.command, nullptr, perm, found, className);
            ADD_FAILURE() << f.path;
        } catch (const DBException& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
    EXPECT_THROW(db->getExecParams("/status/uiStatusReport", "nosuch", nullptr, perm, found,
                                   className),
                 DBException);

    EXPECT_STREQ(db->executeCommand("/status/uiStatusReport", "statusReport", nullptr, nullptr)
                     .value(),
                 "done");
    EXPECT_EQ(echo.calls.back(), "UIStatusReport.statusReport /status/uiStatusReport");

    // The path must be the one given at registration; "/status" does not remove the entry made
    // with an empty path.
    EXPECT_THROW(db->unregisterCommandListener("UIStatusReport", "statusReport", "/status"),
                 DBException);
    db->unregisterCommandListener("UIStatusReport", "statusReport", "");
    EXPECT_THROW(db->getExecParams("/status/uiStatusReport", "statusReport", nullptr, perm, found,
                                   className),
                 DBException);
}

TEST_F(DBListeners, DefaultExecuteOngoingAnswersAtOnce) {
    EchoCommand echo;
    RecordingResponse response;
    // EchoCommand does not override executeOngoing, so the base version runs execute(), passes the
    // answer to cmdComplete and returns null, as nothing is left running.
    EXPECT_EQ(echo.executeOngoing("C", "c", "/p", nullptr, &response, nullptr), nullptr);
    EXPECT_EQ(response.completed, std::vector<std::string>{"done"});
    EXPECT_EQ(response.errors + response.aborted, 0);
}

// An unknown path, an unknown command or a path that does not offer the command answers false, so
// a caller treats it as a change. No command listener is registered here, so the answer does not
// depend on one.
TEST_F(DBListeners, ReadOnlyCommandsFailClosed) {
    struct Case {
        const char* path;
        const char* command;
        bool readOnly;
    } cases[] = {
        {"/", "get-multi", true},
        {"/status/uiStatusReport", "statusReport", true},
        {"/status/uiStatusReport", "reset", false},
        {"/config/backupSets", "run", false},
        {"/config/backupSets", "validate", true},
        {"/config/backupSets/daily", "validate", true},
        {"/config/backupSets/daily", "run", false},
        {"/config/nosuch", "statusReport", false},
        {"/status/uiStatusReport", "nosuch", false},
        {"/config/agent/http/port", "statusReport", false},
        {"/", "statusReport", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(db->isReadOnlyCommand(c.path, c.command), c.readOnly) << c.path << " " << c.command;
}
