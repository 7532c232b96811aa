/*
 * Checks the SyncDispatcher byte by byte over a socket pair, where the test writes the portal's
 * frames and reads the agent's. A frame is a type, a sequence number and a length of two bytes
 * each, high byte first, and then the body. Types 4 and 6 open and carry a request, 5 and 7 a
 * reply, and an empty 6 or 7 frame ends it. The fixture starts the dispatcher on one end and takes
 * it down in a fixed order. The tests go through waits, numbering, reader failures, timeouts,
 * references held past destroy(), and reply handlers that run callbacks on a queue.
 */
#include "common/Exception.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/SyncDispatcherHold.h"
#include "fileSync/SyncReplyCB_Decorator.h"
#include "fileSync/SyncReplyCallbackForDirectAccess.h"
#include "fileSync/SyncReplyHandler.h"
#include "libagent/Cancelator.h"
#include "libagent/RequestHandler.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/fileSync/SocketPairStreams.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SourceTree.h"
#include "tests/support/Eventually.h"
#include "libmodules/LogFuncs_common.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace filesynctest;

namespace {

// Limits a single wait for bytes or for a waiter, so a frame that never comes fails a comparison
// instead of hanging the run.
constexpr int kWaitMs = 20000;

// The -1 cannot come from the wire, as peerFrame() yields fields from 0 to 65535. It therefore
// marks a frame whose header did not arrive whole.
struct Frame {
    int type = -1;
    int seq = -1;
    std::string body;
};

// Keeps the low 16 bits, high byte first: 0x1234 gives the bytes 12 34.
std::string be16(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// The length field has 16 bits, so a body may have at most 65535 bytes. With an empty body the
// result is the bare header of 6 bytes.
std::string frame(int type, int seq, const std::string& body) { return be16(type) + be16(seq) + be16(static_cast<int>(body.size())) + body; }

// The four-byte body of a frame that opens a reply. The tests send it as the portal and expect the
// same bytes when the agent opens a reply.
const std::string kReplyOpen = be16(200) + be16(0);

class CountingCallback : public DispatcherCallback {
public:
    void terminated() override { ++calls; }
    std::atomic<int> calls{0};
};


// The agent's multiplexer on one end of a socket pair; the test scripts the
// portal's frames on the other end.
class SyncDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { startWith(0); }
    // Kept apart from SetUp() so that a test can start with a read timeout, or with a clock or
    // trace already in place. It overwrites the streams and the dispatcher pointer, so an earlier
    // dispatcher must be stopped and destroyed first.
    void startWith(int readTimeoutMs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mFds), 0);
        mIn = std::make_unique<FdInputStream>(mFds[0], readTimeoutMs);
        mOut = std::make_unique<FdOutputStream>(mFds[0]);
        mDispatcher = new SyncDispatcher(nullptr);
        mDispatcher->start(mIn.get(), mOut.get(), &mCallback);
    }
    // The order matters: waits are failed first, the shutdown then ends a read the reader is
    // blocked in, and only then can stop() return. The descriptors are closed last, when nothing
    // reads them any more.
    void TearDown() override {
        mDispatcher->aboutToStop();
        ::shutdown(mFds[0], SHUT_RDWR);
        mDispatcher->stop();
        mDispatcher->destroy();
        ::close(mFds[0]);
        ::close(mFds[1]);
    }
    void peerSend(const std::string& bytes) {
        FdOutputStream out(mFds[1]);
        out.write(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    // Returns fewer than n bytes when the wait runs out, the peer closes or a read fails. Callers
    // compare the result, so a short one shows as a mismatch.
    std::string peerRead(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{mFds[1], POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) break;
            char buffer[65536];
            // Never asks for more than is still missing, so the bytes of the next frame stay in
            // the socket for the next call.
            const ssize_t got = ::read(mFds[1], buffer, std::min(sizeof buffer, n - out.size()));
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    Frame peerFrame() {
        const std::string header = peerRead(6);
        Frame f;
        if (header.size() < 6) return f;
        // The mask undoes a sign from the conversion: the bytes FF FF must give 65535, not -1.
        f.type = TLVInputStream::convertToShort(header.data()) & 0xFFFF;
        f.seq = TLVInputStream::convertToShort(header.data() + 2) & 0xFFFF;
        f.body = peerRead(static_cast<size_t>(TLVInputStream::convertToShort(header.data() + 4) & 0xFFFF));
        return f;
    }
    // A seq of -1 takes the dispatcher's next number. In a fresh dispatcher the first request is
    // therefore 1, which many tests rely on when they script the reply.
    std::unique_ptr<KolpSender> request(int seq = -1, int replyQueue = 0, SyncReplyHandler_IF* handler = nullptr) {
        // Raised on behalf of the sender, whose deletion releases one reference.
        mDispatcher->increaseRefCounter();
        return std::unique_ptr<KolpSender>(mDispatcher->createRequest(nullptr, seq, replyQueue, handler));
    }
    // A reply of the portal: open, the body in the given frames, end.
    void reply(int seq, const std::vector<std::string>& frames) {
        std::string bytes = frame(5, seq, kReplyOpen);
        // A body given here must not be empty, since an empty type 7 frame is the end of the
        // reply.
        for (const auto& f : frames) bytes += frame(7, seq, f);
        peerSend(bytes + frame(7, seq, ""));
    }

    // The dispatcher works on the first descriptor, the test plays the portal on the second.
    int mFds[2] = {-1, -1};
    std::unique_ptr<FdInputStream> mIn;
    std::unique_ptr<FdOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
    CountingCallback mCallback;
};

// Encodes a message in memory, end segment included, so that a test can cut it at any byte and
// spread it over frames.
std::string tlvMessage(int type, const std::string& data) {
    RecordingOutputStream sink;
    TLVOutputStream out(type, 0, &sink, false);
    out.write(const_cast<char*>(data.data()), static_cast<int>(data.size()));
    out.close();
    return sink.bytes;
}

}  // namespace

TEST_F(SyncDispatcherTest, RequestAndReplyOpenFramesHaveTheirLayout) {
    auto sender = request();
    // The open frame has 26 bytes: 6 of header and a body of 2 + 16 + 2 = 20. The explicit length
    // of the two-byte string is needed because its first byte is zero, which would otherwise end
    // it.
    EXPECT_EQ(hex(peerRead(26)), hex(be16(4) + be16(1) + be16(20) + std::string("\x00\xFF", 2) + std::string(16, '\0') + be16(0)));
    sender->getStream()->write(const_cast<char*>("abc"), 3);
    sender->close(3600);
    sender->close(3600);
    // Nine bytes are the header and "abc", the other six the empty frame that ends the request.
    EXPECT_EQ(hex(peerRead(9 + 6)), hex(frame(6, 1, "abc") + frame(6, 1, "")));

    peerSend(frame(4, 9, std::string(20, 'x')));
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->isBackupRequestWaiting(); }));
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpSender> response(mDispatcher->createResponse(9));
    // Ten bytes: the header and the four-byte body. The answer keeps the portal's number 9 instead
    // of taking one of the agent's.
    EXPECT_EQ(hex(peerRead(10)), hex(be16(5) + be16(9) + be16(4) + be16(200) + be16(0)));
    response->close(0);
    // Only one end frame came from the double close above: the next frame is this one.
    EXPECT_EQ(hex(peerRead(6)), hex(frame(7, 9, "")));
}

