/*
 * Checks which log entries configuration changes and commands leave behind, and that secrets stay
 * out of them. AuditLog and LogChanges produce entries of code 20011, and the deep audit produces
 * code 20180 once enableDeepAuditLogs is on. The tests commit through a session or call the logger
 * directly, settle, and read the rows back with their columns joined by "|". For secrets they also
 * search the raw database file and its journal, and the exported CSV, so a value is caught even
 * when it shows in no row.
 */
#include "db/NASSession.h"
#include "libmodules/AuditLog.h"
#include "libmodules/LoggerQueryRequest_Export.h"
#include "tests/support/LoggerDBTestSupport.h"

#include <gtest/gtest.h>

namespace {

using logtest::fileRows;
using logtest::LoggerDBFixture;

const char* const kMasked = "[***sensitive data masked out***]";

DataSet object(std::vector<std::pair<const char*, const char*>> members) {
    DataSet o(DataSet::OBJ);
    for (const auto& m : members) o.set(m.first, DataSet(m.second));
    return o;
}

DataSet keyedList(std::vector<std::pair<const char*, const char*>> elements) {
    DataSet list(DataSet::LIST);
    // The index makes "name" the key of the elements, the same key that the tests pass to
    // LogChanges.
    list.createIndex("name", nullptr, false);
    for (const auto& e : elements) list.add(object({{"name", e.first}, {"v", e.second}}), -1, true);
    return list;
}

TEST(MaskSensitiveFields, MasksValuesOfSensitiveAttributesOnly) {
    // The id of the attribute decides, not its value: a user called "password" stays readable. The
    // word may be just a part of the id, as in vpn_passphrase, and the value may run over several
    // lines.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"<att id=\"password\"><val>p1</val></att>",
         "<att id=\"password\"><val>[***sensitive data masked out***]</val></att>"},
        {"<att id=\"vpn_passphrase\">\n  <val>two\nlines</val>\n</att><att "
         "id=\"name\"><val>n</val></att>",
         "<att id=\"vpn_passphrase\">\n  <val>[***sensitive data masked out***]</val>\n</att><att "
         "id=\"name\"><val>n</val></att>"},
        {"<att id=\"secretKey\"><val>a</val></att><att id=\"certificate\"><val>b</val></att>",
         "<att id=\"secretKey\"><val>[***sensitive data masked out***]</val></att><att "
         "id=\"certificate\"><val>[***sensitive data masked out***]</val></att>"},
        {"<att id=\"user\"><val>password</val></att>",
         "<att id=\"user\"><val>password</val></att>"},
        {"params: none", "params: none"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Logger::MaskSensitiveFields(c.text));
}

class AuditLogTest : public LoggerDBFixture {
protected:
    void SetUp() override {
        LoggerDBFixture::SetUp();
        startLogger();
        startConfig();
        // Entries from the start of the logger are stored before the test body begins, so they do
        // not arrive in the middle of it.
        settle();
    }

    // Returns the audit entries since the start of the test, not only the new ones, so callers
    // compare sizes or look at the last element.
    std::vector<std::string> audits() {
        settle();
        return rowsWhere("username, details", "code = 20011");
    }
};

TEST_F(AuditLogTest, ActionOfAChangedObject) {
    DBTransaction tx(false, "tx-user", false);
    // A change of mode alone, between disabled and enabled, is named enable or disable. Another
    // mode value, or a second member that differs as well, makes it a modify, and equal objects
    // write nothing.
    struct Case {
        DataSet before;
        DataSet after;
        const char* expected;  // null: no entry
    } cases[] = {
        {object({{"mode", "disabled"}, {"x", "1"}}), object({{"mode", "enabled"}, {"x", "1"}}),
         "tx-user|Setting:S Action:enable"},
        {object({{"mode", "enabled"}, {"x", "1"}}), object({{"mode", "disabled"}, {"x", "1"}}),
         "tx-user|Setting:S Action:disable"},
        {object({{"mode", "enabled"}, {"x", "1"}}), object({{"mode", "sometimes"}, {"x", "1"}}),
         "tx-user|Setting:S Action:modify"},
        {object({{"mode", "disabled"}, {"x", "1"}}), object({{"mode", "enabled"}, {"x", "2"}}),
         "tx-user|Setting:S Action:modify"},
        {object({{"mode", "enabled"}, {"x", "1"}}), object({{"mode", "enabled"}, {"x", "1"}}),
         nullptr},
    };
    for (const Case& c : cases) {
        // Entries add up over the cases, so the size taken here tells whether this case added one.
        const size_t before = audits().size();
        AuditLog(&tx, c.before, c.after, "S", "ignored", true);
        std::vector<std::string> now = audits();
        if (!c.expected) {
            EXPECT_EQ(before, now.size());
        } else {
            ASSERT_EQ(before + 1, now.size());
            EXPECT_EQ(c.expected, now.back());
        }
    }
    // With no transaction to supply a user name, the source argument is used; above it was
    // "ignored".
    AuditLog(nullptr, object({{"x", "1"}}), object({{"x", "2"}}), "S", "src", true);
    EXPECT_EQ("src|Setting:S Action:modify", audits().back());
}

