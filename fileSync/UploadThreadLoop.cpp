#include "fileSync/UploadThreadLoop.h"

#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/SyncProgCallback.h"

#include <chrono>
#include <string>

namespace {

const char* modeName(BackupThreadManagerIface* manager) { return manager ? "Backup" : "Sync"; }

void fail(BackupThreadManagerIface* manager, const std::string& message, const UploadThreadEnds& ends) {
    if (manager) manager->setThreadFinished(RS_SYNC_FAILED, message, false);
    ends.stopped();
}

}  // namespace

void runBackupUploadThread(const char* threadName, BackupThreadManagerIface* manager, const std::function<void()>& loop,
                           const UploadThreadEnds& ends) {
    try {
        try {
            loop();
            const int status = ends.finished();
            DlogFunc(DLOG_DEBUG, "%s finished\n", threadName);
            if (manager) manager->setThreadFinished(status, "", false);
        } catch (const IOException& e) {
            if (manager) manager->setThreadFinishedWithRetry(RS_SYNC_FAILED, e.getMessage());
            ends.stopped();
            DlogFunc(DLOG_ERROR, "%s failed %s\n", threadName, e.getMessage().c_str());
        } catch (const MsgException& e) {
            if (manager) {
                if (e.getCode() == MsgCode::InvalidTransactionId)
                    manager->setThreadFinishedWithRetry(RS_SYNC_FAILED, e.getMessage());
                else
                    manager->setThreadFinished(RS_SYNC_FAILED, e.getMessage(), e.getCode() < 1000);
            }
            ends.refused(e);
            DlogFunc(DLOG_ERROR, "%s failed %s\n", threadName, e.getMessage().c_str());
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "%s failed %s\n", threadName, e.getMessage().c_str());
            fail(manager, e.getMessage(), ends);
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s (%s): Uncaught exception %s\n", threadName, modeName(manager),
                 e.getMessage().c_str());
        fail(manager, e.getMessage(), ends);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "%s (%s): Uncaught exception of unknown type\n", threadName, modeName(manager));
        fail(manager, "unknown error", ends);
    }
}

void runCloudSyncUploadThread(const char* threadName, const std::atomic<bool>& stop, std::atomic<bool>& exited,
                              const std::function<void()>& loop, std::mutex& mutex, std::condition_variable& cond,
                              const std::function<bool()>& hasWork) {
    while (!stop) {
        try {
            loop();
        } catch (...) {
            DlogFunc(DLOG_DEBUG, "%s: got exception in its loop. Continue in thread\n", threadName);
        }
        if (!stop) {
            // The loop ended for this upload; wait for the next one.
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait_for(lock, std::chrono::seconds(1), [&] { return stop || hasWork(); });
        }
    }
    exited = true;
}
