#pragma once
// The portal's knowledge of a synced folder as its last answer to a change
// request reported it, kept in the portalKnowledge table. The reader is
// borrowed and must outlive the knowledge; locking as SyncKnowledge says.
#include "libcloudBackup/syncCache/SyncKnowledge.h"

class PortalSyncKnowledge : public SyncKnowledge {
public:
    explicit PortalSyncKnowledge(SyncCacheReader* reader);
    PortalSyncKnowledge(long long folderId, SyncCacheReader* reader);

    // False, nothing written, when the cache is closing.
    virtual bool savePortalKnowledgeToDB(long long folderId, SyncCacheWriter* writer);
    virtual void readPortalKnowledgeFromDB(long long folderId);

protected:
    SyncCacheReader* reader() const { return mReader; }

private:
    SyncCacheReader* mReader;
};
