/*
 * Exercises the request queue and the worker thread that empties it: order, failures, stopping,
 * restarting and destruction. An accepted insert hands the request to the handler, which deletes
 * it whether it was run or discarded; a refused one, or one fetched with takeNextIf, belongs to
 * the caller. Requests wrapped in RequestOnGoing answer their client through the dispatcher's
 * loop, so those tests must run the loop before they look at the client.
 */
#include "libagent/RequestHandler.h"

#include "libagent/RequestOnGoing.h"
#include "tests/libagent/RequestTestUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace {
struct Probe : IRequestInQueue {
    std::function<int()> body;
    std::atomic<int>* deleted;
    int tag = 0;
    Probe(std::function<int()> b, std::atomic<int>* d) : body(std::move(b)), deleted(d) {}
    // Counting here covers requests that were run and those discarded unrun.
    ~Probe() override { ++*deleted; }
    int execute() override { return body(); }
};

// Holds the worker until the handler interrupts it.
struct Blocker : IRequestInQueue {
    std::atomic<bool>* started;
    explicit Blocker(std::atomic<bool>* s) : started(s) {}
    int execute() override {
        *started = true;
        boost::mutex mutex;
        // Nothing ever notifies this condition, and the endless loop absorbs spurious wakeups. The
        // Boost type matters: its wait is an interruption point, so interrupting the thread throws
        // out of execute, which a std::condition_variable would not do.
        boost::condition_variable never;
        boost::unique_lock<boost::mutex> lock(mutex);
        for (;;) never.wait(lock);
    }
};

}  // namespace

TEST(RequestHandlerTest, RunsInOrderAndSurvivesFailingRequests) {
    RequestHandler handler;
    std::atomic<int> deleted{0};
    std::vector<int> order;
    std::mutex orderMutex;
    auto record = [&](int n) {
        // n is copied because the parameter is gone by the time the worker runs the body; the list
        // and its mutex are shared by reference.
        return [&, n] {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(n);
            // Request 2 throws a standard exception, 3 throws an int and 4 returns the nonzero
            // code 7. Request 5 then shows that the worker survived all three.
            if (n == 2) throw std::runtime_error("request broke");
            if (n == 3) throw 42;
            return n == 4 ? 7 : 0;
        };
    };
    // Capturing starts before the first insert, since the worker may log a failure as soon as
    // requests are queued.
    testing::internal::CaptureStderr();
    for (int n = 1; n <= 5; ++n) ASSERT_TRUE(handler.insert(new Probe(record(n), &deleted)));
    EXPECT_TRUE(agenttest::eventually([&] { return deleted == 5; }));
    std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), order);
    EXPECT_EQ(5, deleted) << "each deleted exactly once";
    EXPECT_NE(std::string::npos, log.find("exception request broke for request")) << log;
    EXPECT_NE(std::string::npos, log.find("Uncaught exception of unknown type")) << log;
    EXPECT_NE(std::string::npos, log.find("failed, rc=7")) << log;
}

// A request takes the followers its test accepts; the first one refused
// stays next in line, ahead of those queued after it, in both kinds of queue.
TEST(RequestHandlerTest, TakeNextIfStopsAtTheFirstRefusedFollower) {
    // 0 selects the default constructor and 3 a queue with that many levels; all requests go in at
    // level 1, so their order is the order of insertion.
    for (unsigned levels : {0u, 3u}) {
        SCOPED_TRACE(levels);
        std::unique_ptr<RequestHandler> handler(levels ? new RequestHandler(levels) : new RequestHandler());
        std::atomic<int> deleted{0};
        Gate go;
        std::vector<int> order;
        std::mutex orderMutex;
        auto record = [&](int n) {
            return [&, n] {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(n);
                return 0;
            };
        };
        std::vector<Probe*> taken;
        auto isEven = [&](const IRequestInQueue& request) {
            // The cast gives null for another kind of request, which then counts as refused.
            const Probe* probe = dynamic_cast<const Probe*>(&request);
            return probe && probe->tag % 2 == 0;
        };
        Probe* taker = new Probe(
            [&] {
                // Holds the worker until all four followers are queued; otherwise the taker could
                // find the queue empty and stop too early.
                go.pass();
                while (IRequestInQueue* next = handler->takeNextIf(isEven)) taken.push_back(static_cast<Probe*>(next));
                return 0;
            },
            &deleted);
        ASSERT_TRUE(handler->insert(taker, 1));
        // 2 and 4 are even and get taken, 5 is refused and ends the taking, and 6 stays behind it
        // although the test would accept it.
        for (int n : {2, 4, 5, 6}) {
            Probe* probe = new Probe(record(n), &deleted);
            probe->tag = n;
            ASSERT_TRUE(handler->insert(probe, 1));
        }
        go.open();
        // The handler deletes three: the taker, 5 and 6. The two taken ones are the test's to
        // delete, which brings the count to 5. With the taker gone, the worker no longer touches
        // the taken list.
        EXPECT_TRUE(agenttest::eventually([&] { return deleted == 3; }));
        std::vector<int> tags;
        for (Probe* probe : taken) tags.push_back(probe->tag);
        EXPECT_EQ((std::vector<int>{2, 4}), tags);
        for (Probe* probe : taken) delete probe;
        EXPECT_TRUE(agenttest::eventually([&] { return deleted == 5; }));
        std::lock_guard<std::mutex> lock(orderMutex);
        EXPECT_EQ((std::vector<int>{5, 6}), order) << "the refused one first, then the rest";
    }
}