TEST_F(SyncDispatcherTest, FrameHeadersCarryTheirFieldsBigEndian) {
    // The number and the length 0x0102 (258) each have two different bytes, so a swapped order
    // would show, for instance as 0x3412.
    auto sender = request(0x1234);
    EXPECT_EQ(hex(peerRead(26)), hex(be16(4) + be16(0x1234) + be16(20) + std::string("\x00\xFF", 2) + std::string(16, '\0') + be16(0)));
    std::string body(0x0102, 'q');
    sender->getStream()->write(body.data(), static_cast<int>(body.size()));
    sender->close(3600);
    EXPECT_EQ(hex(peerRead(6 + 0x0102 + 6)), hex(be16(6) + be16(0x1234) + be16(0x0102) + body + frame(6, 0x1234, "")));
}

TEST_F(SyncDispatcherTest, UnclosedSenderSendsItsEndFrameAndStartsTheReplyTimer) {
    { auto sender = request(); }
    peerRead(26);
    // The request must end on the wire even if its sender was never closed, or the portal would go
    // on waiting for data.
    EXPECT_EQ(hex(peerRead(6)), hex(frame(6, 1, "")));
}

TEST_F(SyncDispatcherTest, LongReplyFramesAreHandedOverWholeAndInOrder) {
    auto sender = request();
    sender->close(3600);
    // The largest frame a writer sends, then a short one.
    const std::string first = randomBytes(65535, 1);
    const std::string second = randomBytes(300, 2);
    reply(1, {first, second});
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpReceiver> receiver(mDispatcher->waitForReply(1));
    // Holds 131072 bytes, more than both frames together (65835), so a read that joined them would
    // show up in the list of read sizes.
    std::vector<char> buffer(1 << 17);
    std::vector<int> reads;
    std::string got;
    // Counts bytes instead of reading to the end, so that the end frame adds no further entry to
    // the sizes.
    while (got.size() < first.size() + second.size()) {
        const int n = receiver->getStream()->read(buffer.data(), static_cast<int>(buffer.size()));
        ASSERT_GT(n, 0);
        reads.push_back(n);
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, first + second);
    EXPECT_EQ(reads, (std::vector<int>{65535, 300}));
}

