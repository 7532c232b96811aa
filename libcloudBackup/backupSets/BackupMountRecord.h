#pragma once
// The mount points among the folders a backup selects, kept durably in a file
// of its own under the database folder, not in cloudCache.db, which a crash,
// "clearcache" or a rebuild throws away. A recorded folder that is no longer
// a mount point is a volume that is not there, not an emptied folder: the
// scan must keep its cloud copies until the user deselects it.
// Loads the record and the mount table when built; each object is used by
// one thread (the scan's, or the settings check's).
#include <functional>
#include <set>
#include <string>

class BackupMountRecord {
public:
    // A missing or unreadable record file is an empty record.
    explicit BackupMountRecord(const std::string& file);

    // The file under the database folder.
    static std::string defaultFile();

    // Notes a selected folder the scan meets; false when it was recorded as
    // a mount point and no longer is one.
    bool checkSelectedFolder(const std::string& path);
    // Records the mount points met and keeps every recorded folder that was
    // met or that stillSelected accepts; written (write, fsync, rename) only
    // when the content changes. Failures are logged.
    void save(const std::function<bool(const std::string&)>& stillSelected);

    const std::set<std::string>& recorded() const { return mRecorded; }
    // Whether path is a mount point of today's table, or is or lies below a
    // recorded mount point that is not mounted now: a path missing there is
    // a volume that is not there, never a folder the user removed.
    bool onAbsentVolume(const std::string& path) const;

private:
    std::string mFile;
    std::set<std::string> mRecorded;
    std::set<std::string> mMounts;
    std::set<std::string> mMet;
};
