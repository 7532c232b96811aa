#pragma once
// What the synced-file download benchmarks share: the size knob, and one
// stepwise download of a cloud file (map file, then one chunk request per
// step) through a concurrent download manager, timed to its end.
#include "bench/TransferBenchPortal.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace transferbench {

// The file size in bytes: the MiB the variable names, else defaultMb.
inline long long fileBytesFrom(const char* variable, long long defaultMb) {
    const char* mb = std::getenv(variable);
    const long long value = mb ? std::atoll(mb) : defaultMb;
    return (value > 0 ? value : defaultMb) << 20;
}

// The result of one download and its seconds from registration to the
// manager's end of the task.
struct StepwiseResult {
    int result = -1;
    double seconds = 0;
};

// Downloads file into target's root under the name given; version is the
// local version the task writes.
inline StepwiseResult downloadStepwise(ConcurrentDownloadManager& manager, Session& session, CloudFolder& folder,
                                       CloudFile& file, const std::string& name, LocalFS& target,
                                       const std::string& version) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Owned by the manager from registration on.
    struct Forward : DownloadTaskCallback {
        explicit Forward(Signal& signal) : signal(signal) {}
        void taskFinished() override {
            std::lock_guard<std::mutex> lock(signal.mutex);
            signal.done = true;
            signal.changed.notify_all();
        }
        Signal& signal;
    };
    const auto start = std::chrono::steady_clock::now();
    const FileDownload download{&folder, name, &file, nullptr, &target, &target, version, OVERWRITE_ALWAYS, false};
    PendingSyncFile task(&session.link().client(), &session.sync(), download, {},
                         SyncedFolderDownload{nullptr, nullptr, nullptr, new PortalSyncKnowledgeData(), true},
                         session.link().client().getChunkThrottle());
    Signal done;
    manager.registerBgDownloadTask(&task, new Forward(done));
    {
        std::unique_lock<std::mutex> lock(done.mutex);
        done.changed.wait(lock, [&] { return done.done; });
    }
    StepwiseResult out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.result = task.getResult();
    return out;
}

}  // namespace transferbench
