/*
 * Checks that a request answers its client at most once and is then deleted, both when it is
 * completed directly and when its work runs on a thread of its own. The recorded client and the
 * deletion counter live outside the request, so they can be read after it is gone. In the threaded
 * tests the test's own thread runs the loop until the deletion is counted, because the answer is
 * delivered there.
 */
#include "libagent/RequestAsync.h"

#include "libagent/RequestInTask.h"
#include "tests/libagent/RequestTestUtil.h"
#include "tests/support/Gate.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {
using AsyncReq = ScriptedRequest<RequestAsync>;
using TaskReq = ScriptedRequest<RequestInTask>;
}  // namespace

TEST(RequestAsyncTest, CompletionAnswersOnceAndDeletes) {
    struct Case {
        const char* name;
        bool fail;
        int completes, errors;
    } cases[] = {{"result", false, 1, 0}, {"failure", true, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingResponse client;
        std::atomic<int> deleted{0};
        // Never deleted here: completeRequest destroys the object, so the pointer must not be used
        // after that call.
        auto* request = new AsyncReq(&client, nullptr, &deleted);
        EXPECT_EQ(180, request->getTimeout());
        if (c.fail) request->setFailure("no such volume");
        request->completeRequest();
        EXPECT_EQ(c.completes, client.completes);
        EXPECT_EQ(c.errors, client.errors);
        if (c.fail) {
            EXPECT_EQ(1, client.errorCode);
            EXPECT_EQ("no such volume", client.errorText);
        }
        EXPECT_EQ(1, deleted);
    }
}

TEST(RequestAsyncTest, AbortedClientIsNeverCalled) {
    RecordingResponse client;
    std::atomic<int> deleted{0};
    auto* request = new AsyncReq(&client, nullptr, &deleted);
    request->abortCommand();
    request->completeRequest();
    EXPECT_EQ(0, client.calls);
    EXPECT_EQ(1, deleted);

    auto* dropped = new AsyncReq(&client, nullptr, &deleted);
    // The abort releases the request from owing an answer, so deleting it stays silent; without
    // the abort, deletion would report one, as the next test shows.
    dropped->abortCommand();
    delete dropped;
    EXPECT_EQ(0, client.calls);
}

TEST(RequestAsyncTest, DeletedWithoutCompletingAnswersAborted) {
    RecordingResponse client;
    delete new AsyncReq(&client, nullptr);
    EXPECT_EQ(1, client.aborts);
    EXPECT_EQ(1, client.calls);
}

TEST(RequestAsyncTest, DeletedWhilePostedIsWithdrawnFromTheLoop) {
    RecordingResponse client;
    auto* request = new AsyncReq(&client, nullptr);
    // Aborted so that the deletion itself does not answer the client, which would raise the count
    // to 1.
    request->abortCommand();
    ServiceDispatcher::instance()->execLater(request);
    delete request;
    // Would run the deleted request's completion if it were still queued.
    ServiceDispatcher::instance()->execDeferred();
    EXPECT_EQ(0, client.calls);
}

TEST(RequestInTaskTest, WorkOnItsOwnThreadAnswersOnTheLoop) {
    // An Exception's message and detail reach the client joined by a line break. Other thrown
    // values give only the general text, so the "x" of the runtime_error is not passed on.
    struct Case {
        const char* name;
        std::function<void(TaskReq&)> work;
        int errors;
        const char* text;
    } cases[] = {
        {"result", [](TaskReq&) {}, 0, ""},
        {"setFailure", [](TaskReq& r) { r.setFailure("quota"); }, 1, "quota"},
        {"Exception", [](TaskReq&) { throw IOException("link down", "peer reset"); }, 1, "link down\npeer reset"},
        {"std::exception", [](TaskReq&) { throw std::runtime_error("x"); }, 1, "General exception"},
        {"other throw", [](TaskReq&) { throw 3.5; }, 1, "General exception"},
    };
    // Marks this thread as the main one, which is what the work compares itself with.
    setMainThread();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingResponse client;
        std::atomic<int> deleted{0};
        // Starts with the wrong value, so the later check also fails if the work never runs.
        std::atomic<bool> onMain{true};
        auto* request = new TaskReq(&client, [&](TaskReq& r) {
            onMain = isMainThread() == 1;
            c.work(r);
        }, &deleted);
        ASSERT_EQ(request, request->startRequest());
        // Waits for the deletion rather than the answer, because it comes last; client and counter
        // must outlive it.
        EXPECT_TRUE(runLoopUntil([&] { return deleted == 1; }, 3s));
        EXPECT_FALSE(onMain);
        EXPECT_EQ(1, client.calls);
        EXPECT_EQ(c.errors, client.errors);
        EXPECT_EQ(c.text, client.errorText);
    }
}

TEST(RequestInTaskTest, StartTwiceStartsOneThread) {
    RecordingResponse client;
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    auto* request = new TaskReq(&client, [&](TaskReq&) { ++runs; }, &deleted);
    EXPECT_EQ(request, request->startRequest());
    // The loop has not run yet, so the request cannot have been completed and deleted between the
    // two calls.
    EXPECT_EQ(request, request->startRequest());
    EXPECT_TRUE(runLoopUntil([&] { return deleted == 1; }, 3s));
    EXPECT_EQ(1, runs);
    EXPECT_EQ(1, client.completes);
}

TEST(RequestInTaskTest, AbortedTaskFinishesWithoutCallingTheClient) {
    RecordingResponse client;
    std::atomic<int> deleted{0};
    Gate release;
    auto* request = new TaskReq(&client, [&](TaskReq&) {
        // Holds the work until the abort has been made, so the exception is certain to come from
        // an aborted request.
        release.pass();
        throw Exception("too late");
    }, &deleted);
    ASSERT_EQ(request, request->startRequest());
    request->abortCommand();
    release.open();
    EXPECT_TRUE(runLoopUntil([&] { return deleted == 1; }, 3s));
    EXPECT_EQ(0, client.calls);
}

namespace {
// In a child process: no thread may be created there (an unprivileged user
// with a process limit of 0), so the request's thread cannot start.
void startWithoutThreads() {
    rlimit none{0, 0};
    // Set before root is given up. Root is exempt from this limit, hence the switch to an ordinary
    // user, with the group first because setgid is no longer permitted after setuid. Each exit
    // code from 10 to 15 names the step that failed.
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(10);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
    RecordingResponse client;
    std::atomic<int> deleted{0};
    auto* request = new TaskReq(&client, nullptr, &deleted);
    // A failed start returns null with the error already answered and the request deleted, without
    // the loop having run.
    if (request->startRequest() != nullptr) _exit(12);
    if (client.errors != 1 || client.completes != 0 || client.calls != 1) _exit(13);
    if (client.errorText != "scripted failed to begin thread") _exit(14);
    if (deleted != 1) _exit(15);
    _exit(0);
}
}  // namespace

TEST(RequestInTaskDeathTest, ThreadStartFailureAnswersAnError) {
    // Earlier tests may have created threads, and this style runs the test program afresh for the
    // child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr, so the message has to be logged as well
    // as sent to the client.
    EXPECT_EXIT(startWithoutThreads(), testing::ExitedWithCode(0), "scripted failed to begin thread");
}
