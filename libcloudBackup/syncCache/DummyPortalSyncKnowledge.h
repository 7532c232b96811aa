#pragma once
// An empty portal knowledge that stands where no stored one is to be used:
// it neither loads nor stores anything.
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"

class DummyPortalSyncKnowledge : public PortalSyncKnowledge {
public:
    DummyPortalSyncKnowledge() : PortalSyncKnowledge(nullptr) {}

    bool savePortalKnowledgeToDB(long long, SyncCacheWriter*) override { return true; }
    void readPortalKnowledgeFromDB(long long) override {}
};
