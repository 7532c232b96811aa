/*
 * Runs a SyncDispatcher over a TLS connection to a scripted test portal and checks what comes out
 * at both ends. A request leaves through a KolpSender as one TLV message, the dispatcher's reader
 * sorts the incoming frames by sequence number, and a waiter gets a KolpReceiver to read its reply
 * from. The script sets how the portal answers: with listed items, an echo, silence or a damaged
 * frame. The portal's log shows what reached it, and waiting on that log also puts the steps of a
 * test in order. The counter is raised before each call that hands out a sender or receiver.
 */
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "common/Threads.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/fileSync/StreamTestSupport.h"
#include "tests/support/TestPortal.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace filesynctest;

namespace {

// Bounds waits that a signal should end almost at once, so its length costs time only when a test
// fails.
constexpr int kWaitMs = 60000;

// The reader's side calls terminated() while the test thread polls the count, hence the atomic.
class CountingCallback : public DispatcherCallback {
public:
    void terminated() override { ++calls; }
    std::atomic<int> calls{0};
};


struct Reply {
    int type = -1;
    std::string data;
};

// The agent's multiplexer on a TLS connection to the test portal.
class SyncDispatcherPortalTest : public ::testing::Test {
protected:
    // The test thread plays a worker that uses the transfer, as the sync
    // engine's threads do; a parked thread stands for the main loop (kept
    // alive, so that no later thread gets its id).
    static void SetUpTestSuite() {
        // A promise can be fulfilled only once, and the fault fixture below inherits this set-up
        // and runs it again as a suite of its own, so each run needs a new one.
        sMainLoopEnd = std::promise<void>();
        std::promise<void> marked;
        sMainLoop = std::thread([&marked] {
            setMainThread();
            marked.set_value();
            sMainLoopEnd.get_future().wait();
        });
        // No test may start before the parked thread is marked. The thread also refers to this
        // local promise, which has to exist until it is fulfilled.
        marked.get_future().wait();
    }
    static void TearDownTestSuite() {
        // The parked thread waits for this promise, so a join before it would hang.
        sMainLoopEnd.set_value();
        sMainLoop.join();
    }
    static std::thread sMainLoop;
    static std::promise<void> sMainLoopEnd;

    void SetUp() override {
        mClient.loadTrustedCAs(mPortal.caFile().c_str());
        const int port = mPortal.listen(TestPortal::Cert::Good);
        mSocket = std::make_unique<SSLSocket>(&mClient, -1);
        mSocket->setHostName("portal.test");
        // The address goes in network byte order, the port unconverted. The cast keeps the port's
        // 16 bits even where the number turns negative: 50000 becomes -15536.
        mSocket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(port));
        // Both streams work on the socket's SSL object. They are declared after the socket, so
        // they are destroyed before it.
        mIn = std::make_unique<SSLInputStream>(mSocket->getSSL());
        mOut = std::make_unique<SSLOutputStream>(mSocket->getSSL());
        mDispatcher = new SyncDispatcher(nullptr);
        // The dispatcher gets plain pointers here and the fixture keeps the ownership, so the
        // streams and the callback must live until stop() has returned.
        mDispatcher->start(mIn.get(), mOut.get(), &mCallback);
        mPortal.waitFor({{"kind", "handshake"}, {"ok", true}});
    }
    // One test has already stopped the dispatcher and closed the socket itself, so aboutToStop(),
    // stop() and closeSocket() may each be a second call here.
    void TearDown() override {
        mDispatcher->aboutToStop();
        // As the connection does: the socket is shut down first, which ends the
        // reader; the descriptor closes only once the reader has ended.
        shutdown(mSocket->getSocket(), SHUT_RDWR);
        mDispatcher->stop();
        mSocket->closeSocket();
        mDispatcher->destroy();
    }

