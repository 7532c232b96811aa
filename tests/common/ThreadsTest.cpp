/*
 * Checks the thread helpers against real threads: which thread counts as main, which signals a
 * started thread blocks, and how many threads can hold a name at once. The functions handed to
 * BeginThread write through their void* argument into a local of the caller, so the result is read
 * only after CloseThread.
 */
#include "common/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
void* recordIsMain(void* arg) {
    *static_cast<int*>(arg) = isMainThread();
    return nullptr;
}

int isMainOnOtherThread() {
    // Neither answer the thread can record here, so a thread that never ran is not mistaken for a
    // 0 or a 1.
    int result = -1;
    ThreadId t = BeginThread(recordIsMain, &result, 0);
    EXPECT_NE(ThreadId{}, t);
    EXPECT_EQ(0, CloseThread(t));
    return result;
}

void* recordMask(void* arg) {
    // With a null new set nothing is changed: the call only reads the calling thread's mask.
    pthread_sigmask(SIG_SETMASK, nullptr, static_cast<sigset_t*>(arg));
    return nullptr;
}
}  // namespace

// The record is process-wide and other suites set it, so look at it in a
// freshly started child process.
TEST(ThreadsTest, MainThreadRecordIsTrueEverywhereUntilSet) {
    // This style runs the test binary anew for the child; a plain fork would copy a record already
    // set in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only through its exit code, so the checks are gathered in ok. Before
    // setMainThread another thread must answer 1, and after it 0.
    EXPECT_EXIT(
        {
            bool ok = isMainOnOtherThread() == 1;
            setMainThread();
            ok = ok && isMainThread() == 1 &&
                 pthread_equal(getMainThread(), getCurrentThread()) &&
                 isMainOnOtherThread() == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadsTest, StartedThreadsBlockAllButFaultAndAlarmSignals) {
    sigset_t mask;
    sigemptyset(&mask);
    ThreadId t = BeginThread(recordMask, &mask, 0);
    ASSERT_NE(ThreadId{}, t);
    CloseThread(t);
    for (int sig : {SIGTERM, SIGCHLD, SIGUSR1, SIGINT, SIGHUP, SIGPIPE})
        EXPECT_EQ(1, sigismember(&mask, sig)) << sig;
    for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGALRM}) EXPECT_EQ(0, sigismember(&mask, sig)) << sig;

    sigset_t callerBefore, callerAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerBefore);
    sigset_t old;
    ASSERT_EQ(0, block_all_signals(&old));
    ASSERT_EQ(0, restore_signals(&old));
    pthread_sigmask(SIG_SETMASK, nullptr, &callerAfter);
    EXPECT_EQ(sigismember(&callerBefore, SIGTERM), sigismember(&callerAfter, SIGTERM));
}

TEST(ThreadsTest, OnlyTenThreadsGetANameSlot) {
    constexpr int kThreads = 11;
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::vector<std::string> names(kThreads);
    std::vector<int> slots(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Longer than the 15 characters that are kept, yet the number survives the cut:
            // worker-0 becomes "worker-0-long-n" and worker-10 becomes "worker-10-long-".
            std::string wanted = "worker-" + std::to_string(i) + "-long-name";
            SetThreadName(wanted.c_str());
            names[i] = GetThreadName();
            slots[i] = get_stack_num(getCurrentThread());
            ++ready;
            // Stay alive so no thread id is reused while slots are handed out.
            while (!release) std::this_thread::yield();
        });
    }
    while (ready < kThreads) std::this_thread::yield();
    release = true;
    for (auto& t : threads) t.join();

    int named = 0;
    for (int i = 0; i < kThreads; ++i) {
        // A negative slot number means that the thread got no slot, and then its name must read
        // back empty.
        if (slots[i] < 0) {
            EXPECT_EQ("", names[i]);
            continue;
        }
        ++named;
        EXPECT_EQ(("worker-" + std::to_string(i) + "-long-name").substr(0, 15), names[i]);
    }
    EXPECT_LE(named, 10);
    EXPECT_LT(named, kThreads);
}
