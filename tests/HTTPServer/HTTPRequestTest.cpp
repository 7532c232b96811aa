/*
 * Feeds request heads to HTTPRequest::parseHeaders and checks either the refusal text and status
 * or the fields left in the request. parse() takes the lines of a head without its closing blank
 * line and returns request, status and error side by side. An empty error means the head was
 * accepted, so tests that read fields check it first. findHeadEnd is tested on its own as the step
 * that finds where a head stops in received bytes.
 */
#include "HTTPServer/HTTPRequest.h"

#include <gtest/gtest.h>

namespace {
// Status starts at -1, which no table expects, so a 0 beside a refusal can only have been stored
// by parseHeaders.
struct Parsed {
    HTTPRequest request;
    int status = -1;
    std::string error;
};

// head: lines joined with CR LF, the last one ended too.
Parsed parse(const std::string& head, bool first = true) {
    Parsed p;
    // With first false the head counts as a later one on a kept connection, where one leading
    // empty line is let through; with true that line is refused.
    p.request.parseHeaders(head.data(), head.size(), first, p.status, p.error);
    return p;
}
}  // namespace

TEST(HTTPRequestTest, RefusalsCarryTheirTextAndStatus) {
    // Status 0 means the parser names no code of its own; HTTPServerTest shows such a head
    // answered with 400. The form limit is 2 MiB, 2 * 1024 * 1024 = 2097152 bytes, so 2097153 is
    // one byte over. The huge length does not fit in 64 bits.
    struct Case {
        const char* name;
        std::string head;
        const char* error;
        int status;
    } cases[] = {
        {"LF only", "GET / HTTP/1.1\nHost: x\n", "Line not ending by CRLF", 0},
        {"no request line", "", "No request line", 0},
        {"leading empty line on first request", "\r\nGET / HTTP/1.1\r\n", "Incomplete request line", 0},
        {"two pieces", "GET /\r\n", "Incomplete request line", 0},
        {"tab separator", "GET\t/ HTTP/1.1\r\n", "Incomplete request line", 0},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n", "Unknown HTTP version", 505},
        {"HEAD", "HEAD / HTTP/1.1\r\n", "Unknown HTTP method", 501},
        {"lower-case get", "get / HTTP/1.1\r\n", "Unknown HTTP method", 501},
        {"byte 0x80 in URI", "GET /\x80 HTTP/1.1\r\n", "Invalid character in URI", 0},
        {"DEL in URI", "GET /\x7f HTTP/1.1\r\n", "Invalid character in URI", 0},
        {"decoded NUL", "GET /admingui/main-agent.html%00.css HTTP/1.1\r\n", "Invalid character in URI", 0},
        {"decoded LF", "GET /a%0Ab HTTP/1.1\r\n", "Invalid character in URI", 0},
        {"no colon", "GET / HTTP/1.1\r\nHost x\r\n", "Header with no colon: 'Host x'", 0},
        {"illegal key", "GET / HTTP/1.1\r\nHo(st: x\r\n", "Header key with illegal characters: 'Ho(st'", 0},
        {"tab in value", "GET / HTTP/1.1\r\nHost: a\tb\r\n", "Header value with control characters: 'Host: a\tb'", 0},
        {"octal length", "PUT / HTTP/1.1\r\nContent-Length: 010\r\n", "Bad Content-Length", 0},
        {"hex length", "PUT / HTTP/1.1\r\nContent-Length: 0x10\r\n", "Bad Content-Length", 0},
        {"negative length", "PUT / HTTP/1.1\r\nContent-Length: -1\r\n", "Bad Content-Length", 0},
        {"huge length", "PUT / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n", "Bad Content-Length", 0},
        {"chunked", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
         "Body length set by transfer-encoding is not supported", 0},
        {"encoding and length", "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n",
         "Body length set by transfer-encoding is not supported", 0},
        {"length and encoding in any case", "PUT / HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 0\r\n",
         "Body length set by transfer-encoding is not supported", 0},
        {"POST without length", "POST / HTTP/1.1\r\n", "POST with no Content-Length", 0},
        {"GET with length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n", "GET/HEAD with Content-Length", 0},
        {"form over 2 MiB",
         "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2097153\r\n",
         "Form body too large", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.head);
        EXPECT_EQ(c.error, p.error);
        EXPECT_EQ(c.status, p.status);
    }
}

TEST(HTTPRequestTest, LongHeaderTextsAreCutTo100Characters) {
    // Uncut, the message would have 23 characters of fixed text, 300 of the header and a closing
    // quote, 324 in all. The cut must spare the beginning, which says what was wrong.
    Parsed p = parse("GET / HTTP/1.1\r\n" + std::string(300, 'x') + "\r\n");
    EXPECT_LE(p.error.size(), 100u);
    EXPECT_EQ(0u, p.error.find("Header with no colon: 'xxx"));
}

TEST(HTTPRequestTest, TargetsGivePathQueryAndSessionId) {
    // The session id is lifted out of the query together with one '&', so
    // a=1&_zovraSessionId_=ID&b=2 leaves a=1&b=2. Its name must start a parameter, hence
    // x_zovraSessionId_ stays. Percent escapes in the path are decoded, but '+' is kept as it is.
    // An absolute target loses scheme and host only when a path follows them.
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        const char* session;
    } cases[] = {
        {"/a%20b?x=1#frag", "/a b", "x=1", ""},
        {"/a+b.js", "/a+b.js", "", ""},
        {"http://host:8080/x", "/x", "", ""},
        {"http://host", "http://host", "", ""},
        {"/p#q", "/p#q", "", ""},
        {"/p?a=1&_zovraSessionId_=ID&b=2", "/p", "a=1&b=2", "ID"},
        {"/p?_zovraSessionId_=ID", "/p", "", "ID"},
        {"/p?a=1&_zovraSessionId_=ID", "/p", "a=1", "ID"},
        {"/p?_zovraSessionId_=ID&b=2", "/p", "b=2", "ID"},
        {"/p?x_zovraSessionId_=ID", "/p", "x_zovraSessionId_=ID", ""},
        {"/%E2%82%AC", "/\xE2\x82\xAC", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Parsed p = parse(std::string("GET ") + c.target + " HTTP/1.1\r\n");
        ASSERT_EQ("", p.error);
        EXPECT_EQ(c.target, p.request.mUri);
        EXPECT_EQ(c.path, p.request.mPath);
        EXPECT_EQ(c.query, p.request.mQuery);
        EXPECT_EQ(c.session, p.request.mSessionIdText);
    }
}

