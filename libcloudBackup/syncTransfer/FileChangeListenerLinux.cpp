/*
 * Turns the raw events of a FileChangeStream into changes the engine can act on. Construction
 * starts the stream and a thread that waits for batches; checkEventFlags sorts each event,
 * handleItem compares the disk with the cache to decide what happened, and report puts the result
 * into the engine's change map. commitFileChangesMap then has the map worked through and arranges
 * the next tick. Directories that appear are watched and walked, because items can land in them
 * before their watch stands. stop must end the thread before the borrowed handlers go away.
 */
#include "libcloudBackup/syncTransfer/FileChangeListenerLinux.h"

#include "common/BoostThread.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/ExcludeHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeMapHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeOverflowHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeThreadFailureHandler.h"
#include "libcloudBackup/syncTransfer/PlacedFiles.h"
#include "libcloudBackup/syncTransfer/eFileChangeAction.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// A longer root is cut to this many bytes before getDevInfo looks for its device.
constexpr size_t kMaxDevPath = 1024;

}  // namespace

FileChangeListenerLinux::FileChangeListenerLinux(long long id, const std::string& root, LocalFS* fs,
                                                 SyncCacheReader* cacheReader, const FileChangeHandlers& handlers,
                                                 std::unique_ptr<FileChangeStream> eventStream, PlacedFiles* placed)
    : folderId(id),
      localFS(fs),
      reader(cacheReader),
      stream(std::move(eventStream)),
      rootPath(root),
      mapHandler(handlers.mapHandler),
      overflowHandler(handlers.overflowHandler),
      excludeHandler(handlers.excludeHandler),
      failureHandler(handlers.failureHandler),
      placedFiles(placed) {
    while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
    // Must come last: it starts the thread, which uses the handlers and relies on a root without
    // trailing slashes when it cuts paths.
    initWatchDir();
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
FileChangeListenerLinux::~FileChangeListenerLinux() { stop(); }

void FileChangeListenerLinux::stop() {
    // The flag goes first, so that a thread coming back from its wait leaves the loop and reports
    // no failure on the way out. The join then makes sure no handler is called after stop returns.
    // A second call finds nothing joinable and passes through.
    stopping = true;
    if (stream) stream->stop();
    if (thread && thread->mThread && thread->mThread->joinable()) {
        thread->mThread->interrupt();
        thread->mThread->join();
    }
}

int FileChangeListenerLinux::initWatchDir() {
    DlogFunc(DLOG_DEBUG, "initWatchDir: Add watch for %s folderID %lld", rootPath.c_str(), folderId);
    // Neither failure path starts a thread, which stop allows for.
    if (getDevInfo() != 0) return 1;
    // A stream handed to the constructor is used as it is; one is created only when none was
    // given.
    if (!stream) stream = FileChangeStream::create(rootPath);
    if (!stream->start()) {
        DlogFunc(DLOG_ERROR, "failed to create the stream for: %s\n", rootPath.c_str());
        return -2;
    }
    watching = true;
    boost::function<void()> body = [this] { threadGetFileChanges(); };
    thread = std::make_unique<BoostThread>(body);
    return 0;
}

int FileChangeListenerLinux::getDevInfo() {
    device = 0;
    // The root, or its nearest existing ancestor.
    std::string probe = rootPath.substr(0, kMaxDevPath);
    // Climbs one directory at a time: for /data/a/b with only /data on disk it tries /data/a/b,
    // then /data/a, then /data, and keeps that one's device.
    for (;;) {
        struct stat st;
        if (::lstat(probe.c_str(), &st) == 0) {
            device = st.st_dev;
            return 0;
        }
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || probe == "/") return -1;
        // Below the file system's root the slash is at 0; keeping one character leaves "/" to try
        // instead of an empty path.
        probe.resize(slash == 0 ? 1 : slash);
    }
}

void FileChangeListenerLinux::threadGetFileChanges() {
    try {
        std::vector<FileChangeStream::Event> batch;
        bool tick = false;
        // A listener deleted before its thread got here ends at once.
        while (!stopping && stream->wait(batch, tick)) {
            if (!batch.empty()) handleEvents(batch);
            // Commits on a tick or once something was reported, so a batch of ignored events
            // causes no call.
            if (!stopping && (tick || reportedSinceCommit)) commitFileChangesMap();
        }
        DlogFunc(DLOG_DEBUG, "threadGetFileChanges finished");
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "threadGetFileChanges: Uncaught exception %s", ex.getFullText().c_str());
        if (!stopping) failureHandler->handleThreadError();
    } catch (...) {
        // The interrupt sent by stop also ends up here, as boost::thread_interrupted; the stopping
        // flag, set before it, keeps a normal end from being reported as a failure.
        DlogFunc(DLOG_ERROR, "threadGetFileChanges: Uncaught exception of unknown type");
        if (!stopping) failureHandler->handleThreadError();
    }
}

