/*
 * Checks the connection handler that carries many requests and answers as numbered frames over one
 * stream, in both directions. A test either writes raw frames into one end of a socket pair and
 * reads what comes back, or joins two handlers, a requester and a responder with a route map.
 * Tests turn the event loop themselves through pumpUntil and runLoopPasses, and time-outs run on a
 * fake clock held by the fixture, so a test first waits for a state and then moves time. Covered
 * are malformed input, limits, time-outs, calls made from inside callbacks, and the choice of the
 * session a request runs in.
 */
#include "tests/support/AAPITestUtil.h"
#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISessionAccess.h"
#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>

using namespace aapitest;

namespace {
// An asynchronous command that keeps the request until the test answers.
struct HoldState {
    // The counters are atomic so that a test can poll them while the loop runs. The list is a
    // plain vector and is read after the matching count has been seen.
    std::atomic<int> started{0};
    std::atomic<int> aborted{0};
    std::vector<AAPISAsyncResponseIface*> waiting;
    unsigned timeout = 0;  // 0: leave the default
};

class HoldCommand : public AAPISAsyncCommand {
public:
    explicit HoldCommand(HoldState* s) : mState(s) {}
    void handleRequest(const AAPIRequest&, const std::string&, unsigned int& timeout,
                       AAPISAsyncResponseIface* channel) override {
        // The time-out is an in-out argument: it arrives with the default and is overwritten just
        // when the test has chosen a value.
        if (mState->timeout) timeout = mState->timeout;
        mState->waiting.push_back(channel);
        // Raised after the channel has been stored, so a test that sees started at n may use
        // waiting[n - 1].
        ++mState->started;
    }
    void abortRequest() override { ++mState->aborted; }

private:
    HoldState* mState;
};

void addHoldRoute(AAPISResponseMap& map, const std::string& path, HoldState* state) {
    // The values 0 to 3 are all the methods; 4 is refused as illegal in the malformed frame test.
    for (int m = 0; m < 4; ++m)
        map.addFactory(static_cast<eAAPIMethod>(m), path, new FnFactory([state](AAPIRequest*) {
                           // Each request gets a command of its own, while all of them report into
                           // the one state object, which must outlive the map's use.
                           return new AAPISAsyncBResponder(new HoldCommand(state));
                       }));
}

// Counts requests whose header reached a responder.
class CountStartResponder : public AAPISResponder {
public:
    // Gives no answer, so a request it takes stays open until the connection or the test ends.
    explicit CountStartResponder(std::atomic<int>* starts) : mStarts(starts) {}

protected:
    void doStart() override { ++*mStarts; }
    // The piece belongs to the responder that receives it and has to be deleted here.
    void doRcvBody(uskb* piece) override { delete piece; }
    void doEnd() override {}
    void doAbort() override {}

private:
    std::atomic<int>* mStarts;
};

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The factor 131 is odd, so the bytes run through all 256 values before they repeat. With seed
    // 1 they begin 1, 132, 7 (263 - 256). A lost, doubled or shifted byte therefore shows up in a
    // comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return s;
}

// A requester (a) and a responder on a map (b) over one socket pair.
struct Peers {
    // sp is declared first and so exists before the endpoints that take its two ends. Side a gets
    // no map and can't serve requests.
    explicit Peers(AAPISResponseMap* map) : a(sp.a, nullptr), b(sp.b, map) {}
    bool start() { return a.conn->start() && b.conn->start(); }
    SocketPair sp;
    Endpoint a;
    Endpoint b;
};

class AAPIConnTest : public ::testing::Test {
protected:
    // Being a fixture member, the fake clock is in place before the body of a test builds its
    // handlers and stays until they are destroyed.
    ClockScope clock;
};
}  // namespace

// ---- decoding ----

TEST_F(AAPIConnTest, MalformedFramesEndTheConnectionOnceWithTheirMessage) {
    // One slash and 500 letters make 501 characters, one more than the longest URI accepted.
    std::string uri501 = "/" + std::string(500, 'u');
    // Each row has one fault and the text its trace must contain. A request header has 20 fixed
    // bytes, so 19 are too few; with "/abc" it is 24 bytes long, and a stated URI length of 5
    // would need 25. The row with length FFFF sends no payload at all: the length field by itself
    // must be enough to refuse the frame.
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"19-byte header", frame(0, 1, std::string(19, '\0')), "dispatchRequestHdr: request header length is too small (19)"},
        {"URI past payload", frame(0, 1, reqHdrPayload(0, "/abc", nullptr, 5)),
         "dispatchRequestHdr: the URI is out of the request header bounds (hdr - len=24 uri - len=5)"},
        {"501-byte URI", frame(0, 1, reqHdrPayload(0, uri501)), "dispatchRequestHdr: URI length is 501"},
        {"method 4", frame(0, 1, reqHdrPayload(4, "/x")), "dispatchRequestHdr: illegal method 4"},
        {"length FFFF", std::string("\x00\x02\x00\x01\xff\xff", 6), "Received pdu is too large (65535)"},
        {"type 4", frame(4, 1, "abc"), "(asked by dispatchRxPDU"},
        {"type 15", frame(15, 1, ""), "(asked by dispatchRxPDU"},
        {"2-byte response header", frame(1, 1, std::string("\x00\xc8", 2)),
         "dispatchResponseHdr: response header length is too small (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        AAPISResponseMap map;
        addEchoRoutes(map);
        Recorder rec;
        SocketPair sp;
        Endpoint ep(sp.a, &map);
        ASSERT_TRUE(ep.conn->start());
        // This request is open when the bad frame arrives, which shows that the end of the
        // connection doesn't answer or abort it.
        AAPIRequest* pending = ep.conn->startRequest(AAPI_GET, "/pending", "", &rec);
        ASSERT_TRUE(pending);
        EXPECT_EQ(1, pending->mSeq);
        writeAll(sp.b, c.bytes);
        EXPECT_TRUE(pumpUntil([&] { return ep.callback.count.load() > 0; }, 5000));
        // Extra turns of the loop give a second end notice the chance to appear before the count
        // is checked.
        ASSERT_TRUE(runLoopPasses());
        EXPECT_EQ(1, ep.callback.count.load());
        EXPECT_TRUE(ep.conn->isTerminated());
        EXPECT_NE(std::string::npos, trace.captured().find(c.message)) << trace.captured();
        EXPECT_EQ(0, rec.responses.load());
        EXPECT_EQ(0, rec.aborts.load()) << "the pending request is untouched until the owner destroys the handler";
        ep.conn->stop();
        ASSERT_TRUE(runLoopPasses());
        EXPECT_EQ(1, ep.callback.count.load()) << "stop() on an ended connection does nothing";
    }
}

