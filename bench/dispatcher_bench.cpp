#include "libagent/IdleServiceHandler.h"
#include "libagent/ServiceDispatcher.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// A worker posts a command and waits until the main loop has run it.
class PingCommand : public GenericCommand {
public:
    void operator()() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_one();
    }
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

class StopCommand : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

class NopIdle : public IdleServiceHandler {
public:
    NopIdle() { setInterval(0); }
    void IdleHandler() override { ++runs; }
    long runs = 0;
};

// Always readable, so every pass runs it without waiting; stops the loop
// after a number of passes.
class BusyHandler : public EventHandler {
public:
    BusyHandler() : EventHandler(EVENT_SEMANTICS_DEFAULT, nullptr) {
        if (pipe(mFds) != 0 || write(mFds[1], "x", 1) != 1) abort();
        setSocket(mFds[0]);
        setSelectType(1);
    }
    ~BusyHandler() override {
        close(mFds[0]);
        close(mFds[1]);
    }
    void handleEvents() override {
        if (--left <= 0) ServiceDispatcher::instance()->mRun = false;
    }
    long left = 0;

private:
    int mFds[2];
};
}  // namespace

static void BM_ExecLaterRoundTrip(benchmark::State& state) {
    ServiceDispatcher* sd = ServiceDispatcher::instance();
    sd->mRun = true;
    std::atomic<bool> finished{false};
    long trips = 0;
    std::thread worker([&] {
        PingCommand ping;
        for (auto _ : state) {
            ping.done = false;
            sd->execLater(&ping);
            std::unique_lock<std::mutex> lock(ping.mutex);
            ping.cond.wait(lock, [&] { return ping.done; });
            ++trips;
        }
        StopCommand stop;
        sd->execLater(&stop);
        finished = true;
        // Keep stop alive until the loop has run it.
        while (sd->mRun) std::this_thread::yield();
    });
    sd->Run();
    worker.join();
    state.SetItemsProcessed(trips);
}
BENCHMARK(BM_ExecLaterRoundTrip)->UseRealTime();

// One idle pass over n handlers, run directly on this thread.
static void BM_IdlePass(benchmark::State& state) {
    ServiceDispatcher* sd = ServiceDispatcher::instance();
    std::vector<std::unique_ptr<NopIdle>> handlers;
    for (long i = 0; i < state.range(0); ++i) {
        handlers.emplace_back(new NopIdle);
        sd->registerIdleHandler(handlers.back().get());
    }
    // Registration counts from the next whole second: wait until all are due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (auto _ : state) sd->runIdles();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    for (auto& h : handlers) sd->unregisterIdleHandler(h.get());
    sd->cleanupHandlers();
}
BENCHMARK(BM_IdlePass)->Arg(1)->Arg(1000);

// Loop passes (handler scan, select, socket handler, deferred commands)
// with n idle handlers registered; the tick itself is BM_IdlePass.
static void BM_LoopPassWithIdleHandlers(benchmark::State& state) {
    ServiceDispatcher* sd = ServiceDispatcher::instance();
    std::vector<std::unique_ptr<NopIdle>> handlers;
    for (long i = 0; i < state.range(0); ++i) {
        handlers.emplace_back(new NopIdle);
        sd->registerIdleHandler(handlers.back().get());
    }
    BusyHandler busy;
    sd->registerSocketHandler(&busy);
    for (auto _ : state) {
        busy.left = 100;
        sd->mRun = true;
        sd->Run();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    sd->unregisterSocketHandler(&busy);
    for (auto& h : handlers) sd->unregisterIdleHandler(h.get());
    sd->cleanupHandlers();
}
BENCHMARK(BM_LoopPassWithIdleHandlers)->Arg(0)->Arg(1000)->UseRealTime();
