#pragma once
// Where the persistent engine keeps its file, and how a store reaches it:
// loadSettings/doneLoading once around loading, then one prepareStore and
// closeStore pair per store.
//
// Threads: main thread only (loading at start-up, stores inside commits).
#include <string>

class DBPersistenceHelper {
public:
    enum class StoreOutcome {
        // The file holds the new content, durably.
        Stored,
        // A step before the rename failed: the file holds the previous store.
        NotStored,
        // Renamed, but the file or its folder did not sync: the file holds
        // the new content, which a crash may still take back.
        NotSynced,
    };

    virtual ~DBPersistenceHelper() = default;
    // The file to load.
    virtual std::string loadSettings() = 0;
    virtual void doneLoading() = 0;
    // The file the next store writes: the journal.
    virtual std::string prepareStore() = 0;
    // commit: make the written journal the configuration file, durably;
    // else drop the journal (Stored unless that fails).
    virtual StoreOutcome closeStore(bool commit) = 0;
    virtual void deleteSettings() = 0;
    // Moves a configuration file that could not be loaded out of the way,
    // keeping it; answers its new name, or "" when there was no file.
    // Throws DBException when it cannot be kept.
    virtual std::string setAside() = 0;
};