TEST_F(AAPIConnTest, FiveHundredByteUriAndKeepAliveInsideABodyAreAccepted) {
    AAPISResponseMap map;
    addEchoRoutes(map);
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ASSERT_TRUE(ep.conn->start());
    std::string uri500 = "/" + std::string(499, 'u');
    writeAll(sp.b, wholeRequest(1, AAPI_GET, uri500));
    // A body arrives in two pieces with a frame of type 14 on sequence 0 between them; the empty
    // type 2 frame ends the request. The payload "zz" must not get into the body.
    writeAll(sp.b, frame(0, 2, reqHdrPayload(AAPI_PUT, "/k")) + frame(2, 2, "ab") + frame(14, 0, "zz") +
                       frame(2, 2, "cd") + frame(2, 2, ""));
    std::string got;
    // A read may return part of a frame, so the bytes are collected and parsed again each time.
    // Six frames are two answers of a header, a body and an empty end frame.
    pumpUntil([&] {
        got += readAvailable(sp.b);
        return parseFrames(got).size() >= 6;
    });
    auto frames = parseFrames(got);
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ(0, ep.callback.count.load());
    // Collected by sequence number, because nothing here fixes how the frames of the two answers
    // are mixed.
    std::map<unsigned, std::string> bodies;
    for (const RawFrame& f : frames)
        if (f.type == 3) bodies[f.seq] += f.payload;
    EXPECT_EQ(uri500 + "|", bodies[1]);
    EXPECT_EQ("/k|abcd", bodies[2]);
    EXPECT_EQ(1u, frames[0].type);
    // The status is a big-endian 16-bit number, 0x00C8 = 200, followed by two zero bytes.
    EXPECT_EQ(std::string("\x00\xc8\x00\x00", 4), frames[0].payload);
}

