/*
 * Runs the HTTP factories for static files, fixed text, redirects and the REST bridge entirely in
 * memory, without a socket. serve() builds a GET request, lets one factory create the responder,
 * starts and ends it against a RecordingChannel and returns what was recorded. bridge() does the
 * same but asks an AAPISResponseMap for the responder, which may find none. The tests then compare
 * status, header lines and body with tables of expected answers. Behind the bridge a scripted
 * responder notes the URI it was given, so that the rewriting of the path can be seen.
 */
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRedirectFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "HTTPServer/HTTPStaticTextFactory.h"
#include "HTTPServer/HTTP_RESTFactory.h"
#include "common/uskb.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AAPISResponseMap.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

namespace {
// Takes every piece at once and records the answer.
struct RecordingChannel : AAPIResponseChannel {
    // The answer is copied, not kept as a pointer: ScriptedResponder::doEnd passes the address of
    // a local that is gone when it returns.
    void startResponse(const AAPIRequest*, const AAPIResponse* r) override { response = *r; }
    // Ownership of the piece comes with the call, so it is deleted once its bytes are in body. The
    // callback is left untouched, as nothing remains to be reported later.
    int sendResponseBody(const AAPIRequest*, uskb* piece, AsyncMsgCallback*) override {
        body.append(piece->data(), static_cast<size_t>(piece->length()));
        ++pieces;
        delete piece;
        return kAsyncOK;
    }
    void endResponse(const AAPIRequest*) override { ended = true; }
    void abortResponse(const AAPIRequest*) override { aborted = true; }
    std::string getResponseLocationPrefix() override { return prefix; }
    AAPIResponse response;
    std::string body;
    int pieces = 0;
    bool ended = false;
    bool aborted = false;
    std::string prefix;
};

// An invented address with no object behind it. It only says that a session is present, so code
// reached with it may test the pointer for null but must not follow it.
NASSession* const kSession = reinterpret_cast<NASSession*>(0x1510);

// Runs one whole request through a factory's responder.
RecordingChannel serve(AAPISResponderFactory& factory, const std::string& path, NASSession* session = nullptr,
                       const std::string& query = "", const std::string& prefix = "") {
    RecordingChannel channel;
    channel.prefix = prefix;
    AAPIRequest request(nullptr, 0, AAPI_GET, AAPISessionID(), session, path);
    request.setQuery(query);
    // Declared after the channel and the request, so it is destroyed before them; startRequset
    // hands it pointers to both.
    std::unique_ptr<AAPISResponder> responder(factory.create(&request, "/"));
    responder->startRequset(&request, &channel);
    responder->endRequest();
    return channel;
}

// Returns the value of the first line with this name, matched with its case and its colon. The
// value is taken from two characters past the name, so a line needs a space after the colon: for
// "Location: /a" nine characters are compared and the value starts at index 10.
std::string header(const AAPIResponse& r, const std::string& name) {
    for (const std::string& line : r.mLines)
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 2);
    return "";
}
}  // namespace