    // Sends a request of that message type and data; its sequence number.
    int sendRequest(int type, const std::string& data) {
        // This reference belongs to the sender, which gives it back when it is deleted. Without it
        // the sender would release one that is not its own.
        mDispatcher->increaseRefCounter();
        // The -1 lets the dispatcher choose the next free sequence number. Without a handler the
        // reply has to be fetched by waitForReply().
        std::unique_ptr<KolpSender> sender(mDispatcher->createRequest(nullptr, -1, 0, nullptr));
        writeMessage(sender.get(), type, data);
        // Ends the request on the wire and gives the reply 3600 seconds to come.
        sender->close(3600);
        return sender->getSeq();
    }
    static void writeMessage(KolpSender* sender, int type, const std::string& data) {
        TLVOutputStream out(type, sender->getSeq(), sender->getStream(), false);
        out.write(const_cast<char*>(data.data()), static_cast<int>(data.size()));
        // Writes only the end segment of the message. The request stays open until the sender
        // itself is closed.
        out.close();
    }
    std::unique_ptr<KolpReceiver> waitForReply(int seq) {
        mDispatcher->increaseRefCounter();
        return std::unique_ptr<KolpReceiver>(mDispatcher->waitForReply(seq));
    }
    static Reply readMessage(KolpReceiver* receiver) {
        TLVInputStream in(receiver->getSeq(), receiver->getStream(), false);
        Reply reply;
        // The type stands at the head of the message, so it is taken before readAll() uses up the
        // rest.
        reply.type = in.getType();
        reply.data = readAll(in);
        return reply;
    }
    Reply roundTrip(int type, const std::string& data) {
        const int seq = sendRequest(type, data);
        auto receiver = waitForReply(seq);
        return readMessage(receiver.get());
    }
    // The error a failing reply wait throws; "" when the wait succeeds.
    std::string replyFailure(int seq) {
        try {
            // A receiver that does arrive is dropped unread, so an empty answer says that the wait
            // succeeded, not that the reply was whole.
            waitForReply(seq);
        } catch (const Exception& e) {
            return e.getMessage();
        }
        return "";
    }

    TestPortal mPortal;
    SSLCtx mClient{eSSLv23ClientMethod};
    std::unique_ptr<SSLSocket> mSocket;
    std::unique_ptr<SSLInputStream> mIn;
    std::unique_ptr<SSLOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
    CountingCallback mCallback;
};

std::thread SyncDispatcherPortalTest::sMainLoop;
std::promise<void> SyncDispatcherPortalTest::sMainLoopEnd;

}  // namespace

TEST_F(SyncDispatcherPortalTest, RequestAndReplyPassThroughThePortal) {
    JsonValue::Array items{JsonValue::Object{{"int", 5}}, JsonValue::Object{{"size", 40000}}};
    mPortal.transferScript({{"msg_type", 3}, {"reply", JsonValue::Object{{"type", 30}, {"items", items}}}});
    const int seq = sendRequest(3, "question");
    auto receiver = waitForReply(seq);
    {
        TLVInputStream in(seq, receiver->getStream(), false);
        EXPECT_EQ(in.getType(), 30);
        // The items come in their scripted order. Taking the integer off first leaves exactly the
        // 40000 pattern bytes for readAll().
        EXPECT_EQ(in.readUnsignedInt(), 5u);
        EXPECT_EQ(readAll(in), TestPortal::pattern(40000));
    }
    const JsonValue logged = mPortal.waitFor({{"kind", "transfer_request"}, {"seq", seq}})[0];
    EXPECT_EQ(logged["msg_type"].asInt(), 3);
    // The word "question" has 8 bytes: the length counts the data without its framing.
    EXPECT_EQ(logged["data_len"].asInt(), 8);
    std::vector<int> frameTypes;
    for (const JsonValue& f : mPortal.log({{"kind", "frame"}, {"dir", "in"}, {"seq", seq}}))
        frameTypes.push_back(f["type"].asInt());
    // Open, the message's one segment, its end segment, the end of the request.
    EXPECT_EQ(frameTypes, (std::vector<int>{4, 6, 6, 6}));
}

