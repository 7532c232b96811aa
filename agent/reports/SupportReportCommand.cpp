/*
 * Builds the archive on one thread while the main loop sends it. doEnd checks the session and
 * starts prepareZipFile, which gathers a file list and feeds it to the zipper within the budget.
 * Blocks pass through write into mQueue, and each write posts mPump, whose pump starts the
 * response once and then sends from the front of the queue. Both sides meet only under mLock and
 * wake each other through mChanged, so a slow client slows the zipping down.
 */
#include "agent/reports/SupportReportCommand.h"

#include "agent/reports/OutputStreamWrapper.h"
#include "agent/reports/SupportReportBudget.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FileZipper.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/uskb.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISUtil.h"
#include "libagent/ServiceDispatcher.h"

#include <cstring>
#include <ctime>

bool SupportReportCommand::mHasInstance = false;

namespace {

constexpr int kHeadroom = 16;
constexpr E_SessionSource kWebSessionSource = 15;
const char kInterrupted[] = "Sending support report was interupted";
const char kFailed[] = "Sending support report failed";
const char kDbDefaults[] = "db-defaults.xml";

std::string datePrefix() {
    const time_t now = rs_calendar_time();
    tm local;
    char text[32];
    // With no usable local time the prefix is empty and the file name begins with the host name.
    if (!localtime_r(&now, &local) || strftime(text, sizeof text, "%Y_%m_%d-", &local) == 0) return std::string();
    return text;
}

// The host name goes into a quoted header value as it stands otherwise.
std::string headerSafe(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '"') out += c;
    return out;
}

std::string configText(DB* db, const char* path) {
    try {
        // A missing value and a failed read both come back as an empty string, so callers need no
        // error path.
        return db->get(path, nullptr, false, false).value("");
    } catch (const Exception&) {
        return std::string();
    }
}

}  // namespace

SupportReportCommand::SupportReportCommand(const std::string& text, DB* db)
    : mText(text), mDB(db), mAlive(std::make_shared<bool>(true)) {
    mHasInstance = true;
}

// The flag falls first, so a pump still on the call stack sees that its object is gone. The join
// must come before the members the thread uses are destroyed.
SupportReportCommand::~SupportReportCommand() {
    *mAlive = false;
    stopThread();
    mHasInstance = false;
}

void SupportReportCommand::doStart() { mRunning = true; }

void SupportReportCommand::doRcvBody(uskb* piece) { delete piece; }

void SupportReportCommand::doEnd() {
    const NASSession* session = mCurRequest ? mCurRequest->mSession : nullptr;
    if (!session) return;
    // Larger values mean weaker rights here, so anything above PERM_READ is refused.
    if (session->getPermission() > PERM_READ) {
        errorResponse("You do not have sufficient permissions to perform this operation");
        return;
    }
    // Assigning to a thread that is still joinable would terminate the process, so a second call
    // starts nothing.
    if (!mThread.joinable()) mThread = std::thread(&SupportReportCommand::prepareZipFile, this);
}

void SupportReportCommand::doAbort() { stopThread(); }