TEST_F(AAPIConnTest, RoutingFailuresEndTheConnection) {
    // The map below has a route for GET under "/" and nothing else: the POST finds no method, and
    // "x" lacks the leading slash. In the last row neither header is followed by an end frame, so
    // sequence 3 is still in use when it comes again.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no route", wholeRequest(1, AAPI_POST, "/x")},
        {"relative URI", wholeRequest(1, AAPI_GET, "x")},
        {"duplicate sequence", frame(0, 3, reqHdrPayload(0, "/a")) + frame(0, 3, reqHdrPayload(0, "/b"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AAPISResponseMap map;
        std::atomic<int> starts{0};
        map.addFactory(AAPI_GET, "/", new FnFactory([&](AAPIRequest*) { return new CountStartResponder(&starts); }));
        SocketPair sp;
        Endpoint ep(sp.a, &map);
        ASSERT_TRUE(ep.conn->start());
        writeAll(sp.b, c.bytes);
        EXPECT_TRUE(pumpUntil([&] { return ep.callback.count.load() > 0; }, 5000));
    }
}

// ---- two engines on one stream ----

TEST_F(AAPIConnTest, TwoHandlersServeHundredRequestsEachWayByteExact) {
    // The maps are declared before the endpoints that point to them, so they are destroyed after
    // them. The same holds for the recorders.
    AAPISResponseMap mapA, mapB;
    std::atomic<int> runsA{0}, runsB{0};
    addEchoRoutes(mapA, &runsA);
    addEchoRoutes(mapB, &runsB);
    Recorder recA, recB;
    SocketPair sp;
    Endpoint a(sp.a, &mapA, true);
    Endpoint b(sp.b, &mapB);
    ASSERT_TRUE(a.conn->start());
    ASSERT_TRUE(b.conn->start());
    std::vector<std::string> sentA, sentB;
    // The index sets everything: the method goes round the four values, and the body has i * 977 %
    // 70000 bytes. Request 71 carries 69367 bytes, more than a 16-bit frame length can state, and
    // request 72 drops back to 344. The echo must be the URI, a bar and the body, which is what
    // goes into sent.
    auto startNext = [](Endpoint& ep, Recorder& rec, std::vector<std::string>& sent, char side) {
        size_t i = sent.size();
        std::string uri = std::string("/") + side + "/" + std::to_string(i);
        std::string body = pattern((i * 977) % 70000, static_cast<unsigned>(i));
        sent.push_back(uri + "|" + body);
        EXPECT_TRUE(ep.conn->startRequest(static_cast<eAAPIMethod>(i % 4), uri, body, &rec));
    };
    // The rest start from inside the answers, keeping 49 in flight: the
    // request being answered still counts against the limit of 50.
    recA.onResponse = [&](const AAPIRequest*, const std::string&) {
        // Each answer starts at most one new request, so the 49 first ones are followed by 51 more
        // and the total stops at 100.
        if (sentA.size() < 100) startNext(a, recA, sentA, 'a');
    };
    recB.onResponse = [&](const AAPIRequest*, const std::string&) {
        if (sentB.size() < 100) startNext(b, recB, sentB, 'b');
    };
    for (int i = 0; i < 49; ++i) {
        startNext(a, recA, sentA, 'a');
        startNext(b, recB, sentB, 'b');
    }
    ASSERT_TRUE(pumpUntil([&] { return recA.responses.load() == 100 && recB.responses.load() == 100; }, 60000));
    // Answers may finish in another order than the requests were started, so both lists are sorted
    // before the comparison. sent is taken by value and the caller's list keeps its order.
    auto check = [](Recorder& rec, std::vector<std::string> sent) {
        std::vector<std::string> got = rec.bodies;
        std::sort(got.begin(), got.end());
        std::sort(sent.begin(), sent.end());
        EXPECT_TRUE(got == sent);
        for (int s : rec.statuses) EXPECT_EQ(200, s);
    };
    check(recA, sentA);
    check(recB, sentB);
    // Together with the 100 answers this proves that no request was run twice or lost.
    EXPECT_EQ(100, runsA.load());
    EXPECT_EQ(100, runsB.load());
    // Counts can't be negative, so a sum of zero means that both are zero.
    EXPECT_EQ(0, recA.aborts.load() + recB.aborts.load());
    EXPECT_EQ(0, a.callback.count.load() + b.callback.count.load());
}

TEST_F(AAPIConnTest, LargeBodiesCrossBothWaysWithOneSideReadingByteAtATime) {
    AAPISResponseMap mapA, mapB;
    addEchoRoutes(mapA);
    addEchoRoutes(mapB);
    Recorder recA, recB;
    // The largest echo is 2097152 bytes of body plus the 13 of "/big/2097152|", so the recorders'
    // limit is raised to 3145728 bytes.
    recA.maxBody = recB.maxBody = 3 << 20;
    SocketPair sp;
    Endpoint a(sp.a, &mapA, true);
    Endpoint b(sp.b, &mapB);
    ASSERT_TRUE(a.conn->start());
    ASSERT_TRUE(b.conn->start());
    std::vector<std::string> expectA, expectB;
    // The largest is several times any socket buffer.
    const size_t sizes[] = {0, 65534, 65535, 2097152};
    // 65535 is refused as a frame length, so a body of that size has to be split, while the one a
    // byte shorter lies just below that length. Both sides send the same sizes at once, so each
    // has to read while its own large body is still going out.
    for (size_t n : sizes) {
        std::string body = pattern(n, static_cast<unsigned>(n));
        std::string uri = "/big/" + std::to_string(n);
        ASSERT_TRUE(a.conn->startRequest(AAPI_PUT, uri, body, &recA));
        ASSERT_TRUE(b.conn->startRequest(AAPI_POST, uri, body, &recB));
        expectA.push_back(uri + "|" + body);
        expectB.push_back(uri + "|" + body);
    }
    ASSERT_TRUE(pumpUntil([&] { return recA.responses.load() == 4 && recB.responses.load() == 4; }, 60000));
    // The four answers may finish in any order, so the lists are sorted before they are compared.
    std::sort(recA.bodies.begin(), recA.bodies.end());
    std::sort(recB.bodies.begin(), recB.bodies.end());
    std::sort(expectA.begin(), expectA.end());
    std::sort(expectB.begin(), expectB.end());
    EXPECT_TRUE(recA.bodies == expectA);
    EXPECT_TRUE(recB.bodies == expectB);
}

TEST_F(AAPIConnTest, FiftyFirstPendingRequestIsRefusedUntilOneEnds) {
    AAPISResponseMap mapB;
    addEchoRoutes(mapB);
    Recorder rec;
    Peers p(&mapB);
    // Just the requester is started. Nothing can be answered yet, so all 50 requests are sure to
    // be pending when the next one is tried.
    ASSERT_TRUE(p.a.conn->start());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/q", "", &rec)) << i;
    EXPECT_EQ(nullptr, p.a.conn->startRequest(AAPI_GET, "/q", "", &rec));
    ASSERT_TRUE(p.b.conn->start());
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() >= 1; }));
    // One answer has freed a place, and the same call that was refused before must now succeed.
    EXPECT_NE(nullptr, p.a.conn->startRequest(AAPI_GET, "/q", "", &rec));
    // The 50 first requests and the late one; the refused request leaves no trace in the count.
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 51; }));
}

TEST_F(AAPIConnTest, OverlongUriIsRefusedAtTheSenderAndOthersGoOn) {
    AAPISResponseMap mapB;
    addEchoRoutes(mapB);
    Recorder rec;
    Peers p(&mapB);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/before", "", &rec));
    // 501 characters again. The refusal is a null result at the caller; nothing is sent, as the
    // peer would end the connection over such a URI.
    EXPECT_EQ(nullptr, p.a.conn->startRequest(AAPI_GET, "/" + std::string(500, 'x'), "", &rec));
    // A channel that accepts everything, needed for the second form of startRequest, which takes a
    // channel for the answer and no body. That form must refuse the long URI as well.
    struct NullChannel : AAPIResponseChannel {
        void startResponse(const AAPIRequest*, const AAPIResponse*) override {}
        int sendResponseBody(const AAPIRequest*, uskb* piece, AsyncMsgCallback*) override {
            // The channel owns the piece it is given, so it has to be deleted even though its
            // content is dropped.
            delete piece;
            return kAsyncOK;
        }
        void endResponse(const AAPIRequest*) override {}
        void abortResponse(const AAPIRequest*) override {}
    } streamed;
    EXPECT_EQ(nullptr, p.a.conn->startRequest(AAPI_GET, "/" + std::string(500, 'x'), &streamed));
    // With 499 letters after the slash the URI has exactly 500 characters and must pass.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/" + std::string(499, 'y'), "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 2; }));
    // Neither end may have been closed by the two refused requests.
    EXPECT_EQ(0, p.a.callback.count.load() + p.b.callback.count.load());
}

namespace {
// Takes every frame and never finishes writing it.
struct StuckXmitter : AsyncPDUXmitter {
    int write(uskb*, int& w) override {
        w = 2;
        return -1;
    }
    int poll(int& w) override {
        w = 2;
        return -1;
    }
    int getFD() override { return -1; }
};
// Delivers no frame, so no request of the wrap test is ever answered and its number becomes free
// through cancelRequest alone.
struct SilentRcvr : AsyncPDURcvr {
    int readPDU(uskb*&, int& w) override {
        w = 1;
        return -1;
    }
    int getFD() override { return -1; }
};
}  // namespace