TEST_F(SyncDispatcherPortalTest, ThreeRequestsAnsweredInReverseOrderReachTheirWaiters) {
    mPortal.transferScript({{"hold", 3}, {"echo", true}});
    std::vector<int> seqs;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        // Seeds 1 to 3 give each request different bytes, so an echo that reached the wrong waiter
        // would not compare equal.
        bodies.push_back(randomBytes(40000, static_cast<unsigned>(i + 1)));
        seqs.push_back(sendRequest(7, bodies.back()));
    }
    // Each waiter needs a thread of its own. A deferred one would start only at its get(), and the
    // three would never wait at the same time.
    std::vector<std::future<Reply>> waiters;
    for (int seq : seqs)
        waiters.push_back(std::async(std::launch::async, [this, seq] {
            auto receiver = waitForReply(seq);
            return readMessage(receiver.get());
        }));
    for (size_t i = 0; i < waiters.size(); ++i) {
        const Reply reply = waiters[i].get();
        EXPECT_EQ(reply.type, 7);
        EXPECT_EQ(reply.data, bodies[i]) << i;
    }
    // Proves that the portal really answered last first. Had it answered in order, the checks
    // above would pass without any reply overtaking another.
    std::vector<int> answered;
    for (const JsonValue& e : mPortal.log({{"kind", "transfer_answer"}})) answered.push_back(e["seq"].asInt());
    EXPECT_EQ(answered, (std::vector<int>{seqs[2], seqs[1], seqs[0]}));
}

TEST_F(SyncDispatcherPortalTest, PortalOpenedRequestIsTakenAndAnsweredByCreateResponse) {
    RecordingOutputStream sink;
    {
        TLVOutputStream out(21, 0, &sink, false);
        out.writeTag(4, "which files?");
        out.close();
    }
    const int portalSeq = mPortal.transferRequest(sink.bytes);
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->isBackupRequestWaiting(); }));
    const int seq = mDispatcher->getBackupRequest();
    EXPECT_EQ(seq, portalSeq);
    // Taking a request also removes it from those waiting, so the second call finds none and
    // answers -1.
    EXPECT_EQ(mDispatcher->getBackupRequest(), -1);
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpReceiver> request(mDispatcher->getRequest(seq));
    {
        TLVInputStream in(seq, request->getStream(), false);
        EXPECT_EQ(in.getType(), 21);
        EXPECT_EQ(in.readTag(4, false), "which files?");
    }
    // The receiver may go before the answer is opened: the number stays known to createResponse().
    request.reset();
    mDispatcher->increaseRefCounter();
    std::unique_ptr<KolpSender> response(mDispatcher->createResponse(seq));
    writeMessage(response.get(), 22, "these");
    response->close(0);

    const std::string reply = mPortal.transferReply(portalSeq);
    PatternedInputStream replyBytes(reply);
    TLVInputStream in(0, &replyBytes, false);
    EXPECT_EQ(in.getType(), 22);
    EXPECT_EQ(readAll(in), "these");
}

// The engine's workers look for a request and wait under their mutex; a
// request that is signalled between the look and the wait must still wake
// them, so the dispatcher takes that mutex before it signals.
TEST_F(SyncDispatcherPortalTest, APortalRequestWakesAWorkerThatLookedBeforeItCame) {
    std::mutex requestMutex;
    std::condition_variable requestCondition;
    mDispatcher->setSyncRequestCondition(&requestCondition, &requestMutex);
    // Held from the look below until wait_for() lets go of it, so a dispatcher that takes this
    // mutex cannot signal in between.
    std::unique_lock<std::mutex> lock(requestMutex);
    ASSERT_FALSE(mDispatcher->isBackupRequestWaiting());
    RecordingOutputStream sink;
    {
        TLVOutputStream out(21, 0, &sink, false);
        out.close();
    }
    mPortal.transferRequest(sink.bytes);
    // The request is in while this worker still holds the mutex after its look.
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->isBackupRequestWaiting(); }));
    // No predicate is given on purpose: it would see the waiting request and return true even if
    // the signal had been lost. A lost signal shows here as a timeout.
    EXPECT_EQ(requestCondition.wait_for(lock, std::chrono::milliseconds(kWaitMs)), std::cv_status::no_timeout);
}

