/*
 * Checks the fifo and the priority queue through their common interface: order, stopping and
 * restarting, deletion of queued pointers and the waking of sleeping consumers. The boolean
 * results run opposite ways: pop returns false when it delivers an item and true when the queue is
 * stopped, while popIfNotEmpty returns true when it delivers. The last test drives both queues
 * with several producers and one consumer and checks that nothing is lost.
 */
#include "libagent/ConcurrentPriorityQueue.h"
#include "libagent/ConcurrentQueue.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
// Takes items without ever waiting, so it also ends on a queue that nobody stops, and returns them
// in the order served.
std::string drain(ConcurrentQueue_IF<char>& q) {
    std::string order;
    char c;
    while (q.popIfNotEmpty(c)) order += c;
    return order;
}

// Counts its live instances, which shows whether a queue deletes the objects behind its pointers.
struct Tracked {
    static std::atomic<int> alive;
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
};
std::atomic<int> Tracked::alive{0};
}  // namespace

TEST(ConcurrentPriorityQueueTest, ServesLowestLevelFirst) {
    struct Push {
        char item;
        unsigned level;
        bool front;
    };
    // In the first row level 0 holds D before B because D was pushed to the front, then come C
    // from level 1 and A from level 2: "DBCA". With two levels, x pushed at level 5 lands in level
    // 1 ahead of y, and z at level 0 goes first: "zxy".
    struct Case {
        const char* name;
        unsigned levels;
        std::vector<Push> pushes;
        const char* expected;
    } cases[] = {
        {"levels and push_front", 3, {{'A', 2, false}, {'B', 0, false}, {'C', 1, false}, {'D', 0, true}}, "DBCA"},
        {"fifo within a level", 2, {{'a', 1, false}, {'b', 1, false}, {'c', 1, false}}, "abc"},
        {"level past the end is the last", 2, {{'x', 5, false}, {'y', 1, false}, {'z', 0, false}}, "zxy"},
        {"front overtakes its own level only", 2, {{'p', 0, false}, {'q', 1, true}, {'r', 1, false}}, "pqr"},
        {"single level", 1, {{'1', 0, false}, {'2', 3, false}, {'0', 0, true}}, "012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConcurrentPriorityQueue<char> q(c.levels);
        for (const Push& p : c.pushes) {
            if (p.front)
                q.push_front(p.item, p.level);
            else
                q.push(p.item, p.level);
        }
        EXPECT_EQ(c.pushes.size(), q.size());
        EXPECT_EQ(c.expected, drain(q));
        EXPECT_TRUE(q.empty());
    }
}

TEST(ConcurrentPriorityQueueTest, LevelsRefillAfterDraining) {
    ConcurrentPriorityQueue<char> q(3);
    q.push('c', 2);
    EXPECT_EQ("c", drain(q));
    // The queue has just run empty after serving level 2, so lower levels filled now must be found
    // again, the lowest first.
    q.push('b', 1);
    q.push('a', 0);
    char out;
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ('a', out);
    EXPECT_EQ("b", drain(q));
}

TEST(ConcurrentQueueTest, StoppedQueueKeepsItemsForPopIfNotEmpty) {
    ConcurrentQueue<char> q;
    q.push('a', 0);
    q.push('b', 0);
    q.stop();
    char out = '?';
    // The stopped pop returns true and leaves out untouched, even though two items are queued.
    EXPECT_TRUE(q.pop(out));
    EXPECT_EQ('?', out);
    // True means refused: x is not queued, so the size stays 2 and the later drain gives "abc"
    // without it.
    EXPECT_TRUE(q.pushIfNotStopped('x'));
    EXPECT_EQ(2u, q.size());
    // Lifts the stop and keeps the items, whereas start() further down empties the queue.
    q.start_no_clean();
    EXPECT_FALSE(q.pushIfNotStopped('c'));
    EXPECT_EQ("abc", drain(q));
    q.push('d', 0);
    q.stop();
    q.start();
    EXPECT_TRUE(q.empty());
}

TEST(ConcurrentQueueTest, StartDeletesQueuedPointers) {
    ConcurrentQueue<Tracked*> fifo;
    ConcurrentPriorityQueue<Tracked*> prio(2);
    for (int i = 0; i < 3; ++i) {
        fifo.push(new Tracked, 0);
        // Levels 0, 1 and 2 go into a queue of two levels, so the last one shares level 1. Both
        // levels must be cleared for the count to fall from 6 to 0.
        prio.push(new Tracked, static_cast<unsigned>(i));
    }
    EXPECT_EQ(6, Tracked::alive);
    fifo.start();
    prio.start();
    EXPECT_EQ(0, Tracked::alive);
    EXPECT_TRUE(fifo.empty());
    EXPECT_TRUE(prio.empty());
}

TEST(ConcurrentQueueTest, StopWakesABlockedPop) {
    ConcurrentQueue<int> q;
    std::atomic<int> result{-1};
    agenttest::BlockedThread blocked;
    std::thread consumer([&] {
        int out;
        blocked.mark();
        result = q.pop(out) ? 1 : 0;
    });
    // Waits until the consumer sleeps in pop or has wrongly returned, so that stop() is tried on a
    // sleeper and not on a thread yet to start.
    EXPECT_TRUE(agenttest::eventually([&] { return result != -1 || blocked.sleeping(); }));
    EXPECT_EQ(-1, result) << "an empty queue's pop waits";
    q.stop();
    consumer.join();
    EXPECT_EQ(1, result);
}

// A push wakes a consumer only when one sleeps: with two asleep, each push
// must wake one of them, the second as surely as the first.
TEST(ConcurrentQueueTest, EachPushWakesOneOfTheSleepingPops) {
    ConcurrentQueue<int> q;
    std::atomic<int> sum{0};
    std::atomic<int> done{0};
    agenttest::BlockedThread blocked[2];
    std::vector<std::thread> consumers;
    // watch refers to an element of the array, not to a loop copy, so the reference each thread
    // captures stays valid after the loop moves on.
    for (auto& watch : blocked)
        consumers.emplace_back([&] {
            int out = 0;
            watch.mark();
            if (!q.pop(out)) sum += out;
            ++done;
        });
    // Both must be asleep before the first push, or a consumer could find its item without being
    // woken.
    EXPECT_TRUE(agenttest::eventually([&] { return blocked[0].sleeping() && blocked[1].sleeping(); }));
    q.push(1);
    // Waiting for the first consumer to finish leaves just one asleep, so the second push has to
    // do its own waking.
    EXPECT_TRUE(agenttest::eventually([&] { return done == 1; }));
    q.push(2);
    EXPECT_TRUE(agenttest::eventually([&] { return done == 2; }));
    // 1 + 2, whichever consumer got which; a pop ended by a stop would add nothing.
    EXPECT_EQ(3, sum);
    // Frees a pop left asleep, so that a failure ends the test.
    q.stop();
    for (auto& t : consumers) t.join();
}

TEST(ConcurrentQueueStressTest, ManyProducersOneConsumerLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    for (bool priority : {false, true}) {
        SCOPED_TRACE(priority ? "priority" : "fifo");
        ConcurrentQueue<int> fifo;
        ConcurrentPriorityQueue<int> prio(4);
        // The cast brings both branches to the common interface, so the result refers to one of
        // the queues and copies nothing.
        ConcurrentQueue_IF<int>& q = priority ? static_cast<ConcurrentQueue_IF<int>&>(prio) : fifo;
        std::vector<int> lastSeen(kProducers, -1);
        bool ordered = true;
        long long sum = 0;
        std::thread consumer([&] {
            for (int got = 0; got < kProducers * kEach; ++got) {
                int v;
                if (q.pop(v)) break;
                sum += v % kEach;
                // Undoes the producers' coding p * kEach + i: 12345 gives producer 2 and number
                // 2345.
                int producer = v / kEach;
                // Within one producer and level the order holds (fifo only).
                if (!priority && v % kEach <= lastSeen[static_cast<size_t>(producer)]) ordered = false;
                lastSeen[static_cast<size_t>(producer)] = v % kEach;
            }
        });
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) q.push(p * kEach + i, static_cast<unsigned>(i % 4));
            });
        for (auto& t : producers) t.join();
        consumer.join();
        EXPECT_TRUE(ordered);
        // Each producer's numbers 0 to 4999 add up to 12497500, four of them to 49990000. The
        // 64-bit factor comes first, so the whole product is computed in that width.
        EXPECT_EQ(static_cast<long long>(kProducers) * kEach * (kEach - 1) / 2, sum);
        EXPECT_TRUE(q.empty());
    }
}