TEST_F(AAPIConnTest, SequenceNumbersSkipThoseInUseAcrossTheWrap) {
    SilentRcvr rcvr;
    StuckXmitter xmit;
    Recorder rec;
    // Built directly on the two stubs, without a socket. It is declared after them and after the
    // recorder, so it is destroyed while they still exist.
    AAPIConnHandler conn(&rcvr, &xmit, nullptr, "wrap");
    // Kept open to the end of the test, so number 1 must be passed over on the second round.
    AAPIRequest* first = conn.startRequest(AAPI_GET, "/1", "", &rec);
    ASSERT_TRUE(first);
    EXPECT_EQ(1, first->mSeq);
    for (int expected = 2; expected <= 65534; ++expected) {
        AAPIRequest* r = conn.startRequest(AAPI_GET, "/t", "", &rec);
        ASSERT_EQ(expected, r->mSeq);
        // Gives the number back; without this the limit of 50 pending requests would stop the loop
        // long before the wrap.
        conn.cancelRequest(r);
    }
    AAPIRequest* last = conn.startRequest(AAPI_GET, "/65535", "", &rec);
    EXPECT_EQ(65535, last->mSeq);
    AAPIRequest* zero = conn.startRequest(AAPI_GET, "/0", "", &rec);
    EXPECT_EQ(0, zero->mSeq) << "0 is a valid number";
    // After 0 the counter comes to 1, which the first request still holds, so the second round
    // begins at 2.
    for (int expected = 2; expected <= 65534; ++expected) {
        AAPIRequest* r = conn.startRequest(AAPI_GET, "/t", "", &rec);
        ASSERT_EQ(expected, r->mSeq);
        conn.cancelRequest(r);
    }
    // The round ended at 65534. The next three candidates, 65535, 0 and 1, belong to open
    // requests, which leaves 2.
    AAPIRequest* next = conn.startRequest(AAPI_GET, "/next", "", &rec);
    EXPECT_EQ(2, next->mSeq) << "65535, 0 and 1 are in use";
    // More than 130000 requests were cancelled, and a cancel by the owner must not come back to
    // its channel as an abort.
    EXPECT_EQ(0, rec.aborts.load());
}

// ---- limits ----

TEST_F(AAPIConnTest, RequestBodyLimitDecidesWhetherTheCommandRuns) {
    // The limit is inclusive: 2097152 bytes pass and one more is refused. A limit of 0 means that
    // just an empty body is accepted, not that there is no limit.
    struct Case {
        int limit;
        size_t body;
        bool runs;
    } cases[] = {
        {2097152, 2097152, true}, {2097152, 2097153, false}, {0, 1, false}, {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.body));
        AAPISResponseMap mapB;
        std::atomic<int> runs{0};
        addEchoRoutes(mapB, &runs, c.limit);
        Recorder rec;
        rec.maxBody = 3 << 20;
        Peers p(&mapB);
        ASSERT_TRUE(p.start());
        std::string body(c.body, 'z');
        ASSERT_TRUE(p.a.conn->startRequest(AAPI_PUT, "/l", body, &rec));
        ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 1; }, 30000));
        // An overlong body must be caught before the command runs, so that the command can't act
        // on part of its input.
        EXPECT_EQ(c.runs ? 1 : 0, runs.load());
        if (c.runs) {
            EXPECT_EQ(200, rec.statuses[0]);
            EXPECT_EQ("/l|" + body, rec.bodies[0]);
        } else {
            // The request is refused with an ordinary answer, status 500 and a result text, so the
            // caller learns the reason and the connection stays usable.
            EXPECT_EQ(500, rec.statuses[0]);
            EXPECT_EQ(AAPISUtil::createRcResponse(1, "Request too long"), rec.bodies[0]);
        }
    }
}

TEST_F(AAPIConnTest, BufferedAnswerOverTwoMebibytesIsAbortedOnce) {
    AAPISResponseMap mapB;
    mapB.addFactory(AAPI_GET, "/size/", new FnFactory([](AAPIRequest*) {
                        return new AAPISSyncResponder(new FnCommand(
                            [](const AAPIRequest& r, const std::string&, AAPIResponse& resp, std::string& out) {
                                resp.mStatus = 200;
                                // The number after the six characters of "/size/" is the length of
                                // the answer: "/size/3" yields "qqq".
                                out.assign(std::stoul(r.mURI.substr(6)), 'q');
                            }));
                    }));
    Recorder rec;
    Peers p(&mapB);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/size/2097152", "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 1; }, 30000));
    EXPECT_EQ(2097152u, rec.bodies[0].size());
    // One byte over the limit. The requester has to see an abort and no answer.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/size/2097153", "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.aborts.load() == 1; }, 30000));
    // What the oversized answer could still deliver comes before the next answer on the stream.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/size/3", "", &rec)) << "the connection goes on";
    ASSERT_TRUE(pumpUntil([&] { return !rec.uris.empty() && rec.uris.back() == "/size/3"; }));
    EXPECT_EQ(1, rec.aborts.load());
    // The oversized request is missing from the list, since just complete answers are recorded
    // there.
    EXPECT_EQ((std::vector<std::string>{"/size/2097152", "/size/3"}), rec.uris);
}

// ---- time-outs on the injected clock ----

