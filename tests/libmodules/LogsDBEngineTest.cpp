/*
 * Reads the event log as a client of the settings database does, through the engine mounted at
 * /logs, and checks page size, order, refusals and password masking. The fixture extends the
 * shipped schema with one class, points the etc directory at the copy, and only then creates the
 * DB and a logger that uses it. Tests log entries, wait until a direct logger query sees them, and
 * then read through the DB. The last test mixes such reads with queued requests, whose answers
 * come back through the service dispatcher.
 */
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBEngine.h"
#include "libagent/RequestOnGoing.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "libmodules/LoggerQueryRequest_Normal.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using logtest::QuietTrace;

// Counts finished requests. Errors and aborts are ignored, so a request that fails shows up as a
// count that stays too low.
struct Answer : CmdResponseIface {
    std::atomic<int> complete{0};
    void cmdComplete(DataSet) override { ++complete; }
    void cmdError(int, const std::string&) override {}
    void cmdAborted() override {}
};

// The shipped schema's database with a logger on its own memory database,
// and one test-only log class with a password field.
class LogsDBEngineTest : public ::testing::Test {
protected:
    // Must equal the code written in the schema text in SetUp.
    static constexpr int kSecretCode = 59990;

    void SetUp() override {
        std::string schema = readText(sourcePath("res/schema.xml"));
        // The class goes in just before the last closing tag, which keeps it inside the root
        // element. If the shipped schema cannot be read, the text is empty, the tag is not found
        // and the assertion below ends the setup.
        const size_t end = schema.rfind("</schema>");
        ASSERT_NE(std::string::npos, end);
        schema.insert(end,
                      "<class id=\"TestSecretLog\" extends=\"Log\">\n"
                      "  <field id=\"account\" type=\"str\"/>\n"
                      "  <field id=\"secret\" type=\"password\"/>\n"
                      "  <meta id=\"code\">59990</meta><meta id=\"topic\">backup</meta>\n"
                      "  <meta id=\"severity\">info</meta><meta id=\"msg\">Test secret</meta>\n"
                      "</class>\n");
        mEtc.writeFile("schema.xml", schema);
        // The override has to stand before DB::instance() creates the database, or the shipped
        // schema without the test class would be loaded.
        Paths::setOverride(PathId::EtcDir, mEtc.path());
        mDB = DB::instance();
        mLogger.reset(new Logger(LOG_SOURCE_AGENT, mDB, logtest::uniqueUri()));
        mLogger->InitDB();
    }
    void TearDown() override {
        // The logger was given the DB pointer, so it goes first; the path override stays until
        // both are gone.
        mLogger.reset();
        delete mDB;
        Paths::clearOverrides();
    }

    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Works only on an empty log, because waitFor compares the total number of entries with n and
    // not the number added.
    void logAndWait(int n) {
        for (int i = 0; i < n; ++i) mLogger->Log(50000, "u", "");
        waitFor(n);
    }

    void waitFor(int n) {
        EXPECT_TRUE(agenttest::eventually([&] {
            LogQueryParams p;
            p.maxAgeInDays = 1;
            // The match is exact, so one entry too many fails as well. This query also returns 60
            // entries, so the limit of 50 checked below belongs to the engine's read.
            return mLogger->Query(p).get("logs").listLenEquals(n);
        })) << "entries not stored";
    }

    QuietTrace mQuiet;
    TempDir mEtc;
    DB* mDB = nullptr;
    std::unique_ptr<Logger> mLogger;
};

