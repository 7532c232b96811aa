/*
 * These tests cover how a request finds its responder, how requests and session ids compare and
 * convert to text, and how error reports are built. For routing, tagged factories are registered
 * in a response map, and the tag of the responder that comes back tells which route was chosen.
 * The report tests parse the generated XML back into a DataSet and check its fields, so they do
 * not depend on the exact XML text.
 */
#include "tests/support/AAPITestUtil.h"
#include "db/DBException.h"
#include "db/DBExceptions.h"
#include "db/DataSet.h"
#include "libaapi/AAPISUtil.h"

#include <gtest/gtest.h>

using namespace aapitest;

namespace {
// A responder that only marks which route made it.
class TagResponder : public AAPISResponder {
public:
    explicit TagResponder(std::string tag) : tag(std::move(tag)) {}
    std::string tag;

protected:
    void doStart() override {}
    // The responder receives ownership of each body piece, so even this stub has to delete it.
    void doRcvBody(uskb* piece) override { delete piece; }
    void doEnd() override {}
    void doAbort() override {}
};

FnFactory* tagFactory(const std::string& tag, bool needSession = false, bool exact = false) {
    // The tag is captured by value because the factory is called long after the reference passed
    // in has gone.
    return new FnFactory([tag](AAPIRequest*) { return new TagResponder(tag); }, needSession, exact);
}

std::string route(AAPISResponseMap& map, eAAPIMethod method, const std::string& uri, bool withSession) {
    // The address points to no object and only makes the session pointer non-null, so code reached
    // from route must not dereference it.
    NASSession* session = withSession ? reinterpret_cast<NASSession*>(0x1000) : nullptr;
    AAPIRequest request(nullptr, 1, method, AAPISessionID(), session, uri);
    std::unique_ptr<AAPISResponder> r(map.getResponder(&request));
    // The cast is valid only because the maps passed to route are filled through tagFactory alone.
    // A null responder means that no route matched.
    return r ? static_cast<TagResponder*>(r.get())->tag : "<none>";
}
}  // namespace

// Each specific route is added after the general one for its method, so it is preferred when both
// match. Prefix matching is by plain text, not by path segment: "/login" also takes "/loginx" for
// PUT. The exact POST route rejects "/login/x", and with no general POST route the result is none.
// A DELETE of "/config/a" without a session skips the route that needs one and falls back to "/".
TEST(AAPISResponseMapTest, NewestMatchingRouteWins) {
    AAPISResponseMap map;
    map.addFactory(AAPI_GET, "/", tagFactory("catch-all"));
    map.addFactory(AAPI_GET, "/status", tagFactory("status"));
    map.addFactory(AAPI_POST, "/login", tagFactory("login-exact", false, true));
    map.addFactory(AAPI_PUT, "/login", tagFactory("login-prefix"));
    map.addFactory(AAPI_DELETE, "/", tagFactory("open-delete"));
    map.addFactory(AAPI_DELETE, "/config", tagFactory("session-delete", true));
    struct Case {
        eAAPIMethod method;
        const char* uri;
        bool session;
        const char* expected;
    } cases[] = {
        {AAPI_GET, "/status/x", false, "status"},
        {AAPI_GET, "/status", false, "status"},
        {AAPI_GET, "/config", false, "catch-all"},
        {AAPI_POST, "/login", false, "login-exact"},
        {AAPI_POST, "/login/x", false, "<none>"},
        {AAPI_PUT, "/login", false, "login-prefix"},
        {AAPI_PUT, "/login/x", false, "login-prefix"},
        {AAPI_PUT, "/loginx", false, "login-prefix"},
        {AAPI_DELETE, "/config/a", true, "session-delete"},
        {AAPI_DELETE, "/config/a", false, "open-delete"},
        {AAPI_POST, "/other", false, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(c.expected, route(map, c.method, c.uri, c.session));
    }
}

TEST(AAPISResponseMapTest, FactoryLearnsTheRoutePathItWasFoundUnder) {
    AAPISResponseMap map;
    FnFactory* f = tagFactory("status");
    map.addFactory(AAPI_GET, "/status", f);
    // Called only for its side effect on the factory; the tag is ignored. The factory records the
    // registered path "/status", not the requested "/status/deep".
    route(map, AAPI_GET, "/status/deep", false);
    // The factory is read through the raw pointer after registration, so the map has to keep it
    // alive until here.
    EXPECT_EQ("/status", f->lastRoutePath);
}

TEST(AAPIRequestTest, LogTextAndChangeActionFollowTheMethod) {
    // Methods are given as numbers so that 7, which has no name, can be tried too; it must still
    // give a printable text and the action Other.
    struct Case {
        int method;
        const char* text;
        GenericLogger::Method action;
    } cases[] = {{0, "GET /a", GenericLogger::Method::Get},
                 {1, "PUT /a", GenericLogger::Method::Put},
                 {2, "DELETE /a", GenericLogger::Method::Delete},
                 {3, "POST /a", GenericLogger::Method::Post},
                 {7, "<UNKNOWN> /a", GenericLogger::Method::Other}};
    for (const Case& c : cases) {
        AAPIRequest r(nullptr, 1, static_cast<eAAPIMethod>(c.method), AAPISessionID(), nullptr, "/a");
        EXPECT_EQ(c.text, r.toString());
        EXPECT_EQ(c.action, getChangeAction(&r));
    }
    AAPIRequest a(nullptr, 1, AAPI_GET, AAPISessionID(), nullptr, "/a");
    AAPIRequest b(nullptr, 2, AAPI_GET, AAPISessionID::generate(), nullptr, "/a");
    AAPIRequest c(nullptr, 1, AAPI_PUT, AAPISessionID(), nullptr, "/a");
    EXPECT_TRUE(a == b) << "sequence and session are not compared";
    // Here only the method differs, which shows that it does take part in the comparison.
    EXPECT_FALSE(a == c);
}

TEST(AAPISessionIDTest, TextFormRoundTripsAndShortTextLeavesItUnchanged) {
    const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const std::string text = "00112233-4455-6677-8899-aabbccddeeff";
    AAPISessionID id;
    EXPECT_TRUE(id.isNull());
    ASSERT_TRUE(id.fromStr(text));
    EXPECT_EQ(0, memcmp(bytes, id.bytes(), 16));
    EXPECT_EQ(text, id.toStr());
    // The bad texts are one that lacks the last four digits, an empty one and one of full length
    // whose first two characters are not hex digits.
    for (const char* bad : {"00112233-4455-6677-8899-aabbccdd", "", "zz112233-4455-6677-8899-aabbccddeeff"}) {
        // Starts from a known id each time, so a parser that stored bytes before finding the error
        // would be caught by the text check below.
        AAPISessionID kept(bytes);
        EXPECT_FALSE(kept.fromStr(bad)) << bad;
        EXPECT_EQ(text, kept.toStr());
    }
}

TEST(AAPISessionIDTest, GeneratedIdsDifferAndOrderByBytes) {
    AAPISessionID a = AAPISessionID::generate();
    AAPISessionID b = AAPISessionID::generate();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.isNull());
    // For two different ids exactly one direction may be true, as ordered containers require.
    EXPECT_TRUE((a < b) != (b < a));
    unsigned char lo[16] = {0};
    unsigned char hi[16] = {0};
    // The ids differ only in the last byte, so the comparison has to look at all 16.
    hi[15] = 1;
    EXPECT_TRUE(AAPISessionID(lo) < AAPISessionID(hi));
}