TEST_F(AAPIConnTest, HeaderThenSixtySecondsOfSilenceDropsTheConnection) {
    AAPISResponseMap map;
    HoldState hold;
    addHoldRoute(map, "/", &hold);
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ASSERT_TRUE(ep.conn->start());
    // A header without the end frame leaves the request partial, which is the state this time-out
    // guards.
    writeAll(sp.b, frame(0, 1, reqHdrPayload(AAPI_GET, "/h")));
    AAPIConnStats stats{};
    // The clock must not move before the handler has counted the request, or the 60 seconds would
    // not be measured from its arrival.
    EXPECT_TRUE(pumpUntil([&] {
        ep.conn->getStats(stats);
        return stats.partialRequests == 1;
    }));
    // 59 seconds must change nothing, and the next one completes the 60.
    clock.tick(59);
    EXPECT_EQ(0, ep.callback.count.load());
    clock.tick(1);
    EXPECT_EQ(1, ep.callback.count.load());
}

TEST_F(AAPIConnTest, IdleTimeoutDropsASilentPeerAndZeroNeverDoes) {
    // The limit counts as reached at exactly its value: 43199 seconds keep the connection and
    // 43200 drop it. The row with 0 shows that it switches the time-out off, and the one with 5
    // that the set value is used and not a fixed one.
    struct Case {
        int idle;
        int silentSeconds;
        int dropped;
    } cases[] = {{43200, 43199, 0}, {43200, 43200, 1}, {0, 50000, 0}, {5, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idle) + "/" + std::to_string(c.silentSeconds));
        SocketPair sp;
        Endpoint ep(sp.a, nullptr);
        ep.conn->setIdleTimeout(c.idle);
        ASSERT_TRUE(ep.conn->start());
        ASSERT_TRUE(runLoopPasses());
        clock.tick(c.silentSeconds);
        EXPECT_EQ(c.dropped, ep.callback.count.load());
    }
}

// The request delay read from "nasdelay" waits on the uptime clock, so the
// loop that routes the request is held exactly that long on it.
TEST_F(AAPIConnTest, TheRequestDelayIsAPauseOnTheUptimeClock) {
    AAPISResponseMap map;
    std::atomic<int> starts{0};
    map.addFactory(AAPI_GET, "/", new FnFactory([&](AAPIRequest*) { return new CountStartResponder(&starts); }));
    SocketPair sp;
    // The variable is set just around the construction of the endpoint, so the delay has to be
    // picked up there. It is removed at once to keep it away from the handlers of other tests.
    ASSERT_EQ(0, setenv("nasdelay", "250", 1));
    Endpoint ep(sp.a, &map);
    ASSERT_EQ(0, unsetenv("nasdelay"));
    ASSERT_TRUE(ep.conn->start());
    writeAll(sp.b, frame(0, 1, reqHdrPayload(AAPI_GET, "/p")));
    // The thread that turns the loop is held inside the pause, so the loop runs on a second thread
    // while this one moves the clock.
    std::future<bool> routed =
        std::async(std::launch::async, [&] { return pumpUntil([&] { return starts.load() == 1; }, 120000); });
    // The clock may move just when the pause has begun; time that passes earlier would not count
    // towards the 250 milliseconds.
    ASSERT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1 && rs_uptime_waiters_behind() == 0; }))
        << "the delay is not a pause on the clock";
    clock.clock.advanceMs(249);
    // Waits until the pause has looked at the new time. Without it a start count of 0 might just
    // mean that the other thread hadn't woken yet.
    ASSERT_TRUE(FakeClock::seenByPauses(1));
    EXPECT_EQ(0, starts.load()) << "routed before the delay was over";
    clock.clock.advanceMs(1);
    // Also waits for the pumping thread, which uses locals of this test.
    EXPECT_TRUE(routed.get());
}

TEST_F(AAPIConnTest, SixthPartialRequestEndsTheConnection) {
    TraceCapture trace(DLOG_ERROR);
    AAPISResponseMap map;
    std::atomic<int> starts{0};
    map.addFactory(AAPI_GET, "/", new FnFactory([&](AAPIRequest*) { return new CountStartResponder(&starts); }));
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ASSERT_TRUE(ep.conn->start());
    // Headers alone, so all five requests stay partial. Five are still allowed.
    for (unsigned s = 1; s <= 5; ++s) writeAll(sp.b, frame(0, s, reqHdrPayload(AAPI_GET, "/p")));
    ASSERT_TRUE(pumpUntil([&] { return starts.load() == 5; }));
    // Lets the loop finish what it may still do with the fifth header, so the zero below is
    // meaningful.
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, ep.callback.count.load());
    writeAll(sp.b, frame(0, 6, reqHdrPayload(AAPI_GET, "/p")));
    EXPECT_TRUE(pumpUntil([&] { return ep.callback.count.load() == 1; }));
    // The connection could end for other reasons too; the trace text ties it to the limit on
    // partial requests.
    EXPECT_NE(std::string::npos, trace.captured().find("updateSReqStats: too many partial requests"));
}

TEST_F(AAPIConnTest, FiveUnansweredRequestsStopReadingUntilOneIsAnswered) {
    AAPISResponseMap map;
    HoldState hold;
    addHoldRoute(map, "/", &hold);
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ASSERT_TRUE(ep.conn->start());
    std::string all;
    // These requests are complete, so the limit on partial ones doesn't apply. What holds the
    // sixth back is that five commands are running without an answer.
    for (unsigned s = 1; s <= 6; ++s) all += wholeRequest(s, AAPI_GET, "/w");
    writeAll(sp.b, all);
    ASSERT_TRUE(pumpUntil([&] { return hold.started.load() == 5; }));
    ASSERT_TRUE(runLoopPasses()) << "the sixth request is already waiting in the socket";
    EXPECT_EQ(5, hold.started.load());
    AAPIResponse ok;
    ok.mStatus = 200;
    // Answering one request frees its place, and the handler must then take up reading again by
    // itself.
    hold.waiting[0]->sendResponse(ok, "done");
    EXPECT_TRUE(pumpUntil([&] { return hold.started.load() == 6; }));
    std::string got;
    pumpUntil([&] {
        got += readAvailable(sp.b);
        // One answer of a header, a body and an end frame; the other five requests are still held.
        return parseFrames(got).size() >= 3;
    });
    auto frames = parseFrames(got);
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ("done", frames[1].payload);
}

