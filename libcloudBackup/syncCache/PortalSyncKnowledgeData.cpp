/*
 * Builds a holder around a folder's stored knowledge or around a dummy and moves its count under
 * the holder's own mutex; a count that falls to 0 triggers nothing here.
 */
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"

#include "libcloudBackup/syncCache/DummyPortalSyncKnowledge.h"

PortalSyncKnowledgeData::PortalSyncKnowledgeData(unsigned long long folderId, SyncCacheReader* reader)
    : mKnowledge(std::make_unique<PortalSyncKnowledge>(static_cast<long long>(folderId), reader)),
      mDummy(false),
      mRefCount(0) {
    // An exception from this load ends the construction, and mKnowledge is released with it.
    mKnowledge->readPortalKnowledgeFromDB(static_cast<long long>(folderId));
}

// Starting at 1, a matched increase and decrease bring the dummy's count back to 1, not to 0.
PortalSyncKnowledgeData::PortalSyncKnowledgeData()
    : mKnowledge(std::make_unique<DummyPortalSyncKnowledge>()), mDummy(true), mRefCount(1) {}

void PortalSyncKnowledgeData::increaseRefCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mRefCount;
}

void PortalSyncKnowledgeData::decreaseRefCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    --mRefCount;
}

int PortalSyncKnowledgeData::getRefCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefCount;
}

bool PortalSyncKnowledgeData::isDummy() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDummy;
}