void FileChangeListenerLinux::handleEvents(const std::vector<FileChangeStream::Event>& batch) {
    // An Exception gives up the rest of the batch and is reported, but the thread goes on to its
    // next wait. Other types pass through to threadGetFileChanges and end it.
    try {
        for (const FileChangeStream::Event& event : batch) {
            if (halted()) break;
            switch (checkEventFlags(event.path, event.flags)) {
                case EVENT_ITEM:
                    handleItem(event.path, (event.flags & FileChangeStream::ITEM_IS_DIR) != 0, event.flags,
                               event.cookie);
                    break;
                case EVENT_OVERFLOW:
                    // While the flag stands, further overflows are not reported again.
                    // reportedSinceCommit is set although no file was inserted, so that a commit
                    // follows.
                    if (!overflowReported) {
                        overflowReported = true;
                        reportedSinceCommit = true;
                        overflowHandler->handleOverflow(folderId);
                    }
                    break;
                default: break;
            }
        }
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "threadGetFileChanges failed: %s", ex.getFullText().c_str());
        if (!stopping) failureHandler->handleThreadError();
    }
}

int FileChangeListenerLinux::checkEventFlags(const std::string& path, uint32_t flags) {
    // The order of the tests counts when flags are combined: the end of history and a changed root
    // are settled before the scan flag is looked at.
    if (flags & FileChangeStream::HISTORY_DONE) {
        DlogFunc(DLOG_DEBUG, "Done processing historical events for path: %s\n", path.c_str());
        return EVENT_IGNORE;
    }
    if (flags & FileChangeStream::ROOT_CHANGED) {
        struct stat st;
        // An unmounted root leaves its mount point behind: gone all the same.
        if ((flags & FileChangeStream::ROOT_GONE) || ::stat(rootPath.c_str(), &st) != 0) {
            DlogFunc(DLOG_ERROR, "Root path %s no longer exists!\nNew total size: 0\n", rootPath.c_str());
            return EVENT_IGNORE;
        }
        DlogFunc(DLOG_DEBUG, "Root path %s now exists!\n", rootPath.c_str());
        // Changes made while the root was away may have gone unseen, so its return is answered
        // like lost events.
        return EVENT_OVERFLOW;
    }
    if (!(flags & FileChangeStream::MUST_SCAN_SUBDIRS)) return EVENT_ITEM;
    if (flags & FileChangeStream::USER_DROPPED)
        DlogFunc(DLOG_ERROR, "checkEventFlags: BAD NEWS! We dropped events.\n");
    else if (flags & FileChangeStream::KERNEL_DROPPED)
        DlogFunc(DLOG_ERROR, "checkEventFlags: REALLY BAD NEWS! The kernel dropped events.\n");
    DlogFunc(DLOG_ERROR, "checkEventFlags: MustScanSubDirs flag is on. Setting overflow\n");
    return EVENT_OVERFLOW;
}