TEST_F(AAPIConnTest, AsynchronousCommandIsAbortedWhenItsOwnTimeoutRunsOut) {
    AAPISResponseMap map;
    HoldState hold;
    // Replaces the default through the time-out argument of handleRequest, so the abort has to
    // come at 300 seconds.
    hold.timeout = 300;
    addHoldRoute(map, "/", &hold);
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ASSERT_TRUE(ep.conn->start());
    writeAll(sp.b, wholeRequest(1, AAPI_POST, "/slow", "body"));
    ASSERT_TRUE(pumpUntil([&] { return hold.started.load() == 1; }));
    // One second short of the limit the command must still be running.
    clock.tick(299);
    EXPECT_EQ(0, hold.aborted.load());
    clock.tick(1);
    EXPECT_EQ(1, hold.aborted.load());
    EXPECT_EQ(0, ep.callback.count.load()) << "only the request ends";
}

TEST_F(AAPIConnTest, ClientRequestTimesOutAfterSixHundredSecondsOfSilence) {
    Recorder rec;
    SocketPair sp;
    Endpoint ep(sp.a, nullptr);
    ASSERT_TRUE(ep.conn->startRequest(AAPI_GET, "/never", "x", &rec));
    std::string got;
    // Waits until the header, the body "x" and the end frame have all left, so the request is
    // fully sent before the clock moves.
    ASSERT_TRUE(pumpUntil([&] {
        got += readAvailable(sp.b);
        return parseFrames(got).size() == 3;
    }));
    // 599 seconds are still within the limit; the next second completes the 600. The abort then
    // goes to this request, and the connection stays up.
    clock.tick(599);
    EXPECT_EQ(0, rec.aborts.load());
    clock.tick(1);
    EXPECT_EQ(1, rec.aborts.load());
    EXPECT_EQ(0, ep.callback.count.load());
}

TEST_F(AAPIConnTest, StopEndsTheConnectionAtTheNextLoopTurn) {
    SocketPair sp;
    Endpoint ep(sp.a, nullptr);
    ASSERT_TRUE(ep.conn->start());
    ep.conn->stop();
    // stop() just arranges the end, so a caller may use it from within a callback without the
    // owner being notified under its feet. The notice comes when the loop turns again.
    EXPECT_FALSE(ep.conn->isTerminated());
    EXPECT_EQ(0, ep.callback.count.load());
    EXPECT_TRUE(pumpUntil([&] { return ep.callback.count.load() == 1; }));
}

TEST_F(AAPIConnTest, PeerClosingEndsTheConnection) {
    SocketPair sp;
    Endpoint ep(sp.a, nullptr);
    ASSERT_TRUE(ep.conn->start());
    close(sp.b);
    // The descriptor is already closed here; the field is cleared so that its number isn't closed
    // a second time.
    sp.b = -1;
    EXPECT_TRUE(pumpUntil([&] { return ep.callback.count.load() == 1; }));
}

// ---- re-entrancy ----

namespace {
// Answers inside its start; later calls for the request are ignored.
class EarlyResponder : public AAPISResponder {
protected:
    void doStart() override {
        AAPIResponse r;
        r.mStatus = 200;
        // The whole answer, from header to end, goes out here while the body of the request is
        // still arriving. The handler must cope with the request being finished on its answer side
        // first.
        mChannel->startResponse(mCurRequest, &r);
        uskb* piece = uskb::alloc_uskb(5, 16);
        piece->put(5);
        memcpy(piece->data(), "early", 5);
        // The piece passes to the channel with this call and must not be touched afterwards.
        EXPECT_EQ(kAsyncOK, mChannel->sendResponseBody(mCurRequest, piece, nullptr));
        mChannel->endResponse(mCurRequest);
    }
    void doRcvBody(uskb* piece) override { delete piece; }
    void doEnd() override {}
    void doAbort() override {}
};

// Gives up as soon as a body piece comes.
class AbortOnBodyResponder : public AAPISResponder {
public:
    explicit AbortOnBodyResponder(std::atomic<int>* aborts) : mAborts(aborts) {}

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override {
        // The piece is released before the abort, and nothing in this object is used after it.
        delete piece;
        // Guards against a further piece coming when the channel is already gone; such a piece is
        // just deleted.
        if (mChannel) mChannel->abortResponse(mCurRequest);
    }
    void doEnd() override {}
    void doAbort() override { ++*mAborts; }

private:
    std::atomic<int>* mAborts;
};
}  // namespace

TEST_F(AAPIConnTest, ResponderMayAnswerInsideItsStart) {
    AAPISResponseMap mapB;
    addEchoRoutes(mapB);
    mapB.addFactory(AAPI_POST, "/early", new FnFactory([](AAPIRequest*) { return new EarlyResponder; }));
    Recorder rec;
    Peers p(&mapB);
    ASSERT_TRUE(p.start());
    // 100000 bytes don't fit one frame, so body pieces are still on their way after the early
    // answer, and the handler has to swallow them.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_POST, "/early", std::string(100000, 'b'), &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 1; }));
    EXPECT_EQ("early", rec.bodies[0]);
    // A second request over the same stream shows that the rest of the first body was consumed and
    // not mistaken for something else.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/after", "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 2; }));
    EXPECT_EQ("/after|", rec.bodies[1]);
    AAPIConnStats stats{};
    p.b.conn->getStats(stats);
    // Both counts must be back at zero. A request left in them would use up one of the five places
    // for good. The sum suffices if neither can be negative.
    EXPECT_EQ(0, stats.partialRequests + stats.completeRequestsWaiting);
}

