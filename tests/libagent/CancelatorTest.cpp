/*
 * Tests how a Cancelator and the CancellableObj objects it generates settle their futures: true
 * for an object that was activated, false for one cancelled or deactivated before that. The cases
 * go from a single object through cancel, waiting, listeners and deletion to a race between
 * serving threads and cancel. Where a thread has to block, the test first makes sure that it
 * really waits, and only then takes the step that should release it.
 */
#include "libagent/Cancelator.h"

#include "common/UptimeWait.h"
#include "libagent/CancellableObj.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
class CountingListener : public ObjectCountListener {
public:
    void notifyNoObjects() override { ++calls; }
    // Atomic, so a notification may come from a thread other than the one that reads the count.
    std::atomic<int> calls{0};
};
}  // namespace

TEST(CancelatorTest, FutureTellsWhetherTheRequestWasServed) {
    struct Case {
        const char* name;
        bool activate;
        bool expected;
    } cases[] = {{"activated then deactivated", true, true}, {"deactivated unserved", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cancelator group;
        Future<bool> future;
        std::unique_ptr<CancellableObj> obj(group.generateObj(&future));
        ASSERT_TRUE(obj);
        // A generated object counts towards the group at once, before activation, and leaves it
        // only when deactivated.
        EXPECT_FALSE(group.isEmpty());
        if (c.activate) {
            EXPECT_TRUE(obj->activate());
        }
        obj->deactivate();
        // get() has its value by now because deactivate settles the future, so the test cannot
        // hang here if the class keeps its rule.
        EXPECT_EQ(c.expected, future.get());
        EXPECT_TRUE(group.isEmpty());
    }
}

TEST(CancelatorTest, CancelFailsPendingAndLetsActiveFinish) {
    Cancelator group;
    CountingListener listener;
    group.registerListener(&listener);
    Future<bool> futures[4];
    std::vector<std::unique_ptr<CancellableObj>> objs;
    for (auto& f : futures) objs.emplace_back(group.generateObj(&f));
    // Only the last object is active when cancel comes, so the first three must fail and this one
    // must be left to finish.
    ASSERT_TRUE(objs[3]->activate());

    group.cancel();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(futures[i].get());
    EXPECT_FALSE(objs[0]->activate()) << "a cancelled object never becomes active";
    // A cancelled group hands out null instead of an object, until reset() opens it again.
    EXPECT_EQ(nullptr, group.generateObj(nullptr));
    group.cancel();  // a second cancel does nothing

    std::atomic<bool> waited{false};
    agenttest::BlockedThread blocked;
    std::thread waiter([&] {
        blocked.mark();
        group.waitForActivatedObjects();
        waited = true;
    });
    // Ends when the waiter has either returned or fallen asleep. The next check then proves that
    // it sleeps, where a check without this wait could pass merely because the thread had not
    // started.
    EXPECT_TRUE(agenttest::eventually([&] { return waited || blocked.sleeping(); }));
    EXPECT_FALSE(waited);
    // The last active object ends here, which is what lets the waiter return; its future is true
    // although the group was cancelled.
    objs[3]->deactivate();
    waiter.join();
    EXPECT_TRUE(futures[3].get());
    EXPECT_EQ(0, listener.calls) << "cancel drops the listener";
    EXPECT_TRUE(group.isEmpty());

    group.reset();
    std::unique_ptr<CancellableObj> again(group.generateObj(nullptr));
    EXPECT_TRUE(again);
}

TEST(CancelatorTest, ListenerHearsWhenTheLastActiveFinishes) {
    Cancelator group;
    CountingListener listener;
    group.registerListener(&listener);
    std::unique_ptr<CancellableObj> a(group.generateObj(nullptr));
    std::unique_ptr<CancellableObj> b(group.generateObj(nullptr));
    ASSERT_TRUE(a->activate());
    ASSERT_TRUE(b->activate());
    // One of two active objects is still left, so the listener must stay silent until b ends too.
    a->deactivate();
    EXPECT_EQ(0, listener.calls);
    b->deactivate();
    EXPECT_EQ(1, listener.calls);
    // Deactivating an object again must not tell the listener a second time.
    b->deactivate();
    EXPECT_EQ(1, listener.calls);
}

TEST(CancelatorTest, DeletingDeactivatesFirst) {
    Cancelator group;
    Future<bool> future;
    CancellableObj* obj = group.generateObj(&future);
    ASSERT_TRUE(obj->activate());
    // The destructor deactivates, so the future is settled and the group emptied without an
    // explicit deactivate.
    delete obj;
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(group.isEmpty());
}

// An object the group's cancel has taken but not yet cancelled: deactivate
// waits for the cancel, and tells of a stuck one after 5 s on the clock.
TEST(CancelatorTest, ADeactivateWaitingForTheCancelTellsOfItAfterFiveSeconds) {
    FakeClock clock;
    TraceCapture trace(DLOG_ERROR);
    Cancelator group;
    Future<bool> future;
    // Never listed as pending: as though cancel had just taken it.
    CancellableObj taken(&group, &future);
    std::atomic<bool> returned{false};
    std::thread owner([&] {
        taken.deactivate();
        returned = true;
    });
    // The owner must already be waiting on the fake clock before time moves, or its five seconds
    // would start from a later point.
    ASSERT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1; }));
    clock.advanceMs(4999);
    // Lets the waiter look at the clock at 4999 ms, so that the missing message below means it was
    // too early and not that nobody had looked.
    ASSERT_TRUE(FakeClock::seenByPauses(1));
    EXPECT_EQ(std::string::npos, trace.captured().find("timeout on obj destruction"));
    clock.advanceMs(1);
    EXPECT_TRUE(agenttest::eventually(
        [&] { return trace.captured().find("timeout on obj destruction") != std::string::npos; }));
    EXPECT_FALSE(returned) << "returned before the cancel was complete";
    // Completes the cancel the owner waits for. The object was never activated, so its future is
    // false.
    taken.cancel();
    owner.join();
    EXPECT_FALSE(future.get());
}

// Serving threads race the group's cancel; each owner deletes its object as
// soon as deactivate returns, which must be safe even while cancel is
// completing that very object.
TEST(CancelatorStressTest, CancelRacesServingThreads) {
    for (int round = 0; round < 50; ++round) {
        Cancelator group;
        constexpr int kObjects = 64;
        std::vector<std::unique_ptr<Future<bool>>> futures;
        std::vector<CancellableObj*> objs;
        for (int i = 0; i < kObjects; ++i) {
            futures.emplace_back(new Future<bool>);
            objs.push_back(group.generateObj(futures.back().get()));
        }
        std::atomic<int> served{0};
        std::vector<std::thread> servers;
        for (int t = 0; t < 4; ++t)
            servers.emplace_back([&, t] {
                // Each thread takes every fourth object, thread 1 for instance 1, 5, 9 up to 61,
                // so no object is activated or deleted by two threads.
                for (int i = t; i < kObjects; i += 4) {
                    if (objs[static_cast<size_t>(i)]->activate()) ++served;
                    // Deleting also deactivates, so the future is settled whether the activation
                    // or the cancel won.
                    delete objs[static_cast<size_t>(i)];
                }
            });
        std::thread canceller([&] { group.cancel(); });
        canceller.join();
        group.waitForActivatedObjects();
        for (auto& t : servers) t.join();
        int trues = 0;
        // The futures are held apart from the objects and so outlive them. Each true must match
        // one successful activate, whichever way the race went.
        for (auto& f : futures) trues += f->get() ? 1 : 0;
        EXPECT_EQ(served, trues);
        EXPECT_TRUE(group.isEmpty());
    }
}
