// The client channel against a raw peer: the frames it writes, the frames
// it accepts, and how every failure closes the channel.
#include "cli/AAPIC.h"
#include "common/Paths.h"
#include "tests/support/AAPIFrames.h"
#include "tests/support/AAPIRawPeer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The callback takes no argument that could lead back to the fixture, so the count is global and
// SetUp resets it for each test.
std::atomic<int> gDisconnects{0};
void countDisconnect() { ++gDisconnects; }

std::atomic<int> gPauses{0};
AAPIRawPeer* gLateListener = nullptr;
// Counts the pauses between refused connects; the listener starts after the second.
void countPause(int milliseconds) {
    // The hook checks the length asked for but returns at once, so ten pauses cost the test no ten
    // seconds.
    EXPECT_EQ(1000, milliseconds);
    // The equality holds at the second pause alone, so the listener is started once. In tests
    // without a late listener the pointer is null and pauses are just counted.
    if (++gPauses == 2 && gLateListener) gLateListener->startListening();
}

// Two bytes, high byte first, as the frames carry lengths: 9 becomes 00 09.
std::string u16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

class AAPICTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the client at a socket in the test's own temporary directory, before a request
        // can connect.
        Paths::setOverride(PathId::ApiSocket, socketPath());
        // ConnectionCallbackCanRefuseTheConnect leaves its callback installed, so it is cleared
        // here before the channel is opened.
        AAPIC_set_conn_callback(nullptr, 0);
        AAPIC_set_disconn_callback(countDisconnect);
        AAPICIO_set_pause(countPause);
        gDisconnects = 0;
        gPauses = 0;
        channel = AAPIC_open_channel();
        ASSERT_NE(nullptr, channel);
    }
    void TearDown() override {
        AAPIC_close_channel(channel);
        AAPIC_set_disconn_callback(nullptr);
        AAPICIO_set_pause(nullptr);
        // The pointer refers to a local of the test body, which is gone by now, so it must not
        // survive into the next test.
        gLateListener = nullptr;
        Paths::clearOverrides();
    }

    std::string socketPath() const { return mTemp / "api"; }

    // Sends a bodiless GET and has the peer take it.
    void sendRequest(AAPIRawPeer& peer, bool accept, const char* path = "/status") {
        // The first exchange on a connection passes accept as true; later ones reuse the
        // connection and pass false. Connecting needs no second thread because a listening socket
        // queues the connection until it is accepted.
        ASSERT_EQ(0, AAPIC_start_request(channel, 0, path, AAPIC_fixed_compare_id));
        ASSERT_EQ(0, AAPIC_end_request(channel));
        if (accept) {
            ASSERT_TRUE(peer.accept());
        }
        // Without a body a request is two frames, the header and the empty end frame.
        ASSERT_EQ(2u, peer.readRequest().size());
    }

    // For tests that care about the result alone; status and content type are thrown away.
    int startResponse() {
        unsigned status = 0;
        unsigned type = 0;
        return AAPIC_start_rx_response(channel, &status, &type);
    }

    TempDir mTemp;
    AAPIC_channel* channel = nullptr;
};