// Without a working server connection a browser still reaches the sign-in
// page, and the pages are served within a session.
TEST(HTTPStaticFactoriesTest, NotConnectedRulesLeadABrowserToSignIn) {
    TempDir tmp;
    ASSERT_EQ(0, mkdir((tmp / "admingui").c_str(), 0700));
    tmp.writeFile("admingui/main-tray.html", "tray");
    tmp.writeFile("admingui/main-agent.html", "main");
    tmp.writeFile("admingui/login-agent.html", "login");
    HTTPStaticFileFactory factory(tmp.path(), wyx_nc_rules, wyx_nc_rules_count);
    const char* const toSignIn = "/admingui/login-agent.html?target=/admingui/main-agent.html";
    // One path can answer in two ways. Without a session "/" leads to sign-in with the main page
    // as target; with one it leads straight to the main page. The protected pages do not redirect
    // but answer 200 with a short notice, and comparing the whole body proves that the file's own
    // text did not get out.
    const struct {
        const char* path;
        NASSession* session;
        int status;
        const char* location;
        const char* body;
    } cases[] = {
        {"/", nullptr, 307, toSignIn, ""},
        {"/admingui/", nullptr, 307, toSignIn, ""},
        {"/", kSession, 307, "/admingui/main-agent.html", ""},
        {"/admingui/login-agent.html", nullptr, 200, "", "login"},
        {"/admingui/main-agent.html", kSession, 200, "", "main"},
        {"/admingui/main-agent.html", nullptr, 200, "",
         "<html>Not signed in. <a href=\"login-agent.html\">Sign in</a></html>"},
        {"/admingui/main-tray.html", kSession, 200, "", "tray"},
        {"/admingui/main-tray.html", nullptr, 200, "", "<html>Not signed in.</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.session ? " with a session" : " without a session"));
        RecordingChannel r = serve(factory, c.path, c.session);
        EXPECT_EQ(c.status, r.response.mStatus);
        EXPECT_EQ(c.location, header(r.response, "Location"));
        EXPECT_EQ(c.body, r.body);
        // The same URL gives a different page with and without a session, so a browser must not
        // reuse a stored copy after signing in or out.
        if (c.status == 200) {
            EXPECT_EQ("no-cache", header(r.response, "Cache-Control"));
        }
    }
}

// An old target is dropped wherever it stands in the query, the other parameters keep their order,
// and the new target comes last: a=1&target=/b&c=2 turns into
// a=1&c=2&target=/admingui/main-agent.html. The prefix goes in front of the path only, not into
// the target's value.
TEST(HTTPStaticFactoriesTest, RedirectTargetsReplaceTheOldTargetAndTakeThePrefix) {
    TempDir tmp;
    // The directory stays empty, since these redirects are answered from the rules without a file.
    HTTPStaticFileFactory factory(tmp.path(), wyx_fh_rules, wyx_fh_rules_count);
    struct Case {
        const char* query;
        const char* prefix;
        const char* location;
    } cases[] = {
        {"", "", "/admingui/login-agent.html?target=/admingui/main-agent.html"},
        {"x=1&target=/a", "", "/admingui/login-agent.html?x=1&target=/admingui/main-agent.html"},
        {"target=/a&x=1", "", "/admingui/login-agent.html?x=1&target=/admingui/main-agent.html"},
        {"target=/a", "/ra", "/ra/admingui/login-agent.html?target=/admingui/main-agent.html"},
        {"a=1&target=/b&c=2", "", "/admingui/login-agent.html?a=1&c=2&target=/admingui/main-agent.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        RecordingChannel r = serve(factory, "/admingui/main-agent.html", nullptr, c.query, c.prefix);
        EXPECT_EQ(307, r.response.mStatus);
        EXPECT_EQ(c.location, header(r.response, "Location"));
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(0, r.pieces);
    }
}

// Expects session rules and general rules to be searched separately, with the longer match
// winning: d/e/f finds /d/e although the session rule /d fits too. For d/f the nearest general key
// is d/e, which is no prefix of it, so only a session gets an answer, from its own /d.
TEST(HTTPStaticFactoriesTest, LongestPrefixWinsAndStateGroupBreaksTies) {
    // The third field says whether a rule also covers paths below its own: /x/y has false, so x/y
    // finds it and x/y/z does not. Rules are written with a leading slash, the paths looked up
    // without one.
    const HTTPStaticFileFactory::FileHandling rules[] = {
        {"/d", HTTPStaticFileFactory::kAll, true, "/all-d", nullptr, false, nullptr},
        {"/d/e", HTTPStaticFileFactory::kAll, true, "/all-de", nullptr, false, nullptr},
        {"/d", HTTPStaticFileFactory::kWithSession, true, "/with-d", nullptr, false, nullptr},
        {"/x/y", HTTPStaticFileFactory::kAll, false, "/exact", nullptr, false, nullptr},
    };
    // Only the rule lookup is called, so the root directory need not exist.
    HTTPStaticFileFactory factory("/nonexistent", rules, 4);
    struct Case {
        const char* path;
        bool session;
        const char* redirect;
    } cases[] = {
        // Only the greatest key not after the path is tried: "d/e" hides "d".
        {"d/e/f", true, "/all-de"},  {"d/f", true, "/with-d"}, {"d/f", false, nullptr}, {"d/a", false, "/all-d"},
        {"d/e", false, "/all-de"},   {"x/y", false, "/exact"}, {"x/y/z", false, nullptr},
        {"c", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HTTPStaticFileFactory::HandlingRule* rule = factory.getHandlingRule(c.path, c.session);
        if (!c.redirect) {
            EXPECT_EQ(nullptr, rule);
            continue;
        }
        // An ASSERT, because the next line dereferences the rule and the test must stop if there
        // is none.
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.redirect, rule->redirectTo);
    }
}

// A missing extension and a bare trailing dot both fall back to application/octet-stream.
TEST(HTTPStaticFactoriesTest, MimeTypesByExtensionIgnoringCase) {
    HTTPStaticFileFactory factory("/", nullptr, 0);
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"a.PDF", "application/pdf"}, {"a.pdf", "application/pdf"}, {"x/y.tbz", "application/x-bzip-compressed-tar"},
        {"a.jpeg", "image/jpeg"},     {"a.cpp", "text/plain"},      {"a.", "application/octet-stream"},
        {"noext", "application/octet-stream"}, {"a.class", "application/octet-stream"}, {"a.asx", "video/x-ms-asf"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.type, factory.getMimeType(c.path)) << c.path;
}

TEST(HTTPStaticFactoriesTest, TextAndRedirectFactoriesUseTheValueAtCreation) {
    HTTPStaticTextFactory text;
    text.setText("<html>hi</html>");
    RecordingChannel t = serve(text, "/any");
    EXPECT_EQ(200, t.response.mStatus);
    EXPECT_EQ("<html>hi</html>", t.body);
    EXPECT_EQ("no-cache", header(t.response, "Cache-Control"));

    HTTPStaticRedirectFactory redirect;
    EXPECT_EQ("", header(serve(redirect, "/x").response, "Location"));
    redirect.setLocation("https://portal.example/dev");
    // A location set by hand goes out as it is. The channel's prefix is not put before it, unlike
    // the rule redirects above.
    RecordingChannel r = serve(redirect, "/x", nullptr, "", "/prefix-not-used");
    EXPECT_EQ(307, r.response.mStatus);
    EXPECT_EQ("https://portal.example/dev", header(r.response, "Location"));
}

namespace {
// An inner responder answering with a scripted status and header lines.
class ScriptedResponder : public AAPISResponder {
public:
    // The string behind uri is borrowed and must outlive the responder, which writes to it when
    // the request starts.
    ScriptedResponder(int status, std::vector<std::string> lines, std::string* uri)
        : mStatus(status), mLines(std::move(lines)), mUri(uri) {}

protected:
    void doStart() override { *mUri = mCurRequest->mURI; }
    void doRcvBody(uskb* piece) override { delete piece; }
    void doAbort() override {}
    // Nothing is answered before the request ends, so a caller that leaves out endRequest()
    // records no response.
    void doEnd() override {
        AAPIResponse r;
        r.mStatus = mStatus;
        r.mLines = mLines;
        mChannel->startResponse(mCurRequest, &r);
        mChannel->endResponse(mCurRequest);
    }

private:
    int mStatus;
    std::vector<std::string> mLines;
    std::string* mUri;
};

// Gives each request a new responder with its own copy of the lines. needSession() is what lets a
// map refuse the route to a request without a session.
class ScriptedFactory : public AAPISResponderFactory {
public:
    ScriptedFactory(int status, std::vector<std::string> lines, std::string* uri, bool needSession)
        : mStatus(status), mLines(std::move(lines)), mUri(uri), mNeedSession(needSession) {}
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new ScriptedResponder(mStatus, mLines, mUri);
    }
    bool needSession() override { return mNeedSession; }

private:
    int mStatus;
    std::vector<std::string> mLines;
    std::string* mUri;
    bool mNeedSession;
};

// The found flag is needed because a channel that was never used looks like any other empty
// record.
RecordingChannel bridge(AAPISResponseMap& outer, const std::string& path, NASSession* session, bool* found) {
    RecordingChannel channel;
    AAPIRequest request(nullptr, 0, AAPI_GET, AAPISessionID(), session, path);
    std::unique_ptr<AAPISResponder> responder(outer.getResponder(&request));
    *found = responder != nullptr;
    if (responder) {
        responder->startRequset(&request, &channel);
        responder->endRequest();
    }
    return channel;
}
}  // namespace

