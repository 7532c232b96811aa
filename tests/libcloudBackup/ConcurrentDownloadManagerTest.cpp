// The concurrent download manager with scripted tasks: slots, priority
// levels, last steps, completion, stop and reset.
#include "libagent/RequestHandler.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the tasks did, in order, with a wait for a count.
struct Journal {
    // Notifies while holding the lock, so a waiter can't return, and perhaps end the test, before
    // this call is done with the condition variable.
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
        changed.notify_all();
    }
    // `count` is the total since the journal began, not the number of new entries. The condition
    // is checked first, so entries made before the call count too. Returns false if 60 seconds
    // pass without enough of them.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entries.size() >= count; });
    }
    // Returns a copy, so the test can go through it while other threads still add entries.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

// A task whose behaviour is set through its public fields. Set them before registering: the first
// step may run on the manager's thread as soon as the task is registered.
class ScriptedTask : public ConcurrentDownloadTask_IF {
public:
    ScriptedTask(const std::string& name, Journal& journal) : mName(name), mJournal(journal) {}
    // Keeps both pointers so that a test can schedule steps itself. "registered" is journaled
    // before the request is scheduled, otherwise the step could appear ahead of it.
    void registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) override {
        mScheduler = scheduler;
        mListener = listener;
        mJournal.add(mName + ":registered");
        if (scheduleOnRegister) scheduler->scheduleMetaRequest(this, nullptr);
    }
    // A test may end, and its task go, as soon as the step is journaled:
    // the step reads nothing of the task after that.
    bool sendNextRequest(RequestHandler* replyQueue) override {
        EXPECT_NE(nullptr, replyQueue);
        Gate* const held = gate;
        const bool complete = completeOnStep;
        DownloadCompletionListener* const listener = mListener;
        mJournal.add(mName + ":step");
        if (held) held->pass();
        // Completion is told from inside the step, on the thread that runs it, so the manager must
        // cope with a task ending before its step has returned.
        if (complete) listener->downloadCompleted(this);
        return complete;
    }
    // Just counts and journals. It doesn't tell the listener, so a "finished" entry after a cancel
    // comes from the manager.
    void cancelDownload() override {
        ++cancels;
        mJournal.add(mName + ":cancel");
    }

    // With false the task sits in its slot and runs nothing until the test schedules a step or
    // completes it.
    bool scheduleOnRegister = true;
    bool completeOnStep = false;
    Gate* gate = nullptr;
    // Atomic, as the cancel may come from a thread other than the one that reads the count.
    std::atomic<int> cancels{0};
    TaskScheduler_IF* mScheduler = nullptr;
    DownloadCompletionListener* mListener = nullptr;

private:
    std::string mName;
    Journal& mJournal;
};

// Makes the manager's notice visible as "name:finished". Tests create it with new and do not
// delete it after handing it over.
class JournalCallback : public DownloadTaskCallback {
public:
    JournalCallback(const std::string& name, Journal& journal) : mName(name), mJournal(journal) {}
    void taskFinished() override { mJournal.add(mName + ":finished"); }

private:
    std::string mName;
    Journal& mJournal;
};

// A task's last step: journaled, then held at the gate if there is one, then
// the task's end if one is given.
class ScriptedLastStep : public IRequestInQueue {
public:
    // If `ends` is given, `listener` must be given too, since execute calls it without a check.
    ScriptedLastStep(const std::string& name, Journal& journal, Gate* gate = nullptr,
                     ConcurrentDownloadTask_IF* ends = nullptr, DownloadCompletionListener* listener = nullptr)
        : mName(name), mJournal(journal), mGate(gate), mEnds(ends), mListener(listener) {}
    // The entry is written before the gate, so ":last" means that the step has begun, not that it
    // is over. The task is ended after the gate opens, which lets a test act while the step is
    // still running.
    int execute() override {
        mJournal.add(mName + ":last");
        if (mGate) mGate->pass();
        if (mEnds) mListener->downloadCompleted(mEnds);
        return 0;
    }

private:
    std::string mName;
    Journal& mJournal;
    Gate* mGate;
    ConcurrentDownloadTask_IF* mEnds;
    DownloadCompletionListener* mListener;
};

size_t countOf(const std::vector<std::string>& entries, const std::string& entry) {
    size_t count = 0;
    // The comparison adds 1 for an equal entry and 0 for another.
    for (const std::string& e : entries) count += e == entry;
    return count;
}

