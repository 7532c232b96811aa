#pragma once
// Answers GET "/supportreport" with a zip of the agent's logs, its
// first-start configuration and every user's tray folder, written by a
// report thread while it is sent, so nothing is stored.
//
// Threads: the responder's operations and every call of the response
// channel run on the main thread; the report thread only queues archive
// blocks (at most kMaxQueued at a time, waiting for room) and asks the main
// loop, through a posted command, to start, feed and end the response; it
// waits for their results, never for a fixed time. An abort or a failed
// send stops the thread at its next block; the responder joins it before it
// goes. At most one responder exists at a time (mHasInstance, main thread).
#include "agent/reports/SupportReportFiles.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AsyncMsgCallback.h"
#include "libagent/GenericCommand.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class DB;
class uskb;

class SupportReportCommand : public AAPISResponder, public AsyncMsgCallback {
public:
    static constexpr int kTimeoutSeconds = 120;
    static constexpr size_t kMaxQueued = 8;
    static bool mHasInstance;

    SupportReportCommand(const std::string& text, DB* db);
    ~SupportReportCommand() override;

    int doGetTimeout() override { return kTimeoutSeconds; }
    void sendNow() override;

    // Report thread: one block of the archive; throws CancelRequetException
    // once the request is aborted or the channel failed.
    void write(const char* data, int length);
    // Report thread: the last blocks go out and the response ends.
    void endResponse();

protected:
    void doStart() override;
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    class Pump : public GenericCommand {
    public:
        explicit Pump(SupportReportCommand* owner) : mOwner(owner) {}
        void operator()() override { mOwner->pump(); }

    private:
        SupportReportCommand* mOwner;
    };

    void prepareZipFile();
    void errorResponse(const std::string& message);
    // Main thread: starts the response when asked, offers queued blocks to
    // the channel, ends the response once closing and drained.
    void pump();
    void startArchiveResponse();
    void stopThread();
    void throwIfStopped();

    std::string mText;
    DB* mDB;
    // False once the responder is gone; pump checks it after channel calls.
    std::shared_ptr<bool> mAlive;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    Pump mPump{this};

    // Shared with the report thread, under mLock.
    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<std::unique_ptr<uskb>> mQueue;
    bool mResponseStarted = false;
    bool mStartAsked = false;
    bool mClosing = false;
    bool mEnded = false;
    bool mFailed = false;
    bool mWaitingForRoom = false;  // the channel holds back; sendNow follows
    std::string mDatePrefix;
};