// A condition set after requests came wakes a worker for them at once.
TEST_F(SyncDispatcherPortalTest, ARequestThatCameBeforeTheConditionIsSignalledWhenItIsSet) {
    RecordingOutputStream sink;
    {
        TLVOutputStream out(21, 0, &sink, false);
        out.close();
    }
    mPortal.transferRequest(sink.bytes);
    ASSERT_TRUE(agenttest::eventually([&] { return mDispatcher->isBackupRequestWaiting(); }));
    std::mutex requestMutex;
    std::condition_variable requestCondition;
    std::unique_lock<std::mutex> lock(requestMutex);
    // The setter takes the mutex that this thread holds until wait_for() releases it. Called
    // directly on this thread, it would block for good.
    std::thread setter([&] { mDispatcher->setSyncRequestCondition(&requestCondition, &requestMutex); });
    const std::cv_status woken = requestCondition.wait_for(lock, std::chrono::milliseconds(kWaitMs));
    // Released before the join, because the setter may still need the mutex to finish.
    lock.unlock();
    setter.join();
    EXPECT_EQ(woken, std::cv_status::no_timeout);
}

TEST_F(SyncDispatcherPortalTest, KillingThePortalFailsEveryWaiterAndCallsTerminatedOnce) {
    mPortal.transferScript({{"action", "silence"}});
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 3; ++i) {
        const int seq = sendRequest(1, "x");
        // The entry is written even though the script sends nothing back. It shows that the portal
        // has taken the request before it is killed.
        mPortal.waitFor({{"kind", "transfer_answer"}, {"seq", seq}});
        waiters.push_back(std::async(std::launch::async, [this, seq] { return replyFailure(seq); }));
    }
    mPortal.kill();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "Connection failure");
    ASSERT_TRUE(agenttest::eventually([&] { return mCallback.calls == 1; }));
    // Once the reader is joined no later call can come.
    mDispatcher->aboutToStop();
    // The reader has already told its end, so here the descriptor can go before stop().
    mSocket->closeSocket();
    mDispatcher->stop();
    EXPECT_EQ(mCallback.calls, 1);
}

TEST_F(SyncDispatcherPortalTest, KeepAliveReachesThePortalAsAReplyOpenAndAType14Frame) {
    mPortal.transferScript({{"echo", true}});
    // Limits the searches below to entries logged from here on.
    const int mark = mPortal.mark();
    mDispatcher->sendKeepAlive();
    const JsonValue keepAlive = mPortal.waitFor({{"kind", "keep_alive"}}, 1, 60, mark)[0];
    const int seq = keepAlive["seq"].asInt();
    mPortal.waitFor({{"kind", "frame"}, {"dir", "in"}, {"type", 14}, {"seq", seq}}, 1, 60, mark);
    // An echoed round trip shows that both sides still agree where a frame starts after the
    // keep-alive.
    EXPECT_EQ(roundTrip(1, "still in step").data, "still in step");
    EXPECT_EQ(mCallback.calls, 0);
}

