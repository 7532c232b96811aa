/*
 * Builds one request message covering the folders that should sync and sends it without waiting
 * for a reply here. For each of them it copies the knowledge under the folder's lock, then writes
 * from the copy with the lock released. The caller gets the sequence number and, in sent, the
 * ranges that were written.
 */
#include "libcloudBackup/syncTransfer/FoldersRequest.h"

#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/KolpSender.h"
#include "fileSync/TLVOutputStream.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <mutex>
#include <string>

int writeFoldersRequest(CloudFS* cloudFS, SyncTransferServices* cloudSync, const FoldersRequestKind& kind,
                        std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                        const std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap* sent) {
    if (!cloudFS) throw Exception(std::string(kind.traceName) + ": no portal connection");
    std::unique_ptr<KolpSender> sender(cloudFS->createSyncRequest(nullptr, -1, 0));
    const int seq = sender->getSeq();
    KOLP_TRACE("REQ START - %s - seq=%d", kind.traceName, seq);
    {
        TLVOutputStream message(kind.messageType, seq, sender->getStream(), false);
        {
            std::unique_ptr<TLVOutputStream> list = message.writeTagStream(CloudFS::TAG_FOLDER_LIST, false);
            const std::string device = cloudSync->getDeviceUuid();
            SyncCacheDownloadFiles* files = cloudSync->getSyncCacheDownloadFiles();
            // Without a download cache the reader is null, and getSyncKnowledge is called with
            // that.
            SyncCacheReader* reader = files ? files->getReader() : nullptr;
            for (auto& entry : folders) {
                TransferFolder* folder = entry.second.get();
                // A folder skipped here has nothing written, not even its id.
                if (!folder || !folder->shouldSyncFolder()) continue;
                VersionsVector versions;
                ExceptionsRangeMap ranges;
                {
                    // A copy taken under the folder's lock: the reply thread
                    // changes the knowledge while the request is written.
                    std::lock_guard<std::recursive_mutex> lock(folder->getFolderLock());
                    // Without knowledge both copies stay empty, yet the folder's id is still
                    // written.
                    if (SyncKnowledge* knowledge = folder->getSyncKnowledge(reader)) {
                        if (kind.withVersions) knowledge->getVersionsMap(versions);
                        knowledge->getExceptionsRangeMap(ranges);
                    }
                }
                list->writeTag(CloudFS::TAG_FOLDER_ID, std::to_string(entry.first));
                // Tests the same flag as the copy above, so an uncopied, empty vector is never
                // sent as if it were the folder's versions.
                if (kind.withVersions) CloudFS::sendVersionsVectorToPortal(list.get(), versions);
                CloudFS::sendExceptionsOfTypesToPortal(list.get(), ranges.types(), types, *sent, device);
            }
            // The list is closed before the message's remaining fields are written, as it is
            // nested in the same stream.
            list->close();
        }
        TLVOutputStream::writeInt(0, &message);
        TLVOutputStream::writeInt(1000, &message);
        message.close();
    }
    // The message is closed and destroyed by now, so nothing still writes to the sender's stream.
    sender->close(CloudFS::kNoReplyTimeout);
    KOLP_TRACE("REQ END - %s - seq=%d", kind.traceName, seq);
    return seq;
}