TEST(HTTPStaticFactoriesTest, RestBridgeRewritesThePathAndAdjustsTheAnswer) {
    std::string seen;
    // Declared before the outer map, whose bridge factories hold a pointer to it, so it is
    // destroyed after them.
    AAPISResponseMap inner;
    inner.addFactory(AAPI_GET, "/status/", new ScriptedFactory(401, {}, &seen, false));
    inner.addFactory(AAPI_GET, "/config/agent/", new ScriptedFactory(200, {"cache-control: max-age=5"}, &seen, false));
    inner.addFactory(AAPI_GET, "/private/", new ScriptedFactory(200, {}, &seen, true));
    AAPISResponseMap outer;
    outer.addFactory(AAPI_GET, "/admingui/api/", new HTTP_RESTFactory(&inner, ""));
    // Registered under a longer route than the prefix it strips. Removing the whole route would
    // leave only x of the path; removing /admingui/api/ leaves /config/agent/x, which the inner
    // map knows.
    outer.addFactory(AAPI_GET, "/admingui/api/config/agent/", new HTTP_RESTFactory(&inner, "/admingui/api/"));
    bool found = false;

    RecordingChannel status = bridge(outer, "/admingui/api/status/agent", nullptr, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ("/status/agent", seen);
    EXPECT_EQ(401, status.response.mStatus) << "not signed in is no server fault";
    // The inner answer had no caching line, so the bridge adds one.
    EXPECT_EQ((std::vector<std::string>{"Cache-Control: no-cache"}), status.response.mLines);

    RecordingChannel config = bridge(outer, "/admingui/api/config/agent/x", nullptr, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ("/config/agent/x", seen) << "the prefix is stripped, not the route";
    EXPECT_EQ(200, config.response.mStatus);
    // The inner answer's own line stays and no second one is added, although its name is in lower
    // case: the bridge has to look for the header without regard to case.
    EXPECT_EQ((std::vector<std::string>{"cache-control: max-age=5"}), config.response.mLines);

    bridge(outer, "/admingui/api/private/x", nullptr, &found);
    EXPECT_FALSE(found) << "an inner route that needs a session finds no responder";
    bridge(outer, "/admingui/api/private/x", kSession, &found);
    EXPECT_TRUE(found);
}
