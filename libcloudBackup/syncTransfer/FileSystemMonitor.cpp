/*
 * Runs a loop that sleeps until a space listener or locked file is registered, makes one pass over
 * them and pauses before looking again. Registrations change a folder's record under that
 * collection's own mutex and then call wake. A pass copies what is registered, tests it with no
 * lock held, and takes an entry out before asking the engine to retry, so one registered anew
 * during the retry survives. Folder records are created on first use and live as long as the
 * monitor, so pointers to them stay valid after foldersMutex is released. Once stopped, a monitor
 * cannot run again.
 */
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/UptimeWait.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitorServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <sys/statvfs.h>

#include <boost/thread/thread.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Counts f_bavail, the blocks open to unprivileged users, in units of f_frsize. The cast comes
// first so that the product is computed as unsigned long long: 1000 blocks of 4096 bytes give
// 4096000.
unsigned long long availableBytes(const std::string& path) {
    struct statvfs fs;
    if (::statvfs(path.c_str(), &fs) != 0)
        throw std::system_error(errno, std::generic_category(), "statvfs " + path);
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

using Lock = std::lock_guard<std::mutex>;

}  // namespace

FileSystemMonitor::FileSystemMonitor(FileSystemMonitorServices* services)
    : wakeup(std::make_unique<boost::condition_variable_any>()),
      stopMutex(std::make_unique<std::mutex>()),
      listenersMutex(std::make_unique<std::mutex>()),
      lockedMutex(std::make_unique<std::mutex>()),
      specialMutex(std::make_unique<std::mutex>()),
      foldersMutex(std::make_unique<std::mutex>()),
      cloudSync(services),
      spaceQuery(&availableBytes) {}

FileSystemMonitor::~FileSystemMonitor() = default;

// Taking stopMutex keeps the notify from falling between runMonitor's check of its condition and
// its sleep, where it would be lost. Callers must have released listenersMutex and lockedMutex,
// since the wait condition takes those while stopMutex is held.
void FileSystemMonitor::wake() {
    Lock lock(*stopMutex);
    wakeup->notify_all();
}

// Evaluated by runMonitor's wait with stopMutex held. Special file conflicts do not count, as a
// pass does nothing about them.
bool FileSystemMonitor::anythingWaits() {
    std::vector<FolderMonitorData*> all;
    {
        // Only pointers are gathered under this lock. Keeping it while taking listenersMutex would
        // reverse the order used by the registering methods and could deadlock.
        Lock lock(*foldersMutex);
        for (auto& [id, data] : folders) all.push_back(data.get());
    }
    for (FolderMonitorData* data : all) {
        {
            Lock lock(*listenersMutex);
            if (!data->spaceListeners.empty()) return true;
        }
        Lock lock(*lockedMutex);
        if (!data->lockedFiles.empty()) return true;
    }
    return false;
}

// Returns once the stop flag is set, or when the inner handler rethrows a failure it does not
// recognise; the outer handlers log that one and the loop ends.
void FileSystemMonitor::runMonitor(SyncCacheWriter* writer) {
    if (mShouldStop) return;
    try {
        while (!mShouldStop) {
            try {
                {
                    std::unique_lock<std::mutex> lock(*stopMutex);
                    // A registration made between the check and the wait
                    // finds the lock held and wakes the wait.
                    wakeup->wait(lock, [&] { return mShouldStop || anythingWaits(); });
                }
                if (mShouldStop) break;
                // Runs with stopMutex released, so registrations and stopMonitor are not held up
                // by file system or engine calls.
                checkOnce(writer);
            } catch (...) {
                // Recognised failures, interruption included, are logged and the loop carries on
                // after the pause.
                const CaughtFailure failure = CaughtFailure::current();
                if (failure.isException())
                    DlogFunc(DLOG_ERROR, "runMonitor failure: %s (mShouldStop=%d)", failure.fullText().c_str(),
                             static_cast<int>(mShouldStop));
                else if (failure.kind() == CaughtFailure::Kind::Interrupted)
                    DlogFunc(DLOG_ERROR, "runMonitor interrupted (mShouldStop=%d)", static_cast<int>(mShouldStop));
                else if (failure.is<boost::thread_exception>())
                    DlogFunc(DLOG_ERROR, "runMonitor boost failure: %s (mShouldStop=%d)", failure.what().c_str(),
                             static_cast<int>(mShouldStop));
                else if (failure.is<std::exception>())
                    DlogFunc(DLOG_ERROR, "runMonitor std failure: %s (mShouldStop=%d)", failure.what().c_str(),
                             static_cast<int>(mShouldStop));
                else
                    failure.rethrow();
            }
            // Also after a failed pass, so that a lasting failure does not
            // spin.
            if (mShouldStop) break;
            // Pauses for 30 * 1000 = 30000 ms. The predicate tests the stop flag alone, so a
            // registration made now does not satisfy it and waits for the next pass.
            rs_wait_uptime_on(*stopMutex, *wakeup, rs_uptime_ms(), static_cast<unsigned>(PASS_INTERVAL_SECONDS) * 1000u,
                              [&] { return mShouldStop.load(); });
        }
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "runMonitor: Uncaught exception %s", ex.getFullText().c_str());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "runMonitor: Uncaught exception of unknown type");
    }
}

