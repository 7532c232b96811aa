/*
 * Changes the logger's settings through database commits and device commands and checks what the
 * running logger, the stored settings and the log table make of them. The fixture starts the
 * logger and then the configuration, and settles before each test body runs. Log rows and some
 * answers arrive only while the event loop is pumped, so tests pump until a condition holds before
 * they compare. The trace level gDLevel is global to the process, so tests that change it can
 * affect later ones. The last test runs the commands through sessions of different permissions.
 */
#include "db/DBException.h"
#include "db/NASSession.h"
#include "tests/support/LoggerDBTestSupport.h"
#include "tests/support/ServerEventRecorder.h"

#include <gtest/gtest.h>

namespace {

using logtest::LoggerDBFixture;

// Counts calls instead of keeping only the last one, so a test can tell two answers from one. An
// aborted command is counted as neither, which leaves answered() false.
struct Answer : CmdResponseIface {
    int completed = 0;
    int errors = 0;
    DataSet result;
    std::string errorText;
    void cmdComplete(DataSet answer) override {
        ++completed;
        result = answer;
    }
    void cmdError(int, const std::string& text) override {
        ++errors;
        errorText = text;
    }
    void cmdAborted() override {}
    bool answered() const { return completed + errors > 0; }
};

DataSet xml(const std::string& text) { return DataSet::fromXML(text); }

class LoggerSettingsTest : public LoggerDBFixture {
protected:
    void SetUp() override {
        LoggerDBFixture::SetUp();
        startLogger();
        startConfig();
        // Lets the work caused by starting up finish first, so that it does not mix with what a
        // test counts.
        settle();
    }

    // Reads the stored value, which may differ from what is in effect: the debug command changes
    // the trace level and leaves logLevel as it was.
    DataSet setting(const std::string& member) {
        return db->get(std::string(LoggerSettings::kSettingsPath) + "/" + member, nullptr, false,
                       false);
    }