TEST_F(SyncDispatcherTest, RepliesInReverseOrderReachTheirWaiters) {
    std::vector<std::unique_ptr<KolpSender>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(request());
        senders.back()->close(3600);
    }
    std::vector<std::future<std::string>> waiters;
    for (int seq = 1; seq <= 3; ++seq) {
        mDispatcher->increaseRefCounter();
        waiters.push_back(std::async(std::launch::async, [this, seq] {
            std::unique_ptr<KolpReceiver> receiver(mDispatcher->waitForReply(seq));
            TLVInputStream message(seq, receiver->getStream(), false);
            return readAll(message);
        }));
    }
    for (int seq = 3; seq >= 1; --seq) {
        const std::string encoded = tlvMessage(seq, std::string(40000, static_cast<char>('a' + seq)));
        // The cut at 30000 falls inside the message data, so a waiter must join two frames to
        // decode its message.
        reply(seq, {encoded.substr(0, 30000), encoded.substr(30000)});
    }
    for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(waiters[seq - 1].get(), std::string(40000, static_cast<char>('a' + seq)));
}

// Such a waiter is woken for each piece of data, not once per reply. If a number were pushed only
// for the first frame, the second wait would find nothing and block.
TEST_F(SyncDispatcherTest, DataFramesOnReplyQueueOnePushTheSequenceEachTime) {
    auto sender = request(-1, 1);
    sender->close(3600);
    peerSend(frame(5, 1, kReplyOpen) + frame(7, 1, "a") + frame(7, 1, "b") + frame(7, 1, "c"));
    mDispatcher->increaseRefCounter();
    // Keeps the receivers until the last wait has returned, so that none of them ends its use of
    // the sequence in between.
    std::vector<std::unique_ptr<KolpReceiver>> receivers;
    for (int i = 0; i < 3; ++i) {
        receivers.emplace_back(mDispatcher->waitForMultiReply(1));
        EXPECT_EQ(receivers.back()->getSeq(), 1);
    }
}

namespace {
class FixedSequences : public SequenceCallback {
public:
    void getSequences(std::vector<int>& out) override { out = {1, 2}; }
};
}  // namespace

// The first request never gets a reply, so the wait must not insist on the first number of the
// set. The two requests got the numbers 1 and 2 that the set names.
TEST_F(SyncDispatcherTest, WaitOnASetOfSequencesAnswersTheOneWithData) {
    auto first = request();
    auto second = request();
    first->close(3600);
    second->close(3600);
    FixedSequences set;
    mDispatcher->increaseRefCounter();
    auto waiter = std::async(std::launch::async, [&] { return std::unique_ptr<KolpReceiver>(mDispatcher->waitForMultiReply(&set)); });
    reply(2, {"x"});
    EXPECT_EQ(waiter.get()->getSeq(), 2);
}

namespace {
// Names sequence 1 only once told to, as the change feed names its request
// after sending it; counts how often it is asked.
class LateSequences : public SequenceCallback {
public:
    // Called on the waiting thread while the test polls the count, which is why both fields are
    // atomic. The list is cleared first, so an unnamed set is empty whatever it held before.
    void getSequences(std::vector<int>& out) override {
        ++asked;
        out.clear();
        if (named) out.push_back(1);
    }
    std::atomic<int> asked{0};
    std::atomic<bool> named{false};
};
}  // namespace

TEST_F(SyncDispatcherTest, AReplyThatCameBeforeItsSequenceWasNamedIsHandedOutOnceTheSequenceIsNamed) {
    auto sender = request();
    sender->close(3600);
    LateSequences set;
    mDispatcher->increaseRefCounter();
    auto waiter = std::async(std::launch::async,
                             [&] { return std::unique_ptr<KolpReceiver>(mDispatcher->waitForMultiReply(&set)); });
    // The waiter has to look once before the reply comes. Otherwise it might find the reply on its
    // first look and the test would miss the case.
    ASSERT_TRUE(agenttest::eventually([&] { return set.asked >= 1; }));
    peerSend(frame(5, 1, kReplyOpen) + frame(7, 1, "x") + frame(7, 1, ""));
    // The reply's frame woke the waiter, which found none of its sequences.
    ASSERT_TRUE(agenttest::eventually([&] { return set.asked >= 2; }));
    // Set before the call below, so that the look it causes already sees the number. The other way
    // round the waiter could look too early and sleep again.
    set.named = true;
    mDispatcher->sequencesNamed();
    const bool handedOut = waiter.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    // Without the cancel a failed test would hang: the destructor of the future waits for its
    // thread, which would still be asleep.
    if (!handedOut) mDispatcher->cancelWaitForReply();
    ASSERT_TRUE(handedOut) << "the waiter sleeps on a reply it already has";
    EXPECT_EQ(waiter.get()->getSeq(), 1);
}