TEST_F(AuditLogTest, ListChangesInOrderAddedRemovedChanged) {
    // Between the two lists a stays the same, b goes, c gets another value and d is new, so three
    // entries are expected and none for a.
    DataSet before = keyedList({{"a", "1"}, {"b", "1"}, {"c", "1"}});
    DataSet after = keyedList({{"a", "1"}, {"c", "2"}, {"d", "1"}});
    // A transaction made with true as its first argument writes no audit entries unless the last
    // argument of LogChanges asks for them.
    DBTransaction replay(true, "", false);
    LogChanges(&replay, before, after, "Folders", "name", "", false, false);
    EXPECT_TRUE(audits().empty());

    DBTransaction tx(false, "bob", false);
    LogChanges(&tx, before, after, "Folders", "name", "", false, false);
    // Additions come first, then removals, then changes, whatever the order of the elements in the
    // lists.
    EXPECT_EQ((std::vector<std::string>{"bob|Setting:Folders Action:add Name:d",
                                        "bob|Setting:Folders Action:remove Name:b",
                                        "bob|Setting:Folders Action:modify Name:c"}),
              audits());

    // The last argument is now true, so even the replay transaction logs, under the name passed
    // in.
    LogChanges(&replay, before, after, "Folders", "name", "forced", false, true);
    EXPECT_EQ(6u, audits().size());
    // Three entries are left from the run before, so index 3 is the first one of this run.
    EXPECT_EQ("forced|Setting:Folders Action:add Name:d", audits()[3]);
}

class DeepAuditTest : public AuditLogTest {
protected:
    void SetUp() override {
        // The file system settings have to be in place before the base class set-up, because that
        // is where the logger starts.
        fs.forced = true;
        fs.persistentFolder = mTemp / "vol";
        ASSERT_EQ(0, mkdir(fs.persistentFolder.c_str(), 0755));
        AuditLogTest::SetUp();
        // The logger moves to the persistent volume some time after its start; fileBytes would
        // read the wrong place before that.
        ASSERT_TRUE(pump([&] { return logger->getVolumeName() == Logger::kPersistentTarget; }));
    }

    std::unique_ptr<NASSession> session(const std::string& user) {
        std::unique_ptr<NASSession> s(
            new NASSession(db, SessionPeer::internal("test"), user, 0, 0, "", 0, SessionFlags{}));
        s->setId("0123456789abcdef0123456789abcdef0123");
        return s;
    }

    // A failed ASSERT in a helper ends only the helper, so the calling test goes on after it.
    void sessionSet(NASSession* s, const std::string& path, const char* value) {
        s->set(path, DataSet(value));
        ASSERT_TRUE(s->commit()) << s->getError();
    }

    // Every byte the log keeps on disk, journals included.
    std::string fileBytes() {
        // SQLite may keep recent pages in the -wal file until a checkpoint, so the main file alone
        // could miss a row just written.
        const std::string file = fs.persistentFolder + "/.zovra/logs.db";
        return logtest::readAll(file) + logtest::readAll(file + "-wal");
    }
};

TEST_F(DeepAuditTest, OffWritesNothingAndEmptyUserWritesNothing) {
    auto s = session("admin");
    // The first change comes from a named user while the deep audit is off; the second comes with
    // it on but without a user name. Each half thus leaves out one condition.
    sessionSet(s.get(), "/config/account/name", "first");
    settle();
    EXPECT_EQ(0, countWhere("code = 20180"));

    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    auto anonymous = session("");
    sessionSet(anonymous.get(), "/config/account/name", "second");
    settle();
    EXPECT_EQ(0, countWhere("code = 20180"));
}

TEST_F(DeepAuditTest, ChangedValueIsOneModifiedGroup) {
    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    auto s = session("admin");
    sessionSet(s.get(), "/config/account/name", "renamed");
    settle();
    std::vector<std::string> rows = rowsWhere("username, details", "code = 20180");
    ASSERT_EQ(1u, rows.size());
    // Comparing with 0 makes this a test of the beginning only. The session id and the value
    // follow, and the value is checked on its own below.
    EXPECT_EQ(0u, rows[0].find("admin|Section:Configuration Changed Action:modify "
                               "ActionResult:success Uri:/config/account/name SessionID:"))
        << rows[0];
    EXPECT_NE(std::string::npos, rows[0].find("renamed")) << rows[0];
}

