/*
 * Checks the connection handler's answers, keep-alive, closing and idle states without a socket.
 * Each test queues request bytes in a scripted input and calls socketEv() itself, so the handler
 * advances only when told to. The recording output then shows what was sent and whether the stream
 * was ended.
 */
#include "HTTPServer/HTTPConnHandler.h"
#include "HTTPServer/HTTPStaticTextFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/ScriptedAsyncInput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// One connection driven by hand on scripted streams: what it writes, in
// how many calls, and when it lets the peer know the answer is complete.
namespace {

class RecordingOut : public AsyncOStream {
public:
    int write(void* buf, unsigned size, int& waitFor) override {
        iovec part{buf, size};
        return writev(&part, 1, waitFor);
    }
    // Joins the parts of one call into one entry, so a head and body sent together count as a
    // single write. Empty calls are not recorded, and the full size is returned, so a partial
    // write never occurs.
    int writev(const iovec* parts, int count, int& waitFor) override {
        waitFor = 0;
        std::string call;
        for (int i = 0; i < count; ++i) call.append(static_cast<char*>(parts[i].iov_base), parts[i].iov_len);
        if (call.empty()) return 0;
        calls.push_back(call);
        return static_cast<int>(call.size());
    }
    int shutdownWrite() override {
        ++shutdowns;
        return 0;
    }
    int getFD() override { return -1; }
    std::vector<std::string> calls;
    int shutdowns = 0;
};

class HTTPConnHandlerTest : public ::testing::Test {
protected:
    HTTPConnHandlerTest() {
        auto* page = new HTTPStaticTextFactory;
        page->setText("<p>small</p>");
        map.addFactory(AAPI_GET, "/", page);
        map.addFactory(AAPI_PUT, "/", new HTTPStaticTextFactory);
    }
    void request(const std::string& bytes) {
        in.chunks.push_back(bytes);
        conn.socketEv();
    }

    // The handler holds pointers to the members above it, so it is declared last and destroyed
    // first.
    ScriptedAsyncInput in;
    RecordingOut out;
    AAPISResponseMap map;
    HTTPConnHandler conn{ServiceDispatcher::instance(), &in, &out, &map};
};

}  // namespace

TEST_F(HTTPConnHandlerTest, ASmallAnswerLeavesInOneWrite) {
    conn.start();
    request("GET /a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(1u, out.calls.size());
    const std::string& answer = out.calls[0];
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, answer.find("Content-Length: 12\r\n"));
    // The last 16 bytes are the blank line's 4 and the 12 of the body, so nothing follows the
    // page.
    EXPECT_EQ("\r\n\r\n<p>small</p>", answer.substr(answer.size() - 16));
    EXPECT_EQ(HTTPConnHandler::GetHdr, conn.getState()) << "kept alive for the next request";
    EXPECT_TRUE(conn.isIdle());
    EXPECT_EQ(0, out.shutdowns);
}

TEST_F(HTTPConnHandlerTest, AClosingAnswerEndsTheStreamAndThePeersCloseFreesAtOnce) {
    struct Case {
        // Three ways to a closing answer: an older protocol version, an explicit header, and a
        // version the handler does not keep alive.
        const char* head;
    } cases[] = {{"GET /a HTTP/1.0\r\n\r\n"}, {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"}, {"GET /a HTTP/3\r\n\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        ScriptedAsyncInput input;
        RecordingOut output;
        HTTPConnHandler handler(ServiceDispatcher::instance(), &input, &output, &map);
        handler.start();
        input.chunks.push_back(c.head);
        handler.socketEv();
        ASSERT_EQ(1u, output.calls.size());
        EXPECT_EQ(1, output.shutdowns) << "the peer sees the end right after the answer";
        EXPECT_EQ(HTTPConnHandler::WaitClose, handler.getState());
        // The peer's close arrives as end of input on the next event.
        input.eof = true;
        handler.socketEv();
        EXPECT_TRUE(handler.isTerminated()) << "no timer is waited out";
    }
}

TEST_F(HTTPConnHandlerTest, OnlyWaitingForAHeadIsIdle) {
    conn.start();
    EXPECT_TRUE(conn.awaitsFirstByte());
    request("GET /a HTTP/1.1\r\nX-Partial");
    EXPECT_TRUE(conn.isIdle()) << "stalled in its head";
    EXPECT_FALSE(conn.awaitsFirstByte());
    // Completes the stalled GET and, in the same chunk, starts a PUT with 2 of its 4 body bytes,
    // so the handler is left in the middle of a body.
    request(": 1\r\n\r\nPUT /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    EXPECT_FALSE(conn.isIdle()) << "a body is on its way";
    conn.evict();
    EXPECT_TRUE(conn.isTerminated());
}