TEST_F(AAPICTest, WritesTheHeaderBodyFramesAndEndFrame) {
    AAPIRawPeer peer(socketPath());
    ASSERT_EQ(0, AAPIC_start_request(channel, 1, "/config/x", AAPIC_fixed_compare_id));
    const std::string body(70000, 'b');
    ASSERT_EQ(0, AAPIC_add_request_body(channel, body.data(), body.size()));
    // Adding nothing must write no frame, since an empty body frame is what ends the request. The
    // count of four frames below checks this.
    ASSERT_EQ(0, AAPIC_add_request_body(channel, "", 0));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    // The whole request of about 70 kB waits in the socket's buffer until the peer gets here. A
    // much larger body would block the writer, which is why the 1 MiB test below uses a thread.
    ASSERT_TRUE(peer.accept());
    std::vector<aapitest::RawFrame> frames = peer.readRequest();
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(13u, frames[0].type);
    EXPECT_EQ(1u, frames[0].seq);
    // The payload is the method byte, a zero byte, 16 id bytes (zero, as no session id was set),
    // the path length and the path. The path thus starts at 2 + 16 + 2 = 20, the offset other
    // tests cut at.
    EXPECT_EQ(std::string("\x01\x00", 2) + std::string(16, '\0') + u16(9) + "/config/x", frames[0].payload);
    EXPECT_EQ(2u, frames[1].type);
    // A body frame holds at most 65534 bytes here, so 70000 splits into 65534 and 4466.
    EXPECT_EQ(65534u, frames[1].payload.size());
    EXPECT_EQ(4466u, frames[2].payload.size());
    EXPECT_EQ(body, frames[1].payload + frames[2].payload);
    EXPECT_EQ(2u, frames[3].type);
    EXPECT_EQ(1u, frames[3].seq);
    EXPECT_TRUE(frames[3].payload.empty());

    ASSERT_TRUE(peer.write(aapitest::responseHeader(1, 200) + aapitest::responseBody(1, {})));
    unsigned status = 0;
    // Starting at 7 shows that the 0 expected below was really written by the call.
    unsigned type = 7;
    ASSERT_EQ(0, AAPIC_start_rx_response(channel, &status, &type));
    EXPECT_EQ(200u, status);
    EXPECT_EQ(0u, type);
    char buffer[16];
    // Reading up to the 0 that marks the end finishes the exchange; a new request before that
    // would close the channel.
    EXPECT_EQ(0, AAPIC_rx_response_body(channel, buffer, sizeof buffer));

    // The next exchange reuses the connection: an empty body is the header
    // and the end frame, with the next sequence number.
    ASSERT_EQ(0, AAPIC_start_request(channel, 3, "/x", AAPIC_fixed_compare_id));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    frames = peer.readRequest();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, frames[0].seq);
    EXPECT_EQ(2u, frames[1].seq);
    EXPECT_EQ(0, gDisconnects);
}

TEST_F(AAPICTest, HeaderTypeFollowsTheSessionIdComparison) {
    AAPIRawPeer peer(socketPath());
    // With a session id equal to the id given to the request, the header goes out as type 0 and
    // carries the id. Without one, the test above sees type 13 and zeros.
    AAPIC_set_session_id(channel, AAPIC_fixed_compare_id);
    ASSERT_EQ(0, AAPIC_start_request(channel, 0, "/", AAPIC_fixed_compare_id));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    ASSERT_TRUE(peer.accept());
    std::vector<aapitest::RawFrame> frames = peer.readRequest();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(0u, frames[0].type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(AAPIC_fixed_compare_id), 16), frames[0].payload.substr(2, 16));
}

TEST_F(AAPICTest, ReadsBodiesInChunkAndFillingMode) {
    AAPIRawPeer peer(socketPath());
    const std::string ten(10, 'a');
    const std::string twenty(20, 'b');
    char buffer[100];

    sendRequest(peer, true);
    ASSERT_TRUE(peer.write(aapitest::responseHeader(1, 200) + aapitest::responseBody(1, {ten, twenty})));
    ASSERT_EQ(0, startResponse());
    // Chunk mode hands out one frame per call, 10 and then 20 bytes, even though the buffer has
    // room for both. A 0 marks the end of the body.
    EXPECT_EQ(10, AAPIC_rx_response_body_chunk(channel, buffer, sizeof buffer));
    EXPECT_EQ(ten, std::string(buffer, 10));
    EXPECT_EQ(20, AAPIC_rx_response_body_chunk(channel, buffer, sizeof buffer));
    EXPECT_EQ(twenty, std::string(buffer, 20));
    EXPECT_EQ(0, AAPIC_rx_response_body_chunk(channel, buffer, sizeof buffer));

    sendRequest(peer, false);
    // Responses must repeat the sequence number of their request, which grows by one per request
    // on the channel: 2 here, 3 below.
    ASSERT_TRUE(peer.write(aapitest::responseHeader(2, 200) + aapitest::responseBody(2, {ten, twenty})));
    ASSERT_EQ(0, startResponse());
    // Filling mode goes on across frames until the buffer is full or the body ends, so one call
    // returns 10 + 20 = 30 bytes.
    EXPECT_EQ(30, AAPIC_rx_response_body(channel, buffer, sizeof buffer));
    EXPECT_EQ(ten + twenty, std::string(buffer, 30));
    EXPECT_EQ(0, AAPIC_rx_response_body(channel, buffer, sizeof buffer));

    // The body fits the buffer exactly, so the first call returns it full and the end shows up as
    // 0 in the next call.
    std::vector<char> big(16384);
    sendRequest(peer, false);
    ASSERT_TRUE(peer.write(aapitest::responseHeader(3, 200) +
                           aapitest::responseBody(3, {std::string(16384, 'c')})));
    ASSERT_EQ(0, startResponse());
    EXPECT_EQ(16384, AAPIC_rx_response_body(channel, big.data(), big.size()));
    EXPECT_EQ(0, AAPIC_rx_response_body(channel, big.data(), big.size()));

    // Once the body has ended a read touches no socket: the closed peer
    // goes unnoticed.
    peer.closeConnection();
    EXPECT_EQ(0, AAPIC_rx_response_body(channel, buffer, sizeof buffer));
    EXPECT_EQ(AAPIC_IDLE, channel->state);
    EXPECT_EQ(0, gDisconnects);
}

