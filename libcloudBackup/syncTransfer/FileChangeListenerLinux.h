#pragma once
// The change listener of one synced folder on this platform: watches the
// folder's tree through a FileChangeStream and reports every item it names
// to the engine's change queue. The kind of a change comes from the file
// system and the sync cache, never from the event itself: a new item is
// kind 0, a changed or replaced one 1, a missing one 3, an arrival from
// elsewhere 4 (a move's halves share the stream's cookie as pairing key).
// Directories that show up are watched and walked, their entries reported
// as new. Lost events ask the engine for a rescan, once per listener.
// An arrival by rename that the download side recorded as its own placement
// (PlacedFiles) and that still is the item placed is dropped without a
// lookup: the download records that file itself.
// Ownership: made and deleted by the folder model; every pointer given is
// borrowed and must outlive the listener, except the stream it takes.
// Threads: one watcher thread of its own runs the events and the commit
// tick; the reader is used only there. stop(), or destruction, on the
// engine's thread stops and joins the watcher.
#include "common/FileUniqueId.h"
#include "libcloudBackup/syncTransfer/FileChangeHandlers.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"
#include "libcloudBackup/syncTransfer/FileChangeStream.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class BoostThread;
class ExcludeHandler;
class FileChangeMapHandler;
class FileChangeOverflowHandler;
class FileChangeThreadFailureHandler;
class LocalFS;
class LocalFilesIterator;
class PlacedFiles;
class SyncCacheReader;

class FileChangeListenerLinux : public FileChangeListener {
public:
    enum EventClass { EVENT_IGNORE = 0, EVENT_ITEM = 1, EVENT_OVERFLOW = 2 };

    // stream: null for the platform's own; placed: null when nobody records
    // placements.
    FileChangeListenerLinux(long long folderId, const std::string& rootPath, LocalFS* localFS, SyncCacheReader* reader,
                            const FileChangeHandlers& handlers, std::unique_ptr<FileChangeStream> stream = nullptr,
                            PlacedFiles* placed = nullptr);
    ~FileChangeListenerLinux() override;
    void stop() override;
    FileChangeListenerLinux(const FileChangeListenerLinux&) = delete;
    FileChangeListenerLinux& operator=(const FileChangeListenerLinux&) = delete;

    // 0 watching, 1 no device information, -2 the stream did not start.
    int initWatchDir();
    int getDevInfo();
    bool isWatching() const { return watching; }

    // The watcher's work, public for the tests that drive it directly.
    void handleEvents(const std::vector<FileChangeStream::Event>& batch);
    int checkEventFlags(const std::string& path, uint32_t flags);
    void handleItem(const std::string& path, bool isDirHint, uint32_t flags = 0, uint32_t cookie = 0);
    // Reports every entry below a new directory as new, depth first.
    void updateFiles(LocalFilesIterator* iterator);
    // Settles what is due and asks the stream for a tick when more is due
    // before the next second.
    void commitFileChangesMap();

private:
    void threadGetFileChanges();
    bool halted() const { return stopping || shouldStop(); }
    bool isOwnPlacement(const std::string& path);
    void report(const std::string& dirPath, const std::string& name, const std::string& fullName,
                const FileUniqueId& id, int kind, bool isDir, uint32_t cookie, bool complete);
    // Watches and walks a directory that showed up under relative name rel.
    void walkNewDirectory(const std::string& fullPath, const std::string& rel);
    // Events below a directory the agent may not list cannot be looked up
    // and are dropped: such a directory is not watched, and once an event
    // of its own (a new mode or owner) shows it listable it is watched and
    // walked as one that showed up, so that what was made in it meanwhile
    // is reported.
    void rewatchDirectory(const std::string& fullPath, const std::string& rel);

    std::atomic<bool> stopping{false};
    long long folderId;
    LocalFS* localFS;
    std::unique_ptr<BoostThread> thread;
    SyncCacheReader* reader;
    std::unique_ptr<FileChangeStream> stream;
    std::string rootPath;
    dev_t device = 0;
    FileChangeMapHandler* mapHandler;
    FileChangeOverflowHandler* overflowHandler;
    ExcludeHandler* excludeHandler;
    FileChangeThreadFailureHandler* failureHandler;
    PlacedFiles* placedFiles;
    bool watching = false;
    // The engine rescans the whole folder on the first overflow.
    bool overflowReported = false;
    // Something reached the engine since its change map was last handled;
    // a wake for the download side's own placements alone leaves the map
    // as it was, for the next tick. Listener thread only.
    bool reportedSinceCommit = false;
};