TEST_F(DeepAuditTest, PasswordsNeverReachTheLog) {
    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    auto s = session("admin");
    // The whole object, as a client writes it, so both the schema type and
    // the attribute name are what keeps the secret out.
    sessionSet(s.get(), "/config/account/password", "Old-Secret-1");
    // The value as the database keeps it is searched for too, so neither the typed password nor
    // its stored form may appear.
    const std::string storedOld =
        db->get("/config/account/password", nullptr, false, false).value();
    DataSet account = db->get("/config/account", nullptr, false, false);
    account.set("password", DataSet("New-Secret-2"));
    // A harmless member changes along with the password, which leaves something that has to be
    // visible in the log.
    account.set("name", DataSet("with-new-password"));
    s->set("/config/account", account);
    ASSERT_TRUE(s->commit()) << s->getError();
    const std::string storedNew =
        db->get("/config/account/password", nullptr, false, false).value();
    settle();

    std::vector<std::string> rows = rowsWhere("details", "code = 20180");
    // Without rows the loops below would have nothing to check and would pass.
    ASSERT_GE(rows.size(), 2u);
    const std::string bytes = fileBytes();
    for (const std::string& secret :
         {std::string("Old-Secret-1"), std::string("New-Secret-2"), storedOld, storedNew}) {
        for (const std::string& row : rows) EXPECT_EQ(std::string::npos, row.find(secret)) << row;
        EXPECT_EQ(std::string::npos, bytes.find(secret)) << secret;
    }

    // The user interfaces' export of the same entries.
    struct Export : CmdResponseIface {
        DataSet result;
        bool done = false;
        void cmdComplete(DataSet answer) override {
            result = answer;
            done = true;
        }
        // Errors and aborts also set done, so the wait ends at once and the content check on the
        // CSV fails instead.
        void cmdError(int, const std::string&) override { done = true; }
        void cmdAborted() override { done = true; }
    } answer;
    // The filter is empty and the only column asked for is the field "more", which is where the
    // text of the entries ends up in the export.
    DataSet params = DataSet::fromXML(
        "<obj><att id=\"logsFilter\"><obj/></att><att id=\"include\"><list>"
        "<obj><att id=\"displayName\"><val>More</val></att><att "
        "id=\"field\"><val>more</val></att></obj>"
        "</list></att></obj>");
    logger->getSettings()->executeOngoing("GenLogConfig", "exportToExcel",
                                          LoggerSettings::kSettingsPath, &params, &answer, nullptr);
    ASSERT_TRUE(pump([&] { return answer.done; }));
    const std::string csv = answer.result.value("");
    // Shows that the export really holds the entries; an empty CSV would pass the search for
    // secrets.
    EXPECT_NE(std::string::npos, csv.find("with-new-password")) << csv;
    for (const std::string& secret :
         {std::string("Old-Secret-1"), std::string("New-Secret-2"), storedOld, storedNew})
        EXPECT_EQ(std::string::npos, csv.find(secret)) << secret;
}

TEST_F(DeepAuditTest, CommandsAndRequests) {
    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    // Not a DebugParams: masked by the type the schema gives the parameter.
    using Method = GenericLogger::Method;
    using Result = GenericLogger::Result;
    // Three calls leave two rows. The parameter of debug is replaced as a whole, so even the
    // attribute name "password" is gone, and the getCurrentLogLevel command leaves no row at all.
    logger->LogDBCommandAuditMsg("API", Method::Post, Result::Success, "",
                                 {"/config/device", "debug", "<att id=\"password\"><val>cmd-secret</val></att>"},
                                 "sid", "extra", "admin");
    logger->LogDBCommandAuditMsg("API", Method::Put, Result::Success, "", {"/config/device", "getCurrentLogLevel", ""},
                                 "sid", "", "admin");
    logger->LogAuditMsg("API", Method::Other, Result::Failure, "why", "/x", "sid", "d", "admin");
    settle();
    // In the stored text the colon after params is preceded by a backslash, which sets it apart
    // from the colons between names and values.
    EXPECT_EQ((std::vector<std::string>{
                  "Section:API Action:post ActionResult:success Uri:/config/device/debug "
                  "SessionID:sid details:extra \n"
                  "params\\: <val>***DONTCHANGE***</val>\n",
                  "Section:API Action:request ActionResult:failure FailureReason:why Uri:/x "
                  "SessionID:sid details:d"}),
              rowsWhere("details", "code = 20180"));
}

}  // namespace