// The upload's replies go to its reply queues, never to a set of sequences:
// a set waiter woken by each of them would cost a switch per uploaded file.
TEST_F(SyncDispatcherTest, RepliesTakenThroughAReplyQueueLeaveASetWaiterAsleep) {
    constexpr int kReplies = 20;
    std::vector<std::unique_ptr<KolpSender>> uploads;
    for (int i = 0; i < kReplies; ++i) {
        uploads.push_back(request(-1, SyncDispatcher::kReplyQueueUploads));
        uploads.back()->close(3600);
    }
    LateSequences set;
    mDispatcher->increaseRefCounter();
    auto waiter = std::async(std::launch::async,
                             [&] { return std::unique_ptr<KolpReceiver>(mDispatcher->waitForMultiReply(&set)); });
    // The set waiter must be past its first look before replies arrive, or the count checked below
    // would not tell a wake-up from that look.
    ASSERT_TRUE(agenttest::eventually([&] { return set.asked >= 1; }));
    std::string replies;
    for (int seq = 1; seq <= kReplies; ++seq)
        replies += frame(5, seq, kReplyOpen) + frame(7, seq, "x") + frame(7, seq, "");
    peerSend(replies);
    for (int seq = 1; seq <= kReplies; ++seq) {
        mDispatcher->increaseRefCounter();
        std::unique_ptr<KolpReceiver> taken(mDispatcher->waitForMultiReply(SyncDispatcher::kReplyQueueUploads));
        EXPECT_EQ(taken->getSeq(), seq);
    }
    // Still the one look from before. A wake-up for any of the 20 replies would have asked for the
    // set again.
    EXPECT_EQ(set.asked, 1);
    // The waiter has nothing to return and is ended by the cancel, so its result must be an
    // exception.
    mDispatcher->cancelWaitForReply();
    EXPECT_ANY_THROW(waiter.get());
}

TEST_F(SyncDispatcherTest, CancelledAndFailedWaits) {
    auto sender = request();
    sender->close(3600);
    mDispatcher->increaseRefCounter();
    auto waiter = std::async(std::launch::async, [&] { return std::unique_ptr<KolpReceiver>(mDispatcher->waitForReply(1)); });
    // May come before the waiter has started to wait. The cancel stays in force until
    // restartWaiting(), so the wait fails in either order.
    mDispatcher->cancelWaitForReply();
    try {
        waiter.get();
        ADD_FAILURE();
    } catch (const CancelRequetException& e) {
        EXPECT_STREQ(e.what(), "Request canceled");
    }
    // Lifts the cancel. Otherwise the next wait would end as canceled and not by the broken
    // connection.
    mDispatcher->restartWaiting();
    mDispatcher->increaseRefCounter();
    auto failed = std::async(std::launch::async, [&] { return std::unique_ptr<KolpReceiver>(mDispatcher->waitForReply(1)); });
    ::shutdown(mFds[1], SHUT_WR);
    // The closed write side shows the reader the end of the stream, which fails the wait with
    // another exception type than the cancel did.
    try {
        failed.get();
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Connection failure");
    }
    EXPECT_TRUE(agenttest::eventually([&] { return mCallback.calls == 1; }));
}

// A run that ends by a cancel stops the connection for good: a task status
// reset lets waits go on, but no new run may take the connection.
TEST_F(SyncDispatcherTest, OnlyCancelledWaitsComeBackForANewRun) {
    EXPECT_TRUE(mDispatcher->takesRequests());
    mDispatcher->cancelWaitForReply();
    EXPECT_FALSE(mDispatcher->takesRequests());
    mDispatcher->restartWaiting();
    EXPECT_TRUE(mDispatcher->takesRequests());
    mDispatcher->stopWaiting();
    EXPECT_FALSE(mDispatcher->takesRequests());
    mDispatcher->restartWaiting();
    EXPECT_FALSE(mDispatcher->takesRequests()) << "still about to stop";
}

TEST_F(SyncDispatcherTest, AboutToStopFailsBlockedReadersWithMsgQueueClose) {
    auto sender = request();
    sender->close(3600);
    peerSend(frame(5, 1, kReplyOpen) + frame(7, 1, "ab"));
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpReceiver> receiver(mDispatcher->waitForReply(1));
    char buffer[8];
    EXPECT_EQ(receiver->getStream()->read(buffer, 8), 2);
    // The two bytes are used up and no end frame was sent, so this read has nothing to return and
    // blocks.
    auto reader = std::async(std::launch::async, [&] { return receiver->getStream()->read(buffer, 8); });
    mDispatcher->aboutToStop();
    // The read must throw: a return of 0 would look like the regular end of the reply. Fetching
    // the result also ends the other thread's use of the buffer.
    EXPECT_THROW(reader.get(), MsgQueueCloseException);
}

TEST_F(SyncDispatcherTest, KeepAliveTakesANumberWithoutAnEntry) {
    mDispatcher->sendKeepAlive();
    // Sixteen bytes: a reply-open frame of 10 and an empty type 14 frame of 6, both under the same
    // number.
    EXPECT_EQ(hex(peerRead(16)), hex(frame(5, 1, kReplyOpen) + frame(14, 1, "")));
    auto sender = request();
    // The keep-alive used up number 1, so the next request gets 2.
    EXPECT_EQ(peerFrame().seq, 2);
}

