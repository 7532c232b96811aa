/*
 * Writes rows through a test logger and reads them back, either by calling the logger's Query
 * directly or by driving a request object through prepare, perform and complete. Rows may not be
 * readable as soon as Log returns, so the tests drain the logger before they query. Draining adds
 * a row of its own after the others, and the expected counts, ids and limits have to allow for it.
 * The export tests compare the CSV as plain text and through a Python reader, and the last test
 * damages a database file under an inquirer.
 */
#include "common/DetailString.h"
#include "common/StringUtils.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/LogFuncs_sync.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "libmodules/LoggerQueryRequest_Export.h"
#include "libmodules/LoggerQueryRequest_Normal.h"
#include "libmodules/LoggerQueryRequest_Paged.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

// Keeps what the request reports so that a test can look at it afterwards. An errorCode of 0 means
// that neither cmdError nor cmdAborted was called, which is why tests check it before they read
// result.
struct Answer : CmdResponseIface {
    DataSet result;
    int errorCode = 0;
    std::string errorText;
    void cmdComplete(DataSet answer) override { result = answer; }
    void cmdError(int code, const std::string& text) override {
        errorCode = code;
        errorText = text;
    }
    void cmdAborted() override { errorCode = -1; }
};

// Runs one query command the way the worker and the main loop do.
template <class Request>
Answer run(Logger* logger, DataSet command) {
    // The request holds a pointer to this local, so it must have answered by the time
    // completeRequest returns.
    Answer answer;
    Request* request = new Request(&answer, logger, nullptr, "");
    try {
        request->prepareQuery(&command);
        request->performRequest();
    } catch (const Exception& e) {
        // A failure in either step is stored in the request instead of leaving this function, and
        // completeRequest still runs to deliver it through cmdError.
        request->setFailure(e.what());
    }
    request->completeRequest();
    return answer;
}

DataSet params(const std::string& xml) {
    return DataSet::fromXML(xml);
}

std::string obj(const std::string& members) {
    return "<obj>" + members + "</obj>";
}
// Nothing is escaped here, so a value with < or & would break the XML. Double quotes are fine
// inside the val element, and the export test uses them.
std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

int listLength(DataSet list) {
    int n = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++n;
    return n;
}

// Leaves rows + 1 rows in the table: r1 up to r<rows>, then the drain marker. ASSERT_TRUE needs a
// void function and on failure returns from here only, not from the calling test.
void fill(TestLogger& logger, int rows) {
    for (int i = 1; i <= rows; ++i) logger->Log(90001, "u", "a:r" + std::to_string(i));
    ASSERT_TRUE(logger.drain());
}

// A limit of -1 means no limit, while 0 gives no entries and also no hasMore, even with rows in
// the table. Only 11 rows with limit 10 leave something over, so that case alone expects hasMore.
TEST(LoggerQuery, CountLimitAndHasMore) {
    QuietTrace quiet;
    struct Case {
        int rows;
        int countLimit;
        int entries;
        bool hasMore;
    } cases[] = {
        {9, 0, 0, false},  {9, -1, 9, false},   {9, 10, 9, false},
        {10, 0, 0, false}, {10, -1, 10, false}, {10, 10, 10, false},
        {11, 0, 0, false}, {11, -1, 11, false}, {11, 10, 10, true},
    };
    for (const Case& c : cases) {
        TestLogger logger;
        fill(logger, c.rows - 1);  // the drain marker is the last row
        // Each case runs once without a sort order and once with an explicit one on id; both forms
        // must give the same count and the same hasMore.
        for (bool built : {false, true}) {
            LogQueryParams p;
            p.countLimit = c.countLimit;
            p.maxAgeInDays = 10;
            if (built) p.sortBy.push_back({"id", false});
            DataSet result = logger->Query(p);
            EXPECT_EQ(c.entries, listLength(result.get("logs")))
                << c.rows << " rows, limit " << c.countLimit << (built ? " built" : "");
            EXPECT_EQ(c.hasMore, result.get("hasMore").boolValue())
                << c.rows << " rows, limit " << c.countLimit << (built ? " built" : "");
        }
    }
}

