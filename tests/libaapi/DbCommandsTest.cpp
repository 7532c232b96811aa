/*
 * Sends GET, PUT, DELETE and POST requests to a real local server over its socket and checks what
 * a caller and an administrator would see: status, XML or CSV body, the database file and the
 * audit records. SetUp stores one server entry and a label, which the tests then read, change or
 * fail to change. Requests go through call(), which runs the client beside the dispatcher loop and
 * keeps one connection open for the whole test. The audit checks follow a pattern: plain reads,
 * successful writes and errors reported by a command itself leave no record, while refused changes
 * and completed XML commands do.
 */
#include "libaapi/KOLPLocalServerPosix.h"
#include "libaapi/NASSessionAccess.h"
#include "libaapi/NASSessionManager.h"
#include "tests/libaapi/LocalApiTestSupport.h"

using namespace aapitest;
using namespace localapitest;

namespace {

enum { GET = 0, PUT = 1, DEL = 2, POST = 3 };

// A local server whose connections each run in a session of the peer's
// user (root here), and one client.
class DbCommandsTest : public LocalApiFixture {
protected:
    void SetUp() override {
        LocalApiFixture::SetUp();
        ASSERT_TRUE(db->setWithTransaction("/config/servers", serverList()));
        ASSERT_TRUE(db->setWithTransaction("/config/label", DataSet("first")));
        // The data is stored before the server exists, so no request can meet a half-filled tree.
        // The null third argument means there is no session table; RequestWithoutSessionIs401
        // builds its own server with one.
        server.reset(new KOLPLocalServerPosix(db, ServiceDispatcher::instance(), nullptr, nullptr, 20, nullptr));
        ASSERT_TRUE(server->isListening());
        AAPISessionAccess::install(&access);
    }
    void TearDown() override {
        // Taken down in reverse: the access hook is removed while the object behind it still
        // exists, and the server goes before the base fixture ends the database it was given.
        AAPISessionAccess::install(nullptr);
        server.reset();
        LocalApiFixture::TearDown();
    }

    static DataSet serverList() {
        DataSet list(DataSet::LIST);
        DataSet a(DataSet::OBJ, "Server");
        a.set("name", DataSet("alpha"));
        a.set("port", DataSet(8443));
        a.set("password", DataSet("s3cret-alpha"));
        list.add(a, -1, false);
        return list;
    }

    // A failure to connect or to get an answer is reported with the URI, and the caller then goes
    // on with a default response.
    AAPITestResponse call(int method, const std::string& uri, const std::string& body = "") {
        AAPITestResponse out;
        bool ok = false;
        EXPECT_TRUE(runBeside([&] {
            // Connects at the first call only. Later calls reuse the connection and with it the
            // session, which is what lets a test see changes left open by an earlier request.
            if (!client.connected() && client.connectTo(socketPath()) != 0) return;
            ok = client.request(method, uri, body, out);
        }));
        EXPECT_TRUE(ok) << uri;
        return out;
    }

    static DataSet parse(const std::string& xml) { return DataSet::fromXML(xml); }
    static std::string command(const char* name, DataSet param = DataSet::NullDataSet) {
        return DataSet::toXML(NASSession::generateCmdDS(name, param, 1));
    }
    static std::string text(const std::string& xml, const char* member) {
        return parse(xml).get(member).value("");
    }

