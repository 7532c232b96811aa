// GetChanges and GetExceptions: per folder, the agent's knowledge and the
// cache records of the versions beyond the portal's knowledge, bounded so
// that every version sent is covered by the knowledge sent with it.
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeForUpload.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <strings.h>

namespace {

long long toNumber(const std::string& text) {
    // Starts at 0 so that the result is defined even if the conversion writes nothing.
    long long value = 0;
    StringUtils::s2i64(text, value);
    return value;
}

// Closes and frees what a list request made, and the request.
void clearResources(std::unique_ptr<TLVOutputStream>& changesTag, std::unique_ptr<TLVOutputStream>& reply,
                    std::unique_ptr<KolpSender>& sender, KolpReceiver* receiver, PortalKnowledgeMap& knowledge) {
    // Closing goes from the inside out: changesTag was opened on reply, and reply writes to the
    // sender's stream. A close that throws skips the remaining closes, but the resets below still
    // free all three objects in the same order.
    try {
        if (changesTag && !changesTag->isClosed()) changesTag->close();
        changesTag.reset();
        if (reply && !reply->isClosed()) reply->close();
        reply.reset();
        if (sender && !sender->isClosed()) sender->close(CloudFS::kReplyTimeout);
    } catch (const Exception& error) {
        DlogFunc(DLOG_ERROR, "Failed to close the list reply: %s\n", error.getMessage().c_str());
    }
    changesTag.reset();
    reply.reset();
    sender.reset();
    receiver->close();
    knowledge.clear();
}

// The two 2-byte values after the knowledge are not used.
void readTrailer(TLVInputStream* request) {
    // The values are read only to consume them. A request that ends early is logged and does not
    // stop the reply: the caller goes on with the knowledge it has read.
    for (int i = 0; i < 2; ++i) {
        try {
            request->readUnsignedShort();
        } catch (const Exception&) {
            DlogFunc(DLOG_ERROR, "Internal consistency check failed: read >= 0\n");
            return;
        }
    }
}

// Null before the run loaded the folder's knowledge.
SyncKnowledge* knowledgeOf(TransferFolder* folder) {
    return folder->hasSyncKnowledge() ? folder->getSyncKnowledge(nullptr) : nullptr;
}

}  // namespace

// Writes one file as a nested record. A deleted file gets the same record as any other and differs
// only in its deleted tag, so deletions travel in the same list as changes.
void CloudSyncUploadTask::writeFileRecord(TLVOutputStream* files, const CloudFile& file) {
    std::unique_ptr<TLVOutputStream> record = files->writeTagStream(CloudFS::TAG_DATA, false);
    record->writeTag(CloudFS::TAG_PATH, file.mPath);
    record->writeTag(CloudFS::TAG_NAME, file.mName);
    record->writeTag(CloudFS::TAG_ATTRIBUTES, file.mAttributes);
    FileGuidGvsn(&file).writeTags(*record);
    record->writeTag(CloudFS::TAG_DELETED, file.mDeleted ? "true" : "false");
    record->writeTag(CloudFS::TAG_MODIFIED_TIME, std::to_string(file.mModifiedDate));
    record->close();
}

// Fills the map with one entry for each listed folder that the engine holds. A request without a
// folder list leaves the map empty, and the reply then names no folder.
void CloudSyncUploadTask::readPortalKnowledge(TLVInputStream* request, PortalKnowledgeMap& knowledge,
                                              bool forExceptions, SyncCacheReader* reader) {
    std::unique_ptr<InputStream> list(request->readMsg(CloudFS::TAG_FOLDER_LIST, false));
    if (!list) return;
    auto* folders = static_cast<TLVInputStream*>(list.get());
    while (!folders->eof()) {
        const std::string idText = folders->readTag(CloudFS::TAG_FOLDER_ID, false);
        // The end may show only once a read has come back empty. An id that was read just before
        // the end is still handled.
        if (folders->eof() && idText.empty()) break;
        const long long folderId = toNumber(idText);
        auto entry = std::make_unique<PortalSyncKnowledgeForUpload>(folderId, reader);
        // The knowledge is read before the folder is looked up, because it has to be consumed even
        // for a folder that is then skipped. Otherwise the next folder id would be read from the
        // middle of this folder's data.
        entry->readCloudSyncKnowledgeFromStream(cloudFS, folders);
        // The portal should name only folders the engine holds; others are
        // left out of the reply.
        if (!engine->getTransferFolder(folderId)) continue;
        // Only a change request mixes in the agent's own versions; an exceptions request works on
        // the portal's knowledge exactly as it was read.
        if (!forExceptions) updatePortalKnowledgeForChangedFilesRequest(folderId, *entry);
        knowledge.emplace(folderId, std::move(entry));
    }
    folders->close();
}