    // Takes the parameters by value because the command wants a pointer, so callers can pass a
    // temporary.
    DataSet run(const std::string& command, DataSet params) {
        return db->executeCommand("/config/device", command, &params, nullptr);
    }
};

// The setting is in days but the logger answers in seconds: the initial 864000 is 10 * 86400, and
// 3 days become 259200.
TEST_F(LoggerSettingsTest, KeepPeriodIsDays) {
    EXPECT_EQ(864000, logger->getLogKeepPeriod());
    ASSERT_TRUE(commitSetting("LogKeepPeriod", DataSet(3)));
    EXPECT_EQ(259200, logger->getLogKeepPeriod());
}

TEST_F(LoggerSettingsTest, MinimumSeverityStopsTheLessSevere) {
    ASSERT_TRUE(commitSetting("minSeverity", DataSet(enumString("LogSeverity", 3).c_str())));
    struct Case {
        int code;
        bool stored;
    } cases[] = {{30001, true}, {30002, false}, {30003, false}, {30004, false}};
    for (const Case& c : cases) logger->Log(c.code, "sev", "details:x");
    // This row is of the code that is let through and is logged after the four cases. Once it is
    // in the table the earlier ones have had their turn, so a count of 0 means dropped and not
    // merely late.
    logger->Log(30001, "sev", "details:last");
    ASSERT_TRUE(pump([&] { return countWhere("details = 'details:last'") == 1; }));
    for (const Case& c : cases)
        EXPECT_EQ(c.stored ? 1 : 0,
                  countWhere("username = 'sev' AND details = 'details:x' AND code = " +
                             std::to_string(c.code)))
            << c.code;
}

TEST_F(LoggerSettingsTest, UnknownSeverityNameFailsTheCommit) {
    // Uses a transaction of its own so that the error text can be read after the commit fails. The
    // text must name the bad value, and the stored setting must still be "info".
    std::unique_ptr<DBTransaction> tx = db->startTransaction("admin");
    db->set(std::string(LoggerSettings::kSettingsPath) + "/minSeverity", DataSet("loud"), tx.get(), false,
            false);
    EXPECT_FALSE(db->commit(tx.get()));
    EXPECT_NE(std::string::npos, tx->error.find("loud")) << tx->error;
    EXPECT_STREQ("info", setting("minSeverity").value());
}

TEST_F(LoggerSettingsTest, AutomaticTakesTheHelpersReadyVolume) {
    const std::string data = mTemp / "data";
    ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    {
        // The helper's state is guarded by this mutex. The inner block releases it before the
        // commit below, which makes use of the helper's ready volume.
        std::lock_guard<std::mutex> guard(logtest::TestFSHelper::mutex());
        fs.readyVolume = "Data";
        fs.volumes["Data"] = data;
    }
    ASSERT_TRUE(commitSetting("volume", DataSet("Automatic")));
    // The commit replaces "Automatic" with the name of the ready volume, so the stored setting is
    // already "Data" here. The logger may take the volume over later, hence the pump.
    EXPECT_STREQ("Data", setting("volume").value());
    ASSERT_TRUE(pump([&] { return logger->getVolumeName() == "Data"; }));
}

TEST_F(LoggerSettingsTest, OnlyLaterChangesAreAudited) {
    // The settings written during startup must leave no audit rows. The commit by alice then has
    // to add exactly one, under her name.
    EXPECT_EQ(0, countWhere("code = 20011"));
    ASSERT_TRUE(commitSetting("LogKeepPeriod", DataSet(4), "alice"));
    settle();
    EXPECT_EQ((std::vector<std::string>{"alice|Setting:Log Settings Action:modify"}),
              rowsWhere("username, details", "code = 20011"));
}

TEST_F(LoggerSettingsTest, DebugSetsTheTraceLevelButNotTheSetting) {
    ServerEventRecorder capture({"logLevelChanged"});
    run("debug", xml("<obj><att id=\"level\"><val>3</val></att></obj>"));
    EXPECT_EQ(3u, gDLevel.load());
    ASSERT_EQ(1u, capture.events().size());
    EXPECT_EQ("logLevelChanged", capture.events()[0].first);
    EXPECT_EQ(3, capture.events()[0].second.get("level").intValue());
    EXPECT_EQ(1, setting("logLevel").intValue());

    run("debug", xml("<obj><att id=\"levels\"><list><val>2</val><val>8</val></list></att></obj>"));
    // Several levels are combined into one mask: 2 and 8 give 10. The event carries just that,
    // while gDLevel also gets DLOG_DEBUG.
    EXPECT_EQ(10, capture.events().back().second.get("level").intValue());
    EXPECT_EQ(10u | DLOG_DEBUG, gDLevel.load());
    EXPECT_EQ(1, setting("logLevel").intValue());

    // In the last entry the first level is valid and the second is not; one unknown name must
    // refuse the whole list. The event count after the loop stays at 2, so none of these calls
    // announced a change.
    const char* bad[] = {
        "<obj><att id=\"levels\"><list/></att></obj>",
        "<obj/>",
        "<obj><att id=\"level\"><val>no-such-level</val></att></obj>",
        "<obj><att id=\"levels\"><list><val>2</val><val>no-such-level</val></list></att></obj>",
    };
    for (const char* params : bad) {
        try {
            run("debug", xml(params));
            ADD_FAILURE() << params;
        } catch (const DBException& e) {
            EXPECT_STREQ("Invalid debug level", e.what()) << params;
        }
    }
    EXPECT_EQ(2u, capture.events().size());
}

TEST_F(LoggerSettingsTest, CurrentLevelAndWriteToLog) {
    gDLevel = DLOG_WARNING | DBG_DB;
    EXPECT_EQ(static_cast<int>(DLOG_WARNING | DBG_DB),
              run("getCurrentLogLevel", DataSet::NullDataSet).get("level").intValue());
    gDLevel = DLOG_ERROR;

    // Without parameters the command still writes a row, with a default text. Both rows have an
    // empty username, so the expected strings start with the separator.
    EXPECT_EQ(DataSet::NullDataSet, run("writeToLog", DataSet::NullDataSet));
    run("writeToLog", xml("<obj><att id=\"details\"><val>hello there</val></att></obj>"));
    ASSERT_TRUE(pump([&] { return countWhere("code = 29204") == 2; }));
    EXPECT_EQ((std::vector<std::string>{"|details:unplanned Event sent to agent",
                                        "|details:hello there"}),
              rowsWhere("username, details", "code = 29204"));
}

TEST_F(LoggerSettingsTest, QueryWithoutParametersAnswersNullAtOnce) {
    Answer answer;
    // Parameters can be absent in two ways, as a null pointer or as an empty DataSet. Either way
    // the answer arrives before the call returns, and the null result means that nothing is left
    // running, so no pump is needed.
    EXPECT_EQ(nullptr, logger->getSettings()->executeOngoing("GenLogConfig", "query",
                                                             LoggerSettings::kSettingsPath, nullptr,
                                                             &answer, nullptr));
    DataSet none;
    EXPECT_EQ(nullptr, logger->getSettings()->executeOngoing("GenLogConfig", "pagedQuery",
                                                             LoggerSettings::kSettingsPath, &none,
                                                             &answer, nullptr));
    EXPECT_EQ(2, answer.completed);
    EXPECT_EQ(DataSet::NullDataSet, answer.result);
}

TEST_F(LoggerSettingsTest, QueryAnswersOnTheMainLoop) {
    logger->Log(30004, "q", "details:find-me");
    settle();
    Answer answer;
    DataSet params =
        xml("<obj><att id=\"detailsField\"><val>details</val></att>"
            "<att id=\"detailsVal\"><val>find-me</val></att></obj>");
    // A result other than null means that the query is still under way. The answer object must
    // stay alive until the pump below has seen it filled.
    ASSERT_NE(nullptr, logger->getSettings()->executeOngoing("GenLogConfig", "query",
                                                             LoggerSettings::kSettingsPath, &params,
                                                             &answer, nullptr));
    ASSERT_TRUE(pump([&] { return answer.answered(); }));
    ASSERT_EQ(0, answer.errors) << answer.errorText;
    ASSERT_TRUE(answer.result.listLenEquals(1));
    EXPECT_STREQ("q", answer.result.getIndex(0).get("username").value());
}

// Sessions of permission 0, 1 and 2 over the six commands: the log itself
// is readable to 0 and 1 only, in every form.
TEST_F(LoggerSettingsTest, PermissionMatrix) {
    // allowed is indexed by the session's permission, so {true, false, false} lets only permission
    // 0 through.
    struct Command {
        const char* path;
        const char* name;
        const char* param;
        bool allowed[3];
    } commands[] = {
        {"/config/logging/general", "query", "<obj/>", {true, true, false}},
        {"/config/logging/general", "pagedQuery", "<obj/>", {true, true, false}},
        {"/config/logging/general",
         "exportToExcel",
         "<obj><att id=\"logsFilter\"><obj/></att></obj>",
         {true, true, false}},
        {"/config/device",
         "debug",
         "<obj><att id=\"level\"><val>1</val></att></obj>",
         {true, false, false}},
        {"/config/device", "getCurrentLogLevel", nullptr, {true, true, true}},
        {"/config/device", "writeToLog", nullptr, {true, false, false}},
    };
    for (int permission = 0; permission < 3; ++permission) {
        std::unique_ptr<NASSession> session(new NASSession(db, SessionPeer::internal("test"),
                                                           "admin", permission, 0, "", 0,
                                                           SessionFlags{}));
        for (const Command& c : commands) {
            DataSet param = c.param ? xml(c.param) : DataSet::NullDataSet;
            DataSet command = NASSession::generateCmdDS(c.name, param, 1);
            Answer answer;
            bool refused = false;
            try {
                session->executeOngoing(c.path, command, &answer);
            } catch (const Exception& e) {
                refused = true;
                // Any other exception text fails here, so an unrelated error cannot pass for a
                // refusal.
                EXPECT_EQ(NASSession::kPermissionDenied, std::string(e.what())) << c.name;
            }
            EXPECT_EQ(!c.allowed[permission], refused) << c.name << " permission " << permission;
            if (!refused) {
                // Some commands answer later, so this waits before the Answer they point to goes
                // out of scope.
                ASSERT_TRUE(pump([&] { return answer.answered(); })) << c.name;
                EXPECT_EQ(0, answer.errors) << c.name << ": " << answer.errorText;
            }
        }
    }
    // The permitted debug command has changed the global trace level, so it is set to DLOG_ERROR
    // for the tests that follow.
    gDLevel = DLOG_ERROR;
}

}  // namespace