TEST_F(AAPICTest, ReadsExtensionsThenTheBody) {
    AAPIRawPeer peer(socketPath());
    sendRequest(peer, true);
    ASSERT_TRUE(peer.write(aapitest::responseHeader(1, 404, 3, {"X-One: 1", std::string(150, 'e')}) +
                           aapitest::responseBody(1, {"body"})));
    unsigned status = 0;
    unsigned contentType = 0;
    ASSERT_EQ(0, AAPIC_start_rx_response(channel, &status, &contentType));
    EXPECT_EQ(404u, status);
    EXPECT_EQ(3u, contentType);
    char value[64];
    unsigned type = 9;
    unsigned length = 0;
    EXPECT_EQ(8, AAPIC_read_response_extension(channel, &type, value, sizeof value, &length));
    EXPECT_EQ(0u, type);
    EXPECT_EQ(8u, length);
    EXPECT_EQ("X-One: 1", std::string(value, 8));
    // The value is cut to the 64 bytes of the buffer while length still tells the full 150. The
    // other 86 bytes are skipped, not handed out by the next call, which reports the end of the
    // extensions.
    EXPECT_EQ(64, AAPIC_read_response_extension(channel, &type, value, sizeof value, &length));
    EXPECT_EQ(150u, length);
    EXPECT_EQ(0, AAPIC_read_response_extension(channel, &type, value, sizeof value, &length));
    EXPECT_EQ(4, AAPIC_rx_response_body(channel, value, sizeof value));
    EXPECT_EQ("body", std::string(value, 4));
}

// Each failure answers -1, closes the channel, runs the disconnect callback
// once, and the next request connects anew.
enum class FailingStep { ResponseHeader, Extension, NewRequest };
// One way to break an exchange. The calls before the given step have to succeed, and the call at
// that step has to return -1.
struct FailureCase {
    const char* name;
    // An empty answer means that the peer closes the connection instead of writing.
    std::string answer;  // what the peer writes for sequence 1
    FailingStep step;
};

// Wraps any payload as a header frame for sequence 1, so that malformed headers can be built by
// hand.
std::string header(const std::string& payload) { return aapitest::frame(1, 1, payload); }