void FileChangeListenerLinux::handleItem(const std::string& path, bool isDirHint, uint32_t flags, uint32_t cookie) {
    // Byte comparison, ending at a separator: "/a/bc" is not below "/a/b".
    if (path.compare(0, rootPath.size(), rootPath) != 0 ||
        (path.size() > rootPath.size() && path[rootPath.size()] != '/')) {
        DlogFunc(DLOG_ERROR, "FileChangeListener::handleItem got event for wrong path: %s", path.c_str());
        return;
    }
    // This is the root itself, with or without a slash after it. Past this test at least one
    // character follows the separator, which the cuts at size + 1 below need.
    if (path.size() <= rootPath.size() + 1) {
        DlogFunc(DLOG_WARNING, "FileChangeListener::handleItem empty path, ignore event");
        return;
    }
    // The mark is ten characters long and may stand anywhere in the path, so whatever lies inside
    // a temp folder is skipped along with the folder.
    if (path.size() >= 10 && path.find(".zovra.tmp") != std::string::npos) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "FileChangeListener: skipping temp folder %s", path.c_str());
        return;
    }
    // Only the arrival itself: a write that follows it is the user's.
    if ((flags & FileChangeStream::ITEM_MOVED_TO) && !isDirHint && isOwnPlacement(path)) return;
    // The extra 1 skips the separator: with root /data/s the path /data/s/a/b.txt gives a/b.txt.
    const std::string cloudName = FSUtils::getMacFullCloudName(rootPath, path.substr(rootPath.size() + 1));
    std::string dirPath;
    std::string name;
    localFS->parseFullFileName(cloudName, dirPath, name);

    FileUniqueId id;
    // An event can be handled well after it was raised, so what follows goes by the disk as it is
    // now and uses the flags only to interpret that.
    const FSUtils::ItemPresence presence = FSUtils::getItemPresence(path.c_str(), &id);
    if (presence == FSUtils::ITEM_UNREADABLE) {
        // Only a missing item may become a deletion.
        DlogFunc(DLOG_WARNING, "FileChangeListener::handleItem cannot look up %s (%s), ignore event", path.c_str(),
                 strerror(errno));
        return;
    }
    // The event's hint stands only when the item cannot be looked at; otherwise the type on disk
    // wins, since exclusion treats folders and files differently.
    bool isDir = isDirHint;
    struct stat st;
    if (presence == FSUtils::ITEM_PRESENT && ::lstat(path.c_str(), &st) == 0) isDir = S_ISDIR(st.st_mode);
    if (excludeHandler->shouldBeExcluded(folderId, isDir, dirPath, name)) return;

    if (presence == FSUtils::ITEM_MISSING) {
        // Only a removal or a move away says the item left. An arrival or a
        // write met after the item went again says nothing: what took it
        // away has an event of its own, and a deletion reported here would
        // undo a rename made just after a file arrived.
        if (!(flags & (FileChangeStream::ITEM_REMOVED | FileChangeStream::ITEM_MOVED_FROM))) return;
        // A plain removal is reported as a move away too, but with pairing key 0, so that it has
        // no other half. A real move passes its cookie, say 77, which the moved-to event carries
        // as well. The identity is zero because nothing is left on disk to read it from.
        report(dirPath, name, cloudName, FileUniqueId::ZERO_UNIQUE_ID, eFileChange_move_from, isDir,
               (flags & FileChangeStream::ITEM_MOVED_FROM) ? cookie : 0, false);
        return;
    }
    // Here a move always reports its moved-to half.
    const bool movedIn = (flags & FileChangeStream::ITEM_MOVED_TO) != 0;
    // A file that was merely created or written is not yet complete, so its change waits out the
    // settle delay.
    const bool complete = isDir || movedIn || (flags & FileChangeStream::ITEM_WRITE_CLOSED) != 0;
    // An inode of 0 is taken to mean that the cache has no item at this name.
    const FileUniqueId cached = reader->getInodeUsingFile(folderId, dirPath, name);
    if (cached.inode != 0) {
        // A folder the cache already has at its new name (the download side
        // moved it and its rows) still arrives as a move: changes waiting
        // under its old name must follow it there.
        const bool folderMovedIn = movedIn && isDir;
        report(dirPath, name, cloudName, id, folderMovedIn ? eFileChange_move_to : eFileChange_modified, isDir,
               folderMovedIn ? cookie : 0, complete);
        if (isDir && !halted()) rewatchDirectory(path, dirPath.empty() ? name : dirPath + "/" + name);
        return;
    }
    // An item new at its name by any other event than a move is new, even
    // on an inode the cache knows elsewhere: the file system gave again the
    // inode a removal freed, and a move-to would pair with that removal and
    // take it for a rename.
    report(dirPath, name, cloudName, id, movedIn ? eFileChange_move_to : eFileChange_added, isDir,
           movedIn ? cookie : 0, complete);
    // The directory is reported before its content, so the map meets a parent ahead of its
    // children.
    if (isDir && !halted()) walkNewDirectory(path, dirPath.empty() ? name : dirPath + "/" + name);
}

bool FileChangeListenerLinux::isOwnPlacement(const std::string& path) {
    // With nothing placed the answer comes without a stat for the arriving file.
    if (!placedFiles || placedFiles->empty()) return false;
    struct stat st;
    const bool present = ::lstat(path.c_str(), &st) == 0;
    // Looked up by the path relative to the root. Null tells the lookup that the file has already
    // gone again.
    return placedFiles->takeIfPlaced(path.substr(rootPath.size() + 1), present ? &st : nullptr);
}

