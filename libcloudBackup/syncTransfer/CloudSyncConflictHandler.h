#pragma once
// Conflict copies: when a portal version collides with an unsynced local
// change, the local content is moved or copied aside under a name that says
// it is a conflict copy, when and (for this device's versions) by whom, and
// the portal's version takes the file's name.
//
// CloudSyncConflictHandler owns the three strategies the download side hands
// to its downloads: rename (move the local item aside), copy (copy it aside)
// and check (the download task's full conflict check, with copy for the same
// file and rename for another file that took the name).
//
// A conflict copy that cannot be made throws MsgException VersionConflict
// (the change comes again) and leaves the local item and the sync
// cache as they were, so that a download never overwrites unsynced work; a
// copy or move counts as made only once its folders are synced, so that no
// crash keeps the download and loses the copy. Names that would leave the
// folder throw MsgException InvalidFileName. Every disk step
// below the folder's root goes through TargetFolder (no link is followed).
//
// Ownership: the download task owns the handler, which owns its strategies;
// task and writer are borrowed and outlive it. Threads: the strategies keep
// no state and take no lock; they run on the caller's thread under the
// caller's folder lock.
#include "fileSync/FileConflictHandler.h"

#include <memory>
#include <regex>
#include <string>

class CloudSyncConflictHandler;
class DownloadConflictServices;
class SyncCacheWriter;
class SyncKnowledge;
class TargetFolder;
class TransferFolder;

class RenameFileConflictHandler : public FileConflictHandler {
public:
    explicit RenameFileConflictHandler(CloudSyncConflictHandler* owner) : mOwner(owner) {}
    // Moves the local item at file's relative name to a free conflict-copy
    // name inside dirPath (made when missing), then records the copy in the
    // sync cache under the item's identity. A stub is left alone unless the
    // portal always wins. Either way file's GVSN leaves knowledge's
    // exceptions.
    void createConflictedFile(CloudFile& file, FolderData_IF* folder, const std::string& dirPath,
                              SyncKnowledge_IF* knowledge) override;
    bool deleteConflictedFile(CloudFile& file, FolderData_IF* folder, long long folderId,
                              SyncKnowledge_IF* knowledge, bool updateKnowledge) override;
    int handleConflicts(const ConflictCheck&, SyncKnowledge_IF*, ConflictVerdict&) override { return 0; }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return false; }

private:
    CloudSyncConflictHandler* mOwner;
};

class CopyFileConflictHandler : public FileConflictHandler {
public:
    explicit CopyFileConflictHandler(CloudSyncConflictHandler* owner) : mOwner(owner) {}
    // Copies the local file to a free conflict-copy name inside dirPath; the
    // change listener reports the copy as a new item. A stub is never
    // copied.
    void createConflictedFile(CloudFile& file, FolderData_IF* folder, const std::string& dirPath,
                              SyncKnowledge_IF* knowledge) override;
    bool deleteConflictedFile(CloudFile&, FolderData_IF*, long long, SyncKnowledge_IF*, bool) override { return true; }
    int handleConflicts(const ConflictCheck&, SyncKnowledge_IF*, ConflictVerdict&) override { return 0; }
    bool isFileSystemMoreUpdated(const std::string&, FSUtils::FileInfo&, CloudFile*) override { return false; }

private:
    CloudSyncConflictHandler* mOwner;
};

class CheckFileConflictHandler : public FileConflictHandler {
public:
    explicit CheckFileConflictHandler(CloudSyncConflictHandler* owner) : mOwner(owner) {}
    // The copy strategy's.
    void createConflictedFile(CloudFile& file, FolderData_IF* folder, const std::string& dirPath,
                              SyncKnowledge_IF* knowledge) override;
    // The rename strategy's.
    void renameToConflictedFile(CloudFile& file, FolderData_IF* folder, const std::string& dirPath,
                                SyncKnowledge_IF* knowledge) override;
    bool deleteConflictedFile(CloudFile& file, FolderData_IF* folder, long long folderId,
                              SyncKnowledge_IF* knowledge, bool updateKnowledge) override;
    // The download task's full conflict check, without exceptions map and
    // without the stub check.
    int handleConflicts(const ConflictCheck& check, SyncKnowledge_IF* knowledge, ConflictVerdict& verdict) override;
    // True when the item at fullPath is neither stub nor folder and its
    // modification time differs from the one in file's attribute text.
    bool isFileSystemMoreUpdated(const std::string& fullPath, FSUtils::FileInfo& info, CloudFile* file) override;
    bool isFileSystemMoreUpdated(FSUtils::FileInfo& info, CloudFile* file);

private:
    CloudSyncConflictHandler* mOwner;
};