void FileSystemMonitor::checkOnce(SyncCacheWriter* writer) {
    // Counted before the work, so a pass that fails part way is included.
    ++passes;
    std::vector<std::pair<long long, FolderMonitorData*>> all;
    {
        Lock lock(*foldersMutex);
        for (auto& [id, data] : folders) all.emplace_back(id, data.get());
    }
    for (const auto& [folderId, data] : all) {
        std::shared_ptr<TransferFolder> folder = cloudSync->getTransferFolder(folderId);
        // A folder the engine no longer has is skipped, and its entries stay registered.
        if (!folder) continue;
        std::map<std::string, long long> listeners;
        {
            Lock lock(*listenersMutex);
            // Copied because unregisterSpaceListener below takes this same mutex and changes the
            // map being walked.
            listeners = data->spaceListeners;
        }
        for (const auto& [path, needed] : listeners) {
            try {
                const unsigned long long available = spaceQuery(folder->getRealPath());
                // Strictly more is required: a need of 1000 bytes stays registered with 1000
                // available and is released at 1001.
                if (available > static_cast<unsigned long long>(needed)) {
                    // Taken out before the retry: its download may be refused
                    // again on another thread, and that need must stay.
                    unregisterSpaceListener(folderId, path);
                    cloudSync->onDownloadRetry(folder.get(), ExceptionsTypes::NoDiskSpaceAvailable);
                }
            } catch (const Exception& ex) {
                DlogFunc(DLOG_ERROR, "Failed in Disk Space monitor. Error: %s", ex.getFullText().c_str());
            }
        }
    }

    std::vector<std::pair<long long, std::string>> opened;
    for (const auto& [folderId, data] : all) {
        std::shared_ptr<TransferFolder> folder = cloudSync->getTransferFolder(folderId);
        if (!folder) continue;
        std::vector<std::string> locked;
        {
            Lock lock(*lockedMutex);
            // Copied so that the files are tried without lockedMutex, which registering threads
            // need.
            locked.assign(data->lockedFiles.begin(), data->lockedFiles.end());
        }
        for (const std::string& path : locked)
            if (FSUtils::tryOpenFile(folder->getRealPath() + "/" + path)) opened.emplace_back(folderId, path);
    }
    // fileClosed removes the entry itself, and does nothing if it has gone since the copy, for
    // example through removeLockedFile or stopMonitor.
    for (const auto& [folderId, path] : opened) fileClosed(folderId, path, writer);
}

// Signals the thread but does not wait for it to end.
void FileSystemMonitor::stopMonitor() {
    {
        Lock lock(*stopMutex);
        // Set under stopMutex so that the thread cannot read the old value and then sleep through
        // the notify.
        mShouldStop = true;
        wakeup->notify_all();
    }
    std::vector<FolderMonitorData*> all;
    {
        Lock lock(*foldersMutex);
        for (auto& [id, data] : folders) all.push_back(data.get());
    }
    {
        Lock lock(*listenersMutex);
        // Only the contents are dropped. The records stay, since a pass still under way may hold
        // pointers to them.
        for (FolderMonitorData* data : all) data->spaceListeners.clear();
    }
    {
        Lock lock(*lockedMutex);
        for (FolderMonitorData* data : all) data->lockedFiles.clear();
    }
    Lock lock(*specialMutex);
    for (FolderMonitorData* data : all) data->specialFileConflicts.clear();
}

void FileSystemMonitor::registerSpaceListener(long long folderId, const std::string& path, long long neededBytes) {
    {
        Lock lock(*listenersMutex);
        FolderMonitorData* data = getOrCreateFolderMonitorData(folderId);
        auto stored = data->spaceListeners.find(path);
        // The smallest need wins: with 500 stored, 800 changes nothing and 300 replaces it. A
        // stored 0 counts as no need and is overwritten.
        if (stored == data->spaceListeners.end() || stored->second == 0 || neededBytes < stored->second)
            data->spaceListeners[path] = neededBytes;
    }
    wake();
}