TEST_F(AAPIConnTest, ResponderMayAbortInsideRcvRequestBody) {
    AAPISResponseMap mapB;
    std::atomic<int> responderAborts{0};
    addEchoRoutes(mapB);
    mapB.addFactory(AAPI_PUT, "/abort",
                    new FnFactory([&](AAPIRequest*) { return new AbortOnBodyResponder(&responderAborts); }));
    Recorder rec;
    Peers p(&mapB);
    ASSERT_TRUE(p.start());
    // At least four frames are needed for 200000 bytes, so the abort happens with more of the body
    // to come.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_PUT, "/abort", std::string(200000, 'b'), &rec));
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/after", "", &rec));
    // The one answer belongs to "/after"; the aborted request produces none.
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 1; }));
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ("/after|", rec.bodies[0]);
    EXPECT_EQ(0, responderAborts.load()) << "a responder that gave up is not aborted again";
    EXPECT_EQ(0, p.b.callback.count.load());
    AAPIConnStats stats{};
    p.b.conn->getStats(stats);
    EXPECT_EQ(0, stats.partialRequests + stats.completeRequestsWaiting);
}

TEST_F(AAPIConnTest, ChannelMayStartAndCancelRequestsInsideRcvResponse) {
    AAPISResponseMap mapB;
    addEchoRoutes(mapB);
    Recorder rec;
    Peers p(&mapB);
    ASSERT_TRUE(p.start());
    AAPIRequest* doomed = nullptr;
    // Runs inside the delivery of an answer, so the handler's own tables change while it is
    // working on them. The first answer starts two requests and cancels one, and the second answer
    // starts another.
    rec.onResponse = [&](const AAPIRequest* r, const std::string&) {
        if (r->mURI == "/chain/1") {
            p.a.conn->cancelRequest(r);  // its own request: already complete, must be harmless
            ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/chain/2", "", &rec));
            doomed = p.a.conn->startRequest(AAPI_GET, "/chain/cancelled", "", &rec);
            p.a.conn->cancelRequest(doomed);
        } else if (r->mURI == "/chain/2") {
            ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/chain/3", "x", &rec));
        }
    };
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/chain/1", "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return rec.responses.load() == 3; }));
    // An answer to the cancelled request would come before the answer to a later one.
    ASSERT_TRUE(p.a.conn->startRequest(AAPI_GET, "/marker", "", &rec));
    ASSERT_TRUE(pumpUntil([&] { return !rec.uris.empty() && rec.uris.back() == "/marker"; }));
    // The cancelled request must be missing, and the marker must be last, which proves that its
    // answer wasn't merely late.
    EXPECT_EQ((std::vector<std::string>{"/chain/1", "/chain/2", "/chain/3", "/marker"}), rec.uris);
    EXPECT_EQ("/chain/3|x", rec.bodies[2]);
    EXPECT_EQ(0, rec.aborts.load());
}

// ---- sessions ----

namespace {
struct FakeSessionManager : AAPISSessionManager {
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID& id) override {
        // An ID that isn't in the map gives a null session, as for a caller that isn't logged in.
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}
    std::map<AAPISessionID, NASSession*> sessions;
};

struct FakeAccess : AAPISessionAccess {
    // A session without an entry gets 0 as its source, because the lookup inserts the default
    // value.
    int sessionSource(NASSession* s) override { return sources[s]; }
    bool presentableBy(NASSession*, const PeerIdentity&) override { return true; }
    void setRequestConnection(NASSession* s, AAPIConnHandler* c) override { connections[s] = c; }
    void auditCommandFailure(const AAPIRequest&, const std::string& text) override { audits.push_back(text); }
    std::map<NASSession*, int> sources;
    std::map<NASSession*, AAPIConnHandler*> connections;
    std::vector<std::string> audits;
};

// The installed object is global. The destructor takes it out again even when an ASSERT leaves the
// test early, and since the scope is declared after the fake, that happens before the fake is
// destroyed.
struct AccessScope {
    explicit AccessScope(AAPISessionAccess* a) { AAPISessionAccess::install(a); }
    ~AccessScope() { AAPISessionAccess::install(nullptr); }
};

struct SeenRequest {
    int method;
    NASSession* session;
    AAPISessionID id;
};

// Records the session each request runs in; answers 200 at once.
void addRecordingRoutes(AAPISResponseMap& map, std::vector<SeenRequest>* seen) {
    for (int m = 0; m < 4; ++m)
        map.addFactory(static_cast<eAAPIMethod>(m), "/", new FnFactory([seen](AAPIRequest* r) {
                           // Session and ID are copied when the request is routed, so the test can
                           // compare them after the request object is gone.
                           seen->push_back({r->mMethod, r->mSession, r->mSessionId});
                           return new AAPISSyncResponder(new FnCommand(
                               [](const AAPIRequest&, const std::string&, AAPIResponse& resp, std::string&) {
                                   resp.mStatus = 200;
                               }));
                       }));
}
}  // namespace

TEST_F(AAPIConnTest, UnvouchedPostOfAWebPageSessionRunsWithoutSession) {
    AAPISessionID webId = AAPISessionID::generate();
    AAPISessionID cliId = AAPISessionID::generate();
    // Invented addresses that serve as identities; the fakes compare and store them but don't
    // follow them.
    NASSession* web = reinterpret_cast<NASSession*>(0x1510);
    NASSession* cli = reinterpret_cast<NASSession*>(0x0310);
    FakeSessionManager manager;
    manager.sessions[webId] = web;
    manager.sessions[cliId] = cli;
    FakeAccess access;
    access.sources[web] = kGUISessionSource;
    access.sources[cli] = 3;
    AccessScope scope(&access);
    // The session is withheld just when three things meet: a header of type 13, the method POST
    // and a session of the web page source. Each other row changes at least one of them and must
    // get its session.
    struct Case {
        unsigned type;
        int method;
        const AAPISessionID* id;
        NASSession* expected;
    } cases[] = {
        {13, AAPI_POST, &webId, nullptr}, {0, AAPI_POST, &webId, web}, {13, AAPI_GET, &webId, web},
        {13, AAPI_POST, &cliId, cli},     {0, AAPI_GET, &cliId, cli},
    };
    std::vector<SeenRequest> seen;
    AAPISResponseMap map;
    addRecordingRoutes(map, &seen);
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ep.conn->setSessionManager(&manager);
    EXPECT_EQ(&manager, ep.conn->getSessionManager());
    ASSERT_TRUE(ep.conn->start());
    unsigned seq = 1;
    for (const Case& c : cases) {
        std::string hdr = frame(c.type, seq, reqHdrPayload(c.method, "/s", c.id->bytes()));
        // The empty frame completes the request at once, so the five don't pile up as partial
        // ones.
        writeAll(sp.b, hdr + frame(2, seq, ""));
        ++seq;
    }
    // All requests come over one stream, so seen[i] belongs to cases[i].
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].expected, seen[i].session);
        // The ID stays on the request even in the first row, where the session itself is withheld.
        EXPECT_EQ(*cases[i].id, seen[i].id);
    }
    // Both sessions must have been told which connection uses them.
    EXPECT_EQ(ep.conn, access.connections[web]);
    EXPECT_EQ(ep.conn, access.connections[cli]);
}

