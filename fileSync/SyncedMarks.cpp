#include "fileSync/SyncedMarks.h"

#include "common/Dlog.h"

#include <exception>

SyncedMarks::~SyncedMarks() { write(); }

void SyncedMarks::write() {
    if (mFiles.empty()) return;
    try {
        mWriter->updateFilesSynced(mFiles);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to mark %zu committed files synced: %s\n", mFiles.size(), e.what());
    }
    mFiles.clear();
}