    std::unique_ptr<KOLPLocalServerPosix> server;
    AAPITestClient client;
    NASSessionAccess access;
};

TEST_F(DbCommandsTest, GetAnswersTheTreeWithPasswordsMasked) {
    AAPITestResponse r = call(GET, "/config");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(0, r.contentType);
    DataSet tree = parse(r.body);
    EXPECT_EQ("first", std::string(tree.get("label").value("")));
    DataSet alpha = tree.get("servers").getIndex(0);
    ASSERT_NE(DataSet::NullDataSet, alpha);
    EXPECT_EQ("alpha", std::string(alpha.get("name").value("")));
    EXPECT_EQ(8443, alpha.get("port").intValue());
    // The raw body is searched as well, so the password can't slip through in some other element
    // than the one checked next.
    EXPECT_EQ(std::string::npos, r.body.find("s3cret-alpha"));
    EXPECT_EQ("***DONTCHANGE***", std::string(alpha.get("password").value("")));
    EXPECT_TRUE(audit.records.empty());
}

TEST_F(DbCommandsTest, GetOfAMissingPathIs404WithTheErrorReport) {
    AAPITestResponse r = call(GET, "/config/servers/nosuch");
    EXPECT_EQ(404, r.status);
    DataSet report = parse(r.body);
    EXPECT_EQ("ErrorReport", std::string(report.getClass()));
    // This is the general code. A command that fails with a code of its own keeps it, as the 7 in
    // CommandErrorIs500WithItsOwnCodeAndNoAudit shows.
    EXPECT_EQ(1, report.get("rc").intValue());
    EXPECT_FALSE(std::string(report.get("msg").value("")).empty());
    EXPECT_NE(DataSet::NullDataSet, report.get("errors"));
    EXPECT_TRUE(audit.records.empty());
}

TEST_F(DbCommandsTest, RefusedPutsAnswer500LeaveDbXmlAndAuditMethod0) {
    struct Case {
        const char* uri;
        const char* body;
        const char* errorPart;  // in the answer's msg and the audit text
    } cases[] = {
        {"/config/label", "<val>refused</val>", "label refused by its guard"},
        {"/config/servers/alpha/port", "<val>70000</val>", ""},
        {"/config/label", "<val>unclosed", "Invalid xml document - "},
        {"/config/label", "<val>cut&#x0;here</val>", "A value can not hold a NUL byte"},
    };
    std::string before = readFile(dbFile());
    // Without this check two failed reads of the file would compare equal and the test would prove
    // nothing.
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + std::string(" ") + c.body);
        // Cleared for each case, so that the count of one below belongs to this request alone.
        audit.records.clear();
        AAPITestResponse r = call(PUT, c.uri, c.body);
        EXPECT_EQ(500, r.status);
        std::string msg = text(r.body, "msg");
        EXPECT_NE(std::string::npos, msg.find(c.errorPart)) << msg;
        EXPECT_EQ(before, readFile(dbFile()));
        ASSERT_EQ(1u, audit.records.size());
        const AuditLog::Record& a = audit.records[0];
        EXPECT_FALSE(a.command);
        EXPECT_EQ("DBCommand", a.section);
        EXPECT_EQ(GenericLogger::Method::Put, a.method);
        EXPECT_EQ(GenericLogger::Result::Failure, a.result);
        EXPECT_EQ("API Server Error", a.failure);
        EXPECT_EQ(c.uri, a.path);
        EXPECT_NE(std::string::npos, a.text.find(c.errorPart));
        EXPECT_EQ("root", a.user);
        EXPECT_EQ(16u, a.sessionId.size()) << "the id's digest";
    }
    // The failure left no open change behind in the connection's session.
    EXPECT_EQ("first", text(call(GET, "/config").body, "label"));
}

TEST_F(DbCommandsTest, ValidPutStoresAndAnswersTheStoredElement) {
    std::string before = readFile(dbFile());
    AAPITestResponse r = call(PUT, "/config/label", "<val>second</val>");
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("second", std::string(parse(r.body).value("")));
    EXPECT_NE(before, readFile(dbFile()));
    // A changed file alone could mean any write, so the new value is looked for too.
    EXPECT_NE(std::string::npos, readFile(dbFile()).find("second"));
    EXPECT_TRUE(audit.records.empty());
}

TEST_F(DbCommandsTest, DeleteOfAMissingKeyIs404ASuccessfulOneAnswersTheOldElement) {
    AAPITestResponse missing = call(DEL, "/config/servers/nosuch");
    EXPECT_EQ(404, missing.status);
    // A failed DELETE is audited even when the key is simply missing, whereas a GET of a missing
    // path leaves no record.
    ASSERT_EQ(1u, audit.records.size());
    EXPECT_EQ(GenericLogger::Method::Delete, audit.records[0].method);

    AAPITestResponse r = call(DEL, "/config/servers/alpha");
    EXPECT_EQ(200, r.status);
    DataSet old = parse(r.body);
    EXPECT_EQ("alpha", std::string(old.get("name").value("")));
    EXPECT_EQ(8443, old.get("port").intValue());
    // The answer above shows the element as it was before, so only a new GET can prove that it is
    // gone.
    EXPECT_EQ(404, call(GET, "/config/servers/alpha").status);
}