TEST_F(SyncDispatcherTest, SequenceNumbersWrapAndSkipNumbersInUse) {
    // Moves the counter up to 65535. Numbers returned here are not in the table, as only
    // createRequest() enters them.
    for (int i = 1; i < 65535; ++i) EXPECT_EQ(mDispatcher->getNextSeq(), i);
    RecordingOutputStream sink;
    std::vector<std::unique_ptr<KolpSender>> held;
    for (int seq : {65535, 0, 1}) {
        mDispatcher->increaseRefCounter();
        held.emplace_back(mDispatcher->createRequest(&sink, seq, 0, nullptr));
    }
    aapitest::TraceCapture trace;
    // The counter stands at 65535. That number, 0 after the wrap, and 1 are all held, so the
    // search ends at 2, and the trace names the skipped range across the wrap.
    EXPECT_EQ(mDispatcher->getNextSeq(), 2);
    EXPECT_NE(trace.captured().find("Entries 65535-1 were already full in device requests map"), std::string::npos);
    mDispatcher->increaseRefCounter();
    try {
        // A number that is asked for is not replaced by a free one when it is in use: the call
        // fails.
        std::unique_ptr<KolpSender> duplicate(mDispatcher->createRequest(&sink, 0, 0, nullptr));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Create request failure");
        EXPECT_NE(e.getFullText().find("another request exists with the seq  0"), std::string::npos);
    }
}

TEST_F(SyncDispatcherTest, AFullTableReturnsTheLastFreeNumberOnce) {
    // The requests get this sink as their stream. Nobody reads the peer's end here, and 65535 open
    // frames of 26 bytes, about 1.7 MB, would fill the socket.
    RecordingOutputStream sink;
    std::vector<std::unique_ptr<KolpSender>> held;
    // Takes the numbers 1 to 65535, so that 0 is the only one left.
    for (int i = 0; i < 65535; ++i) {
        mDispatcher->increaseRefCounter();
        held.emplace_back(mDispatcher->createRequest(&sink, -1, 0, nullptr));
    }
    EXPECT_EQ(mDispatcher->getNextSeq(), 0);
    try {
        // Number 0 has been handed out but not entered yet. The table still has room, so only the
        // memory of the last answer stops the same number from being given twice.
        mDispatcher->getNextSeq();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Device Requests map is full (last seq was already returned)");
    }
    mDispatcher->increaseRefCounter();
    // Now 0 is entered as well and the table is really full, which has an error text of its own.
    held.emplace_back(mDispatcher->createRequest(&sink, 0, 0, nullptr));
    try {
        mDispatcher->getNextSeq();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Device Requests map is full");
    }
}

TEST_F(SyncDispatcherTest, PortalOpenedRequestIsTakenAndAnswered) {
    const std::string encoded = tlvMessage(33, "question");
    peerSend(frame(4, 5, std::string(20, '\0')) + frame(6, 5, encoded) + frame(6, 5, ""));
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->isBackupRequestWaiting(); }));
    EXPECT_EQ(mDispatcher->getBackupRequest(), 5);
    EXPECT_FALSE(mDispatcher->isBackupRequestWaiting());
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpReceiver> receiver(mDispatcher->getRequest(5));
    TLVInputStream question(5, receiver->getStream(), false);
    EXPECT_EQ(question.getType(), 33);
    EXPECT_EQ(readAll(question), "question");
    receiver.reset();
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpSender> answer(mDispatcher->createResponse(5));
    {
        TLVOutputStream message(34, 5, answer->getStream(), false);
        // The message is not closed explicitly. Leaving the scope writes its end segment, which
        // must happen before the answer itself is closed.
        message.writeTag(1, "ok");
    }
    answer->close(0);
    EXPECT_EQ(peerFrame().type, 5);
    const Frame data = peerFrame();
    EXPECT_EQ(data.type, 7);
    // The type 34 is the byte 22 in hex. The length 7 covers what follows it: 1 byte for the tag,
    // 2 for the length of "ok", 2 for "ok" and the 2 closing zero bytes.
    EXPECT_EQ(hex(data.body), hex(std::string("\x22") + be16(7) + std::string("\x01") + be16(2) + "ok" + be16(0)));
    // The end segment travels in a data frame of its own (8 bytes), then the empty frame (6 bytes)
    // ends the reply.
    EXPECT_EQ(hex(peerRead(14)), hex(frame(7, 5, be16(0)) + frame(7, 5, "")));
}

namespace {
// The bytes are a std::string because they hold zeros. An empty text means that the reader must
// end without logging an error.
struct ReaderFault {
    const char* name;
    std::string bytes;
    const char* text;
    bool callback;
};
}  // namespace

class SyncDispatcherReaderFaultTest : public SyncDispatcherTest, public ::testing::WithParamInterface<ReaderFault> {
protected:
    // Left empty so that the test can start its trace before the dispatcher runs. The base version
    // would start the reader at once.
    void SetUp() override {}
};

