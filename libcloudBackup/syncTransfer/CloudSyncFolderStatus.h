#pragma once
// The status bits of one synced folder, raised and cleared by the engine,
// the portal, the upload and download sides, and reduced to one status
// code of the schema enumeration "SyncFolderStatusID" by a fixed priority.
// Every setter announces the folder's status to the local user interfaces
// with a "SyncFolderStatus" server event, also when nothing changed.
// Owned by its FolderData; keeps the folder's id and local path, which do
// not change in the folder's life. Any thread: each change is one atomic
// read-modify-write, so concurrent changes are not lost.
#include <atomic>
#include <cstdint>
#include <string>

// The bits (FolderSyncStatus); see the code table in getStatus.
enum FolderSyncStatus : uint32_t {
    FOLDER_OUT_OF_QUOTA = 0x1,
    FOLDER_NO_STORAGE_NODE = 0x2,
    FOLDER_LOCAL_DISK_FULL = 0x4,
    FOLDER_BLOCKED_BY_PORTAL = 0x8,
    FOLDER_ATTACH_REFUSED = 0x10,
    FOLDER_NO_PERMISSION = 0x20,
    FOLDER_PORTAL_RESTART = 0x40,
    FOLDER_NO_DB_CONNECTION = 0x80,
    FOLDER_REJECTED_BY_POLICY = 0x100,
    FOLDER_CREATED = 0x200,
    FOLDER_ATTACH_FAILED = 0x400,
    FOLDER_LOCAL_PATH_NOT_FOUND = 0x800,
    FOLDER_NO_LOCAL_PATH = 0x1000,
    FOLDER_CASE_PROBE_FAILED = 0x2000,
    FOLDER_READ_ONLY_ERRORS = 0x4000,
    FOLDER_NO_EXTENDED_ATTRIBUTES = 0x8000,
    FOLDER_CATALOG_READ_ONLY = 0x10000,
    FOLDER_ATTACH_RESULT_9 = 0x20000,
};

class CloudSyncFolderStatus {
public:
    // The bits the portal owns; all others are the agent's.
    static constexpr uint32_t PORTAL_MASK = 0x101FB;
    // The code without any bit of the table.
    static constexpr int STATUS_OK = 1;

    CloudSyncFolderStatus(long long folderId, const std::string& localPath)
        : mFolderId(folderId), mLocalPath(localPath) {}

    void setStatus(uint32_t bits);
    void addStatus(uint32_t bits);
    void removeStatus(uint32_t bits);
    // The portal's value whole, with the agent's own bits of the old set.
    void setStatusFromPortal(uint32_t bits);
    uint32_t getBits() const { return mBits.load(); }
    // The code of the first set bit in priority order, else STATUS_OK.
    int getStatus() const;
    void sendFolderStatusEvent() const;

private:
    const long long mFolderId;
    const std::string mLocalPath;
    std::atomic<uint32_t> mBits{0};
};