TEST_F(LogsDBEngineTest, ReadsTheNewestFiftyAndRefusesTheRest) {
    logAndWait(60);
    DataSet result = mDB->get("/logs", nullptr, false, false);
    DataSet logs = result.get("logs");
    EXPECT_TRUE(logs.listLenEquals(50));
    EXPECT_TRUE(result.get("hasMore").boolValue());
    // Newest first: of ids 1 to 60 the page holds 60 down to 11, and hasMore stands for the ten
    // left out.
    EXPECT_EQ(60, logs.getIndex(0).get("id").intValue());
    EXPECT_STREQ("AgentStartedUp", logs.getIndex(0).getClass());

    try {
        mDB->get("/logs/x", nullptr, false, false);
        FAIL() << "a path below the engine was read";
    } catch (const DBException& e) {
        EXPECT_NE(std::string::npos, e.getFullText().find("Logs db - path  x not supported"))
            << e.getFullText();
    }
    std::vector<std::string> path;
    // Calls the engine directly, so the refusal comes from the engine itself and not from a check
    // made earlier by the DB.
    DBEngine* engine = mDB->getEngineByName("logs");
    try {
        engine->set(path, DataSet(DataSet::OBJ));
        FAIL() << "the engine took a change";
    } catch (const DBException& e) {
        EXPECT_STREQ("Logs DB does not support updates", e.what());
    }
}

// What a client reads: the masking walk types every entry by its log class,
// so only password fields are hidden.
TEST_F(LogsDBEngineTest, ClientReadsShowTheFieldsAndMaskOnlyPasswords) {
    mLogger->Log(50000, "u", "");
    mLogger->Log(kSecretCode, "ann", "account:bob secret:hunter2");
    waitFor(2);
    // The last argument is true only in this test and makes the read pass through the masking.
    DataSet result = mDB->get("/logs", nullptr, false, true);
    const std::string xml = DataSet::toXML(result);
    EXPECT_FALSE(result.get("hasMore").boolValue()) << xml;
    DataSet logs = result.get("logs");
    ASSERT_TRUE(logs.listLenEquals(2)) << xml;
    // The entry logged first is the second in the list, since the newest comes first.
    DataSet started = logs.getIndex(1);
    EXPECT_STREQ("AgentStartedUp", started.getClass());
    EXPECT_EQ(1, started.get("id").intValue());
    EXPECT_STREQ("u", started.get("username").value(""));
    EXPECT_NE(std::string(started.get("time").value("")).find(':'), std::string::npos) << xml;
    DataSet secret = logs.getIndex(0);
    EXPECT_STREQ("TestSecretLog", secret.getClass());
    EXPECT_STREQ("bob", secret.get("account").value(""));
    EXPECT_STREQ("ann", secret.get("username").value(""));
    EXPECT_STREQ("***DONTCHANGE***", secret.get("secret").value(""));
    // Searches the whole answer, so the password cannot slip through in some other field, such as
    // the raw details.
    EXPECT_EQ(std::string::npos, xml.find("hunter2")) << xml;
}

// Run under ThreadSanitizer: engine reads on other threads share the read
// connection's statements with its worker.
TEST_F(LogsDBEngineTest, ReadsRaceQueuedQueries) {
    logAndWait(20);
    Answer answer;
    const int queued = 50;
    std::thread readers[3];
    // Three threads make 30 reads each while 50 requests are queued. Nothing is logged meanwhile,
    // so each read must find the same 20 entries.
    for (std::thread& reader : readers)
        reader = std::thread([this] {
            for (int i = 0; i < 30; ++i)
                EXPECT_TRUE(mDB->get("/logs", nullptr, false, false).get("logs").listLenEquals(20));
        });
    for (int i = 0; i < queued; ++i) {
        auto* request = new LoggerQueryRequest_Normal(&answer, mLogger.get(), nullptr, "");
        DataSet command(DataSet::OBJ);
        request->prepareQuery(&command);
        ASSERT_TRUE(mLogger->getInquirer()->AddQueryRequest(new RequestOnGoing(request)));
    }
    for (std::thread& reader : readers) reader.join();
    // Answers are delivered only when the deferred calls are run, which this thread has to do
    // itself. The result is ignored because the count is checked right after.
    agenttest::eventually([&] {
        ServiceDispatcher::instance()->execDeferred();
        return answer.complete >= queued;
    });
    EXPECT_EQ(queued, answer.complete.load());
}

}  // namespace