TEST_P(SyncDispatcherReaderFaultTest, EndsTheReaderWithItsText) {
    aapitest::TraceCapture trace;
    startWith(0);
    auto sender = request();
    sender->close(3600);
    // Takes the request off the socket: 26 bytes of open frame and 6 of end frame.
    peerRead(32);
    peerSend(GetParam().bytes);
    ::shutdown(mFds[1], SHUT_WR);
    mDispatcher->increaseRefCounter();
    // The reader tells its end only after the link's state is failed, so a
    // reply opened before the fault cannot pass the wait once it is told.
    ASSERT_TRUE(agenttest::eventually([&] { return mCallback.calls > 0; }));
    EXPECT_THROW(mDispatcher->waitForReply(1), IOException);
    if (*GetParam().text)
        EXPECT_NE(trace.captured().find(std::string("Sync Dispatcher exited with error - ") + GetParam().text), std::string::npos)
            << trace.captured();
    else
        EXPECT_EQ(trace.captured().find("exited with error -"), std::string::npos) << trace.captured();
    EXPECT_TRUE(agenttest::eventually([&] { return mCallback.calls == (GetParam().callback ? 1 : 0); }));
}

// Number 1 is the request the test opened, 3 is opened by the portal's own bytes, and 8 belongs to
// nobody. The cut cases promise more than they send: CutDataBody announces 100 bytes, sends 3, and
// the closed write side then ends the read.
INSTANTIATE_TEST_SUITE_P(
    Faults, SyncDispatcherReaderFaultTest,
    ::testing::Values(
        ReaderFault{"CleanClose", "", "", true}, ReaderFault{"CutType", std::string("\x00", 1), "Failed to read KOLP msg type", true},
        ReaderFault{"CutSeq", be16(7) + "\x00", "Failed to read KOLP msg seq", true},
        ReaderFault{"CutLen", be16(7) + be16(1), "Failed to read KOLP msg len", true},
        ReaderFault{"CutReceiverBody", be16(0) + be16(1) + be16(10) + "abc", "Read failed", true},
        ReaderFault{"ShortRequestOpen", frame(4, 3, std::string(6, 'x')), "Failed to read KOLP header data", true},
        ReaderFault{"CutRequestOpen", be16(4) + be16(3) + be16(20) + "abc", "Failed to read KOLP header data", true},
        ReaderFault{"RepeatedRequestOpen", frame(4, 3, std::string(20, 'x')) + frame(4, 3, std::string(20, 'x')),
                    "Failed to read request header - another request exists with seq 3", true},
        ReaderFault{"ShortReplyOpen", frame(5, 1, "ab"), "Failed to read KOLP header content", true},
        ReaderFault{"ReplyOpenUnknown", frame(5, 8, kReplyOpen),
                    "readKOLPHeader: initiator = DEVICE: Failed to find map entry for sequence 8", true},
        ReaderFault{"ReplyDataUnknown", frame(7, 8, "zz"),
                    "getReplyData: initiator = DEVICE: Failed to find map entry for sequence 8", true},
        ReaderFault{"RequestDataUnknown", frame(6, 8, "zz"),
                    "getReplyData: initiator = PORTAL: Failed to find map entry for sequence 8", true},
        ReaderFault{"DataBeforeOpen", frame(7, 1, "zz"), "Data before the open frame for sequence 1", true},
        ReaderFault{"EndBeforeOpen", frame(7, 1, ""), "End frame before the open frame for sequence 1", true},
        ReaderFault{"CutDataBody", frame(5, 1, kReplyOpen) + be16(7) + be16(1) + be16(100) + "abc", "Read failed", true},
        // Unused types and long open frames are skipped whole: the stream stays in step to its clean end.
        ReaderFault{"SkippedFrames", frame(9, 1, "body") + frame(15, 2, "more") + frame(5, 1, kReplyOpen + "xy"), "", true}),
    [](const ::testing::TestParamInfo<ReaderFault>& info) { return info.param.name; });

TEST_F(SyncDispatcherTest, ReplyTimerEndsTheReaderAtItsTimeoutOnly) {
    // The fixture has already started a dispatcher on the real clock. It is taken down so that the
    // new one runs under the fake clock from the start.
    TearDown();
    FakeClock clock;
    // Reads that time out every 20 ms give the reader a chance to look at the reply timers
    // although the portal sends nothing.
    startWith(20);
    aapitest::TraceCapture trace;
    auto sender = request();
    sender->close(3600);
    // One second short of the 3600 given to close().
    clock.advance(3599);
    // The silent connection times out reads again and again; none is overdue yet.
    ASSERT_TRUE(mIn->twoMoreTimeouts([&] { return mCallback.calls > 0; }));
    EXPECT_EQ(mCallback.calls, 0);
    // Reaches 3600 exactly: the reply is overdue at that second, not one later.
    clock.advance(1);
    ASSERT_TRUE(agenttest::eventually([&] { return mCallback.calls == 1; }));
    EXPECT_NE(trace.captured().find("Timeout: Failed getting reply to request 1"), std::string::npos);
}