TEST(RequestHandlerTest, TakeNextIfTakesNothingOnceStopped) {
    RequestHandler handler;
    std::atomic<int> deleted{0};
    Gate go;
    std::atomic<bool> asked{false};
    std::atomic<bool> tookNothing{false};
    ASSERT_TRUE(handler.insert(new Probe(
        [&] {
            go.pass();
            // The test accepts any request, so a null result here comes from the stop and not from
            // a refusal.
            tookNothing = handler.takeNextIf([](const IRequestInQueue&) { return true; }) == nullptr;
            asked = true;
            return 0;
        },
        &deleted)));
    ASSERT_TRUE(handler.insert(new Probe([] { return 0; }, &deleted)));
    // Requests the stop without waiting for it. The worker is still held at the gate, so waiting
    // here before opening it would never end.
    handler.getAndSetShouldStop();
    go.open();
    ASSERT_TRUE(agenttest::eventually([&] { return asked.load(); }));
    // The second one was queued, and only the asking request could take it.
    EXPECT_TRUE(tookNothing);
    handler.waitUntilStopped();
    EXPECT_EQ(2, deleted) << "the one left behind is deleted, not leaked";
}

TEST(RequestHandlerTest, StoppedHandlerRefusesUntilReset) {
    RequestHandler handler(3);
    std::atomic<int> deleted{0};
    std::atomic<bool> onWorker{false};
    ASSERT_TRUE(handler.insert(new Probe([&] { onWorker = handler.isWorkerThread(); return 0; }, &deleted), 1));
    EXPECT_TRUE(agenttest::eventually([&] { return deleted == 1; }));
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(handler.isWorkerThread());

    handler.stop();
    // On the stack on purpose: a refused request stays with its caller, and a handler that deleted
    // it would free memory that was never allocated.
    Probe refused([] { return 0; }, &deleted);
    EXPECT_FALSE(handler.insert(&refused));
    // The call returns the previous value of the flag, which stop() has already set.
    EXPECT_FALSE(handler.getAndSetShouldStop() == false);

    handler.reset();
    // Cleared so that the last check can only pass through the new worker.
    onWorker = false;
    ASSERT_TRUE(handler.insert(new Probe([&] { onWorker = handler.isWorkerThread(); return 0; }, &deleted)));
    EXPECT_TRUE(agenttest::eventually([&] { return deleted == 2; }));
    EXPECT_TRUE(onWorker) << "the new worker's id is recorded";
}

TEST(RequestHandlerTest, DestroyingAnswersQueuedOnGoingRequestsOnTheLoop) {
    RecordingResponse clients[3];
    std::atomic<int> requestsDeleted{0};
    std::atomic<bool> blockerStarted{false};
    {
        RequestHandler handler;
        // Goes in first and occupies the only worker, so the three requests after it stay queued
        // until the handler is destroyed.
        ASSERT_TRUE(handler.insert(new Blocker(&blockerStarted)));
        for (auto& client : clients) {
            auto* request = new ScriptedRequest<RequestAsync>(&client, nullptr, &requestsDeleted);
            ASSERT_TRUE(handler.insert(new RequestOnGoing(request)));
        }
        // Leaving the block destroys the handler, which has to interrupt the running blocker and
        // discard the rest.
        EXPECT_TRUE(agenttest::eventually([&] { return blockerStarted.load(); }));
    }
    for (auto& client : clients) EXPECT_EQ(0, client.calls) << "answers go through the loop";
    StopLoopCommand stop;
    // Posted behind the answers left by the destructor, so the loop gets to them before it stops.
    ServiceDispatcher::instance()->execLater(&stop);
    // The condition is never true; the stop command ends the loop, with three seconds as the
    // limit.
    runLoopUntil([] { return false; }, 3s);
    for (auto& client : clients) {
        EXPECT_EQ(1, client.calls);
        EXPECT_EQ(1, client.errors);
        EXPECT_EQ(1, client.errorCode);
        EXPECT_EQ("Request was not executed", client.errorText);
    }
    EXPECT_EQ(3, requestsDeleted);
}

