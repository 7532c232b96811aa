#pragma once
// A synced folder's version knowledge as the cloud file-system client reads
// and sends it; the sync cache implements it. Each operation takes the
// knowledge's own lock.
#include "common/StringUtils.h"

#include <map>
#include <string>

class CloudFS;
class ExceptionsRangeMap;
class TLVInputStream;

class SyncKnowledge_IF {
public:
    virtual ~SyncKnowledge_IF() = default;
    virtual void getExceptionsRangeMap(ExceptionsRangeMap& out) = 0;
    virtual void getVersionsMap(std::map<std::string, long long, case_insensitive_less>& out) = 0;
    // Reads the portal's version vector and exceptions vector from the reply.
    virtual void readCloudSyncKnowledgeFromStream(CloudFS* client, TLVInputStream* stream) = 0;
};