void FileChangeListenerLinux::walkNewDirectory(const std::string& fullPath, const std::string& rel) {
    // The watch has to come before the listing: an item created in between is then listed, raises
    // an event, or both. In the opposite order it could be missed altogether.
    stream->addWatch(fullPath);
    try {
        std::unique_ptr<LocalFilesIterator> listing(localFS->list(rel, nullptr, false));
        updateFiles(listing.get());
    } catch (const FilesIteratorFailedEx& ex) {
        // Gone again, or not ours to read: the next event or scan says more.
        DlogFunc(DLOG_WARNING, "FileChangeListener: cannot list %s: %s", fullPath.c_str(), ex.getFullText().c_str());
    }
}

void FileChangeListenerLinux::rewatchDirectory(const std::string& fullPath, const std::string& rel) {
    // Opened only to learn whether the directory can be read at present; nothing is read from it.
    DIR* listing = ::opendir(fullPath.c_str());
    if (!listing) {
        // Only a refused permission drops the watch. Any other failure, such as a directory that
        // has gone, leaves the watch as it is.
        if (errno == EACCES || errno == EPERM) stream->removeWatch(fullPath);
        return;
    }
    ::closedir(listing);
    // The walk depends on addWatch's answer: walking at each event on a known directory would
    // report its whole content as added again and again.
    if (stream->addWatch(fullPath)) walkNewDirectory(fullPath, rel);
}

// Goes depth first, with a listing of its own for each level. A subdirectory that cannot be listed
// is caught at its own level, so its siblings are still walked.
void FileChangeListenerLinux::updateFiles(LocalFilesIterator* iterator) {
    while (!halted() && iterator->nextImpl()) {
        File& entry = iterator->getFile();
        const std::string name = entry.getName();
        // Compares the first ten characters only, so a name such as ".conflicts_1" is passed over
        // too, and the content of such a folder is not walked.
        if (name.compare(0, 10, ".conflicts") == 0) continue;
        const std::string dirPath = entry.getRelFolder();
        const std::string fullName = entry.getFullFileName();
        const bool isDir = entry.getInfo().type == FSUtils::DIR_TYPE;
        const FileUniqueId id = FSUtils::getFileUniqueID(fullName.c_str());
        // Skipping an excluded directory here also keeps everything below it from being watched or
        // reported by this walk.
        if (excludeHandler->shouldBeExcluded(folderId, isDir, dirPath, name)) continue;
        // Found by a walk: a file may still be in writing.
        report(dirPath, name, fullName, id, eFileChange_added, isDir, 0, isDir);
        // The directory may have gone since it was listed, so it is checked again before a watch
        // is spent on it.
        if (isDir && !halted() && FSUtils::fileExists(fullName.c_str())) {
            stream->addWatch(fullName);
            try {
                std::unique_ptr<LocalFilesIterator> listing(
                    entry.getFileSystem()->list(entry.getRelFileName(), nullptr, false));
                updateFiles(listing.get());
            } catch (const FilesIteratorFailedEx& ex) {
                DlogFunc(DLOG_WARNING, "FileChangeListener: cannot list %s: %s", fullName.c_str(),
                         ex.getFullText().c_str());
            }
        }
    }
}

void FileChangeListenerLinux::commitFileChangesMap() {
    reportedSinceCommit = false;
    const int soon = mapHandler->handleFileChangesMap(folderId, 0, reader);
    // A negative answer asks for no tick. Otherwise the value goes to the stream, whose tick
    // brings the thread back here even if no event arrives.
    if (soon >= 0) stream->tickIn(soon);
}

void FileChangeListenerLinux::report(const std::string& dirPath, const std::string& name, const std::string& fullName,
                                     const FileUniqueId& id, int kind, bool isDir, uint32_t cookie, bool complete) {
    const FileChangeEvent event{
        dirPath, name, fullName, id, static_cast<eFileChangeAction>(kind), 0, isDir, static_cast<long long>(cookie),
        complete};
    // Set before the insertion, so that a commit still follows when insertFile throws an Exception
    // that handleEvents catches.
    reportedSinceCommit = true;
    mapHandler->insertFile(folderId, event, reader, nullptr);
}