TEST(AAPISessionIDTest, TraceDigestRevealsNoPartOfTheId) {
    AAPISessionID id = AAPISessionID::generate();
    std::string digest = id.traceDigest();
    EXPECT_EQ(8u, digest.size());
    std::string hex = id.toStr();
    // Dashes are removed first, since one could split a run of digits and hide a match with the
    // digest.
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    EXPECT_EQ(std::string::npos, hex.find(digest));
    // A second object built from the same bytes gives the same digest, so trace lines about one
    // session can be matched.
    EXPECT_EQ(digest, AAPISessionID(id.bytes()).traceDigest());
}

TEST(AAPISUtilTest, ErrorReportCarriesCodeAndMessage) {
    // Any non-zero code, negative ones included, gives the class ErrorReport; code 0 gives a
    // report without a class.
    struct Case {
        int rc;
        const char* msg;
        const char* cls;
    } cases[] = {{1, "Request too long", "ErrorReport"}, {0, "", ""}, {-1, "Not logged in", "ErrorReport"}};
    for (const Case& c : cases) {
        DataSet report = DataSet::fromXML(AAPISUtil::createRcResponse(c.rc, c.msg));
        const char* cls = report.getClass();
        // getClass may return null, which must not reach the string comparison.
        EXPECT_EQ(std::string(c.cls), cls ? cls : "");
        EXPECT_EQ(c.rc, report.get("rc").intValue());
        EXPECT_EQ(std::string(c.msg), report.get("msg").value(""));
    }
}

TEST(AAPISUtilTest, ErrorReportOfDatabaseExceptionsListsThem) {
    // A single exception supplies its full text as the message and also appears as the only entry
    // of the errors list, where its bare description is kept.
    DBException one("No such key", DBEX_NO_SUCH_KEY, "name", "val", "type");
    DataSet fromOne = DataSet::fromXML(AAPISUtil::createRcResponse(404, one));
    EXPECT_EQ(404, fromOne.get("rc").intValue());
    EXPECT_EQ(one.getFullText(), fromOne.get("msg").value(""));
    ASSERT_TRUE(fromOne.get("errors").listLenEquals(1));
    EXPECT_EQ(std::string("No such key"), fromOne.get("errors").getIndex(0).get("desc").value(""));

    // A list holding one exception with nothing but a description gives just that description as
    // the message.
    DataSet single(DataSet::LIST);
    single.add(DBException("bad value").toDataSet(), -1, true);
    DataSet fromSingle = DataSet::fromXML(AAPISUtil::createRcResponse(1, DBExceptions(single)));
    EXPECT_EQ(std::string("bad value"), fromSingle.get("msg").value(""));

    DataSet two(DataSet::LIST);
    two.add(DBException("first").toDataSet(), -1, true);
    two.add(DBException("second").toDataSet(), -1, true);
    DBExceptions both(two);
    DataSet fromTwo = DataSet::fromXML(AAPISUtil::createRcResponse(1, both));
    // With two exceptions the message is the combined full text, while the errors list keeps them
    // as separate entries.
    EXPECT_EQ(both.getFullText(), fromTwo.get("msg").value(""));
    EXPECT_TRUE(fromTwo.get("errors").listLenEquals(2));
}