// An unknown folder is ignored and gets no record.
void FileSystemMonitor::unregisterSpaceListener(long long folderId, const std::string& path) {
    Lock lock(*listenersMutex);
    if (FolderMonitorData* data = getFolderMonitorData(folderId)) data->spaceListeners.erase(path);
}

long long FileSystemMonitor::getSpaceNeed(long long folderId, const std::string& path) {
    Lock lock(*listenersMutex);
    FolderMonitorData* data = getFolderMonitorData(folderId);
    if (!data) return 0;
    auto stored = data->spaceListeners.find(path);
    return stored == data->spaceListeners.end() ? 0 : stored->second;
}

// A path already in the set is kept once, but the monitor is woken all the same.
void FileSystemMonitor::registerLockedFile(long long folderId, const std::string& relativePath) {
    {
        Lock lock(*lockedMutex);
        getOrCreateFolderMonitorData(folderId)->lockedFiles.insert(relativePath);
    }
    wake();
}

void FileSystemMonitor::removeLockedFile(long long folderId, const std::string& relativePath) {
    Lock lock(*lockedMutex);
    if (FolderMonitorData* data = getFolderMonitorData(folderId)) data->lockedFiles.erase(relativePath);
}

bool FileSystemMonitor::isFileLocked(long long folderId, const std::string& relativePath) {
    Lock lock(*lockedMutex);
    FolderMonitorData* data = getFolderMonitorData(folderId);
    return data && isPathInSet(relativePath, data->lockedFiles);
}

void FileSystemMonitor::fileClosed(long long folderId, const std::string& relativePath, SyncCacheWriter* writer) {
    // Taken out before the engine and the cache are called: a download that
    // holds the cache's locks may be registering a locked file meanwhile,
    // and a file locked again after the retry must stay registered.
    {
        Lock lock(*lockedMutex);
        FolderMonitorData* data = getFolderMonitorData(folderId);
        // The erase decides who resumes the file: of two callers for one path, the second finds
        // nothing and returns, so the retry is asked for once.
        if (!data || !data->lockedFiles.erase(relativePath)) return;
    }
    std::shared_ptr<TransferFolder> folder = cloudSync->getTransferFolder(folderId);
    if (!folder) return;
    cloudSync->onDownloadRetry(folder.get(), ExceptionsTypes::FileLocked);
    folder->folderLocalFileSystemUpdateFile(relativePath, writer);
}

void FileSystemMonitor::addSpecialFileConflict(long long folderId, const std::string& fullCloudName) {
    Lock lock(*specialMutex);
    getOrCreateFolderMonitorData(folderId)->specialFileConflicts.insert(fullCloudName);
}

int FileSystemMonitor::isFolderInSpecialFileConflict(long long folderId, const std::string& fullCloudName) {
    Lock lock(*specialMutex);
    FolderMonitorData* data = getFolderMonitorData(folderId);
    // The && binds before the ?:, so a folder without a record gives NO_CONFLICT.
    return data && isPathInSet(fullCloudName, data->specialFileConflicts) ? SPECIAL_FILE_CONFLICT : NO_CONFLICT;
}

// Matches whole strings only: a set holding "a" does not match "a/b".
bool FileSystemMonitor::isPathInSet(const std::string& path, const std::unordered_set<std::string>& set) {
    return set.count(path) > 0;
}

// The caller already holds the mutex of the collection it will touch; foldersMutex guards the map
// alone. It is needed because callers under different collection mutexes may ask for the same new
// folder at once.
FileSystemMonitor::FolderMonitorData* FileSystemMonitor::getOrCreateFolderMonitorData(long long folderId) {
    Lock lock(*foldersMutex);
    std::unique_ptr<FolderMonitorData>& data = folders[folderId];
    if (!data) data = std::make_unique<FolderMonitorData>();
    return data.get();
}

// Null for an unknown folder. Contents may be touched only under their collection's mutex, which
// outlasts the lock taken here.
FileSystemMonitor::FolderMonitorData* FileSystemMonitor::getFolderMonitorData(long long folderId) {
    Lock lock(*foldersMutex);
    auto found = folders.find(folderId);
    return found == folders.end() ? nullptr : found->second.get();
}