TEST(RequestHandlerTest, QueueStartAnswersTheOnGoingRequestsItDiscards) {
    RecordingResponse client;
    std::atomic<int> requestsDeleted{0};
    ConcurrentQueue<IRequestInQueue*> queue;
    queue.push(new RequestOnGoing(new ScriptedRequest<RequestAsync>(&client, nullptr, &requestsDeleted)), 0);
    // No worker ever ran, so the entry is still queued when start() clears the stopped queue.
    // Merely dropping the pointer would leave the client without an answer.
    queue.stop();
    queue.start();
    EXPECT_TRUE(queue.empty());
    StopLoopCommand stop;
    ServiceDispatcher::instance()->execLater(&stop);
    runLoopUntil([] { return false; }, 3s);
    EXPECT_EQ(1, client.errors);
    EXPECT_EQ("Request was not executed", client.errorText);
    EXPECT_EQ(1, requestsDeleted);
}

TEST(RequestHandlerTest, NonExceptionThrowAnswersAFailure) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRequest<RequestAsync>&)> work;
        int errors;
        const char* text;
    } cases[] = {
        {"Exception", [](auto&) { throw Exception("disk gone", "detail"); }, 1, "disk gone\ndetail"},
        {"std::exception", [](auto&) { throw std::runtime_error("boom"); }, 1, "General exception"},
        {"int", [](auto&) { throw 5; }, 1, "General exception"},
        {"success", [](auto&) {}, 0, ""},
    };
    // One handler serves all four cases, so each later case also shows that the worker outlived
    // the throw before it.
    RequestHandler handler;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingResponse client;
        // Keeps the expected failure messages out of the test's output; the captured text is not
        // checked.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(handler.insert(new RequestOnGoing(new ScriptedRequest<RequestAsync>(&client, c.work))));
        runLoopUntil([&] { return client.calls == 1; }, 3s);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(1, client.calls);
        EXPECT_EQ(c.errors, client.errors);
        EXPECT_EQ(c.text, client.errorText);
        // Exactly one kind of answer is due: with errors 1 completes must be 0, and with errors 0
        // it must be 1.
        EXPECT_EQ(1 - c.errors, client.completes);
    }
}

TEST(RequestHandlerStressTest, ConcurrentInsertersAndStopLoseNoRequest) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> deleted{0};
        std::atomic<int> accepted{0};
        std::atomic<int> refused{0};
        {
            RequestHandler handler(3);
            std::vector<std::thread> inserters;
            for (int t = 0; t < 4; ++t)
                inserters.emplace_back([&, t] {
                    for (int i = 0; i < 200; ++i) {
                        auto* probe = new Probe([] { return 0; }, &deleted);
                        // i % 3 stays within the handler's three levels, 0 to 2, and the last
                        // argument is true for every fifth insert, shifted by thread number so
                        // that the threads do not do it in step.
                        if (handler.insert(probe, static_cast<unsigned>(i % 3), (i + t) % 5 == 0)) {
                            ++accepted;
                        } else {
                            ++refused;
                            // A refused request was not taken over, so the inserter must delete it
                            // or the total would fall short of 800.
                            delete probe;
                        }
                    }
                });
            // Moves the stop from 0 to 3800 microseconds over the 20 rounds, so it meets the
            // inserters at different points.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            handler.stop();
            // The inserters use the handler by reference, so they must finish before the block
            // ends and destroys it.
            for (auto& t : inserters) t.join();
        }
        // Four threads with 200 inserts each make 800, and each insert is counted as either
        // accepted or refused.
        EXPECT_EQ(800, accepted + refused);
        EXPECT_EQ(800, deleted) << "every request deleted once, executed or not";
    }
}