void CloudSyncUploadTask::updatePortalKnowledgeForChangedFilesRequest(long long folderId,
                                                                      PortalSyncKnowledgeForUpload& knowledge) {
    std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
    if (!folder) return;
    VersionsVector own;
    if (SyncKnowledge* local = knowledgeOf(folder.get())) local->getVersionsMap(own);
    const std::string device = engine->getDeviceUuid();
    knowledge.updateVersionsFromDeviceKnowledge(own, device);
    // sendChangedFilesToPortal walks only the devices named in this map, so a device without an
    // entry would have none of its files looked up. This device is therefore put forward by name,
    // starting from version 0.
    knowledge.updateVersion(FileVersion(device, 0));
}

// Writes the head of a folder section in fixed order: versions, exceptions, then the opened files
// tag. The flags let a second call resume after a failure without repeating a finished part.
// Returns null when the files tag was opened before; otherwise the caller owns the stream. With
// useGivenVersions the passed versions are sent as they are, along with an empty exceptions list.
std::unique_ptr<TLVOutputStream> CloudSyncUploadTask::sendFilesList(TransferFolder* folder, TLVOutputStream* parent,
                                                                    bool compress, bool useGivenVersions,
                                                                    SendFilesFlags& flags, VersionsMap& versions) {
    SyncKnowledge* knowledge = knowledgeOf(folder);
    if (!flags.versionsWritten) {
        // The caller's map keeps exactly what was sent. sendFilesListToPortal checks each file
        // against this copy, since the live knowledge may move on while the list is being written.
        if (!useGivenVersions && knowledge) knowledge->getVersionsMap(versions);
        CloudFS::sendVersionsVectorToPortal(parent, versions);
        flags.versionsWritten = true;
    }
    if (!flags.exceptionsWritten) {
        ExceptionsRangeMap ranges;
        if (!useGivenVersions && knowledge) ranges = knowledge->getExceptions();
        CloudFS::sendExceptionsVectorToPortal(parent, ranges, engine->getDeviceUuid());
        flags.exceptionsWritten = true;
    }
    if (flags.filesOpened) return nullptr;
    // Set before the tag is opened, unlike the two flags above, so a failed opening is not tried a
    // second time.
    flags.filesOpened = true;
    return parent->writeTagStream(CloudFS::TAG_FILES, compress);
}

// Writes a complete section with empty versions, exceptions and files, used when a request failed
// before it had sent anything. Its own failures are only logged, so the caller still reaches its
// cleanup.
void CloudSyncUploadTask::sendEmptyStreams(TLVOutputStream* changesTag, long long folderId) {
    try {
        std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
        if (!folder) return;
        std::unique_ptr<TLVOutputStream> section = changesTag->writeTagStream(CloudFS::TAG_FOLDER_DATA, false);
        section->writeTag(CloudFS::TAG_FOLDER_ID, std::to_string(folderId));
        SendFilesFlags flags;
        VersionsMap empty;
        std::unique_ptr<TLVOutputStream> files = sendFilesList(folder.get(), section.get(), true, true, flags, empty);
        if (files) files->close();
        section->close();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to send the files list of folder %lld: %s\n", folderId, e.what());
    }
}

