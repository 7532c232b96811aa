// The frame queues between the portal connection's threads and the main
// loop: order, bounds, the end of the connection and failed sends.
#include "libcloudBackup/portal/MgmtPDURcvr.h"
#include "libcloudBackup/portal/MgmtPDUXmitter.h"

#include "common/AAPITypes.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "fileSync/SyncDispatcher.h"
#include "libaapi/AAPIConnWire.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/Eventually.h"
#include "tests/fileSync/SocketPairStreams.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace filesynctest;

namespace {

// A whole frame as the reader thread hands it over: header bytes as sent.
uskb* wireFrame(int type, int seq, const std::string& body) {
    // Room is reserved in front of the data, then put() sets the length to header plus body, so
    // data() and length() cover the whole frame. The caller owns the result until a queue takes
    // it.
    uskb* frame = uskb::alloc_uskb(kKolpHdrLen + static_cast<int>(body.size()), kAAPIHeadroom);
    frame->put(kKolpHdrLen + static_cast<int>(body.size()));
    unsigned char* at = reinterpret_cast<unsigned char*>(frame->data());
    const int fields[] = {type, seq, static_cast<int>(body.size())};
    // Writes the type, the sequence number and the body length as 16-bit numbers, high byte first:
    // 258 becomes the bytes 1 and 2. A body must stay below 65536 bytes for its length to fit.
    for (int i = 0; i < 3; ++i) {
        at[2 * i] = static_cast<unsigned char>(fields[i] >> 8);
        at[2 * i + 1] = static_cast<unsigned char>(fields[i] & 0xFF);
    }
    std::memcpy(at + kKolpHdrLen, body.data(), body.size());
    return frame;
}

// Reads a header field, 0 for type, 1 for sequence number and 2 for body length, with the reader's
// own getU16 rather than a copy of it.
unsigned field(const uskb* frame, int index) {
    return AAPIConnWire::getU16(reinterpret_cast<const unsigned char*>(frame->data()) + 2 * index);
}

}  // namespace

TEST(MgmtPDURcvrTest, AFrameComesOutWholeWithItsHeaderReadableByTheAAPIReader) {
    MgmtPDURcvr receiver;
    const std::string body = "0123456789abcdef";
    receiver.handleMsg(wireFrame(1, 2, body));
    uskb* out = nullptr;
    // Starts at a value that is neither of the two answers, so the 0 expected below proves that
    // readPDU() set it.
    int wouldBlock = 7;
    ASSERT_EQ(1, receiver.readPDU(out, wouldBlock));
    // A frame that was read belongs to the reader, who has to delete it.
    std::unique_ptr<uskb> held(out);
    EXPECT_EQ(0, wouldBlock);
    EXPECT_EQ(1u, field(out, 0));
    EXPECT_EQ(2u, field(out, 1));
    EXPECT_EQ(16u, field(out, 2));
    EXPECT_EQ(body, std::string(out->data() + kKolpHdrLen, 16));
}

TEST(MgmtPDURcvrTest, TheSixteenthFrameWaitsUntilOneIsRead) {
    MgmtPDURcvr receiver;
    // Sequence numbers 0 to 14 fill the queue without blocking this thread. The next handleMsg()
    // has to run on a thread of its own because it waits for room.
    for (int i = 0; i < MgmtPDURcvr::kQueueLimit; ++i) receiver.handleMsg(wireFrame(3, i, "x"));
    std::future<void> sixteenth = std::async(std::launch::async, [&] { receiver.handleMsg(wireFrame(3, 15, "x")); });
    // Nothing can free room but the read below; a generous look finds it still waiting.
    EXPECT_EQ(std::future_status::timeout, sixteenth.wait_for(std::chrono::milliseconds(200)));
    uskb* out = nullptr;
    int wouldBlock = 0;
    ASSERT_EQ(1, receiver.readPDU(out, wouldBlock));
    // The oldest frame comes out first. Taking it makes the one free place that lets the waiting
    // call return, and its frame is then the last of the loop below, number 15.
    EXPECT_EQ(0u, field(out, 1));
    delete out;
    ASSERT_EQ(std::future_status::ready, sixteenth.wait_for(std::chrono::seconds(60)));
    for (int i = 1; i <= 15; ++i) {
        ASSERT_EQ(1, receiver.readPDU(out, wouldBlock));
        EXPECT_EQ(unsigned(i), field(out, 1));
        delete out;
    }
}

// Three results of a read: -1 with wouldBlock set while the queue is empty, 1 with a frame, and 0
// after the end. The frame queued just before terminated() is discarded, since the read after it
// reports the end.
TEST(MgmtPDURcvrTest, EmptyWouldBlockThenTheEndOnceTerminated) {
    MgmtPDURcvr receiver;
    uskb* out = nullptr;
    int wouldBlock = 0;
    EXPECT_EQ(-1, receiver.readPDU(out, wouldBlock));
    EXPECT_EQ(1, wouldBlock);
    receiver.handleMsg(wireFrame(0, 1, "dropped"));
    receiver.terminated();
    EXPECT_EQ(0, receiver.readPDU(out, wouldBlock));
    try {
        receiver.handleMsg(wireFrame(0, 2, "late"));
        ADD_FAILURE() << "a closed queue took a frame";
    } catch (const IOException& e) {
        EXPECT_STREQ("Management queue has been shut down", e.what());
    }
}