TEST_F(DbCommandsTest, ExportAnswersCsvWithItsThreeHeaderLines) {
    AAPITestResponse r = call(POST, "/config/agent", command("exportToExcel"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(4, r.contentType);
    EXPECT_EQ("\"name\",\"port\"\n\"a\",\"1\"\n", r.body);
    std::vector<std::string> lines = {"Cache-control: private, max-age=0, must-revalidate",
                                      "Content-Disposition:attachment;filename=\"data.csv\"", "Pragma: no-cache"};
    // Whole vectors are compared, so the order of the lines and the absence of further ones count
    // too.
    EXPECT_EQ(lines, r.lines);
}

TEST_F(DbCommandsTest, OtherCommandsAnswerXmlAndAreAuditedAsSucceeded) {
    DataSet param(DataSet::OBJ);
    param.set("password", DataSet("pw"));
    AAPITestResponse r = call(POST, "/config/agent", command("echo", param));
    EXPECT_EQ(200, r.status);
    // Type 0 and no extra header lines mark the ordinary XML answer, in contrast to type 4 and
    // three lines for the export.
    EXPECT_EQ(0, r.contentType);
    EXPECT_TRUE(r.lines.empty());
    ASSERT_EQ(1u, audit.records.size());
    const AuditLog::Record& a = audit.records[0];
    EXPECT_TRUE(a.command);
    EXPECT_EQ(GenericLogger::Method::Post, a.method);
    EXPECT_EQ(GenericLogger::Result::Success, a.result);
    EXPECT_EQ("", a.failure);
    EXPECT_EQ("echo", a.name);
    EXPECT_NE(std::string::npos, a.params.find("password"));
}

TEST_F(DbCommandsTest, CommandErrorIs500WithItsOwnCodeAndNoAudit) {
    AAPITestResponse r = call(POST, "/config/agent", command("fail"));
    EXPECT_EQ(500, r.status);
    EXPECT_EQ(7, parse(r.body).get("rc").intValue());
    EXPECT_EQ("the agent is busy", text(r.body, "msg"));
    // The command ran and reported its own error, which isn't audited. A POST that fails before a
    // command can be named is, as the next test shows.
    EXPECT_TRUE(audit.records.empty());
}

TEST_F(DbCommandsTest, PostWithoutNameFailsAndIsAuditedWithAnEmptyName) {
    // A well-formed object with a param but no name, so the failure comes from the missing name
    // and not from the XML.
    AAPITestResponse r = call(POST, "/config/agent", "<obj><att id=\"param\"><val>x</val></att></obj>");
    EXPECT_EQ(500, r.status);
    EXPECT_EQ(1, parse(r.body).get("rc").intValue());
    ASSERT_EQ(1u, audit.records.size());
    const AuditLog::Record& a = audit.records[0];
    EXPECT_TRUE(a.command);
    EXPECT_EQ(GenericLogger::Result::Failure, a.result);
    EXPECT_EQ("API Server Error", a.failure);
    EXPECT_EQ("", a.name);
    EXPECT_EQ("/config/agent", a.path);
}

TEST_F(DbCommandsTest, GetWithABodyIsRequestTooLong) {
    // One byte is enough, since a GET may carry no body at all.
    AAPITestResponse r = call(GET, "/config", "x");
    EXPECT_EQ(500, r.status);
    EXPECT_EQ("Request too long", text(r.body, "msg"));
}

TEST_F(DbCommandsTest, TooLongPostIsAuditedAsAFailedCommandOfItsSession) {
    // One byte more than 2097152, the 2 MiB limit for a request body, so this is the smallest body
    // that must be refused.
    AAPITestResponse r = call(POST, "/config/agent", std::string(2097153, 'x'));
    EXPECT_EQ(500, r.status);
    EXPECT_EQ("Request too long", text(r.body, "msg"));
    ASSERT_EQ(1u, audit.records.size());
    const AuditLog::Record& a = audit.records[0];
    // The body was never accepted as a command, so the record isn't marked as one and has the
    // section "Command", unlike the "DBCommand" of a refused PUT.
    EXPECT_FALSE(a.command);
    EXPECT_EQ("Command", a.section);
    EXPECT_EQ(GenericLogger::Method::Post, a.method);
    EXPECT_EQ(GenericLogger::Result::Failure, a.result);
    EXPECT_EQ("API Server Error", a.failure);
    EXPECT_EQ("Request too long", a.text);
    EXPECT_EQ("root", a.user);
}

// With a session table, a request that names no session reaches only the
// routes that need none.
TEST_F(DbCommandsTest, RequestWithoutSessionIs401) {
    // The server from SetUp must release the path first. Its destructor leaves the socket file in
    // place, and a new server can't bind over it, hence the unlink.
    server.reset();
    ::unlink(socketPath().c_str());
    NASSessionManager manager;
    server.reset(new KOLPLocalServerPosix(db, ServiceDispatcher::instance(), &manager, nullptr, 20, nullptr));
    ASSERT_TRUE(server->isListening());
    for (int method : {GET, PUT, DEL, POST}) {
        // A GET goes without a body, because one with a body would be refused as too long and hide
        // the 401.
        AAPITestResponse r = call(method, "/config", method == GET ? "" : "<val>x</val>");
        EXPECT_EQ(401, r.status);
        EXPECT_EQ(-1, parse(r.body).get("rc").intValue());
        EXPECT_EQ("Not logged in", text(r.body, "msg"));
    }
    AAPISessionID id;
    // The id is filled in here and sent with the request below. The connection is the one that was
    // just refused four times, so only the named session makes the difference.
    manager.addSession(newSession("dave"), true, id);
    AAPITestResponse r;
    ASSERT_TRUE(runBeside([&] { client.request(GET, "/config/label", "", r, id.bytes()); }));
    EXPECT_EQ(200, r.status);
    // The manager is a local variable, so the server that points to it has to go before the
    // function returns. TearDown would be too late.
    server.reset();
}

}  // namespace
