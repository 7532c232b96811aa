/*
 * Checks the wake-up event and the bounded buffer queue that hands uskb buffers between threads.
 * The return codes carry the contract: 1 means done, -1 means it would have to wait, 0 tells a
 * reader and -2 a writer that the queue is closed. A successful write passes ownership to the
 * queue and a successful read passes it to the reader, so the tests delete what they read and what
 * was refused.
 */
#include "libagent/MsgQueue.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

namespace {
// The tag is stored before put(1) counts it as content, so a reader finds it at data() and can
// tell the buffers apart.
uskb* buffer(char tag) {
    uskb* skb = uskb::alloc_uskb(1, 16);
    *skb->data() = tag;
    skb->put(1);
    return skb;
}

bool readable(int fd) {
    // A zero timeout looks at the present state without waiting.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
}  // namespace

TEST(NBEventTest, SignalMakesReadableAndWaitDrains) {
    NBEvent event(false);
    EXPECT_EQ(-1, event.wait());
    // Two signals are answered by a single successful wait: the event remembers that something
    // happened, not how often.
    event.signal();
    event.signal();
    EXPECT_TRUE(readable(event.getFD()));
    EXPECT_EQ(1, event.wait());
    EXPECT_FALSE(readable(event.getFD()));
    EXPECT_EQ(-1, event.wait());
}

TEST(MsgQueueTest, NonBlockingSideSeesEmptyFullAndClosed) {
    MsgQueue queue(2);
    uskb* out = nullptr;
    EXPECT_EQ(-1, queue.read(MsgQueue::NON_BLOCKING, out));
    uskb* a = buffer('a');
    uskb* b = buffer('b');
    uskb* c = buffer('c');
    EXPECT_EQ(1, queue.write(MsgQueue::NON_BLOCKING, a));
    EXPECT_EQ(1, queue.write(MsgQueue::NON_BLOCKING, b));
    EXPECT_EQ(-1, queue.write(MsgQueue::NON_BLOCKING, c)) << "full: the caller keeps it";
    ASSERT_EQ(1, queue.read(MsgQueue::NON_BLOCKING, out));
    EXPECT_EQ('a', *out->data());
    delete out;
    queue.close();  // frees b
    EXPECT_EQ(0, queue.read(MsgQueue::NON_BLOCKING, out));
    // A closed queue refuses the buffer without taking it, so c is still the test's to delete.
    EXPECT_EQ(-2, queue.write(MsgQueue::NON_BLOCKING, c));
    delete c;
}

TEST(MsgQueueTest, EveryChangeWakesTheWatchingSide) {
    MsgQueue queue(-1);
    int readFd = queue.getReadFD();
    int writeFd = queue.getWriteFD();
    EXPECT_FALSE(readable(readFd));
    EXPECT_EQ(1, queue.write(MsgQueue::BLOCKING, buffer('x')));
    EXPECT_TRUE(readable(readFd));
    uskb* out = nullptr;
    ASSERT_EQ(1, queue.read(MsgQueue::NON_BLOCKING, out));
    delete out;
    EXPECT_FALSE(readable(readFd)) << "the reader drained its event";
    // The read signalled the writing side, where a writer may be waiting for room.
    EXPECT_TRUE(readable(writeFd));
}

TEST(MsgQueueTest, BlockedWriterIsReleasedByAReadOrAClose) {
    struct Case {
        const char* name;
        bool byClose;
        int expected;
    } cases[] = {{"read", false, 1}, {"close", true, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgQueue queue(1);
        ASSERT_EQ(1, queue.write(MsgQueue::BLOCKING, buffer('1')));
        // 99 is no result of write, so it stands for a call that has not returned.
        std::atomic<int> result{99};
        uskb* second = buffer('2');
        agenttest::BlockedThread blocked;
        std::thread writer([&] {
            blocked.mark();
            result = queue.write(MsgQueue::BLOCKING, second);
        });
        // The wait also ends if write returns early, so a queue that fails to block is caught by
        // the next check instead of running into the time limit.
        EXPECT_TRUE(agenttest::eventually([&] { return result != 99 || blocked.sleeping(); }));
        EXPECT_EQ(99, result) << "blocked on the full queue";
        if (c.byClose) {
            queue.close();
        } else {
            uskb* out = nullptr;
            ASSERT_EQ(1, queue.read(MsgQueue::NON_BLOCKING, out));
            EXPECT_EQ('1', *out->data());
            delete out;
        }
        writer.join();
        EXPECT_EQ(c.expected, result);
        // After a close the blocked writer gets its buffer back; after a read the queue owns it
        // and deleting it here would free it twice.
        if (result == -2) delete second;
    }
}

TEST(MsgQueueTest, BlockedReaderGetsBuffersInOrderThenZeroOnClose) {
    MsgQueue queue(3);
    // A plain string written by the reader thread, so it may be read here only after the join.
    std::string got;
    std::atomic<int> count{0};
    std::atomic<int> last{99};
    std::thread reader([&] {
        uskb* out = nullptr;
        int rc;
        while ((rc = queue.read(MsgQueue::BLOCKING, out)) == 1) {
            got += *out->data();
            delete out;
            ++count;
        }
        last = rc;
    });
    // Eight buffers pass through a queue of three, so the loop retries the same buffer while the
    // queue is full.
    for (char c : std::string("abcdefgh")) {
        uskb* skb = buffer(c);
        while (queue.write(MsgQueue::NON_BLOCKING, skb) == -1) std::this_thread::yield();
    }
    // Closing frees buffers still queued, so the reader must have taken all eight first.
    EXPECT_TRUE(agenttest::eventually([&] { return count == 8; }));
    queue.close();
    reader.join();
    EXPECT_EQ("abcdefgh", got);
    EXPECT_EQ(0, last);
}
