/*
 * Defaults that discard what is reported and answer constants, for implementations that leave an
 * operation out. Nothing is remembered between calls: after setSyncStatus() reports a failure, the
 * default getSyncStatus() still answers RS_SYNC_OK. An implementation that overrides one side of
 * such a pair therefore needs the other as well.
 */
#include "fileSync/SyncProgCallback.h"

// Zero equals RS_SYNC_OK, so a caller that checks the returned status carries on with its run.
int SyncProgCallback::updateTotal(const std::string&, int, long long, E_BgTaskInternalStatus) { return 0; }
int SyncProgCallback::updateChanged(const std::string&, long long, long long, E_BgTaskInternalStatus) { return 0; }
int SyncProgCallback::updateTransferred(const std::string&, int, long long, long long) { return 0; }
int SyncProgCallback::updateSystemFiles(int) { return 0; }
int SyncProgCallback::eraseTransferred(long long) { return 0; }
int SyncProgCallback::updateDeleted(const std::string&, E_BgTaskInternalStatus, long long) { return 0; }
// The rc reference is left as the caller set it, so it needs a value before the call.
void SyncProgCallback::setSyncStatus(eRSSyncStatus, const std::string&, const std::string&, int&,
                                     E_BgTaskInternalStatus, bool) {}
void SyncProgCallback::updateAnalyzed(long long) {}
eRSSyncStatus SyncProgCallback::getSyncStatus() { return RS_SYNC_OK; }
std::string SyncProgCallback::getMsg() { return "Not implemented"; }
int SyncProgCallback::getRC() { return 0; }
void SyncProgCallback::setUpdatedTotal() {}
int SyncProgCallback::getTotalFiles() { return 0; }
int SyncProgCallback::getSystemFiles() { return 0; }
void SyncProgCallback::fileEnded(const std::string&, const std::string&, const std::string&, const tDateTime&,
                                 eRSSyncStatus, const std::string&, const FileSyncStatistics&, const bool&) {}
void SyncProgCallback::fileSyncEnded(const SyncedFolderRef&, const std::string&, const std::string&, const tDateTime&,
                                     eRSSyncStatus, const std::string&, const FileSyncStatistics&, const bool&,
                                     eSyncDirection) {}
// Leaves size unchanged, too.
void SyncProgCallback::fileDeleted(const std::string&, const std::string&, const std::string&, long long&) {}