void SupportReportCommand::stopThread() {
    {
        // Changing the flag under the lock keeps a waiter from missing the wake-up between its
        // test and its sleep. The lock is released before the join, because the report thread
        // needs it to wake and leave.
        std::lock_guard<std::mutex> lock(mLock);
        mRunning = false;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
    // After the join no write can post the pump again, so this cancel is final.
    ServiceDispatcher::instance()->cancelDeferred(&mPump);
}

void SupportReportCommand::errorResponse(const std::string& message) {
    AAPIResponse response;
    response.mStatus = AAPI_RC_FAILURE;
    response.mContentType = AAPI_CT_XML;
    AAPISUtil::sendWholeResponse(mChannel, mCurRequest, response, AAPISUtil::createRcResponse(1, message),
                                 "SupportReport", [] {});
}

void SupportReportCommand::prepareZipFile() {
    ReportFileList list;
    {
        FileZipper zipper(new OutputStreamWrapper(this));
        std::string multiUser;
        if (configText(mDB, "/status/agent/isMultiUserMode") == "true")
            multiUser = configText(mDB, "/status/agent/multiUserName");
        try {
            ListFiles(Paths::get(PathId::LogDir), list, std::string(), "zovra-log");
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "ListFiles error: \"%s\"\n", e.what());
        }
        // This file is added by hand, not through ListFiles, so it is in the list even if listing
        // the logs failed.
        list.push_back(ReportFile{StringUtils::concatPath(Paths::get(PathId::EtcDir).c_str(), kDbDefaults), kDbDefaults});
        std::vector<std::string> homes;
        try {
            collectUserHomes(Paths::get(PathId::UsersRoot), multiUser, homes);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "ListFiles error: \"%s\"\n", e.what());
        }
        for (const std::string& home : homes) {
            try {
                // The last path part names the folder in the archive: "/data/anna" gives
                // "Users/anna". Without a slash, npos + 1 is 0 and the whole string is used.
                ListFiles(home, list, std::string(), "Users/" + home.substr(home.find_last_of('/') + 1),
                          Paths::get(PathId::UserAppDataDir));
            } catch (const Exception& e) {
                DlogFunc(DLOG_DEBUG, "ListFiles error: \"%s\"\n", e.what());
            }
        }
        SupportReportBudget budget;
        for (auto& file : list) {
            // A file that failed part way was read as far as its size, too.
            uint64_t size = 0;
            const FileZipper::Listed listed{static_cast<uint64_t>(file.dev), static_cast<uint64_t>(file.inode)};
            try {
                // The room is asked for anew before each file, since earlier ones have used some
                // of it. A refused file goes into the note and spends nothing.
                if (!zipper.addFile(file.name, file.path, budget.room(), &size, file.inode ? &listed : nullptr)) {
                    budget.leaveOut(file.name, size);
                    continue;
                }
            } catch (const CancelRequetException& e) {
                // A cancelled request ends the whole run, as every later block would be refused
                // too; other errors cost just the one file.
                DlogFunc(DLOG_DEBUG, "Add file to zip error. Error is \"%s\"\n", e.what());
                return;
            } catch (const Exception& e) {
                DlogFunc(DLOG_DEBUG, "Add file to zip error. Error is \"%s\"\n", e.what());
            }
            budget.spend(size);
        }
        // The note comes last because only now is it known which files were left out.
        const std::string note = budget.note();
        if (note.empty()) return;
        try {
            zipper.addText(SupportReportBudget::kNoteName, note);
        } catch (const Exception& e) {
            DlogFunc(DLOG_DEBUG, "Add file to zip error. Error is \"%s\"\n", e.what());
        }
    }
}

// Call with mLock held, since mFailed is guarded by it.
void SupportReportCommand::throwIfStopped() {
    if (!mRunning) throw CancelRequetException(kInterrupted);
    if (mFailed) throw CancelRequetException(kFailed);
}

void SupportReportCommand::write(const char* data, int length) {
    {
        std::unique_lock<std::mutex> lock(mLock);
        throwIfStopped();
        // The first block asks for the response. The date is stored before the lock is released,
        // so the main thread finds it ready.
        if (!mStartAsked) {
            mStartAsked = true;
            mDatePrefix = datePrefix();
        }
        // With eight blocks queued this sleeps until pump removes one. A stop or a failure ends
        // the wait as well, hence the second check.
        mChanged.wait(lock, [this] { return !mRunning || mFailed || mQueue.size() < kMaxQueued; });
        throwIfStopped();
        std::unique_ptr<uskb> piece(uskb::alloc_uskb(length, kHeadroom));
        if (!piece) throw CancelRequetException(kFailed);
        std::memcpy(piece->data(), data, static_cast<size_t>(length));
        piece->put(length);
        mQueue.push_back(std::move(piece));
    }
    ServiceDispatcher::instance()->execLater(&mPump);
}

