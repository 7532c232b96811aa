/*
 * Checks the text that HTTPResponse produces: the status line, headers in a fixed order and, for
 * errors, an HTML page. A response is started with init or initError, given its type, headers and
 * length or chunking, and turned into text by toStr. The Date value differs from run to run, so
 * the checks match the text around it.
 */
#include "HTTPServer/HTTPResponse.h"

#include <gtest/gtest.h>

TEST(HTTPResponseTest, StatusPhrasesAndContentTypes) {
    struct Case {
        int status;
        const char* phrase;
    } cases[] = {{200, "OK"},         {207, "Multi-status"},          {306, "(Unused)"},
                 {429, "Too Many Requests"}, {503, "Service Not Available"}, {507, "Insufficient Storage"},
                 {999, "UNKNOWN CODE"}, {0, "UNKNOWN CODE"}};
    for (const Case& c : cases) EXPECT_STREQ(c.phrase, getHTTPStatus(c.status));
    EXPECT_STREQ("text/xml", getContentType(AAPI_CT_XML));
    EXPECT_STREQ("application/vnd.ms-excel", getContentType(AAPI_CT_SPREADSHEET));
    EXPECT_STREQ("application/octet-stream", getContentType(static_cast<eAAPICotentType>(7)));
}

TEST(HTTPResponseTest, HeadLinesComeInTheirFixedOrder) {
    HTTPResponse r;
    r.init(HTTP_VER_11, 200, true);
    r.setAAPIContentType(AAPI_CT_HTML);
    // The empty entry must vanish: written out, it would end the head before X-A.
    r.addHeaders({"Cache-Control: no-cache", "", "X-A: 1"});
    r.setContentLen(12);
    std::string head = r.toStr();
    size_t date = head.find("\r\nDate: ");
    ASSERT_NE(std::string::npos, date);
    // 8 is the length of CR LF and "Date: ", so rest begins with the date itself.
    std::string rest = head.substr(date + 8);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/html", head.substr(0, date));
    EXPECT_EQ(std::string::npos, rest.find("\r\n\r\n\r\n")) << "an empty line is skipped";
    EXPECT_NE(std::string::npos, rest.find(" GMT\r\nServer: MEKT/1.0\r\nCache-Control: no-cache\r\nX-A: 1\r\n\r\n"));
    EXPECT_EQ(head, r.toStr()) << "same second, same date";
}

TEST(HTTPResponseTest, ConnectionLengthAndChunkingByVersionAndStatus) {
    // The HTTP/1.0 rows name the connection whether it is kept or not, the 1.1 rows only when it
    // closes. 204 and 304 carry no body and so get no length; a 200 or 999 with none set gets 0,
    // and chunking replaces the length.
    struct Case {
        HTTPVer version;
        int status;
        bool keepAlive;
        bool chunked;
        const char* expected;
    } cases[] = {
        {HTTP_VER_10, 200, false, false, "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"},
        {HTTP_VER_NONE, 200, true, false, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"},
        {HTTP_VER_11, 204, true, false, "HTTP/1.1 204 No Content\r\nDate"},
        {HTTP_VER_11, 304, false, false, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nDate"},
        {HTTP_VER_11, 200, true, true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate"},
        {HTTP_VER_11, 999, true, false, "HTTP/1.1 999 UNKNOWN CODE\r\nContent-Length: 0\r\n"},
    };
    for (const Case& c : cases) {
        HTTPResponse r;
        r.init(c.version, c.status, c.keepAlive);
        r.setAAPIContentType(AAPI_CT_NONE);
        if (c.chunked) r.setChunkedBody();
        std::string head = r.toStr();
        // Position 0 makes this a prefix check, so an expected text can stop before the date.
        EXPECT_EQ(0u, head.find(c.expected)) << head;
        EXPECT_EQ(std::string::npos, head.find("Content-Type"));
    }
}

TEST(HTTPResponseTest, ErrorPageEscapesTheText) {
    HTTPResponse r;
    r.initError(HTTP_VER_11, 400, "Cannot find a responder for request POST /<b>\"x\"&'y'");
    std::string page = r.toStr();
    EXPECT_EQ(0u, page.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: "));
    EXPECT_NE(std::string::npos, page.find("Content-Type: text/html\r\n"));
    EXPECT_NE(std::string::npos, page.find("<title>400 - Bad Request</title>"));
    EXPECT_NE(std::string::npos, page.find("POST /&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;\n </body>"));
    EXPECT_EQ(std::string::npos, page.find("<b>"));
    // The first blank line ends the head; 4 skips its CR LF CR LF, and the rest must be as long as
    // Content-Length says.
    size_t body = page.find("\r\n\r\n") + 4;
    EXPECT_NE(std::string::npos, page.find("Content-Length: " + std::to_string(page.size() - body) + "\r\n"));
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n";
    EXPECT_EQ(declaration, page.substr(body, declaration.size()));
}