// With three filled rows the marker gets id 4 and comes first as a ChildLog, so r3, the newest
// filled row, is at index 1.
TEST(LoggerQuery, PlainQueryAnswersTheNewestFirst) {
    QuietTrace quiet;
    TestLogger logger;
    fill(logger, 3);
    Answer answer = run<LoggerQueryRequest_Normal>(logger.get(), params("<obj/>"));
    ASSERT_EQ(0, answer.errorCode) << answer.errorText;
    ASSERT_EQ(4, listLength(answer.result));
    EXPECT_EQ(4, answer.result.getIndex(0).get("id").intValue());
    EXPECT_STREQ("ChildLog", answer.result.getIndex(0).getClass());
    EXPECT_STREQ("r3", answer.result.getIndex(1).get("a").value());
    EXPECT_STREQ("", answer.result.getIndex(1).get("source").value());
}

// Pages count from the newest row. With 200 rows, startFrom 100 skips ids 200 to 101, so the page
// runs from id 100 to 51 and 50 older rows remain. With 150 rows it runs from 50 to 1 and hasMore
// must be false.
TEST(LoggerQuery, PagedQueryReadsOnePage) {
    QuietTrace quiet;
    for (int rows : {200, 150}) {
        TestLogger logger;
        fill(logger, rows - 1);
        Answer answer = run<LoggerQueryRequest_Paged>(
            logger.get(), params(obj(att("countLimit", "50") + att("startFrom", "100"))));
        ASSERT_EQ(0, answer.errorCode) << answer.errorText;
        DataSet logs = answer.result.get("logs");
        ASSERT_EQ(50, listLength(logs));
        EXPECT_EQ(rows - 100, logs.getIndex(0).get("id").intValue());
        EXPECT_EQ(rows > 150, answer.result.get("hasMore").boolValue()) << rows;
    }
}

TEST(LoggerQuery, PagedProjectionOfABackupEnded) {
    QuietTrace quiet;
    TestLogger logger;
    LogBackupEnded(0, {tDateTime(1700000000), 1, 0, "ok, done", 10, 2048, 3, 512}, 3, 512, "snap1", "bob");
    ASSERT_TRUE(logger.drain());
    // The list decides both which members a row has and their order. No field is called "nothing",
    // yet it must come back as an empty member rather than be dropped.
    std::string include =
        "<att id=\"include\"><list><val>time</val><val>msg</val><val>more</val>"
        "<val>snapshot</val><val>nothing</val></list></att>";
    // Ascending order from id 1 with a limit of 1 picks the backup row and leaves out the drain
    // marker behind it.
    Answer answer = run<LoggerQueryRequest_Paged>(
        logger.get(), params(obj(include + att("countLimit", "1") + att("minID", "1") +
                                 att("descOrder", "false"))));
    ASSERT_EQ(0, answer.errorCode) << answer.errorText;
    DataSet row = answer.result.get("logs").getIndex(0);
    std::vector<std::string> members;
    for (DataSet::Iterator it = row.begin(); !it.atEnd(); ++it) members.push_back(it.getId());
    EXPECT_EQ((std::vector<std::string>{"time", "msg", "more", "snapshot", "nothing"}), members);
    EXPECT_STREQ("Backup ended", row.get("msg").value());
    EXPECT_STREQ("snap1", row.get("snapshot").value());
    EXPECT_STREQ("", row.get("nothing").value());
    std::vector<std::string> keys;
    DataSet more = row.get("more");
    for (DataSet::Iterator it = more.begin(); !it.atEnd(); ++it)
        keys.push_back((*it).get("key").value());
    // "more" gathers the details that were not requested by name, so snapshot, which has its own
    // column, must not appear among these keys.
    EXPECT_EQ((std::vector<std::string>{"syncMode", "startTime", "executionMode", "resultCode",
                                        "resultMsg", "totalFiles", "totalSize", "changedFiles",
                                        "changedSize", "transferredFiles", "transferredSize"}),
              keys);
    EXPECT_STREQ("ok, done", more.getIndex(4).get("value").value());
}