// Writes the iterator's files into the folder's section and returns how many were written. The
// section is opened at the first file that is not locked, and params carries it from call to call,
// so several iterators of one folder share one section and one set of sent versions.
int CloudSyncUploadTask::sendFilesListToPortal(CloudFilesIterator* files, TLVOutputStream* changesTag,
                                               TransferFolder* folder, SendFilesListParams* params) {
    int count = 0;
    const long long folderId = folder->getFolderId();
    while (!mShouldTerm && files->nextImpl()) {
        const CloudFile& file = *files->getCloudFile();
        // Locked files are passed over before the section is opened and are not counted, so a
        // folder with nothing but locked files adds no section here.
        if (engine->isFileLocked(folderId, file.getRelativeName())) continue;
        if (!params->flags.filesOpened) {
            engine->setStatusInUpload(true);
            params->folderTag = changesTag->writeTagStream(CloudFS::TAG_FOLDER_DATA, false);
            params->folderTag->writeTag(CloudFS::TAG_FOLDER_ID, std::to_string(folderId));
            params->filesTag =
                sendFilesList(folder, params->folderTag.get(), true, false, params->flags, params->versions);
        }
        const auto known = params->versions.find(file.mGvsn.device);
        if (known == params->versions.end()) {
            DlogFunc(DLOG_INFO, "All files starting at %s were not sent to portal. The gvsn device %s is not in knowledge\n",
                     file.mName.c_str(), file.mGvsn.device.c_str());
            break;
        }
        // The file must be covered by the versions already sent in this section. If they say 40
        // for a device, its version 40 is written, while 41 ends this iterator. Files left out
        // stay for a later request, and the caller still goes on to its next device or range.
        if (known->second < file.mGvsn.version) {
            DlogFunc(DLOG_INFO, "All files starting at %s were not sent to portal. The version %s-%lld is not in knowledge\n",
                     file.mName.c_str(), file.mGvsn.device.c_str(), file.mGvsn.version);
            break;
        }
        writeFileRecord(params->filesTag.get(), file);
        ++count;
    }
    return count;
}

int CloudSyncUploadTask::sendExceptionFilesToPortal(const ExceptionsRangeMap& ranges, SendFilesListParams* params,
                                                    TLVOutputStream* changesTag, TransferFolder* folder,
                                                    SyncCacheReader* reader) {
    int count = 0;
    for (const auto& type : ranges.types())
        for (const auto& device : type.second)
            for (const auto& range : device.second) {
                if (mShouldTerm) return count;
                // first and last give inclusive bounds: an integer range [5, 9) asks for versions
                // 5 to 8. The outer key of the map is not used, so ranges of every type are
                // handled alike.
                std::unique_ptr<FilesIterator> files = reader->getExceptionsForUpload(
                    folder->getFolderId(), device.first, boost::icl::first(range), boost::icl::last(range));
                count += sendFilesListToPortal(files.get(), changesTag, folder, params);
            }
    return count;
}

// Sends, device by device, the files beyond the portal's version, within a limit shared through
// budget. With 100 left, a device that sends 30 leaves 70 for the next device and, through the
// pointer, for the next folder. A null budget gives this call the full uploadListSizeLimit.
int CloudSyncUploadTask::sendChangedFilesToPortal(const VersionsMap& portalVersions, SendFilesListParams* params,
                                                  TLVOutputStream* changesTag, TransferFolder* folder,
                                                  SyncCacheReader* reader, int* budget) {
    int left = budget ? *budget : uploadListSizeLimit;
    if (portalVersions.empty() || left <= 0) return 0;
    SyncKnowledge* own = knowledgeOf(folder);
    int count = 0;
    for (const auto& device : portalVersions) {
        if (mShouldTerm || left <= 0) break;
        // Spares a cache query for devices on which the agent knows nothing newer. Without loaded
        // knowledge no device passes.
        if (!own || !own->hasNewerVersion(FileVersion(device.first, device.second))) continue;
        std::unique_ptr<FilesIterator> files =
            reader->getChangedFilesForUpload(folder->getFolderId(), device.first, device.second, left);
        const int sent = sendFilesListToPortal(files.get(), changesTag, folder, params);
        if (sent > 0) {
            left -= sent;
            if (budget) *budget -= sent;
            count += sent;
        }
    }
    return count;
}