TEST(MgmtPDURcvrTest, TerminatedReleasesAWaitingReader) {
    MgmtPDURcvr receiver;
    for (int i = 0; i < MgmtPDURcvr::kQueueLimit; ++i) receiver.handleMsg(wireFrame(3, i, "x"));
    std::future<void> waiting = std::async(std::launch::async, [&] { receiver.handleMsg(wireFrame(3, 15, "x")); });
    // No pause is needed before this call: whether the other thread is already waiting or only
    // arrives afterwards, handleMsg() ends with the same exception. get() then rethrows it here.
    receiver.terminated();
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(60)));
    EXPECT_THROW(waiting.get(), IOException);
}

// The transmitter writes through a multiplexer on one end of a socket pair.
class MgmtPDUXmitterTest : public ::testing::Test {
protected:
    // One end of the pair serves the dispatcher in both directions; the other end is the peer from
    // which the tests read.
    void SetUp() override {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, mFds));
        mIn = std::make_unique<FdInputStream>(mFds[0], 0);
        mOut = std::make_unique<FdOutputStream>(mFds[0]);
        mDispatcher = new SyncDispatcher(nullptr);
        mDispatcher->start(mIn.get(), mOut.get(), nullptr);
    }
    // The order matters: the socket is shut first to free a blocked writer, then the transmitter
    // goes while the dispatcher it was given still exists, and the dispatcher goes last.
    void TearDown() override {
        mDispatcher->aboutToStop();
        // A writer stuck in its send returns once the socket is shut.
        ::shutdown(mFds[0], SHUT_RDWR);
        mXmitter.reset();
        mDispatcher->stop();
        mDispatcher->destroy();
        ::close(mFds[0]);
        // A test that closed the peer itself sets the descriptor to -1, so that it is not closed
        // twice.
        if (mFds[1] >= 0) ::close(mFds[1]);
    }
    std::string peerRead(size_t count) {
        std::string out;
        char buffer[4096];
        // A stream socket may deliver the bytes in pieces, so reading goes on until the count is
        // reached. At the end of the stream or on an error the short text makes the caller's
        // comparison fail.
        while (out.size() < count) {
            const ssize_t n = ::read(mFds[1], buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    int mFds[2] = {-1, -1};
    std::unique_ptr<FdInputStream> mIn;
    std::unique_ptr<FdOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
    std::unique_ptr<MgmtPDUXmitter> mXmitter;
};

TEST_F(MgmtPDUXmitterTest, FramesGoOutUnchangedInOrder) {
    mXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mXmitter->start();
    int wouldBlock = 0;
    std::unique_ptr<uskb> first(wireFrame(0, 7, "GET"));
    std::unique_ptr<uskb> second(wireFrame(2, 7, ""));
    // Copied before the writes, because an accepted frame belongs to the transmitter and may be
    // gone. The second frame has no body and goes out as a bare header.
    const std::string expected = std::string(first->data(), first->length()) + std::string(second->data(), second->length());
    ASSERT_EQ(1, mXmitter->write(first.release(), wouldBlock));
    ASSERT_EQ(1, mXmitter->write(second.release(), wouldBlock));
    EXPECT_EQ(expected, peerRead(expected.size()));
}

TEST_F(MgmtPDUXmitterTest, TheFourthWriteWouldBlockWhileTheWriterIsStuck) {
    // A full socket holds the writer inside its first send.
    const std::string block(4096, 'f');
    // Sends without waiting until the socket has no more room. As the peer reads nothing, the
    // writer's next send then stays blocked.
    while (::send(mFds[0], block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    mXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mXmitter->start();
    int wouldBlock = 0;
    int accepted = 0;
    // The writer holds one frame and the queue three; the writer may take its
    // frame a little later, so a refusal before the fourth is retried.
    ASSERT_TRUE(aapitest::pumpUntil([&] {
        // A refused frame stays with the caller, so the unique_ptr deletes it and the next try
        // builds a new one; release() is for the accepted case.
        std::unique_ptr<uskb> frame(wireFrame(3, accepted, "x"));
        if (mXmitter->write(frame.get(), wouldBlock) == 1) {
            frame.release();
            ++accepted;
        }
        return accepted == 1 + MgmtPDUXmitter::kQueueLimit;
    }));
    std::unique_ptr<uskb> extra(wireFrame(3, 9, "x"));
    EXPECT_EQ(-1, mXmitter->write(extra.get(), wouldBlock));
    EXPECT_EQ(1, wouldBlock);
}

TEST_F(MgmtPDUXmitterTest, AFailedSendClosesTheQueue) {
    mXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mXmitter->start();
    ::close(mFds[1]);
    mFds[1] = -1;
    int wouldBlock = 0;
    // Frames queue until the writer's failed send closes the queue.
    EXPECT_TRUE(agenttest::eventually([&] {
        std::unique_ptr<uskb> frame(wireFrame(3, 1, "data"));
        // Three answers matter here: 1 means the frame was taken, -1 that the queue is full for
        // now, and -2 that it is closed for good. The first two just lead to another try.
        const int rc = mXmitter->write(frame.get(), wouldBlock);
        if (rc == 1) frame.release();
        return rc == -2;
    }));
}

TEST_F(MgmtPDUXmitterTest, ASecondStartIsLoggedAndTheWriterGoesOn) {
    mXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mXmitter->start();
    {
        aapitest::TraceCapture trace;
        mXmitter->start();
        EXPECT_NE(std::string::npos, trace.captured().find("MgmtPDUXmitter::start called when mTxThread is already set"));
    }
    // A frame that still reaches the peer shows that the refused second start left the running
    // writer alone.
    int wouldBlock = 0;
    std::unique_ptr<uskb> frame(wireFrame(2, 4, "after"));
    const std::string expected(frame->data(), frame->length());
    ASSERT_EQ(1, mXmitter->write(frame.release(), wouldBlock));
    EXPECT_EQ(expected, peerRead(expected.size()));
}
