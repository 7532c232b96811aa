/*
 * Walks a folder's files and turns synced, inactive ones back into stubs. The constructor drives
 * the pass: tryEvict puts each item through checks that go from a look at its metadata over the
 * owner's sync answer to the file lock, and what passes ends in evictFile. The evicted counter
 * feeds back into the loop, which stops once the goal is met unless forced. The lock lives in a
 * LockedFile on tryEvict's stack, so every return after it releases the file. tryEvict sets the
 * time that isFileActive measures against, so it must run first.
 */
#include "libcloudBackup/syncTransfer/EvictorWorker.h"

#include "common/Uptime.h"
#include "libcloudBackup/syncTransfer/EvictorTrace.h"
#include "libcloudBackup/syncTransfer/IEvictorDevice.h"

#include <boost/thread/thread.hpp>

#include <cerrno>
#include <cstring>

namespace {
// Rounds down: 3145727 bytes, one short of 3 MB, give 2.
long long toMB(unsigned long long bytes) { return static_cast<long long>(bytes >> 20); }
}  // namespace

// ---- LockedFile

EvictorWorker::LockedFile::LockedFile(const std::string& path, const FSUtils::FileInfo& fileInfo)
    : fullPath(path), info(fileInfo) {
    // A failed lock does not throw: the caller must look at lockFailed before it touches the file.
    // The null handle makes the destructor skip the unlock.
    if (!FSUtils::lockLocalFile(fullPath, handle)) {
        EVICTOR_TRACE("Evictor: %s lock failed: %s", fullPath.c_str(), strerror(errno));
        handle = nullptr;
        lockFailed = true;
    }
}

EvictorWorker::LockedFile::~LockedFile() {
    if (!handle) return;
    if (!FSUtils::unlockLocalFile(handle)) EVICTOR_TRACE("Evictor: unable to unlock file %s", fullPath.c_str());
}

bool EvictorWorker::LockedFile::reStub() {
    // Size and time come from the info taken before the lock, which is why tryEvict compares the
    // change time again before an ordinary file gets here.
    if (FSUtils::reStubFile(fullPath.c_str(), static_cast<long long>(info.size), info.writeTime, handle) == 0)
        return true;
    EVICTOR_TRACE("Evictor: restub(%s) failed: %s", fullPath.c_str(), strerror(errno));
    return false;
}

// ---- The pass

EvictorWorker::EvictorWorker(IEvictorOwner& evictorOwner, IFileIterator& iterator, bool dry, int hours,
                             bool forced, unsigned long long bytesToFree, ICachingModule*)
    : dryRun(dry), owner(evictorOwner), retentionHours(hours), force(forced) {
    const std::string folder = iterator.getFolderText();
    EVICTOR_TRACE("Evictor: %srun on folder %s, retention %d hours, need to evict %lld MB", dryRun ? "dry-" : "",
                  folder.c_str(), retentionHours, toMB(bytesToFree));
    while (iterator.next()) {
        // An interrupt leaves the constructor by exception here, between two files, when no file
        // is locked or half handled.
        boost::this_thread::interruption_point();
        const std::string path = iterator.getPath();
        const std::string name = iterator.getName();
        EVICTOR_VERBOSE("EvictorWorker iterator.getPath() = %s | iterator.getName() = %s", path.c_str(),
                        name.c_str());
        tryEvict(path, name);
        // Tested after each file, so the last one may overshoot: with 10 MB to free and files of 6
        // MB the pass ends after two, at 12 MB. A goal of 0 still lets one item through.
        if (!force && statistics.getEvictedSize() >= bytesToFree) break;
    }
    if (statistics.getEvictedSize() > 0)
        EVICTOR_TRACE("Evictor: %s need to clear %llu MB, evicted %llu MB", folder.c_str(), bytesToFree >> 20,
                      static_cast<unsigned long long>(statistics.getEvictedSize() >> 20));
}