class CloudSyncConflictHandler {
public:
    static constexpr const char* CONFLICT_COPY_PATTERN =
        R"((.+)( Conflict On )(\d\d\d\d_\d\d_\d\d \d\d_\d\d_\d\d)(-(\d+))?(\..+)?)";
    static constexpr const char* CONFLICT_NAME_FORMAT = "%s -%s Conflict On %s";

    // The whole name (one component) is a conflict copy's. Stateless, any
    // thread.
    static bool isConflictCopyName(const std::string& name);

    CloudSyncConflictHandler(DownloadConflictServices* downloadTask, const std::string& userDisplayName,
                             SyncCacheWriter* writer, const std::string& deviceUuid);
    ~CloudSyncConflictHandler();
    CloudSyncConflictHandler(const CloudSyncConflictHandler&) = delete;
    CloudSyncConflictHandler& operator=(const CloudSyncConflictHandler&) = delete;

    RenameFileConflictHandler* getRenameHandler() { return mRenameHandler.get(); }
    CopyFileConflictHandler* getCopyHandler() { return mCopyHandler.get(); }
    CheckFileConflictHandler* getCheckHandler() { return mCheckHandler.get(); }

    DownloadConflictServices* getDownloadTask() { return mDownloadTask; }
    const std::string& getUserDisplayName() const { return mUserDisplayName; }
    const std::string& getDeviceUuid() const { return mDeviceUuid; }
    SyncCacheWriter* getWriter() { return mWriter; }
    const std::shared_ptr<const std::regex>& getConflictNameRegex() const { return mConflictNameRegex; }

private:
    DownloadConflictServices* mDownloadTask;
    std::string mUserDisplayName;
    std::shared_ptr<const std::regex> mConflictNameRegex;
    std::string mConflictNameFormat;
    std::string mDeviceUuid;
    SyncCacheWriter* mWriter;
    std::unique_ptr<RenameFileConflictHandler> mRenameHandler;
    std::unique_ptr<CopyFileConflictHandler> mCopyHandler;
    std::unique_ptr<CheckFileConflictHandler> mCheckHandler;
};

// How a conflict copy is named and where it goes; paths are relative to the
// folder's root unless named full.
namespace ConflictCopy {
// The modification time of file's attribute text as local time,
// "%Y_%m_%d %H_%M_%S"; empty when it cannot be formatted.
std::string getConflictTimeString(const CloudFile* file);
// " <userName>'s" for a version made on this device by a named user, else
// empty.
std::string getModifierName(const CloudFile* file, const std::string& deviceUuid, const std::string& userName);
std::string getPrevLocalFileName(const CloudFile* file);
std::string getNewLocalFileName(const std::string& dirPath, const std::string& name);
std::string getFullPath(const std::string& dirPath, TransferFolder* folder);
std::string getFileFullName(TransferFolder* folder, const std::string& relativeName);
// Opens dirPath below the folder's root, following no link; each missing
// folder on the way is made 0755 with the root's owner and group. Throws
// Exception when a step fails.
std::unique_ptr<TargetFolder> createPath(const std::string& dirPath, TransferFolder* folder);
// The conflict copy's name, free in dirPath: a new mark for a plain name,
// the next number for a name that carries one already. Throws Exception
// "Failed finding a new name for conflict file" without a time.
std::string findNewNameForFile(const std::string& deviceUuid, const std::string& userName, const CloudFile* file,
                               const std::string& dirPath, TransferFolder* folder, const std::regex& regex,
                               const std::string& format);
// Relative folder paths that stay inside the root: "" or components that
// are neither empty, "." nor "..", without NUL.
bool isSafeRelativeFolder(const std::string& dirPath);
}  // namespace ConflictCopy