namespace {

class DeepAuditCommandTest : public DeepAuditTest {};

// The configuration as "import" reads it, with a proxy password.
std::string importParam(const std::string& secret) {
    // The configuration travels as the text of one member, so the password lies in an XML document
    // inside another one and can be found only by reading the inner document too.
    DataSet param(DataSet::OBJ);
    param.set("content", DataSet(("<db id=\"config\" version=\"1\"><obj class=\"Config\"><att id=\"network\"><obj "
                                  "class=\"NetworkSettings\"><att id=\"proxy\"><obj class=\"ProxySettings\"><att "
                                  "id=\"address\"><val>proxy.example</val></att><att id=\"password\"><val>" +
                                  secret + "</val></att></obj></att></obj></att></obj></db>")
                                     .c_str()));
    return DataSet::toXML(param, false, true);
}

// A command line is a single value with no attribute names around it, so a secret in it can be
// recognised only from the path and the words of the line.
std::string lineParam(const std::string& line) { return DataSet::toXML(DataSet(line.c_str()), false, true); }

}  // namespace

TEST_F(DeepAuditCommandTest, SecretsInCommandsAreMaskedByTheirSchemaType) {
    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    // The path in the line leads to the type of the value: the proxy password is masked, while the
    // address beside it and the host name stay. Where no type can be found, as for
    // /config/nosuch/field or the text of writeToLog, the value is masked as well. Each row must
    // still show its visible part, so blanking everything would fail.
    struct Case {
        const char* path;
        const char* command;
        std::string params;
        const char* secret;   // never in the log
        const char* visible;  // still in the row
    } cases[] = {
        {"/config/device", "debugCmd", lineParam("set /config/network/proxy/password Cli-Secret-1"), "Cli-Secret-1",
         "set /config/network/proxy/password [***sensitive data masked out***]"},
        {"/config/device", "debugCmd",
         lineParam("show /config/device\nset /config/network/proxy address p.example password Cli-Secret-2"),
         "Cli-Secret-2", "set /config/network/proxy address p.example password [***sensitive data masked out***]"},
        {"/config/device", "debugCmd", lineParam("set /config/nosuch/field Cli-Secret-3"), "Cli-Secret-3",
         "set /config/nosuch/field [***sensitive data masked out***]"},
        {"/config/device", "debugCmd", lineParam("set /config/device/hostname plain-host"), "", "plain-host"},
        {"/config", "import", importParam("Import-Secret-4"), "Import-Secret-4", "proxy.example"},
        {"/config/device", "writeToLog", "<obj><att id=\"text\"><val>Untyped-5</val></att></obj>", "Untyped-5",
         "writeToLog"},
    };
    // Each case adds a row to those before it, so the last row is the one that belongs to the
    // current case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        logger->LogDBCommandAuditMsg("DBCommand", GenericLogger::Method::Post, GenericLogger::Result::Success, "",
                                     {c.path, c.command, c.params}, "sid", "", "admin");
        settle();
        std::vector<std::string> rows = rowsWhere("details", "code = 20180");
        ASSERT_FALSE(rows.empty());
        // An empty secret marks the case with nothing to hide. It has to be skipped, because find
        // would report an empty string at position 0 and the check would fail.
        if (*c.secret) {
            EXPECT_EQ(std::string::npos, rows.back().find(c.secret)) << rows.back();
        }
        EXPECT_NE(std::string::npos, rows.back().find(c.visible)) << rows.back();
        EXPECT_NE(std::string::npos, rows.back().find("Action:post")) << rows.back();
    }
    // The file is read once after the last case, so it is searched for the secrets of all cases
    // together.
    const std::string bytes = fileBytes();
    for (const Case& c : cases)
        if (*c.secret) {
            EXPECT_EQ(std::string::npos, bytes.find(c.secret)) << c.secret;
        }
}

TEST_F(DeepAuditTest, EachRequestMethodIsRecordedWithItsOwnAction) {
    ASSERT_TRUE(commitSetting("enableDeepAuditLogs", DataSet(true)));
    using Method = GenericLogger::Method;
    // The last case is a number outside the named methods used here; it must fall back to
    // "request" like Other.
    const struct {
        Method method;
        const char* action;
    } cases[] = {{Method::Put, "write"}, {Method::Delete, "delete"}, {Method::Post, "post"}, {Method::Get, "read"},
                 {Method::Other, "request"}, {static_cast<Method>(7), "request"}};
    for (const auto& c : cases)
        logger->LogAuditMsg("API", c.method, GenericLogger::Result::Success, "", "/x", "sid", "d", "admin");
    settle();
    std::vector<std::string> rows = rowsWhere("details", "code = 20180");
    // The sizes must match before the loop, which uses the index of a row to look up its case.
    ASSERT_EQ(std::size(cases), rows.size());
    // Rows are expected in the order of the calls. The space after the action keeps a longer word
    // that starts the same way from matching.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(0u, rows[i].find(std::string("Section:API Action:") + cases[i].action + " ")) << rows[i];
}
