// The management operations over a connector to the test portal: what each
// request carries, how each answer is read, what is stored and reported.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "common/Exception.h"
#include "common/Password.h"
#include "db/CmdResponseIface.h"
#include "libcloudBackup/portal/IManagementOperator.h"
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"
#include "libcloudBackup/portal/ManagementOperationAttach.h"
#include "libcloudBackup/portal/ManagementOperationGetPublicInfo.h"
#include "libcloudBackup/portal/ManagementOperationGetReplacementCandidates.h"
#include "libcloudBackup/portal/ManagementOperationLogin.h"
#include "libcloudBackup/portal/ManagementRC.h"

using namespace portallinktest;
using aapitest::pumpUntil;

namespace {

// Collects the outcome of one operation, whichever of the three callbacks it comes through.
// Completed answers are kept as XML text, so a test reads them back with parsed() and text().
struct Answers : CmdResponseIface {
    void cmdComplete(DataSet answer) override { completed.push_back(DataSet::toXML(answer)); }
    void cmdError(int code, const std::string& text) override { errors.push_back({code, text}); }
    void cmdAborted() override { ++aborted; }
    // Sums the three kinds of outcome so that a waiting loop ends on an error or an abort as well
    // as on a completion. The assertions after the wait then tell which kind it was.
    size_t count() const { return completed.size() + errors.size() + static_cast<size_t>(aborted); }
    std::vector<std::string> completed;
    std::vector<std::pair<int, std::string>> errors;
    int aborted = 0;
};

// Stands in for the operator that an attach tells to drop the connection. The counter shows
// whether that happened: 1 after an accepted attach, 0 after a refused one or after a mere list of
// candidates.
struct CountingOperator : IManagementOperator {
    void disconnectPermanently() override { ++calls; }
    int calls = 0;
};

std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
// Builds one member in the portal's XML form, to be wrapped by obj(). The value goes in unescaped,
// so it has to be plain text without XML's special characters.
std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

DataSet parsed(const std::string& xml) { return DataSet::fromXML(xml); }
// A missing path gives a marker text instead of an empty string, so a test can expect absence and
// tell it from a member that is there but empty.
std::string text(const DataSet& ds, const char* path) {
    DataSet found = ds.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

}  // namespace

class ManagementOperationsTest : public PortalConnectorFixture {
protected:
    // The portal listens first, because its port number goes into the served record from which the
    // connector finds portal.test. The wait at the end makes sure that a test sends its operation
    // over a live connection.
    void SetUp() override {
        PortalConnectorFixture::SetUp();
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        make("portal.test").connect();
        ASSERT_TRUE(waitFor(eKolpConnected));
    }
    // Scripts the portal's answer to a POST on one path. With the action "no_answer" the request
    // is logged but left open, which the abort case at the end of this file needs.
    void route(const std::string& path, int status, const std::string& body, const std::string& action = "answer") {
        TestPortal::Route r;
        r.method = "POST";
        r.path = path;
        r.status = status;
        r.body = body;
        r.action = action;
        sPortal->route(r);
    }
    // Sends the operation and waits for its one report; the request as the portal logged it.
    JsonValue run(IManagementOperation& op, IManagementAuthentication* auth, Answers& answers) {
        // Taken before sending, so requests from earlier runs in the same test are not mistaken
        // for this one.
        const int since = sPortal->mark();
        op.sendOpRequest(connector.get(), auth, &op, &answers);
        // A value-returning function cannot use ASSERT, so after a timeout the code goes on;
        // callers assert the number of answers before they index into them.
        EXPECT_TRUE(pumpUntil([&] { return answers.count() >= 1; }, 60000));
        std::vector<JsonValue> requests = sPortal->log({{"kind", "request"}}, since);
        // With nothing logged the caller gets a default JsonValue; back() on an empty vector would
        // be undefined.
        return requests.empty() ? JsonValue() : requests.back();
    }
    // The "param" object of a logged request's envelope.
    DataSet paramOf(const JsonValue& request) {
        // The logged body is itself an XML document. Checking the envelope's type here covers each
        // test that looks at its parameters through this helper.
        DataSet envelope = parsed(request["body"].asString());
        EXPECT_EQ("user-defined", text(envelope, "type"));
        return envelope.getAttributeNoThrow("param");
    }
    // Joins the member names in iteration order, with a comma after each one: members a and b give
    // "a,b,". Comparing that text pins down both which members are sent and their order.
    std::string members(const DataSet& param) {
        std::string out;
        for (DataSet::Iterator it = param.begin(); !it.atEnd(); ++it) out += std::string(it.getId()) + ",";
        return out;
    }
};

// Slash and backslash both split a domain from a user, and a name without either is a portal user.
// Two rows are edge cases: the empty name gives a lone slash, and a name that begins with the
// backslash has no domain in front, so it stays whole under /users.
TEST(ManagementOperationAttachURLTest, UserNamesMapToPortalPaths) {
    const struct {
        const char* user;
        const char* url;
    } cases[] = {
        {"dom\\u", "/domains/dom/adUsers/u"}, {"dom/u", "/domains/dom/adUsers/u"}, {"u", "/users/u"},
        {"", "/"},                            {"\\u", "/users/\\u"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.url, ManagementOperationAttach::getUserURL(c.user)) << c.user;
    // Written as try and catch because the message is checked too. Without the ADD_FAILURE line a
    // call that does not throw would pass unnoticed.
    try {
        ManagementOperationAttach::getUserURL("a/b/c");
        ADD_FAILURE() << "three pieces were accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed parsing username a/b/c", e.what());
    }
}

TEST_F(ManagementOperationsTest, AnAcceptedAttachIsReportedAndSavedWithTheDefaults) {
    TestPortal::Account bob;
    bob.user = "bob";
    bob.password = "bobs password";
    bob.device = "bobs-laptop";
    bob.secret = "s3cret-from-portal";
    bob.uid = 4711;
    bob.lastLogin = "2026-12-01";
    // The account has to be known to the portal before the request goes out. The result below is
    // built from it: the uid 4711 comes back as deviceUID "4711", the device as deviceName.
    sPortal->account(bob);
    CountingOperator op;
    ManagementOperationAttach attach(
        &op, database.db, DeviceIdentity{"desktop", "00:11:22:33:44:55", "os-1", "Debian", false}, "bob", true, "");
    ManagementAuthenticationPassword password("bobs password");
    Answers answers;
    JsonValue request = run(attach, &password, answers);
    EXPECT_EQ("/users/bob", request["path"].asString());
    DataSet param = paramOf(request);
    // The complete list in sending order, so a member added, dropped or moved breaks it. There is
    // no deviceToReplace in it, since the operation's last constructor argument is empty here.
    EXPECT_EQ("deviceMac,osId,deviceType,transientDevice,password,serverName,osName,deviceVersion,hostName,", members(param));
    EXPECT_EQ("attachDevice", text(parsed(request["body"].asString()), "name"));
    EXPECT_EQ("portal.test", text(param, "serverName"));
    EXPECT_EQ("bobs password", text(param, "password"));

    // An assertion, since the next line indexes the first answer. The message guards its own
    // index, because errors is empty when neither callback was made.
    ASSERT_EQ(1u, answers.completed.size()) << (answers.errors.empty() ? "" : answers.errors[0].second);
    DataSet result = parsed(answers.completed[0]);
    EXPECT_EQ("AttachOK", text(result, "rc"));
    EXPECT_EQ("bobs-laptop", text(result, "deviceName"));
    EXPECT_EQ("4711", text(result, "deviceUID"));
    EXPECT_EQ("2026-12-01", text(result, "lastLogin"));
    EXPECT_EQ("<null>", text(result, "sharedSecret")) << "results are readable by every session";
    EXPECT_EQ("Finished successfully", attach.getOpProgressDescription());
    EXPECT_EQ(1, op.calls);

    // Read back from the database rather than from the answer. The reconnect interval of 30 is set
    // neither by the account nor by this test; it is one of the defaults saved along with the
    // portal's values.
    DataSet saved = database.db->get("/config/services/", nullptr, false, false);
    EXPECT_EQ("portal.test", text(saved, "serverName"));
    EXPECT_EQ("bob", text(saved, "user"));
    EXPECT_EQ("bobs-laptop", text(saved, "deviceName"));
    EXPECT_EQ("4711", text(saved, "deviceUID"));
    EXPECT_EQ("2026-12-01", text(saved, "lastLogin"));
    EXPECT_EQ("30", text(saved, "transientErrorReconnectInterval"));
    // The pair of checks belongs together: the first proves that the secret can be recovered
    // through Password, the second that the stored text is not the secret itself.
    EXPECT_EQ("s3cret-from-portal", Password(text(saved, "sharedSecret")).getClear());
    EXPECT_NE("s3cret-from-portal", text(saved, "sharedSecret")) << "stored in clear";
}

// Goes through the ways an attach can fail. Status 200 is not enough: an answer that lacks the
// device name or the secret is refused as well. A refusal with a "msg" member is reported in the
// portal's words, one with an empty body as "Unknown problem".
TEST_F(ManagementOperationsTest, RefusedAttachesAreReportedAndChangeNothing) {
    const struct {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {200, obj(att("sharedSecret", "s")), "Failed to get device name"},
        {200, obj(att("deviceName", "d")), "Failed to get shared secret"},
        {500, "", "Unknown problem"},
        {403, obj(att("msg", "User is locked")), "User is locked"},
        {200, "not xml", "Failed with exception "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // This is the path that the name dom\ann maps to. The answer is scripted per row, so no
        // account and no authentication object is needed.
        route("/domains/dom/adUsers/ann", c.status, c.body);
        CountingOperator op;
        ManagementOperationAttach attach(&op, database.db, DeviceIdentity{"desktop", "mac", "os", "Debian", false},
                                         "dom\\ann", true, "");
        Answers answers;
        run(attach, nullptr, answers);
        ASSERT_EQ(1u, answers.errors.size());
        EXPECT_EQ(AttachFailure, answers.errors[0].first);
        // Compares the beginning only, as find() returns 0 just for a match at the start. The last
        // row needs this: what follows "Failed with exception " depends on the parser.
        EXPECT_EQ(0u, answers.errors[0].second.find(c.text)) << answers.errors[0].second;
        EXPECT_EQ(0, op.calls);
        // The read throws because nothing is stored under that name. This matters most for the row
        // whose answer does carry a device name: it must not be saved when the secret is missing.
        EXPECT_THROW(database.db->get("/config/services/deviceName", nullptr, false, false), Exception);
    }
}

TEST_F(ManagementOperationsTest, ReplacementCandidatesOrAnImmediateAttach) {
    TestPortal::Account carol;
    carol.user = "carol";
    carol.password = "pw";
    carol.device = "new-pc";
    carol.secret = "s";
    // The device that can be replaced. Its UID 12 turns up again as the first candidate below and
    // then as the device the last attach asks to take over.
    carol.devices = {JsonValue::Object{{"deviceName", "old-pc"}, {"deviceUID", 12}, {"hostname", "old-box"}}};
    sPortal->account(carol);
    // A copy with the same password, so one password object serves both accounts. Clearing the
    // devices is what makes the portal attach at once instead of offering candidates.
    TestPortal::Account dave = carol;
    dave.user = "dave";
    dave.device = "daves-pc";
    dave.devices.clear();
    sPortal->account(dave);
    ManagementAuthenticationPassword password("pw");

    CountingOperator op;
    ManagementOperationGetReplacementCandidates candidates(
        &op, database.db, DeviceIdentity{"desktop", "mac", "os", "Debian", false}, "carol", false);
    Answers answers;
    JsonValue request = run(candidates, &password, answers);
    EXPECT_EQ("true", text(paramOf(request), "getReplacementCandidates"));
    ASSERT_EQ(1u, answers.completed.size());
    DataSet result = parsed(answers.completed[0]);
    EXPECT_EQ("GetReplacementCandidatesOK", text(result, "rc"));
    EXPECT_EQ("12", text(result, "replacementCandidates/0/deviceUID"));
    EXPECT_EQ("old-box", text(result, "replacementCandidates/0/hostname"));
    EXPECT_EQ(0, op.calls);

    // Nothing to replace: the portal attaches at once.
    ManagementOperationGetReplacementCandidates attached(
        &op, database.db, DeviceIdentity{"desktop", "mac", "os", "Debian", false}, "dave", false);
    Answers attachAnswers;
    run(attached, &password, attachAnswers);
    ASSERT_EQ(1u, attachAnswers.completed.size());
    EXPECT_EQ("AttachOK", text(parsed(attachAnswers.completed[0]), "rc"));
    EXPECT_EQ("daves-pc", text(parsed(attachAnswers.completed[0]), "deviceName"));
    // The operator is shared by the operations of this test. It stood at 0 after the candidate
    // list, so this 1 comes from the immediate attach.
    EXPECT_EQ(1, op.calls);

    // The chosen candidate's identity is taken over.
    ManagementOperationAttach replace(&op, database.db, DeviceIdentity{"desktop", "mac", "os", "Debian", false},
                                      "carol", false, "12");
    Answers replaceAnswers;
    EXPECT_EQ("12", text(paramOf(run(replace, &password, replaceAnswers)), "deviceToReplace"));
    ASSERT_EQ(1u, replaceAnswers.completed.size());
    // The name is that of the replaced device, not "new-pc", which the account holds for a fresh
    // attach.
    EXPECT_EQ("old-pc", text(parsed(replaceAnswers.completed[0]), "deviceName"));
    EXPECT_EQ("12", text(parsed(replaceAnswers.completed[0]), "deviceUID"));

    // A scripted answer for the same user that holds neither candidates nor the data of an attach.
    // The operation must report it as a failure rather than as an empty list.
    route("/users/carol", 200, obj(att("other", "x")));
    ManagementOperationGetReplacementCandidates neither(
        &op, database.db, DeviceIdentity{"desktop", "mac", "os", "Debian", false}, "carol", false);
    Answers neitherAnswers;
    run(neither, &password, neitherAnswers);
    // Comparing the whole vector checks the code, the text and that there was one error. The extra
    // parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{GetReplacementCandidatesFailure, "Failed get replacement candidates"}}),
              neitherAnswers.errors);
}

TEST_F(ManagementOperationsTest, LoginCarriesTheLocalAddressAndReportsThePortalsText) {
    // Login takes the device's name and UID from the stored services: the name becomes part of the
    // request path /devices/bobs-laptop, the UID the member deviceUID. They therefore have to be
    // saved before the operation is sent.
    DataSet services(DataSet::OBJ, "ServicesSettings");
    services.setAttribute("deviceName", DataSet("bobs-laptop"));
    services.setAttribute("deviceUID", DataSet("4711"));
    ASSERT_TRUE(database.db->setWithTransaction("/config/services/", services));
    route("/devices/bobs-laptop", 401, obj(att("msg", "Device was removed")));
    ManagementOperationLogin login(database.db, "mac", "os", nullptr, false);
    ManagementAuthenticationSharedSecret secret("s3cret");
    Answers answers;
    JsonValue request = run(login, &secret, answers);
    DataSet param = paramOf(request);
    EXPECT_EQ("loginDevice", text(parsed(request["body"].asString()), "name"));
    EXPECT_EQ("deviceMac,osId,sharedSecret,serverName,isTempLogin,deviceUID,privateIP,privateNetmask,deviceVersion,",
              members(param));
    // The connection to the test portal runs over the loopback interface, so that is the local
    // address the request carries.
    EXPECT_EQ("127.0.0.1", text(param, "privateIP"));
    EXPECT_EQ("4711", text(param, "deviceUID"));
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{LoginFailure, "Device was removed"}}), answers.errors);

    // Unlike an attach, a login needs nothing from the body: status 200 with an empty one counts
    // as accepted.
    route("/devices/bobs-laptop", 200, "");
    ManagementOperationLogin accepted(database.db, "mac", "os", nullptr, true);
    Answers ok;
    run(accepted, &secret, ok);
    ASSERT_EQ(1u, ok.completed.size());
    EXPECT_EQ("LoginOK", text(parsed(ok.completed[0]), "rc"));
}

