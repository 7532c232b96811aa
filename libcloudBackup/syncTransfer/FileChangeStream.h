#pragma once
// The platform's source of change events for one synced folder's tree, as
// the folder's change listener consumes it: batches of (path, flags,
// cookie), a commit tick once a second, and an earlier tick when the
// listener asks for one. The flags keep the values of
// the stream-wide flags the listener classifies, so that its rules read
// the same on every platform.
// Ownership: the listener owns its stream. Threads: start on the
// constructing thread before the listener's thread runs; wait and addWatch
// on the listener's thread only; stop from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FileChangeStream {
public:
    enum Flags : uint32_t {
        MUST_SCAN_SUBDIRS = 0x01,
        USER_DROPPED = 0x02,
        KERNEL_DROPPED = 0x04,
        HISTORY_DONE = 0x10,
        ROOT_CHANGED = 0x20,
        // The item left this name; cookie pairs it with its arrival.
        ITEM_MOVED_FROM = 0x800,
        // The item arrived under this name; cookie as above.
        ITEM_MOVED_TO = 0x1000,
        // The item was removed from this name.
        ITEM_REMOVED = 0x200,
        ITEM_IS_DIR = 0x20000,
        // A file closed after writing: its bytes are whole as of this event.
        ITEM_WRITE_CLOSED = 0x4000000,
        // With ROOT_CHANGED: the root itself was removed, moved away or
        // unmounted, whatever its path shows now.
        ROOT_GONE = 0x1000000,
    };

    struct Event {
        std::string path;
        uint32_t flags = 0;
        uint32_t cookie = 0;
    };

    // Made for rootPath, not yet watching.
    static std::unique_ptr<FileChangeStream> create(const std::string& rootPath);

    virtual ~FileChangeStream() = default;
    // Watches the root and every directory below it; false (error traced)
    // when the root cannot be watched.
    virtual bool start() = 0;
    // Blocks until events, the tick or stop. Fills batch (emptied first)
    // and sets tick when the second passed or a tick asked for is due;
    // false once stopped.
    virtual bool wait(std::vector<Event>& batch, bool& tick) = 0;
    // Makes a wait set tick within ms milliseconds, once, beside the
    // second's tick; a later call replaces the one pending.
    virtual void tickIn(int ms) = 0;
    // Watches one more directory below the root (one that showed up before
    // its parent was watched); a directory already watched is left as is.
    // True when it was not watched and now is.
    virtual bool addWatch(const std::string& dirPath) = 0;
    // Stops watching a directory and every directory below it.
    virtual void removeWatch(const std::string& dirPath) = 0;
    // Makes the current and every later wait answer false.
    virtual void stop() = 0;
};
