#pragma once
// The files the download side has just put at their names in one synced
// folder, each with the stat taken right after its rename, so that the
// folder's change listener can tell the arrival its own rename caused from
// a user's change without asking the sync cache. An entry answers for one
// arrival only and only while the item still is the one placed; whatever a
// user does to the name afterwards comes as further events and is handled
// as any change. Losing an entry costs only the lookup it would have saved.
// Owned by the folder model; any thread.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

class PlacedFiles {
public:
    // Entries the listener never asked for (no listener, events lost) are
    // dropped past this many.
    static constexpr size_t kMaxEntries = 65536;

    // relative: the name below the folder's root, as the listener sees it.
    void record(const std::string& relative, const struct stat& placed);
    // True when the item at relative (seen; null: nothing there now) is
    // still the one placed there; any answer forgets the entry.
    bool takeIfPlaced(const std::string& relative, const struct stat* seen);
    bool empty() const;

private:
    struct Placed {
        dev_t device;
        ino_t inode;
        off_t size;
        mode_t mode;
        struct timespec modified;
        struct timespec changed;
    };
    static bool same(const Placed& placed, const struct stat& seen);

    mutable std::mutex mMutex;
    std::unordered_map<std::string, Placed> mPlaced;
};