TEST_F(SyncDispatcherPortalTest, ErrorRecordsFromThePortalBecomeTheirExceptions) {
    struct Case {
        int code;
        const char* text;
        const char* message;
        bool io;
    };
    // Codes 1 and 8 have fixed texts that win over what the portal sent. Code 5 has none and came
    // without text, so the message names its number. Code 42 passes the portal's text on. Code 7
    // alone becomes an IOException, again with a text of its own.
    const Case cases[] = {
        {1, "whatever", "Out of quota", false},
        {8, "", "File rejected by cumulo policy", false},
        {5, "", "Unknown error (errorID=5)", false},
        {42, "Quota text of the portal", "Quota text of the portal", false},
        {7, "Connection reset", "Failed to read data - IO error ", true},
    };
    for (const Case& c : cases) {
        // The record comes after some data, as the portal may send it.
        JsonValue::Array items{JsonValue::Object{{"size", 10}}, JsonValue::Object{{"error", c.code}, {"text", c.text}}};
        mPortal.transferScript({{"msg_type", 9}, {"reply", JsonValue::Object{{"type", 9}, {"items", items}}}});
        const int seq = sendRequest(9, "");
        auto receiver = waitForReply(seq);
        try {
            // Built inside the try, so that an error met while the head is read is caught like one
            // met in the data.
            TLVInputStream in(seq, receiver->getStream(), false);
            readAll(in);
            ADD_FAILURE() << c.code << ": no exception";
        } catch (const MsgException& e) {
            EXPECT_FALSE(c.io) << c.code;
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_EQ(e.getMessage(), c.message);
        } catch (const IOException& e) {
            EXPECT_TRUE(c.io) << c.code;
            EXPECT_EQ(e.getMessage(), c.message);
        }
    }
    // An error record ends only the message it stands in: five of them in a row left the reader
    // running.
    EXPECT_EQ(mCallback.calls, 0);
}

namespace {

struct FaultCase {
    const char* fault;
    // Whether the reply still arrives whole; otherwise the reader ends.
    bool replyArrives;
};

class SyncDispatcherPortalFaultTest : public SyncDispatcherPortalTest,
                                      public ::testing::WithParamInterface<FaultCase> {};

}  // namespace

TEST_P(SyncDispatcherPortalFaultTest, AFrameFaultEndsTheReaderOrIsStepped) {
    mPortal.transferScript({{"fault", GetParam().fault}, {"echo", true}});
    const std::string body = randomBytes(3000, 5);
    const int seq = sendRequest(2, body);
    if (GetParam().replyArrives) {
        auto receiver = waitForReply(seq);
        EXPECT_EQ(readMessage(receiver.get()).data, body);
        // A second exchange would fail if the reader had stepped over too few or too many bytes of
        // the faulty frame.
        EXPECT_EQ(roundTrip(2, "next").data, "next");
        EXPECT_EQ(mCallback.calls, 0);
    } else {
        // Once the reader has told its end the link's state is failed: a reply
        // opened before the fault must then not count as arrived.
        ASSERT_TRUE(agenttest::eventually([&] { return mCallback.calls == 1; }));
        EXPECT_EQ(replyFailure(seq), "Connection failure");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SyncDispatcherPortalFaultTest,
                         ::testing::Values(FaultCase{"type9_body", true}, FaultCase{"reply_open_len6", true},
                                           FaultCase{"cut_header", false}, FaultCase{"cut_body", false},
                                           FaultCase{"unknown_seq", false}, FaultCase{"data_before_open", false},
                                           FaultCase{"drop", false}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Test names may not hold underscores, so "cut_header" becomes
                             // "cutheader".
                             std::string name = info.param.fault;
                             name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                             return name;
                         });

TEST_F(SyncDispatcherPortalTest, ARepeatedPortalSequenceEndsTheReader) {
    mPortal.transferScript({{"action", "silence"}});
    const int seq = sendRequest(1, "");
    // The request must be known to the portal before the next command, whose fault repeats a
    // sequence number.
    mPortal.waitFor({{"kind", "transfer_answer"}, {"seq", seq}});
    mPortal.command({{"cmd", "transfer_request"}, {"msg_b64", ""}, {"wait", false}, {"fault", "repeated_seq"}});
    // This waiter's own request had nothing wrong. It fails because the end of the reader fails
    // the whole link.
    EXPECT_EQ(replyFailure(seq), "Connection failure");
    EXPECT_TRUE(agenttest::eventually([&] { return mCallback.calls == 1; }));
}
