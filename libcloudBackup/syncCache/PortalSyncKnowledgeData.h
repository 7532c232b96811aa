#pragma once
// Holds one folder's portal knowledge for the downloads that share it, with
// a reference count they move; the dummy holder stands where no stored
// knowledge is to be used. The holder never deletes itself: its owner
// deletes it when no download uses it. Count and flag take the holder's
// own mutex; the knowledge locks itself.
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"

#include <memory>
#include <mutex>

class PortalSyncKnowledgeData {
public:
    // Count 0; the folder's stored knowledge loaded through reader
    // (borrowed, must outlive the holder).
    PortalSyncKnowledgeData(unsigned long long folderId, SyncCacheReader* reader);
    // Count 1, dummy.
    PortalSyncKnowledgeData();

    void increaseRefCount();
    void decreaseRefCount();
    int getRefCount();
    bool isDummy();
    // Owned by the holder.
    PortalSyncKnowledge* getPortalSyncKnowledge() { return mKnowledge.get(); }

private:
    std::unique_ptr<PortalSyncKnowledge> mKnowledge;
    bool mDummy;
    int mRefCount;
    std::mutex mMutex;
};