// Writes one folder's part of the reply: files in the portal's exception ranges first, then, for a
// change request, files with newer versions. Exception files count in the result but do not use up
// the budget.
int CloudSyncUploadTask::sendFoldersChangesToPortal(TLVOutputStream* changesTag, long long folderId,
                                                    PortalSyncKnowledgeForUpload* knowledge, bool forExceptions,
                                                    SyncCacheReader* reader, int* budget) {
    std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
    if (!folder || !folder->shouldSyncFolder() || mShouldTerm) return 0;
    SendFilesListParams params;
    int count = 0;
    try {
        count = sendExceptionFilesToPortal(knowledge->getExceptions(), &params, changesTag, folder.get(), reader);
        if (!forExceptions)
            count += sendChangedFilesToPortal(knowledge->getVersions(), &params, changesTag, folder.get(), reader,
                                              budget);
        // An exceptions request gets a section even when no file matched, so that the portal still
        // receives the folder's current versions and exceptions.
        if (forExceptions && count == 0 && !mShouldTerm && !params.flags.filesOpened) {
            params.folderTag = changesTag->writeTagStream(CloudFS::TAG_FOLDER_DATA, false);
            params.folderTag->writeTag(CloudFS::TAG_FOLDER_ID, std::to_string(folderId));
            params.filesTag = sendFilesList(folder.get(), params.folderTag.get(), true, false, params.flags,
                                            params.versions);
        }
    } catch (const Exception& error) {
        if (!mShouldTerm)
            DlogFunc(DLOG_ERROR,
                     "Failed to send folders changes to Portal for folder ID: %lld, isExceptionsReq: %d, error: %s\n",
                     folderId, forExceptions ? 1 : 0, error.getMessage().c_str());
        count = 0;
        // The folder section was opened but its files tag was not. The missing parts are added
        // with whatever versions were gathered so far; the flags skip those already written.
        if (forExceptions && params.folderTag && !params.flags.filesOpened) {
            try {
                params.filesTag = sendFilesList(folder.get(), params.folderTag.get(), true, true, params.flags,
                                                params.versions);
            } catch (const std::exception& e) {
                DlogFunc(DLOG_ERROR, "Failed to open the files list of folder %lld: %s\n", folderId, e.what());
            }
        }
    }
    // Reached after a caught failure as well, so the upload status set at the first file does not
    // stay on.
    engine->setStatusInUpload(false);
    return count;
}