TEST(ConcurrentDownloadManagerTest, ZeroSlotsBecomeOneEachAndASecondTaskWaitsForTheFirst) {
    Journal journal;
    // Taken literally, no slots would block the very first registration for ever, so 0 has to
    // count as 1.
    ConcurrentDownloadManager manager(0, 0);
    for (const bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand ? "on-demand" : "background");
        const std::string p = onDemand ? "d" : "b";
        ScriptedTask first(p + "1", journal), second(p + "2", journal);
        // No steps are scheduled, so a slot comes free through the explicit downloadCompleted
        // calls and nothing else.
        first.scheduleOnRegister = second.scheduleOnRegister = false;
        auto reg = [&](ScriptedTask& task) {
            return onDemand ? manager.registerOnDemandDownloadTask(&task, new JournalCallback(p, journal))
                            : manager.registerBgDownloadTask(&task, new JournalCallback(p, journal));
        };
        ASSERT_TRUE(reg(first));
        // Set after the registration returns, so false means that the second task is still waiting
        // for its slot.
        std::atomic<bool> secondIn{false};
        agenttest::BlockedThread blocked;
        std::thread waiter([&] {
            blocked.mark();
            reg(second);
            secondIn = true;
        });
        // The second registration must still be blocked while the first holds the one slot.
        ASSERT_TRUE(agenttest::eventually([&] { return blocked.sleeping() || secondIn; }));
        // The wait above also ends if the registration got through, so a manager that doesn't
        // block fails here instead of running into the timeout.
        EXPECT_FALSE(secondIn.load());
        // Frees the one slot, which is what lets the waiting thread finish and the join return.
        manager.downloadCompleted(&first);
        waiter.join();
        EXPECT_TRUE(secondIn.load());
        manager.downloadCompleted(&second);
        const auto entries = journal.get();
        EXPECT_EQ(2u, countOf(entries, p + ":finished"));
    }
}

TEST(ConcurrentDownloadManagerTest, AnOnDemandStepRunsBeforeQueuedBackgroundSteps) {
    Journal journal;
    // Ten slots of each kind keep registration from blocking, so the order of the queue alone is
    // tested.
    ConcurrentDownloadManager manager(10, 10);
    Gate gate;
    ScriptedTask blocker("blocker", journal);
    // The first step stops at the gate and keeps the requests behind it queued. What is scheduled
    // meanwhile is then taken by priority, not by arrival.
    blocker.gate = &gate;
    ASSERT_TRUE(manager.registerBgDownloadTask(&blocker, nullptr));
    ASSERT_TRUE(journal.waitFor(2));  // registered, step (now held at the gate)

    ScriptedTask data("data", journal), meta("meta", journal), demand("demand", journal);
    data.scheduleOnRegister = meta.scheduleOnRegister = false;
    ASSERT_TRUE(manager.registerBgDownloadTask(&data, nullptr));
    ASSERT_TRUE(manager.registerBgDownloadTask(&meta, nullptr));
    // mScheduler was set during registration, so the task has to be registered before this line.
    for (int i = 0; i < 5; ++i) data.mScheduler->scheduleDataRequest(&data, nullptr);
    meta.mScheduler->scheduleMetaRequest(&meta, nullptr);
    ASSERT_TRUE(manager.registerOnDemandDownloadTask(&demand, nullptr));
    gate.open();
    // The blocker's 2 entries, 3 registrations, and 7 steps: five for data, one for meta and one
    // for demand.
    ASSERT_TRUE(journal.waitFor(2 + 3 + 7));
    std::vector<std::string> steps;
    for (const std::string& e : journal.get())
        if (e.find(":step") != std::string::npos) steps.push_back(e);
    // "demand" was queued last and runs first after the blocker; the background meta request
    // passes the five data requests that were queued before it.
    const std::vector<std::string> expected = {"blocker:step", "demand:step", "meta:step", "data:step",
                                               "data:step",    "data:step",   "data:step", "data:step"};
    EXPECT_EQ(expected, steps);
    // The tasks live on the stack, so the manager must let go of them before they are destroyed.
    for (ScriptedTask* task : {&blocker, &data, &meta, &demand}) manager.downloadCompleted(task);
}