TEST_F(AAPIConnTest, BoundSessionServesEveryRequestWithoutItsId) {
    NASSession* bound = reinterpret_cast<NASSession*>(0x2000);
    std::vector<SeenRequest> seen;
    AAPISResponseMap map;
    addRecordingRoutes(map, &seen);
    FakeSessionManager manager;
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ep.conn->setSessionManager(&manager);
    // Bound before the start, so no request can be routed without it.
    ep.conn->bindSession(bound);
    ASSERT_TRUE(ep.conn->start());
    AAPISessionID id = AAPISessionID::generate();
    // The ID in this header is unknown to the manager. The request must still run in the bound
    // session, and the ID must be cleared and not passed on.
    writeAll(sp.b, frame(0, 1, reqHdrPayload(AAPI_GET, "/b", id.bytes())) + frame(2, 1, ""));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(bound, seen[0].session);
    EXPECT_TRUE(seen[0].id.isNull());
}

TEST_F(AAPIConnTest, FailedAsynchronousCommandIsAuditedForSessionRequests) {
    // Throws instead of answering, so the handler has to turn the exception into an answer itself.
    struct ThrowingCommand : AAPISAsyncCommand {
        void handleRequest(const AAPIRequest&, const std::string&, unsigned int&, AAPISAsyncResponseIface*) override {
            throw std::runtime_error("disk on fire");
        }
        void abortRequest() override {}
    };
    AAPISessionID id = AAPISessionID::generate();
    FakeSessionManager manager;
    manager.sessions[id] = reinterpret_cast<NASSession*>(0x3000);
    FakeAccess access;
    AccessScope scope(&access);
    AAPISResponseMap map;
    map.addFactory(AAPI_POST, "/", new FnFactory([](AAPIRequest*) {
                       return new AAPISAsyncBResponder(new ThrowingCommand);
                   }));
    SocketPair sp;
    Endpoint ep(sp.a, &map);
    ep.conn->setSessionManager(&manager);
    ASSERT_TRUE(ep.conn->start());
    writeAll(sp.b, frame(0, 1, reqHdrPayload(AAPI_POST, "/t", id.bytes())) + frame(2, 1, ""));
    std::string got;
    ASSERT_TRUE(pumpUntil([&] {
        got += readAvailable(sp.b);
        return parseFrames(got).size() >= 3;
    }));
    auto frames = parseFrames(got);
    // 0x01F4 is status 500. The text of the exception goes into the body that follows.
    EXPECT_EQ(std::string("\x01\xf4\x00\x00", 4), frames[0].payload);
    EXPECT_EQ(AAPISUtil::createRcResponse(1, "disk on fire"), frames[1].payload);
    // Comparing the whole list shows that the failure is recorded once, with the same text the
    // caller got.
    EXPECT_EQ((std::vector<std::string>{"disk on fire"}), access.audits);
}

TEST_F(AAPIConnTest, NoTraceLineHoldsASessionId) {
    TraceCapture trace;
    AAPISessionID known = AAPISessionID::generate();
    AAPISessionID unknown = AAPISessionID::generate();
    FakeSessionManager manager;
    manager.sessions[known] = reinterpret_cast<NASSession*>(0x4000);
    std::vector<SeenRequest> seen;
    AAPISResponseMap map;
    addRecordingRoutes(map, &seen);
    SocketPair sp;
    {
        // The endpoint lives in an inner block, so what it traces while being destroyed is
        // captured before the text is read below.
        Endpoint ep(sp.a, &map);
        ep.conn->setSessionManager(&manager);
        ASSERT_TRUE(ep.conn->start());
        // Three requests take three paths: a known ID, an unknown one under a type 13 header, and
        // a known one whose request is broken off by an empty response header. That last frame
        // ends the connection, so its failure messages are searched as well.
        writeAll(sp.b, frame(0, 1, reqHdrPayload(AAPI_GET, "/k", known.bytes())) + frame(2, 1, "") +
                           frame(13, 2, reqHdrPayload(AAPI_POST, "/u", unknown.bytes())) + frame(2, 2, "") +
                           frame(0, 3, reqHdrPayload(AAPI_GET, "/k", known.bytes())) + frame(1, 3, ""));
        ASSERT_TRUE(pumpUntil([&] { return ep.callback.count.load() == 1; }));
    }
    std::string text = trace.captured();
    // Shows that lookups are traced, by a digest. Without this check an empty trace would pass the
    // searches below.
    EXPECT_NE(std::string::npos, text.find("Looked up session ID " + known.traceDigest())) << text;
    for (const AAPISessionID& id : {known, unknown}) {
        std::string dashed = id.toStr();
        // Each ID is searched in its dashed form, without dashes and by its first 12 characters,
        // so a shortened ID in a message is found too.
        std::string plain = dashed;
        plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
        EXPECT_EQ(std::string::npos, text.find(dashed));
        EXPECT_EQ(std::string::npos, text.find(plain));
        EXPECT_EQ(std::string::npos, text.find(plain.substr(0, 12)));
    }
}