// Answers a change request by holding the reply open until there is something to send or the task
// stops. Each pass looks through all requested folders; an empty pass waits for a local change or
// the time-out and then looks again.
void CloudSyncUploadTask::sendChangedFilesToPortal(int seq, TLVInputStream* request, KolpReceiver* receiver,
                                                   FilesChangedSignal* changesSignal,
                                                   SyncCacheWriter* writer, SyncCacheReader* reader) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Start sending changed files to portal. Seq : %d\n", seq);
    engine->setCurrentUploadFile("");
    PortalKnowledgeMap knowledge;
    std::unique_ptr<KolpSender> sender;
    std::unique_ptr<TLVOutputStream> reply;
    std::unique_ptr<TLVOutputStream> changesTag;
    int sent = 0;
    try {
        readPortalKnowledge(request, knowledge, false, reader);
        readTrailer(request);
        sender.reset(cloudFS->createSyncResponse(seq));
        reply = std::make_unique<TLVOutputStream>(REQUEST_GET_CHANGES, seq, sender->getStream(), false);
        changesTag = reply->writeTagStream(CloudFS::TAG_FOLDER_LIST, false);
        // One limit covers all folders of the reply, so the folders that come first in the map may
        // use it up.
        int budget = uploadListSizeLimit;
        while (!mShouldTerm) {
            // The mark is taken before the folders are looked at. A change signalled during the
            // look then lies past the mark and ends the wait, instead of being missed until the
            // time-out.
            const FilesChangedSignal::Mark looked = changesSignal->mark();
            {
                // Held for one pass and released before the wait, so that an exceptions request
                // can be served while this one sleeps.
                std::lock_guard<std::mutex> lock(listsLock);
                for (auto& entry : knowledge) {
                    if (mShouldTerm) break;
                    sent += sendFoldersChangesToPortal(changesTag.get(), entry.first, entry.second.get(), false,
                                                       reader, &budget);
                }
            }
            if (sent > 0 || mShouldTerm) break;
            // exchange returns the old value, so of several requests that find nothing to send
            // only the first starts the repair.
            if (!firstChangesDone.exchange(true)) fixFilesAfterAttach(writer);
            if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "sendChangedFilesToPortal: no files to send ==> sleeping\n");
            try {
                changesSignal->waitPast(looked, boost::chrono::seconds(CHANGES_WAIT_SECONDS));
            } catch (...) {
                // The resources are released here because what is rethrown need not be an
                // Exception, and would then bypass the handler below along with the cleanup after
                // it. Without a stop the failure is dropped and the loop looks again.
                if (mShouldTerm) {
                    clearResources(changesTag, reply, sender, receiver, knowledge);
                    throw;
                }
            }
        }
    } catch (const Exception& error) {
        if (!mShouldTerm) DlogFunc(DLOG_ERROR, "Failed to send changed files to Portal : %s\n", error.getMessage().c_str());
        if (sent == 0 && changesTag && !knowledge.empty()) {
            // Unwinding has already released the lock of the failed pass, so taking it again
            // cannot block on this thread itself.
            std::lock_guard<std::mutex> lock(listsLock);
            sendEmptyStreams(changesTag.get(), knowledge.begin()->first);
        }
    }
    clearResources(changesTag, reply, sender, receiver, knowledge);
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Finished sending %d changed files to portal. Seq : %d\n", sent, seq);
}

// Answers an exceptions request in a single pass, without waiting for changes and without a limit
// on the number of files. The lock is held for the whole request, including the closing of the
// reply, so change lists wait meanwhile.
void CloudSyncUploadTask::sendExceptionFilesToPortal(int seq, TLVInputStream* request, KolpReceiver* receiver,
                                                     SyncCacheReader* reader) {
    std::lock_guard<std::mutex> lock(listsLock);
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Start sending exceptions to portal. Seq : %d\n", seq);
    engine->setCurrentUploadFile("");
    PortalKnowledgeMap knowledge;
    std::unique_ptr<KolpSender> sender;
    std::unique_ptr<TLVOutputStream> reply;
    std::unique_ptr<TLVOutputStream> changesTag;
    int sent = 0;
    bool firstDone = false;
    try {
        readPortalKnowledge(request, knowledge, true, reader);
        readTrailer(request);
        sender.reset(cloudFS->createSyncResponse(seq));
        reply = std::make_unique<TLVOutputStream>(REQUEST_GET_EXCEPTIONS, seq, sender->getStream(), false);
        changesTag = reply->writeTagStream(CloudFS::TAG_FOLDER_LIST, false);
        for (auto& entry : knowledge) {
            if (mShouldTerm) break;
            sent += sendFoldersChangesToPortal(changesTag.get(), entry.first, entry.second.get(), true, reader,
                                               nullptr);
            firstDone = true;
        }
    } catch (const Exception& error) {
        if (!mShouldTerm)
            DlogFunc(DLOG_ERROR, "Failed to send exception files to Portal : %s\n", error.getMessage().c_str());
        // The placeholder is written only if no folder was finished. listsLock is already held
        // here and is not recursive, so it must not be taken again as the change request does.
        if (!firstDone && changesTag && !knowledge.empty()) sendEmptyStreams(changesTag.get(), knowledge.begin()->first);
    }
    clearResources(changesTag, reply, sender, receiver, knowledge);
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Finished sending %d exceptions to portal. Seq : %d\n", sent, seq);
}