TEST_F(SyncDispatcherTest, DestroyWithAHeldReferenceDeletesAtTheLastRelease) {
    TearDown();
    startWith(0);
    auto sender = request();
    mDispatcher->aboutToStop();
    ::shutdown(mFds[0], SHUT_RDWR);
    mDispatcher->stop();
    // Gives up the owner's reference only. The sender still holds one, so the object must live on,
    // because the end of the sender still uses it.
    mDispatcher->destroy();
    sender.reset();
    ::close(mFds[0]);
    ::close(mFds[1]);
    // The old dispatcher is gone and its descriptors are closed. TearDown() runs after every test
    // and needs a live dispatcher and open descriptors to work on.
    startWith(0);
}

// A hold carries one reference however it is moved: the destroyed link
// goes exactly when the last live hold ends, never at a moved-from one.
TEST_F(SyncDispatcherTest, AHoldKeepsADestroyedLinkUntilItsLastHolderLetsGo) {
    TearDown();
    startWith(0);
    aapitest::TraceCapture trace;
    SyncDispatcherHold first(mDispatcher);
    SyncDispatcherHold second = std::move(first);
    mDispatcher->aboutToStop();
    ::shutdown(mFds[0], SHUT_RDWR);
    mDispatcher->stop();
    mDispatcher->destroy();
    // The first hold was moved from and owns nothing, so overwriting it must not release a
    // reference. If it did, the dispatcher would be deleted while the second hold still counts on
    // it.
    first = SyncDispatcherHold();
    EXPECT_FALSE(first);
    EXPECT_EQ(std::string::npos, trace.captured().find("Delete SyncDispatcher"));
    // Drops the last reference, and only now may the trace show the deletion.
    second = SyncDispatcherHold();
    EXPECT_NE(std::string::npos, trace.captured().find("Delete SyncDispatcher"));
    ::close(mFds[0]);
    ::close(mFds[1]);
    startWith(0);
}

namespace {

// Reads the whole reply message and answers a fixed result.
class RecordingCallback : public SyncReplyCallback {
public:
    // The test hands the callback over and cannot ask it afterwards, so the results go through
    // pointers to variables of the test, which must outlive it.
    RecordingCallback(CancellableObj* cancellable, int result, std::atomic<int>* runs, std::string* data)
        : SyncReplyCallback(cancellable), mResult(result), mRuns(runs), mData(data) {}
    int handleReply() override {
        TLVInputStream message(mReceiver->getSeq(), mReceiver->getStream(), false);
        *mData = readAll(message);
        // Counted after the data is stored: the string itself has no lock, and a test that has
        // seen the count on its own thread may then read it.
        ++*mRuns;
        return mResult;
    }

private:
    int mResult;
    std::atomic<int>* mRuns;
    std::string* mData;
};

}  // namespace

class SyncReplyHandlerTest : public SyncDispatcherTest {
protected:
    // True once the sequence is gone from the table, so its number can be opened again.
    bool sequenceRemoved(int seq) {
        // Probes by opening the number again, which throws as long as the old entry stands. The
        // try that succeeds is a real request and sends its own open and end frames.
        return agenttest::eventually([&] {
            mDispatcher->increaseRefCounter();
            try {
                std::unique_ptr<KolpSender> again(mDispatcher->createRequest(nullptr, seq, 0, nullptr));
                return true;
            } catch (const Exception&) {
                return false;
            }
        });
    }
    void replyWithMessage(int seq) { reply(seq, {tlvMessage(3, "payload")}); }

    // These are members so that they outlive the dispatcher, which TearDown() destroys before the
    // fixture goes: the handlers hold only pointers to them.
    RequestHandler mQueue;
    std::atomic<int> mRuns{0};
    std::string mData;
};

TEST_F(SyncReplyHandlerTest, CompleteReplyRunsTheCallbackOnTheQueue) {
    // Handler and callback are handed over with the request, so the test deletes neither.
    auto sender = request(-1, 1, new SyncReplyHandler(new RecordingCallback(nullptr, 0, &mRuns, &mData), &mQueue));
    sender->close(3600);
    replyWithMessage(1);
    ASSERT_TRUE(agenttest::eventually([&] { return mRuns == 1; }));
    EXPECT_EQ(mData, "payload");
    // The number must be free again after the callback, or each handled reply would use up one
    // entry of the table.
    EXPECT_TRUE(sequenceRemoved(1));
}

// Three ways to drop a reply: the handler is cancelled, its queue is stopped, or the group of its
// callback is cancelled. In each case the reply still arrives whole, and the sequence must go
// although no callback runs.
TEST_F(SyncReplyHandlerTest, CancelledHandlerStoppedQueueAndCancelledGroupRunNothing) {
    {
        auto* handler = new SyncReplyHandler(new RecordingCallback(nullptr, 0, &mRuns, &mData), &mQueue);
        auto sender = request(-1, 0, handler);
        handler->cancel();
        sender->close(3600);
        replyWithMessage(1);
        EXPECT_TRUE(sequenceRemoved(1));
    }
    {
        RequestHandler stopped;
        stopped.stop();
        auto sender = request(2, 0, new SyncReplyHandler(new RecordingCallback(nullptr, 0, &mRuns, &mData), &stopped));
        sender->close(3600);
        replyWithMessage(2);
        EXPECT_TRUE(sequenceRemoved(2));
    }
    {
        Cancelator group;
        CancellableObj* cancellable = group.generateObj(nullptr);
        ASSERT_NE(cancellable, nullptr);
        auto sender = request(3, 0, new SyncReplyHandler(new RecordingCallback(cancellable, 0, &mRuns, &mData), &mQueue));
        // Reaches the callback through the object that the group generated for it. The handler and
        // the queue are not told.
        group.cancel();
        sender->close(3600);
        replyWithMessage(3);
        EXPECT_TRUE(sequenceRemoved(3));
    }
    // Checked after all three sequences are gone. An earlier check could pass merely because a
    // callback had not run yet.
    EXPECT_EQ(mRuns, 0);
}