void SupportReportCommand::endResponse() {
    std::unique_lock<std::mutex> lock(mLock);
    throwIfStopped();
    // Covers an archive that produced no block: the response must still be started before it can
    // end.
    if (!mStartAsked) {
        mStartAsked = true;
        mDatePrefix = datePrefix();
    }
    mClosing = true;
    ServiceDispatcher::instance()->execLater(&mPump);
    // Every queued block reaches the client before the response ends.
    mChanged.wait(lock, [this] { return mEnded || !mRunning || mFailed; });
    // Once mEnded is set the response counts as complete, even if a stop arrives at the same
    // moment.
    if (!mEnded) throwIfStopped();
}

void SupportReportCommand::startArchiveResponse() {
    AAPIResponse response;
    response.mStatus = AAPI_RC_OK;
    response.mContentType = AAPI_CT_XML;
    // Only web sessions get the zip type and a download name, such as "2024_05_07-nas.zip"; others
    // keep the XML type.
    if (mCurRequest->mSession && mCurRequest->mSession->getSource() == kWebSessionSource) {
        response.mContentType = AAPI_CT_ZIP;
        response.mLines.push_back("Cache-control: private, max-age=0, must-revalidate");
        response.mLines.push_back("Content-Disposition:attachment;filename=\"" + mDatePrefix +
                                  headerSafe(configText(mDB, "/config/device/hostname")) + ".zip\"");
        response.mLines.push_back("Pragma: no-cache");
    }
    mChannel->startResponse(mCurRequest, &response);
}

void SupportReportCommand::pump() {
    // A channel call may drop the request, and the server deletes this
    // responder inside it: nothing of it is touched after such a call
    // unless it is still alive.
    const std::shared_ptr<bool> alive = mAlive;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mRunning || mFailed) return;
        // Marked as started before the channel is called, so no later pump starts it twice.
        if (mStartAsked && !mResponseStarted) start = mResponseStarted = true;
    }
    if (start) {
        startArchiveResponse();
        if (!*alive) return;
    }
    for (;;) {
        uskb* piece = nullptr;
        {
            std::lock_guard<std::mutex> lock(mLock);
            // While the channel holds back, pumps posted by write leave here; sendNow clears the
            // flag.
            if (!mRunning || mFailed || mWaitingForRoom) return;
            if (mQueue.empty()) {
                if (!mClosing || mEnded) return;
                mEnded = true;
            } else {
                // The queue keeps the block during the send, so one that would block stays in
                // front and is offered again.
                piece = mQueue.front().get();
            }
        }
        if (!piece) {
            // Notified before the channel call, because this object may be gone after it.
            mChanged.notify_all();
            mChannel->endResponse(mCurRequest);
            return;
        }
        // Sent without mLock: if the call deletes this responder, stopThread takes that same lock.
        const int rc = mChannel->sendResponseBody(mCurRequest, piece, this);
        if (!*alive) return;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (rc == kAsyncWouldBlock) {
                mWaitingForRoom = true;
                return;
            }
            // Taken, or freed with the dropped request.
            (void)mQueue.front().release();
            // Ownership was released first, otherwise popping would free the block a second time.
            mQueue.pop_front();
            if (rc != kAsyncOK) {
                if (rc != kAsyncIOError)
                    DlogFunc(DLOG_ERROR, "send_rc == kAsyncOK || send_rc == kAsyncWouldBlock || send_rc == kAsyncIOError\n");
                // Makes the next write or endResponse throw, which ends the report thread's work.
                mFailed = true;
            }
        }
        mChanged.notify_all();
        if (rc != kAsyncOK) return;
    }
}

void SupportReportCommand::sendNow() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Must be cleared before pumping, or pump would return at once.
        mWaitingForRoom = false;
    }
    pump();
}
