#pragma once
// The backup scan's sink for entries it cannot read: counts each as a
// skipped file or folder of the run and reports it with status 4 in the
// run's per-file report. Used on the scan thread; the manager and the
// callback are borrowed and guard themselves.
#include <string>

class BackupThreadManager;
class SyncProgCallback;

class BackupIterProgCb {
public:
    BackupIterProgCb(BackupThreadManager* manager, SyncProgCallback* callback, const std::string& snapshotId);

    // name empty: the folder itself could not be read.
    void onFileError(const std::string& name, const std::string& folder, const std::string& reason);

private:
    BackupThreadManager* mManager;
    SyncProgCallback* mCallback;
    std::string mSnapshotId;
};