TEST(ConcurrentDownloadManagerTest, LastStepsRunOneAtATimeOnDemandFirstAndHoldBackNoRequest) {
    Journal journal;
    ConcurrentDownloadManager manager(10, 10);
    Gate gate;
    ScriptedTask held("held", journal), background("bg", journal), demand("od", journal);
    held.scheduleOnRegister = background.scheduleOnRegister = demand.scheduleOnRegister = false;
    ASSERT_TRUE(manager.registerBgDownloadTask(&held, nullptr));
    ASSERT_TRUE(manager.registerBgDownloadTask(&background, nullptr));
    ASSERT_TRUE(manager.registerOnDemandDownloadTask(&demand, nullptr));
    ASSERT_TRUE(held.mScheduler->scheduleLastStep(new ScriptedLastStep("held", journal, &gate)));
    // Makes sure that this last step is running and not merely queued. The next two then have to
    // wait behind it, whatever their priority.
    ASSERT_TRUE(gate.waitForWaiters(1));
    // The background step is queued ahead of the on-demand one, so the order checked at the end
    // can't come from arrival.
    ASSERT_TRUE(background.mScheduler->scheduleLastStep(new ScriptedLastStep("bg", journal)));
    ASSERT_TRUE(demand.mScheduler->scheduleLastStep(new ScriptedLastStep("od", journal)));

    // A new file's first request goes out while the last step is held.
    ScriptedTask request("request", journal);
    ASSERT_TRUE(manager.registerBgDownloadTask(&request, nullptr));
    // Three registrations and "held:last" make 4; the new task's registration and step make the
    // other 2.
    ASSERT_TRUE(journal.waitFor(4 + 2));
    EXPECT_EQ("request:step", journal.get().back());
    // Neither queued step has begun: last steps do not overlap, even though ordinary requests go
    // on.
    EXPECT_EQ(0u, countOf(journal.get(), "bg:last") + countOf(journal.get(), "od:last"));

    gate.open();
    ASSERT_TRUE(journal.waitFor(4 + 2 + 2));
    std::vector<std::string> lasts;
    for (const std::string& e : journal.get())
        if (e.find(":last") != std::string::npos) lasts.push_back(e);
    // Once the gate opens, the on-demand step passes the background step that was queued before
    // it.
    EXPECT_EQ((std::vector<std::string>{"held:last", "od:last", "bg:last"}), lasts);
    for (ScriptedTask* task : {&held, &background, &demand, &request}) manager.downloadCompleted(task);
}

// A running last step ends its task before the stop cancels the rest; one
// still queued is dropped and its task cancelled.
TEST(ConcurrentDownloadManagerTest, StopWaitsForTheRunningLastStepAndCancelsATaskWhoseStepWasQueued) {
    Journal journal;
    ConcurrentDownloadManager manager(3, 3);
    Gate gate;
    ScriptedTask running("running", journal), queued("queued", journal);
    running.scheduleOnRegister = queued.scheduleOnRegister = false;
    ASSERT_TRUE(manager.registerBgDownloadTask(&running, new JournalCallback("running", journal)));
    ASSERT_TRUE(manager.registerBgDownloadTask(&queued, new JournalCallback("queued", journal)));
    // Given the task and its listener, this step ends its own task once the gate lets it go.
    ASSERT_TRUE(running.mScheduler->scheduleLastStep(
        new ScriptedLastStep("running", journal, &gate, &running, running.mListener)));
    // The stop must meet a step that has already begun; without this wait it might find the step
    // still queued and drop it.
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_TRUE(queued.mScheduler->scheduleLastStep(
        new ScriptedLastStep("queued", journal, nullptr, &queued, queued.mListener)));

    agenttest::BlockedThread blocked;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        blocked.mark();
        manager.stop();
        stopped = true;
    });
    // Goes on once the stopping thread sleeps, or once the stop has returned, which the next check
    // reports.
    ASSERT_TRUE(agenttest::eventually([&] { return blocked.sleeping() || stopped; }));
    EXPECT_FALSE(stopped.load()) << "the stop did not wait for the running last step";
    gate.open();
    stopper.join();
    const auto entries = journal.get();
    // The running task ended through its own step: told once, not cancelled. The queued one never
    // ran its step, and so was cancelled and told once by the stop.
    EXPECT_EQ(0u, countOf(entries, "running:cancel"));
    EXPECT_EQ(1u, countOf(entries, "running:finished"));
    EXPECT_EQ(0u, countOf(entries, "queued:last"));
    EXPECT_EQ(1u, countOf(entries, "queued:cancel"));
    EXPECT_EQ(1u, countOf(entries, "queued:finished"));
    // Stopped: refused, and deleted unrun.
    EXPECT_FALSE(queued.mScheduler->scheduleLastStep(new ScriptedLastStep("late", journal)));
    EXPECT_EQ(0u, countOf(journal.get(), "late:last"));
}