TEST(HTTPRequestTest, HeadersFoldMergeAndIgnoreCase) {
    // The fold drops CR LF but keeps the space, giving "a=1 more"; the second cookie is then
    // joined on with a bare comma. Blanks around a value are trimmed, so the tab before "trimmed"
    // is no error, while one inside a value is.
    Parsed p = parse("PUT  /x  HTTP/1.1\r\nCookie: a=1\r\n more\r\ncookie: b=2\r\nX-Val: \ttrimmed \r\n"
                     "Content-Length: 12\r\nConnection: Close\r\n");
    ASSERT_EQ("", p.error);
    EXPECT_EQ(AAPI_PUT, p.request.mMethod);
    ASSERT_TRUE(p.request.header("COOKIE"));
    EXPECT_EQ("a=1 more,b=2", *p.request.header("COOKIE"));
    EXPECT_EQ("trimmed", *p.request.header("x-val"));
    EXPECT_EQ(12, p.request.mContentLength);
    EXPECT_FALSE(p.request.mKeepAlive);
    EXPECT_EQ(HTTP_VER_11, p.request.mVersion);
}

TEST(HTTPRequestTest, FoldingKeepsTheRequestLineAndRefusesATabFold) {
    // A line starting with a space right after the request line is not joined to it but read as a
    // header, so the path stays /a.
    Parsed first = parse("GET /a HTTP/1.1\r\n Host: x\r\n");
    ASSERT_EQ("", first.error);
    EXPECT_EQ("/a", first.request.mPath);
    EXPECT_EQ("x", *first.request.header("Host"));
    // The tab of the fold stays in the joined value and is refused there as a control character.
    Parsed tab = parse("GET / HTTP/1.1\r\nA: 1\r\n\tmore\r\n");
    EXPECT_EQ("Header value with control characters: 'A: 1\tmore'", tab.error);
    Parsed zero = parse("PUT / HTTP/1.1\r\nContent-Length: 0\r\n");
    EXPECT_EQ("", zero.error);
}

TEST(HTTPRequestTest, KeepAliveFormBodyAndEmptyLineBetweenRequests) {
    // The content type is compared whole, ignoring case, so an added charset makes the body an
    // ordinary one. HTTP/1.0 closes even when the client asks to keep the connection.
    struct Case {
        const char* name;
        std::string head;
        bool first;
        bool keepAlive;
        bool form;
    } cases[] = {
        {"1.1 keeps", "GET / HTTP/1.1\r\n", true, true, false},
        {"1.0 never keeps", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n", true, false, false},
        {"empty line tolerated later", "\r\nGET / HTTP/1.1\r\n", false, true, false},
        {"form", "POST / HTTP/1.1\r\nContent-Type: Application/X-WWW-Form-Urlencoded\r\nContent-Length: 3\r\n", true,
         true, true},
        {"form with charset is not form", "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; "
                                          "charset=UTF-8\r\nContent-Length: 3\r\n",
         true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.head, c.first);
        ASSERT_EQ("", p.error);
        EXPECT_EQ(c.keepAlive, p.request.mKeepAlive);
        EXPECT_EQ(c.form, p.request.mFormBody);
    }
}

TEST(HTTPRequestTest, RemoteAccessUrlIsTakenOnlyAsAPathPrefix) {
    struct Case {
        const char* value;
        const char* kept;
        const char* path;
    } cases[] = {
        {"/remote/dev1", "/remote/dev1", "/admingui/x.html"},
        {"http://evil.example", "", "/remote/dev1/admingui/x.html"},
        {"//evil.example", "", "/remote/dev1/admingui/x.html"},
        {"/a\\b", "", "/remote/dev1/admingui/x.html"},
        {"/remote/../x", "", "/remote/dev1/admingui/x.html"},
        {"remote", "", "/remote/dev1/admingui/x.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Parsed p = parse(std::string("GET /remote/dev1/admingui/x.html HTTP/1.1\r\nX-ZOVRA-RemoteAccessUrl: ") + c.value +
                         "\r\n");
        ASSERT_EQ("", p.error);
        EXPECT_EQ(c.kept, p.request.mRemoteAccessUrl);
        EXPECT_EQ(c.path, p.request.mPath);
    }
}

// The result is the offset of the first CR LF CR LF, or -1 while it has not arrived: "GET /
// HTTP/1.1" has 14 bytes, hence 14. What follows the head starts at that offset plus 4.
TEST(HTTPRequestTest, HeadEndIsTheFirstBlankLine) {
    struct Case {
        // The row with a NUL passes its length, 24, since a plain literal would end at the NUL.
        // The search must go on past it: 16 bytes of first line and 4 of header give 20.
        std::string data;
        long end;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 14},
        {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 15},
        {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), 20},
        {"GET / HTTP/1.1\r\n\r", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.end, HTTPRequest::findHeadEnd(c.data.data(), c.data.size()));
}