// A header starts with four fixed bytes, the first two being the status (00 c8 is 200), so three
// bytes are one too few. Each extension follows as type, length and value: one case claims 50
// bytes where 10 are left, another claims 0. The strings need explicit lengths because they
// contain zero bytes.
const FailureCase kFailures[] = {
    {"keep-alive instead of the header", aapitest::frame(14, 1, ""), FailingStep::ResponseHeader},
    {"wrong sequence", aapitest::responseHeader(2, 200), FailingStep::ResponseHeader},
    {"header length 3", header(std::string("\x00\xc8\x00", 3)), FailingStep::ResponseHeader},
    {"body frame instead of the header", aapitest::frame(3, 1, "x"), FailingStep::ResponseHeader},
    {"peer closed", "", FailingStep::ResponseHeader},
    {"extension longer than what is left",
     header(std::string("\x00\xc8\x00\x00", 4) + u16(0) + u16(50) + std::string(10, 'x')), FailingStep::Extension},
    {"empty extension value", header(std::string("\x00\xc8\x00\x00", 4) + u16(0) + u16(0)), FailingStep::Extension},
    {"new request while a response is open", aapitest::responseHeader(1, 200), FailingStep::NewRequest},
};

class AAPICFailureTest : public AAPICTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AAPICFailureTest, ClosesTheChannelAndReconnects) {
    const FailureCase& failure = GetParam();
    AAPIRawPeer peer(socketPath());
    sendRequest(peer, true);
    if (failure.answer.empty())
        peer.closeConnection();
    else
        ASSERT_TRUE(peer.write(failure.answer));
    int rc = 0;
    if (failure.step == FailingStep::ResponseHeader) {
        rc = startResponse();
    } else {
        // In the remaining cases the header itself is good, so no disconnect may have been
        // reported yet.
        ASSERT_EQ(0, startResponse());
        ASSERT_EQ(0, gDisconnects);
        if (failure.step == FailingStep::Extension) {
            char value[64];
            unsigned type = 0;
            unsigned length = 0;
            rc = AAPIC_read_response_extension(channel, &type, value, sizeof value, &length);
        } else {
            // The body of the response has not been read to its end, so the channel is not idle
            // and refuses the request.
            rc = AAPIC_start_request(channel, 0, "/again", AAPIC_fixed_compare_id);
        }
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(AAPIC_CLOSED, channel->state);
    // The connection object outlives the failure, with its descriptor set to -1.
    EXPECT_EQ(-1, AAPIC_conn(channel)->fd);
    EXPECT_EQ(1, gDisconnects);

    // A call on the closed channel fails again and says so again.
    char buffer[8];
    EXPECT_EQ(-1, AAPIC_rx_response_body(channel, buffer, sizeof buffer));
    EXPECT_EQ(2, gDisconnects);

    // The same channel is used again without being reopened: starting a request connects anew,
    // which the peer must accept as a second connection.
    ASSERT_EQ(0, AAPIC_start_request(channel, 0, "/next", AAPIC_fixed_compare_id));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    ASSERT_TRUE(peer.accept());
    std::vector<aapitest::RawFrame> frames = peer.readRequest();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ("/next", frames[0].payload.substr(20));
}

INSTANTIATE_TEST_SUITE_P(Cases, AAPICFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

TEST_F(AAPICTest, PeerClosingDuringALargeBodyFailsTheWriteWithoutASignal) {
    struct sigaction current {};
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
    // With the default action a SIGPIPE would end the process, so reaching the checks below proves
    // that no signal was raised. Under an ignored SIGPIPE the test would prove nothing.
    ASSERT_EQ(SIG_DFL, current.sa_handler);
    AAPIRawPeer peer(socketPath());
    std::thread closer([&] {
        ASSERT_TRUE(peer.accept());
        aapitest::RawFrame frame;
        ASSERT_TRUE(peer.readFrame(frame));
        // The peer takes the header and one body frame and then closes. At 65534 bytes a frame, 1
        // MiB needs 17 frames, so the client still has most of them to write.
        ASSERT_TRUE(peer.readFrame(frame));
        peer.closeConnection();
    });
    ASSERT_EQ(0, AAPIC_start_request(channel, 1, "/big", AAPIC_fixed_compare_id));
    const std::string body(1 << 20, 'z');
    EXPECT_EQ(-1, AAPIC_add_request_body(channel, body.data(), body.size()));
    // The thread uses the peer by reference, so it has to end before the test returns.
    closer.join();
    EXPECT_EQ(AAPIC_CLOSED, channel->state);
    EXPECT_EQ(1, gDisconnects);
}

TEST_F(AAPICTest, HeaderRefusedByAnIdleConnectionIsSentOnceMoreOnANewOne) {
    AAPIRawPeer peer(socketPath());
    sendRequest(peer, true);
    ASSERT_TRUE(peer.write(aapitest::responseHeader(1, 200) + aapitest::responseBody(1, {})));
    ASSERT_EQ(0, startResponse());
    char buffer[8];
    // The exchange is finished first, so that the close below hits an idle connection and not an
    // open response.
    ASSERT_EQ(0, AAPIC_rx_response_body(channel, buffer, sizeof buffer));
    peer.closeConnection();

    ASSERT_EQ(0, AAPIC_start_request(channel, 0, "/after", AAPIC_fixed_compare_id));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    // The lost connection is reported once, although the request itself succeeds.
    EXPECT_EQ(1, gDisconnects);
    ASSERT_TRUE(peer.accept());
    std::vector<aapitest::RawFrame> frames = peer.readRequest();
    ASSERT_EQ(2u, frames.size());
    // The refused try used sequence 2.
    EXPECT_EQ(3u, frames[0].seq);
    EXPECT_EQ("/after", frames[0].payload.substr(20));
}

TEST_F(AAPICTest, ReceiveTimeOutIsSetUnlessTheChannelIsEndless) {
    AAPIRawPeer peer(socketPath());
    for (bool endless : {false, true}) {
        AAPIC_channel* other = AAPIC_open_channel();
        // Set before the first request, because that is what opens the connection whose option is
        // read below.
        if (endless) AAPIC_set_endless_connection(other);
        ASSERT_EQ(0, AAPIC_start_request(other, 0, "/", AAPIC_fixed_compare_id));
        timeval timeout{};
        socklen_t size = sizeof timeout;
        ASSERT_EQ(0, getsockopt(AAPIC_conn(other)->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size));
        // A receive timeout of zero means that a read waits without limit; other channels give up
        // after 120 seconds.
        EXPECT_EQ(endless ? 0 : 120, timeout.tv_sec);
        EXPECT_EQ(0, timeout.tv_usec);
        AAPIC_close_channel(other);
    }
}

TEST_F(AAPICTest, MissingSocketFailsAtOnce) {
    // No peer is created, so the socket file does not exist. Unlike a refused connect, this is not
    // retried, hence no pauses.
    EXPECT_EQ(-1, AAPIC_start_request(channel, 0, "/", AAPIC_fixed_compare_id));
    EXPECT_EQ(0, gPauses);
    EXPECT_EQ(AAPIC_CLOSED, channel->state);
    EXPECT_EQ(1, gDisconnects);
}

TEST_F(AAPICTest, RefusedConnectsArePausedAndRetriedTenTimes) {
    // With false the peer does not listen yet, so the socket exists but refuses connects.
    AAPIRawPeer silent(socketPath(), false);
    EXPECT_EQ(-1, AAPIC_start_request(channel, 0, "/", AAPIC_fixed_compare_id));
    EXPECT_EQ(10, gPauses);
    // The whole series of attempts counts as one failure, not one per refused connect.
    EXPECT_EQ(1, gDisconnects);
}

TEST_F(AAPICTest, ConnectsOnceTheAgentListens) {
    AAPIRawPeer late(socketPath(), false);
    // Must be set before the request, because the listener is started from the pause hook inside
    // that call. Two connects are refused and the one after the second pause succeeds, without a
    // second thread.
    gLateListener = &late;
    ASSERT_EQ(0, AAPIC_start_request(channel, 0, "/", AAPIC_fixed_compare_id));
    EXPECT_EQ(2, gPauses);
    ASSERT_EQ(0, AAPIC_end_request(channel));
    ASSERT_TRUE(late.accept());
    EXPECT_EQ(2u, late.readRequest().size());
    EXPECT_EQ(0, gDisconnects);
}

TEST_F(AAPICTest, ConnectionCallbackCanRefuseTheConnect) {
    // Static because a lambda without captures, as a plain callback needs, can reach no local
    // variable. It is cleared in case the test runs more than once in a process.
    static std::vector<int> events;
    events.clear();
    AAPIC_set_conn_callback([](E_ConnectionEv event, void*) { events.push_back(event); return -7; }, 24);
    // A new channel is opened since the fixture's own was opened before this callback was set.
    AAPIC_channel* refused = AAPIC_open_channel();
    // The callback's own value comes back to the caller rather than the usual -1, and no later
    // event follows the first.
    EXPECT_EQ(-7, AAPIC_start_request(refused, 0, "/", AAPIC_fixed_compare_id));
    EXPECT_EQ(std::vector<int>{AAPIC_CONN_EV_CONNECTING}, events);
    EXPECT_EQ(AAPIC_CLOSED, refused->state);
    // The disconnect callback runs even though no connection was made.
    EXPECT_EQ(1, gDisconnects);
    AAPIC_close_channel(refused);
}

TEST_F(AAPICTest, SendStringWritesLengthThenBytes) {
    AAPIRawPeer peer(socketPath());
    ASSERT_EQ(0, AAPIC_start_request(channel, 3, "/login", AAPIC_fixed_compare_id));
    ASSERT_EQ(0, AAPICP_send_string(channel, "user"));
    ASSERT_EQ(0, AAPICP_send_string(channel, ""));
    ASSERT_EQ(0, AAPIC_end_request(channel));
    ASSERT_TRUE(peer.accept());
    std::vector<aapitest::RawFrame> frames = peer.readRequest();
    // Header, length, "user", length and end frame make five. The empty string writes its length
    // alone, since an empty frame would end the request.
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(u16(4), frames[1].payload);
    EXPECT_EQ("user", frames[2].payload);
    EXPECT_EQ(u16(0), frames[3].payload);
}

TEST_F(AAPICTest, LoginSucceedsOnlyWithA16ByteSessionId) {
    // A login needs both status 200 and a body of 16 bytes; each failing case breaks one of the
    // two. Where received is 0 the count is not checked.
    struct {
        unsigned status;
        std::string body;
        int rc;
        int received;
    } cases[] = {
        {200, std::string(16, 's'), 0, 16},
        {200, std::string(15, 's'), -1, 15},
        {401, std::string(16, 's'), -1, 16},
        {200, "", -1, 0},
    };
    AAPIRawPeer peer(socketPath());
    unsigned seq = 0;
    for (const auto& c : cases) {
        // All logins share one channel and connection, so the number goes up with each case and
        // the reply must carry it.
        ++seq;
        std::string reply = aapitest::responseHeader(seq, c.status) +
                            (c.body.empty() ? aapitest::responseBody(seq, {}) : aapitest::responseBody(seq, {c.body}));
        // The login call sends the request and waits for the reply in one go, so the peer has to
        // answer from another thread. It reads seq and reply by reference; both stay unchanged
        // until the join.
        std::thread agent([&] {
            if (seq == 1) {
                ASSERT_TRUE(peer.accept());
            }
            std::vector<aapitest::RawFrame> frames = peer.readRequest();
            // The header, a length and a text frame for each of the five strings, and the end
            // frame: 1 + 10 + 1 = 12.
            ASSERT_EQ(12u, frames.size());
            EXPECT_EQ(13u, frames[0].type);
            EXPECT_EQ(std::string("\x03\x00", 2), frames[0].payload.substr(0, 2));
            EXPECT_EQ("/login", frames[0].payload.substr(20));
            EXPECT_EQ("a", frames[2].payload);
            peer.write(reply);
        });
        char buffer[32];
        // A value no read would return, so that a count left unset stands out.
        int received = -5;
        EXPECT_EQ(c.rc, AAPIC_login(channel, {"a", "b", "c", "d", "e"}, buffer, sizeof buffer, &received));
        agent.join();
        if (c.received > 0) {
            EXPECT_EQ(c.received, received);
        }
        // A refused login still reads its reply to the end. The channel stays idle and connected,
        // and the next case can go on using it.
        EXPECT_EQ(AAPIC_IDLE, channel->state);
    }
}

}  // namespace
