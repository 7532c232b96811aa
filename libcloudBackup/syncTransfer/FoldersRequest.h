#pragma once
// The download side's requests over all synced folders ("Wait for changes"
// and "Get Exceptions") share one form: per folder its id, its version
// vector when the request carries one, and its ranges of the asked types.
#include "fileSync/ExceptionsRangeMap.h"

#include <map>
#include <memory>
#include <vector>

class CloudFS;
class SyncTransferServices;
class TransferFolder;

struct FoldersRequestKind {
    int messageType;
    // Named so in the transfer trace.
    const char* traceName;
    bool withVersions;
};

// Writes and closes one request on a new sync sequence and returns its
// sequence number; the ranges written are added to sent.
int writeFoldersRequest(CloudFS* cloudFS, SyncTransferServices* cloudSync, const FoldersRequestKind& kind,
                        std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                        const std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap* sent);