void EvictorWorker::tryEvict(const std::string& dirPath, const std::string& name) {
    const std::string full = dirPath + "/" + name;
    // Taken anew for each file because a pass can last long; an old value would make files look
    // more recently used than they are.
    now = rs_calendar_time();
    FSUtils::FileInfo info;
    if (!FSUtils::getFileInfo(full.c_str(), info, false, false)) {
        // A file that vanished after it was listed is ordinary and leaves no trace; it enters no
        // counter either.
        if (errno != ENOENT && errno != ENOTDIR)
            EVICTOR_VERBOSE("Evictor: %s getFileInfo failed: %s", full.c_str(), strerror(errno));
        return;
    }
    if (info.type != FSUtils::FILE_TYPE) {
        statistics.increaseOtherSize(info.blocks);
        return;
    }
    // A change within the current second may be part of a write still going on. The test stands
    // before any look at force, so a forced pass skips such a file too.
    if (static_cast<time_t>(info.changeTime) == now) {
        statistics.increaseDirtyFilesSize(info.blocks);
        EVICTOR_TRACE("Evictor: %s just now changed, skipping", full.c_str());
        return;
    }
    if (info.size == 0) {
        statistics.increaseOtherSize(info.blocks);
        EVICTOR_VERBOSE("Evictor: %s empty, skipping", full.c_str());
        return;
    }
    // The mark decides here, whatever the blocks: a marked file holding
    // data is a stub an earlier eviction left half done.
    if (info.hasXattr && FSUtils::_isStub(full.c_str())) {
        // Neither activity nor sync is asked about here: the mark already went on in an earlier
        // eviction, and only the remaining blocks are left to free.
        if (isStubWithData(full, info)) {
            LockedFile locked(full, info);
            if (locked.lockFailed)
                statistics.increaseOpenFilesSize(info.blocks);
            else
                evictFile(locked);
        } else {
            statistics.increaseStubsSize(info.blocks);
            EVICTOR_VERBOSE("Evictor: %s Stub, skipping", full.c_str());
        }
        return;
    }
    if (!force && isFileActive(full, info)) {
        statistics.increaseDirtyFilesSize(info.blocks);
        EVICTOR_TRACE("Evictor: %s recently active, skipping", full.c_str());
        return;
    }
    // Asked in a forced pass as well: the stub keeps none of the data, so a copy the owner does
    // not call synced must stay.
    if (!owner.isFileSynced(dirPath, name, info)) {
        statistics.increaseDirtyFilesSize(info.blocks);
        return;
    }
    LockedFile locked(full, info);
    if (locked.lockFailed) {
        statistics.increaseOpenFilesSize(info.blocks);
        return;
    }
    // The checks so far ran without the lock, so the file may have been written since. A second
    // look under the lock catches that; evicting on the first one alone could drop data that was
    // never synced.
    FSUtils::FileInfo again;
    if (!FSUtils::getFileInfo(full.c_str(), again, false, false)) {
        if (errno != ENOENT && errno != ENOTDIR)
            EVICTOR_VERBOSE("Evictor: %s getFileInfo failed: %s", full.c_str(), strerror(errno));
        return;
    }
    if (again.changeTime != info.changeTime) {
        statistics.increaseDirtyFilesSize(info.blocks);
        EVICTOR_TRACE("Evictor: %s just changed before lock, skipping", full.c_str());
        return;
    }
    // Activity is judged again from the fresh info, since a read moves the access time without
    // touching the change time compared above.
    if (force || !isFileActive(full, again)) {
        evictFile(locked);
        return;
    }
    statistics.increaseDirtyFilesSize(info.blocks);
    EVICTOR_TRACE("Evictor: %s was active right before lock,  skipping", full.c_str());
}

bool EvictorWorker::isStubWithData(const std::string& fullPath, const FSUtils::FileInfo& info) {
    // A stub of 16 blocks or fewer is taken as finished without a look at its data; from 17 on
    // isEmptyData decides.
    if (info.blocks <= 16) {
        EVICTOR_VERBOSE("Evictor: %s Stub with low blocks count, skipping", fullPath.c_str());
        return false;
    }
    bool empty = false;
    // Without an answer the stub is left alone.
    if (FSUtils::isEmptyData(fullPath.c_str(), empty) != 0) return false;
    if (empty) {
        EVICTOR_VERBOSE("Evictor: %s Stub with no data, skipping", fullPath.c_str());
        return false;
    }
    EVICTOR_VERBOSE("Evictor: %s Stub with %lld blocks. Did Evictor crash earlier?", fullPath.c_str(),
                    static_cast<long long>(info.blocks));
    return true;
}

void EvictorWorker::evictFile(LockedFile& file) {
    EVICTOR_TRACE("Evictor: %s Evicting", file.fullPath.c_str());
    // The blocks are counted as if evicted, so that a dry run reaches its goal and ends the loop
    // like a real one.
    if (dryRun) {
        EVICTOR_TRACE("Evictor: dry run: evict %s", file.fullPath.c_str());
        statistics.increaseEvictedSize(file.info.blocks);
        return;
    }
    // Counted only once the stub is made, so a failed attempt does not bring the pass nearer to
    // its goal.
    if (file.reStub()) statistics.increaseEvictedSize(file.info.blocks);
}

bool EvictorWorker::isFileActive(const std::string& fullPath, const FSUtils::FileInfo& info) {
    const time_t atime = static_cast<time_t>(info.accessTime);
    // Whole hours, cut off: with a retention of 24, a file read 23 hours 59 minutes ago gives 23
    // and is active, while one read exactly 24 hours ago is not. An access time ahead of the clock
    // gives zero or less and so counts as active under any positive retention.
    const long hours = static_cast<long>((now - atime) / 3600);
    if (gDLevel & DBG_EVICTOR_VERBOSE) {
        const std::string times = fileTimesString(now, atime, static_cast<time_t>(info.changeTime));
        DlogFunc(DLOG_DEBUG, "Evictor: %s times: %s", fullPath.c_str(), times.c_str());
    }
    if (hours < retentionHours) {
        EVICTOR_VERBOSE("Evictor: File is active: Hours since activity %ld < retention %d", hours, retentionHours);
        return true;
    }
    EVICTOR_VERBOSE("Evictor: File not active: Hours since activity %ld >= retention %d", hours, retentionHours);
    return false;
}

std::string EvictorWorker::fileTimesString(time_t nowTime, time_t atime, time_t ctime) {
    auto local = [](time_t t) {
        struct tm parts;
        char text[32] = "";
        // localtime_r answers null for a time it cannot break down; the text then stays empty.
        if (localtime_r(&t, &parts)) strftime(text, sizeof text, "%y-%m-%d %T ", &parts);
        return std::string(text);
    };
    return "\n\tnow  =" + local(nowTime) + "\n\tatime=" + local(atime) + "\n\tctime=" + local(ctime);
}