// The operation completes with connectOK in each case here; the outcome shows in the value alone.
// The portal's "true" wins over the fallback, a missing value gives "false", and a 500 gives
// "false" too, although its body says "true".
TEST_F(ManagementOperationsTest, PublicInformationFallsBackToTheDefault) {
    DataSet fallback(DataSet::OBJ);
    fallback.setAttribute("hasWebSSO", DataSet(false));
    const struct {
        JsonValue::Object info;  // the portal's public information, updated
        int status;              // >0: a scripted answer instead, with body
        std::string body;
        std::string expected;
    } cases[] = {
        {{{"hasWebSSO", "true"}}, 0, "", "true"},
        {{{"hasWebSSO", nullptr}, {"brand", "Zovra"}}, 0, "", "false"},
        {{}, 500, obj(att("hasWebSSO", "true")), "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected + " " + std::to_string(c.status));
        if (c.status > 0)
            route("", c.status, c.body);
        else
            sPortal->publicInfo(c.info);
        ManagementOperationGetPublicInfo info("hasWebSSO", fallback);
        Answers answers;
        JsonValue request = run(info, nullptr, answers);
        EXPECT_EQ("getPublicInfo", text(parsed(request["body"].asString()), "name"));
        EXPECT_EQ("portal.test", text(paramOf(request), "serverName"));
        EXPECT_EQ(c.status > 0 ? c.status : 200, request["status"].asInt());
        ASSERT_EQ(1u, answers.completed.size());
        DataSet result = parsed(answers.completed[0]);
        EXPECT_EQ("connectOK", text(result, "rc"));
        EXPECT_EQ(c.expected, text(result, "result/hasWebSSO"));
    }

    // A request the connection's end aborts.
    route("", 200, "", "no_answer");
    // Sent by hand instead of through run(), because the connection has to be closed between the
    // request and its report.
    ManagementOperationGetPublicInfo aborted("hasWebSSO", fallback);
    Answers answers;
    const int since = sPortal->mark();
    aborted.sendOpRequest(connector.get(), nullptr, &aborted, &answers);
    // Closing before the portal has logged the request could end the connection with the request
    // still unsent, which is a different case from an answer that fails to come.
    ASSERT_TRUE(pumpUntil([&] { return !sPortal->log({{"kind", "request"}}, since).empty(); }, 60000));
    sPortal->closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return answers.count() >= 1; }, 60000));
    ASSERT_EQ(1u, answers.completed.size());
    EXPECT_EQ("connectOK", text(parsed(answers.completed[0]), "rc"));
    EXPECT_EQ("false", text(parsed(answers.completed[0]), "result/hasWebSSO"));
}