TEST(LoggerQuery, SortColumnsAreWhitelisted) {
    QuietTrace quiet;
    TestLogger logger;
    logger->Log(90003, "u", "x:1");      // "second"
    logger->Log(90002, "u", "a:1 b:2");  // "Grandchild"
    ASSERT_TRUE(logger.drain());         // "Child"
    // Sorting goes by message text, not class name: Child, Grandchild, second. By class name DupA
    // would come before GrandChildLog.
    std::string sortByMsg = "<att id=\"sortBy\"><list><obj>" + att("field", "msg") +
                            att("ascending", "true") + "</obj></list></att>";
    Answer answer = run<LoggerQueryRequest_Normal>(logger.get(), params(obj(sortByMsg)));
    ASSERT_EQ(0, answer.errorCode) << answer.errorText;
    ASSERT_EQ(3, listLength(answer.result));
    EXPECT_STREQ("ChildLog", answer.result.getIndex(0).getClass());
    EXPECT_STREQ("GrandChildLog", answer.result.getIndex(1).getClass());
    EXPECT_STREQ("DupA", answer.result.getIndex(2).getClass());

    // A field name that is not a known column must fail the request, including names that carry
    // SQL. The count of 3 after the loop confirms that the table still has its rows.
    for (const char* bad : {"nosuch", "id; DROP TABLE logs", "time DESC, (SELECT 1)"}) {
        std::string sortBy =
            "<att id=\"sortBy\"><list><obj>" + att("field", bad) + "</obj></list></att>";
        Answer failed = run<LoggerQueryRequest_Normal>(logger.get(), params(obj(sortBy)));
        EXPECT_EQ(1, failed.errorCode) << bad;
        EXPECT_TRUE(StringUtils::startsWith(failed.errorText, "Error creating log query"))
            << failed.errorText;
    }
    EXPECT_EQ(3, logger.count());
}

TEST(LoggerQuery, DetailsValuesMatchLiterally) {
    QuietTrace quiet;
    TestLogger logger;
    // The values come in pairs that would be confused if the filter treated them as patterns: with
    // LIKE, 50% would also match 500 and a_b would match axb. The quotes in the first value would
    // end an SQL string if they were pasted in. The count of 2 for "x" also leaves out axb, where
    // the x is not at the start.
    const std::string values[] = {"x' OR '1'='1", "x", "50%", "500", "a_b", "axb", "[a]", "a b"};
    for (const std::string& v : values) logger->Log(90001, "u", "a:" + escapeDetailValue(v));
    ASSERT_TRUE(logger.drain());
    for (const std::string& v : values) {
        LogQueryParams p;
        p.maxAgeInDays = 10;
        p.detailsField = "a";
        p.detailsVal = v;
        DataSet logs = logger->Query(p).get("logs");
        int matches = 0;
        for (DataSet::Iterator it = logs.begin(); !it.atEnd(); ++it) {
            EXPECT_NE(std::string::npos, std::string((*it).get("a").value()).find(v)) << v;
            ++matches;
        }
        // "x" also begins the injection text; every other value matches only itself.
        EXPECT_EQ(v == "x" ? 2 : 1, matches) << v;
    }
}

TEST(LoggerQuery, ExportReadsBackThroughPythonCsv) {
    QuietTrace quiet;
    TestLogger logger;
    const std::string hard[] = {"a,b", "say \"hi\"", "=HYPERLINK(1)", "line\nbreak"};
    // Both fields carry the same value because they are exported differently: a has its own
    // column, while b is not requested and so ends up in the "more" column as "b:value ".
    for (const std::string& v : hard)
        logger->Log(90002, "u", "a:" + escapeDetailValue(v) + " b:" + escapeDetailValue(v));
    ASSERT_TRUE(logger.drain());
    std::string include =
        "<att id=\"include\"><list>"
        "<obj>" +
        att("displayName", "Field, \"a\"") + att("field", "a") +
        "</obj>"
        "<obj>" +
        att("displayName", "Message") + att("field", "msg") +
        "</obj>"
        "<obj>" +
        att("displayName", "More") + att("field", "more") +
        "</obj>"
        "</list></att>";
    // Ascending from id 1 with a limit of 4 exports exactly the four hard rows in the order
    // written; the drain marker is the fifth.
    std::string filter = "<att id=\"logsFilter\"><obj>" + att("minID", "1") +
                         att("descOrder", "false") + att("countLimit", "4") + "</obj></att>";
    Answer answer = run<LoggerQueryRequest_Export>(logger.get(), params(obj(include + filter)));
    ASSERT_EQ(0, answer.errorCode) << answer.errorText;

    TempDir dir;
    dir.writeFile("export.csv", answer.result.value());
    std::string out = StringUtils::execCommand(
        std::vector<std::string>{"python3", logtest::fixturePath("csv_cells.py"),
                                 dir / "export.csv"},
        nullptr);
    std::vector<std::string> lines;
    StringUtils::tokenize(out, lines, "\n");
    // Cells are compared in hex, with "-" for an empty one, so that the line break inside a value
    // cannot split the script's output lines. The last "-" on each expected line is the empty cell
    // after the trailing comma.
    auto hex = [](const std::string& s) {
        return s.empty() ? std::string("-") : StringUtils::hexEncode(s.data(), s.size());
    };
    std::vector<std::string> expected{hex("Field, \"a\"") + " " + hex("Message") + " " +
                                      hex("More") + " -"};
    for (const std::string& v : hard) {
        // A cell that starts with = is exported between single quotes, so =HYPERLINK(1) becomes
        // '=HYPERLINK(1)' and a spreadsheet does not take it for a formula. The same value in the
        // "more" cell stays as it is, because that cell starts with "b:".
        std::string guarded = v[0] == '=' ? "'" + v + "'" : v;
        expected.push_back(hex(guarded) + " " + hex("Grandchild") + " " + hex("b:" + v + " ") +
                           " -");
    }
    EXPECT_EQ(expected, lines);
}

