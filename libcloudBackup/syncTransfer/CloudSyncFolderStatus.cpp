/*
 * Changes the bits of a folder atomically, reduces them to one code and sends that code to the
 * user interfaces. Each setter makes its change first and announces afterwards, and the
 * announcement reads the bits again, so with two threads at work an event may already carry the
 * later state. No lock is held while an event is sent.
 */
#include "libcloudBackup/syncTransfer/CloudSyncFolderStatus.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DataSet.h"
#include "db/Schema.h"
#include "libagent/ServerEvent.h"

#include <string>

namespace {

struct BitCode {
    uint32_t bit;
    int code;
};

// Priority order: the first set bit decides.
constexpr BitCode kCodes[] = {
    {FOLDER_OUT_OF_QUOTA, 3},          {FOLDER_REJECTED_BY_POLICY, 12},     {FOLDER_READ_ONLY_ERRORS, 13},
    {FOLDER_LOCAL_DISK_FULL, 2},       {FOLDER_BLOCKED_BY_PORTAL, 10},      {FOLDER_ATTACH_REFUSED, 8},
    {FOLDER_NO_PERMISSION, 7},         {FOLDER_CREATED, 0},                 {FOLDER_ATTACH_FAILED, 5},
    {FOLDER_LOCAL_PATH_NOT_FOUND, 6},  {FOLDER_NO_LOCAL_PATH, 9},           {FOLDER_CASE_PROBE_FAILED, 11},
    {FOLDER_NO_EXTENDED_ATTRIBUTES, 14}, {FOLDER_ATTACH_RESULT_9, 15},
};

}  // namespace

void CloudSyncFolderStatus::setStatus(uint32_t bits) {
    mBits.store(bits);
    sendFolderStatusEvent();
}

void CloudSyncFolderStatus::addStatus(uint32_t bits) {
    mBits.fetch_or(bits);
    sendFolderStatusEvent();
}

void CloudSyncFolderStatus::removeStatus(uint32_t bits) {
    mBits.fetch_and(~bits);
    sendFolderStatusEvent();
}

// With old bits 0x5 and 0x8 from the portal, 0x1 belongs to the portal and goes, 0x4 is the
// agent's and stays: the result is 0xC, reported as code 2. A failed exchange reloads old, so a
// bit raised meanwhile by the agent is kept.
void CloudSyncFolderStatus::setStatusFromPortal(uint32_t bits) {
    uint32_t old = mBits.load();
    while (!mBits.compare_exchange_weak(old, (old & ~PORTAL_MASK) | bits)) {
    }
    sendFolderStatusEvent();
}

// Bits outside the table do not show: 0x42 alone gives STATUS_OK, and 0x5 gives 3 because quota
// stands before the full disk.
int CloudSyncFolderStatus::getStatus() const {
    const uint32_t bits = mBits.load();
    for (const BitCode& entry : kCodes)
        if (bits & entry.bit) return entry.code;
    return STATUS_OK;
}

void CloudSyncFolderStatus::sendFolderStatusEvent() const {
    DataSet event(DataSet::OBJ);
    event.setAttribute("folderID", DataSet(mFolderId));
    event.setAttribute("path", DataSet(mLocalPath.c_str()));
    const int code = getStatus();
    std::string name;
    // Without a schema (no configuration loaded) the number stands in.
    if (!enumString("SyncFolderStatusID", code, name)) name = std::to_string(code);
    event.setAttribute("status", DataSet(name.c_str()));
    // The announcement is for the user interfaces; the status stands even
    // when it cannot be made.
    try {
        ServerEvent("SyncFolderStatus")(event);
    } catch (const Exception& ex) {
        DlogFunc(DLOG_ERROR, "Failed to send the status of folder %lld: %s", mFolderId, ex.getFullText().c_str());
    }
}
