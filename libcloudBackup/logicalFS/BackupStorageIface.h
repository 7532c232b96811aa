#pragma once
// The storage a local or cloud backup reads from: prepared before the backup
// and released after it (LinuxBackupStorage runs the user's pre- and
// post-backup scripts around it), with the folders the backup must leave out
// and the files it must add. The storage answers through its Callback, which
// it borrows from prepareForBackup/prepareForRestore/listAppFiles until it
// has answered storageClear or storageAborted. prepareForBackup, clearStorage,
// clearListAppFiles and getStatus may be called from any thread; the
// answers come on the main loop.
#include "db/DataSet.h"

#include <memory>
#include <string>
#include <vector>

class BackupStorageFilesIface;
class NetworkSharesHandler;

class BackupStorageIface {
public:
    struct Volume {
        std::string mPath;
        std::string mName;
        bool operator==(const Volume& other) const { return mPath == other.mPath && mName == other.mName; }
    };

    struct Settings {
        bool mEnableSnapshots = false;
    };

    class Callback {
    public:
        virtual void storageReady(const std::string& root, const std::vector<Volume>& volumes, bool flag) = 0;
        virtual void storageAborted(const std::string& text, bool preBackupFailed, bool rebootFlag) = 0;
        virtual void storageClear(bool failed, const std::string& text) = 0;

    protected:
        ~Callback() = default;
    };

    virtual ~BackupStorageIface() = default;

    virtual std::unique_ptr<BackupStorageIface> clone() const = 0;
    virtual void set(const Settings& settings) = 0;
    virtual void prepareForBackup(const std::vector<Volume>& volumes, DataSet appTree, DataSet selection,
                                  Callback* callback) = 0;
    virtual void listAppFiles(DataSet selection, DataSet appTree, Callback* callback) = 0;
    virtual void clearListAppFiles(bool flag) = 0;
    virtual void clearStorage(bool success) = 0;
    virtual void prepareForRestore(DataSet restoreTree, Callback* callback, const std::string& sourcePath,
                                   bool flag) = 0;
    // Lists of storage rule entries {include, path, files, recursive}.
    virtual void getAdditionalFiles(DataSet& out) = 0;
    virtual void getStorageExcludeFiles(DataSet& out) = 0;
    virtual bool verifyAppBackupSet(DataSet appSelection, bool backupXattrs, std::string& errorText) = 0;
    virtual BackupStorageFilesIface* getBackupStorageFilesInterface() { return nullptr; }
    // result: a "ReplicationTaskResult" object.
    virtual void getStatus(std::string& text, int& percentage, DataSet& result, int spare) = 0;
    virtual void getSnapshotName(std::string& name) { name.clear(); }
    virtual NetworkSharesHandler* getNetworkSharesHandler() = 0;
    virtual bool wasSnapshotTaken() { return false; }
};