TEST(LoggerQuery, ExportQuotesOnlyTheCellsThatNeedIt) {
    QuietTrace quiet;
    TestLogger logger;
    for (const std::string v : {"plain", "two words", " padded", "=cmd", "a \"b\""})
        logger->Log(90002, "u", "a:" + escapeDetailValue(v));
    ASSERT_TRUE(logger.drain());
    std::string include = "<att id=\"include\"><list><obj>" + att("displayName", "Time") +
                          att("field", "a") + "</obj><obj>" + att("displayName", "Message") +
                          att("field", "msg") + "</obj></list></att>";
    std::string filter = "<att id=\"logsFilter\"><obj>" + att("minID", "1") +
                         att("descOrder", "false") + att("countLimit", "5") + "</obj></att>";
    Answer answer = run<LoggerQueryRequest_Export>(logger.get(), params(obj(include + filter)));
    ASSERT_EQ(0, answer.errorCode) << answer.errorText;
    // Double quotes are expected only around the cell with a leading space and the one that
    // contains quotes, whose inner quotes are doubled. A space inside the text, as in "two words",
    // needs none.
    EXPECT_EQ("Time,Message,\n"
              "plain,Grandchild,\n"
              "two words,Grandchild,\n"
              "\" padded\",Grandchild,\n"
              "'=cmd',Grandchild,\n"
              "\"a \"\"b\"\"\",Grandchild,\n",
              std::string(answer.result.value()));
}

TEST(LoggerQuery, ExportCapsAtTenThousandByDefault) {
    QuietTrace quiet;
    TestLogger logger;
    DataSet command = params(obj("<att id=\"logsFilter\"><obj/></att>"));
    Answer answer;
    LoggerQueryRequest_Export* request =
        new LoggerQueryRequest_Export(&answer, logger.get(), nullptr, "");
    request->prepareQuery(&command);
    // The filter gives no countLimit, so prepareQuery has to fill in the default, both in the
    // request's parameters and in the caller's command.
    EXPECT_EQ(10000, request->getParams().countLimit);
    EXPECT_EQ(10000, command.get("logsFilter/countLimit").intValue());
    request->performRequest();
    request->completeRequest();
    EXPECT_EQ(0, answer.errorCode);
}

std::vector<std::string> gReports;
// Other trace output can reach this callback too, so only texts that name HandleSqlCorrupt are
// kept. The callback has no context argument, hence the global list.
void captureReports(int, const char* text) {
    if (std::string(text).find("HandleSqlCorrupt") != std::string::npos) gReports.push_back(text);
}

TEST(LoggerQuery, DamagedFileReportsOnceAndFails) {
    QuietTrace quiet;
    TestLogger logger;
    TempDir dir;
    {
        sqlite3* file = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / "logs.db").c_str(), &file));
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_exec(file,
                               "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, time "
                               "INTEGER, code INTEGER, username TEXT, details TEXT, source TEXT, "
                               "source_type TEXT);",
                               nullptr, nullptr, nullptr));
        sqlite3_close(file);
    }
    // The inquirer is built while the file is still a valid database. The damage comes afterwards,
    // so it is the query that has to meet it.
    LoggerAsyncInquirer inquirer(logger.get(), "db_7", dir / "logs.db");
    dir.writeFile("logs.db", std::string(8192, 'z'));
    // An empty write-ahead log leaves no intact pages that could be read in place of the
    // overwritten ones.
    dir.writeFile("logs.db-wal", "");
    gReports.clear();
    registerLoggerFunc(captureReports);
    LogQueryParams p;
    p.maxAgeInDays = 10;
    EXPECT_THROW(inquirer.Query(p), Exception);
    // Runs the deferred work before counting, so that a report queued by the failed query is
    // included and a second one would show up.
    ServiceDispatcher::instance()->execDeferred();
    registerLoggerFunc(nullptr);
    EXPECT_EQ(1u, gReports.size());
}

}  // namespace