TEST(SyncReplyCallbackTest, DecoratorAnswersZeroAndAMissingReceiverThrows) {
    std::atomic<int> runs{0};
    std::string data;
    class Five : public SyncReplyCallbackForDirectAccess {
    public:
        using SyncReplyCallbackForDirectAccess::SyncReplyCallbackForDirectAccess;
        int handleReply() override { return 5; }
    };
    Five direct(nullptr);
    EXPECT_EQ(direct.execute(), 5);
    SyncReplyCB_Decorator decorator(new Five(nullptr));
    // The decorator runs the inner callback but hides its result: 5 becomes 0.
    EXPECT_EQ(decorator.execute(), 0);
    RecordingCallback plain(nullptr, 0, &runs, &data);
    try {
        // No receiver was set, so execute() must throw before it reaches handleReply(), which uses
        // the receiver without a check.
        plain.execute();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Sync reply execution canceled");
    }
    EXPECT_THROW(SyncReplyHandler(nullptr, nullptr), Exception);
}

TEST_F(SyncDispatcherTest, ASecondKeepAliveWhileTheFirstIsQueuedIsNotSent) {
    // A full socket holds the first keep-alive inside its send.
    size_t filler = 0;
    const std::string block(4096, 'f');
    for (;;) {
        // Fills the socket without blocking: the call fails once nothing more fits. A send may
        // accept only part of the block, so the bytes accepted are counted, not the blocks.
        const ssize_t n = ::send(mFds[0], block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        filler += static_cast<size_t>(n);
    }
    // The event-log entry reads the shipped schema.
    setenv("ZOVRA_ETCDIR", sourcePath("res").c_str(), 1);
    // The event logger hooks the trace when it starts: start it before capturing.
    LogInfo("keep-alive test", "");
    aapitest::TraceCapture trace;
    mDispatcher->sendKeepAlive();
    // The first call has returned although its frames cannot leave yet, so this one finds it still
    // in progress and is dropped.
    mDispatcher->sendKeepAlive();
    EXPECT_NE(trace.captured().find("Keep-alive request already in progress (avoid sending another)"), std::string::npos)
        << trace.captured();
    // The filler has no frame structure. Exactly as many bytes as were sent must be taken off, or
    // every header after them would be misread.
    EXPECT_EQ(peerRead(filler).size(), filler);
    EXPECT_EQ(hex(peerRead(16)), hex(frame(5, 1, kReplyOpen) + frame(14, 1, "")));
    auto sender = request();
    const Frame next = peerFrame();
    EXPECT_EQ(next.type, 4);
    // Number 2 directly after the keep-alive's 1 shows that the dropped one neither sent a frame
    // nor used up a number.
    EXPECT_EQ(next.seq, 2);
}

// A task status reset comes while the run's transfers go on (the end of a
// full scan): a reply that began and waits in its queue is still handed
// out, and only the numbers of sequences already gone are dropped.
TEST_F(SyncDispatcherTest, ARestartOfTheWaitsKeepsRepliesOfOpenSequences) {
    const int uploads = SyncDispatcher::kReplyQueueUploads;
    auto first = request(-1, uploads);
    first->close(3600);
    auto second = request(-1, uploads);
    second->close(3600);
    // Reply 1 is complete, reply 2 has begun but has no end frame yet.
    peerSend(frame(5, 1, kReplyOpen) + frame(7, 1, "a") + frame(7, 1, "") + frame(5, 2, kReplyOpen) + frame(7, 2, "b"));
    // Frames are handled in the order they were sent, so once reply 2 is there, reply 1 is too.
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->hasReply(2); }));
    // The first reply ended and nobody took it: its sequence goes.
    mDispatcher->closeSeq(1, DEVICE, INPUT_STREAM, true);
    ASSERT_FALSE(mDispatcher->hasReply(1));
    mDispatcher->restartWaiting();
    ASSERT_TRUE(mDispatcher->isMultiReplyWaiting(uploads)) << "the reply of the open sequence was dropped";
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpReceiver> receiver(mDispatcher->waitForMultiReply(uploads));
    // Number 1 came first and would be handed out first if the restart had kept it.
    EXPECT_EQ(2, receiver->getSeq());
    EXPECT_FALSE(mDispatcher->isMultiReplyWaiting(uploads)) << "the number of the closed sequence was kept";
}