TEST(ConcurrentDownloadManagerTest, CompletionTellsTheCallbackOnceAndAnUnknownTaskOnlyTraces) {
    Journal journal;
    ConcurrentDownloadManager manager(1, 1);
    ScriptedTask task("t", journal);
    task.completeOnStep = true;
    ASSERT_TRUE(manager.registerBgDownloadTask(&task, new JournalCallback("t", journal)));
    // Registration, step and callback make three entries. "t:finished" is journaled by the
    // callback while the completing step is still under way.
    ASSERT_TRUE(journal.waitFor(3));
    EXPECT_EQ((std::vector<std::string>{"t:registered", "t:step", "t:finished"}), journal.get());

    TraceCapture trace;
    // The task was already completed and null was never registered. Both are traced, and the count
    // of 3 below shows that the callback isn't told again.
    manager.downloadCompleted(&task);
    manager.downloadCompleted(nullptr);
    EXPECT_TRUE((trace.captured().find("Download manager could not find completion for task") != std::string::npos));
    EXPECT_EQ(3u, journal.get().size());
    // The slot came back once: a new registration does not block.
    ScriptedTask next("n", journal);
    next.completeOnStep = true;
    ASSERT_TRUE(manager.registerBgDownloadTask(&next, nullptr));
    // Two more entries, the registration and the step; there is no "finished" because no callback
    // was given.
    ASSERT_TRUE(journal.waitFor(5));
}

TEST(ConcurrentDownloadManagerTest, ATaskRegisteredTwiceIsRefusedTheSecondTime) {
    Journal journal;
    // Two slots, so the second registration is refused for being a repeat and does not simply
    // block for want of a slot.
    ConcurrentDownloadManager manager(2, 2);
    ScriptedTask task("t", journal);
    task.scheduleOnRegister = false;
    ASSERT_TRUE(manager.registerBgDownloadTask(&task, new JournalCallback("first", journal)));
    EXPECT_FALSE(manager.registerBgDownloadTask(&task, new JournalCallback("second", journal)));
    EXPECT_EQ(1, task.cancels.load());
    // There is no second "t:registered": the repeat is turned away before the task hears of it.
    // The task is cancelled and the callback that came with the repeat is told, while the first
    // registration stays in place.
    EXPECT_EQ((std::vector<std::string>{"t:registered", "t:cancel", "second:finished"}), journal.get());
    manager.downloadCompleted(&task);
    // The first callback was kept through the refused repeat and is told at the real end.
    EXPECT_EQ("first:finished", journal.get().back());
}

TEST(ConcurrentDownloadManagerTest, StopCancelsAndTellsEachTaskOnceAndResetWorksAgain) {
    Journal journal;
    ConcurrentDownloadManager manager(3, 3);
    ScriptedTask a("a", journal), b("b", journal);
    a.scheduleOnRegister = b.scheduleOnRegister = false;
    ASSERT_TRUE(manager.registerBgDownloadTask(&a, new JournalCallback("a", journal)));
    ASSERT_TRUE(manager.registerOnDemandDownloadTask(&b, new JournalCallback("b", journal)));
    manager.reset();  // not stopped: changes nothing
    // Returns after both tasks were cancelled and told, so the journal can be read straight away.
    manager.stop();
    auto entries = journal.get();
    for (const char* name : {"a", "b"}) {
        EXPECT_EQ(1u, countOf(entries, std::string(name) + ":cancel"));
        EXPECT_EQ(1u, countOf(entries, std::string(name) + ":finished"));
    }
    EXPECT_EQ(1, a.cancels.load());
    {
        TraceCapture trace;
        // The stop has already removed the task, so this completion finds nothing, and is traced
        // without telling the callback again.
        manager.downloadCompleted(&a);
        EXPECT_TRUE((trace.captured().find("Download manager could not find completion for task") != std::string::npos));
    }
    // Stopped: refused at once, the callback still told.
    ScriptedTask late("late", journal);
    EXPECT_FALSE(manager.registerBgDownloadTask(&late, new JournalCallback("late", journal)));
    EXPECT_EQ(1, late.cancels.load());
    EXPECT_EQ("late:finished", journal.get().back());
    // Scheduling directly is refused too, not just registration.
    EXPECT_FALSE(manager.scheduleTask(&late, 0, nullptr));

    // After a stop, this is what makes the manager accept tasks and run their steps again.
    manager.reset();
    ScriptedTask again("again", journal);
    again.completeOnStep = true;
    const size_t before = journal.get().size();
    ASSERT_TRUE(manager.registerBgDownloadTask(&again, new JournalCallback("again", journal)));
    // Registration, step and callback, counted from the size taken just before, as the journal
    // still holds the earlier entries.
    ASSERT_TRUE(journal.waitFor(before + 3));
    EXPECT_EQ("again:finished", journal.get().back());
}

}  // namespace
