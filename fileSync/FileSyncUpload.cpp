// The producer end of the upload pipeline: UploadFile and its chunking.
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/File.h"
#include "common/FileXattrs.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "fileSync/ChunkMetaData.h"
#include "fileSync/ChunkStream.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunkMeta.h"
#include "fileSync/DummyChunkStream.h"
#include "fileSync/DummyFileStream.h"
#include "fileSync/FileLockedHandler.h"
#include "fileSync/FileSync.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/MockFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Closes the chunking stream on every way out of UploadFile.
struct StreamCloser {
    // The reference is to the owning pointer, not to the stream, so the closer sees whatever
    // UploadFile assigns later. Once the last part has taken the stream over, the pointer is null
    // and nothing is closed here.
    std::unique_ptr<InputStream>& stream;
    ~StreamCloser() {
        if (stream) stream->close();
    }
};

}  // namespace

// UploadFile clears the flag at its start and polls it between parts, createChunkList while it
// reads, so work on a file already marked failed ends early. It takes mUploadListMutex, which the
// caller must not hold.
bool FileSync::currentFileFailed() {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    return mCurrentFileFailed;
}

// Keeps the key when it is free or already carries this name, else picks one below both -1 and the
// smallest key listed. With entries under -3 and 7, asking for 7 with another name gives min(-1,
// -3) - 1 = -4; with 7 alone it gives -2. The caller must hold mUploadListMutex.
int FileSync::listKeyFor(int key, const std::string& uploadName) const {
    const auto taken = mUploadFiles.find(key);
    if (taken == mUploadFiles.end() || taken->second.name == uploadName) return key;
    return std::min(-1, mUploadFiles.begin()->first) - 1;
}

// The id and the list key change under one lock, so they are not seen half updated. The key
// returned differs from txId when another name already sits under that id.
int FileSync::setCurrentTransaction(int txId, const std::string& uploadName) {
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    mCurrentTxId = txId;
    mCurrentListKey = listKeyFor(txId, uploadName);
    return mCurrentListKey;
}

// An entry already under the chosen key is left as it is, so listing a file twice changes nothing.
void FileSync::addToUploadList(const std::string& uploadName) {
    if (uploadName.empty()) return;
    std::lock_guard<std::mutex> lock(mUploadListMutex);
    // Before its first request a file has no key of its own, and the one an
    // earlier file left may name that file's entry.
    mUploadFiles.insert({listKeyFor(mCurrentListKey, uploadName), UploadFileData{uploadName, 0}});
}

std::unique_ptr<CommitFileData> FileSync::makeFileCommit(int seq, int txId, int listKey, CloudFolder* folder,
                                                         const UploadedFile& file, const UploadReporting& reporting,
                                                         const tDateTime& time) {
    auto record = std::make_unique<CommitFileData>(seq, folder->getFolderId());
    // Assigning through a base reference copies just that base's share of the record; the rest
    // comes from the constructor and the lines below.
    static_cast<UploadedFile&>(*record) = file;
    static_cast<UploadReporting&>(*record) = reporting;
    record->txId = txId;
    record->listKey = listKey;
    record->isFileCommit = true;
    record->time = time;
    record->folderOwner = folder->getOwner();
    // Progress and statistics are reported when the record is built, ahead of the request itself;
    // a directory skips both.
    if (file.type != FSUtils::DIR_TYPE) {
        if (reporting.callback) reporting.callback->updateTransferred("", 1, 0, 0);
        if (reporting.statistics) reporting.statistics->printStatistics();
    }
    return record;
}

// Entered and left with mCommitMutex held, but the lock is let go in between, so nothing read
// under it before the call can be relied on afterwards. It returns either with room or with mStop
// set, and the caller must check which.
void FileSync::waitForCommitRoom(std::unique_lock<std::mutex>& lock) {
    if (mCommitTransactionSeqs.size() >= kMaxCommitRequests && !mStop) {
        // The replies that make room may answer requests the sender left
        // buffered: they go out before the wait.
        lock.unlock();
        mCloudFS->flushRequests();
        // The count may have changed while the lock was free, so the loop below tests it again
        // before waiting.
        lock.lock();
    }
    while (mCommitTransactionSeqs.size() >= kMaxCommitRequests && !mStop) mCommitCond.wait(lock);
}

// Registers the record, sends the request without the lock, then settles the books through
// commitAsked. False means a stop came before registration: nothing was sent and the record is
// dropped. An exception from the send passes on after the record has been withdrawn.
bool FileSync::requestFileCommit(std::unique_ptr<CommitFileData> record, CloudFolder* folder,
                                 KolpSender::Flush flush) {
    // Both are read now because the record is moved away before the request is sent.
    const int seq = record->seq;
    const int txId = record->txId;
    {
        std::unique_lock<std::mutex> lock(mCommitMutex);
        waitForCommitRoom(lock);
        if (mStop) return false;
        // The record goes in before the request goes out, so a reply that comes at once can find
        // it.
        mCommitTransactionSeqs[seq] = std::move(record);
        ++mCommitsBeingAsked;
    }
    try {
        mCloudFS->CommitTransactionRequest(seq, folder, txId, 0, flush);
    } catch (...) {
        // No reply will come for a request that failed to go out; its record would go on taking up
        // room and hold up whoever waits for the map to empty.
        commitAsked(seq, false);
        throw;
    }
    commitAsked(seq, true);
    return true;
}

void FileSync::commitAsked(int seq, bool sent) {
    {
        std::lock_guard<std::mutex> lock(mCommitMutex);
        --mCommitsBeingAsked;
        if (!sent) mCommitTransactionSeqs.erase(seq);
    }
    // Notified after the lock is released, so a woken thread can take it straight away.
    mCommitCond.notify_all();
}

// Opens a transaction and commits it at once, with no part in between. RS_SYNC_OK means the commit
// was asked for, not that it was answered. On a stop the result is the callback's status, or
// RS_SYNC_CANCELLED without a callback.
int FileSync::commitEntryWithoutContent(CloudFolder* folder, CloudFile* file, SyncProgCallback* callback,
                                        CloudCache* cache, boost::shared_ptr<FileSyncStatistics>& stats, bool report,
                                        const char* stopTrace, const std::string& uploadName) {
    const int txId = mCloudFS->StartTransaction(folder, TransactionFile::of(*file));
    // Must come before the commit: if a stop refuses that, addToUploadList starts from the key set
    // here.
    setCurrentTransaction(txId, uploadName);
    const int seq = mCloudFS->getRequestNextSeq();
    tDateTime now;
    now.setToNow();
    // Never listed: its reply must leave the entry of a later file listed
    // under its id.
    if (!requestFileCommit(makeFileCommit(seq, txId, CommitFileData::kNotListed, folder,
                                          UploadedFile::of(*file, file->mFileInfo.type),
                                          {cache, stats, callback, report}, now),
                           folder)) {
        BACKUP_TRACE("%s\n", stopTrace);
        addToUploadList(uploadName);
        return callback ? callback->getSyncStatus() : RS_SYNC_CANCELLED;
    }
    return RS_SYNC_OK;
}

// Sends content in parts: createChunkList cuts one, a query asks the portal which of its chunks
// are missing, and the part waits in mSeqDataMap for the sender. RS_SYNC_OK means the parts were
// queued and asked for, while answers may still be due. A file with chunks has its commit marked
// on the last part by commitAfterPart; empty files and entries without content are committed from
// here.
int FileSync::UploadFile(const FileUpload& upload, SyncProgCallback* callback, CloudCache* cache,
                         boost::shared_ptr<FileSyncStatistics>& stats) {
    CloudFolder* const folder = upload.folder;
    CloudFile* const cloudFile = upload.cloudFile;
    LocalFS* const localFS = upload.localFS;
    const std::string& uploadName = upload.uploadName;
    int mockId = upload.mockId;
    CloudFolder* unset = nullptr;
    // Takes effect only while mCloudFolder is null; a folder already set stays.
    mCloudFolder.compare_exchange_strong(unset, folder);
    {
        std::lock_guard<std::mutex> lock(mUploadListMutex);
        // Left set by an earlier file, the flag would end this one at its first check.
        mCurrentFileFailed = false;
    }
    const int type = cloudFile->mFileInfo.type;
    // Just these two types have content to read; anything else takes the short way through
    // commitEntryWithoutContent.
    const bool withContent = type == FSUtils::FILE_TYPE || type == FSUtils::LINK_TYPE;
    BACKUP_TRACE("Uploading %s %s %s size %s\n", withContent ? "file" : "directory", cloudFile->mPath.c_str(),
                 cloudFile->mName.c_str(), std::to_string(cloudFile->mSize).c_str());
    std::unique_ptr<InputStream> stream;
    std::unique_ptr<File> file;
    // Declared after stream and file, so it is destroyed before them and closes the stream while
    // both still exist.
    StreamCloser closer{stream};
    auto stopStatus = [callback] { return callback ? callback->getSyncStatus() : RS_SYNC_CANCELLED; };
    // A file the run's stop cuts off stays listed, as on a lost link.
    auto stopped = [&](int status) {
        addToUploadList(uploadName);
        return status;
    };
    // A file that fails here is reported failed: it leaves the list, which
    // holds only files the portal still owes an answer for.
    auto failedLocally = [&](int partsSent) {
        if (partsSent > 0) {
            {
                std::lock_guard<std::mutex> lock(mUploadListMutex);
                const auto listed = mUploadFiles.find(mCurrentListKey);
                // The name is compared too, so that an entry another file holds under this key is
                // not removed.
                if (listed != mUploadFiles.end() && listed->second.name == uploadName) mUploadFiles.erase(listed);
            }
            // The requests of the parts asked for go out with the failure,
            // whether or not a sender runs to flush them.
            mCloudFS->flushRequests();
        }
        return RS_SYNC_FAILED_LOCAL_FILE;
    };
    try {
        if (!withContent) {
            const int result =
                commitEntryWithoutContent(folder, cloudFile, callback, cache, stats, false,
                                          "Upload file has been stopped(9)", uploadName);
            if (result == RS_SYNC_OK) {
                std::lock_guard<std::mutex> lock(mUploadListMutex);
                // No file is current any more; the next one's early listing must not start from
                // this one's key.
                mCurrentTxId = -1;
                mCurrentListKey = -1;
            }
            return result;
        }
        // The caller has just read the entry for its record: that reading is
        // the reference the change check compares with after the read, so a
        // change after it fails the file, whatever the record says.
        file = std::make_unique<File>();
        file->setListed("", upload.localPath, localFS, cloudFile->mFileInfo);
        const std::string fullPath = localFS->getLocalFSPath() + "/" + upload.localPath;
        FSUtils::FileInfo reference = cloudFile->mFileInfo;
        // The check reads the attributes as getFileInfo does when it compares
        // them: so must the reference, or every file carrying any counts as
        // changed.
        if (upload.checkAttributes) {
            reference.hasXattr = FileXattrs::has_xattr(fullPath.c_str());
            // Attributes from the earlier reading must not linger, least of all when the file has
            // none now.
            reference.additionalAttr.clear();
            if (reference.hasXattr) FSUtils::getFileAllAdditionalAttr(fullPath.c_str(), reference);
        }
        const int blockKb = folder->getAverageBlockSizeKb();
        // isMock can also turn true for a real local file, when folder, size and name match and
        // its data is zero. From then on it selects the mock chunk metadata, while upload.mock
        // alone decides whether the last part may take over the stream.
        bool isMock = upload.mock;
        if (upload.mock) {
            stream = std::make_unique<DummyFileStream>(upload.mockSizeKb, blockKb);
        } else {
            stream.reset(getFileInputStream(localFS, file.get()));
            int candidate = 0;
            if (stream && MockFile::matches(*folder, static_cast<long long>(reference.size), cloudFile->mName,
                                            candidate) &&
                file->isZeroData()) {
                isMock = true;
                mockId = candidate;
                BACKUP_TRACE("Uploading mock file id=%x\n", static_cast<unsigned>(mockId));
            }
        }
        // Nothing has been listed or asked for yet, so this failure returns directly instead of
        // going through failedLocally.
        if (!stream) {
            std::string text;
            const int code = FSUtils::getLastError(text);
            DlogFunc(DLOG_DEBUG, "Failed to open file %s. Error code:%d Error msg: %s\n", cloudFile->mName.c_str(),
                     code, text.c_str());
            char message[1024];
            std::snprintf(message, sizeof message, "%s %s Error code:%d", text.c_str(), "", code);
            if (stats) stats->setErrMsg(message);
            return RS_SYNC_FAILED_LOCAL_FILE;
        }
        // With the newer query the first part's request opens the transaction; other portals need
        // an id before a part can be asked for.
        if (!mCloudFS->portalMissingChunksV2()) {
            const int txId = mCloudFS->StartTransaction(folder, TransactionFile::of(*cloudFile));
            setCurrentTransaction(txId, uploadName);
        }
        // offset runs over the whole file and mapIndex over its parts; both carry on from one
        // round to the next.
        long long offset = 0;
        bool more = true;
        int mapIndex = 0;
        // A part that ends exactly at the chunk limit leaves more true. With a limit of 4, a file
        // of 8 chunks makes two full parts, then a third round that finds no chunks and leaves the
        // loop.
        while (more) {
            if (mStop) {
                addToUploadList(uploadName);
                throw CancelRequetException("Cancel upload file");
            }
            auto chunks = std::make_unique<ChunkList>();
            // Room for the 40 hex digits of a 20-byte digest and the closing null.
            char mapName[41] = {};
            eRSSyncStatus status = RS_SYNC_OK;
            more = createChunkList({folder, stream.get(), isMock, mockId}, mUploadHasher, offset, *chunks, mapName,
                                   stats.get(), callback, status);
            // The file's metadata is read again after each part is chunked, before the part's
            // status or chunks are used, so a file that changed during the read fails without this
            // part being sent.
            FSUtils::FileInfo current;
            const bool read = upload.checkAttributes
                                  ? FSUtils::getFileInfo(fullPath.c_str(), current, false, true)
                                  : FSUtils::getFileInfoAt(AT_FDCWD, fullPath, fullPath, current, FSUtils::XATTR_NONE);
            // An entry that can no longer be read counts as changed.
            if (!read || FSUtils::FileInfo::getAttrChanged(reference, current, upload.checkAttributes) != 0) {
                BACKUP_TRACE("File was changed before upload\n");
                if (stats) stats->setErrMsg("File was changed before upload");
                return failedLocally(mapIndex);
            }
            if (status != RS_SYNC_OK) {
                BACKUP_TRACE("Upload file has been stopped (1)\n");
                // A failed seek is the file's own failure, not a stop.
                return status == RS_SYNC_FAILED_LOCAL_FILE ? failedLocally(mapIndex) : stopped(status);
            }
            // Must come before the chunks are used: createChunkList returns false with RS_SYNC_OK
            // when it quits on a failed file, and its short list would pass for the last part. The
            // file is not listed again here.
            if (currentFileFailed()) {
                BACKUP_TRACE("File upload fail. should skip uploading\n");
                return stopStatus();
            }
            if (chunks->getCount() == 0) {
                // An empty file: opened and committed at once. Portals before
                // 4.0.23 opened the transaction already and get the commit too,
                // or the file would be missing from the backup.
                if (mapIndex == 0) {
                    int txId = 0;
                    if (mCloudFS->portalMissingChunksV2()) {
                        txId = mCloudFS->StartTransaction(folder, TransactionFile::of(*cloudFile));
                        setCurrentTransaction(txId, uploadName);
                    } else {
                        std::lock_guard<std::mutex> lock(mUploadListMutex);
                        // StartTransaction was already called before the loop for these portals,
                        // and this is the id it gave.
                        txId = mCurrentTxId;
                    }
                    const int seq = mCloudFS->getRequestNextSeq();
                    tDateTime now;
                    now.setToNow();
                    // Never listed either.
                    if (!requestFileCommit(makeFileCommit(seq, txId, CommitFileData::kNotListed, folder,
                                                          UploadedFile::of(*cloudFile, type),
                                                          {cache, stats, callback, true}, now),
                                           folder)) {
                        BACKUP_TRACE("Upload file has been stopped(2)\n");
                        return stopped(stopStatus());
                    }
                }
                // Also the way out after a last part that was exactly full; that part already
                // carried the commit mark.
                break;
            }
            // Before V4 the parts go one at a time: no queued part and no pending commit may
            // remain when the next is asked for. Both loops look at the stop flag and the
            // callback's status around each wait.
            if (!mCloudFS->portalV4()) {
                {
                    std::unique_lock<std::mutex> lock(mSeqMutex);
                    while (!mSeqDataMap.empty()) {
                        if (mStop) {
                            BACKUP_TRACE("Upload file has been stopped(3)\n");
                            // Listing takes mUploadListMutex while mSeqMutex is held, and further
                            // down while mCommitMutex is. Keep that order: taking either of them
                            // under mUploadListMutex could deadlock.
                            return stopped(stopStatus());
                        }
                        mSeqCond.wait(lock);
                        if (callback && callback->getSyncStatus() != RS_SYNC_OK) {
                            BACKUP_TRACE("Upload file has been stopped(4)\n");
                            return stopped(callback->getSyncStatus());
                        }
                    }
                }
                std::unique_lock<std::mutex> lock(mCommitMutex);
                while (!mCommitTransactionSeqs.empty()) {
                    if (mStop) {
                        BACKUP_TRACE("Upload file has been stopped(5)\n");
                        return stopped(stopStatus());
                    }
                    mCommitCond.wait(lock);
                    if (callback && callback->getSyncStatus() != RS_SYNC_OK) {
                        BACKUP_TRACE("Upload file has been stopped(6)\n");
                        return stopped(callback->getSyncStatus());
                    }
                }
            }
            if (callback && callback->getSyncStatus() != RS_SYNC_OK) {
                BACKUP_TRACE("Upload file has been stopped(7)\n");
                return stopped(callback->getSyncStatus());
            }
            // On the newer portals the first query doubles as the start of the transaction, and
            // its sequence number becomes the transaction id.
            const bool readTxId = mCloudFS->portalMissingChunksV2() && mapIndex == 0;
            int seq = mCloudFS->getRequestNextSeq();
            bool flushQueries = false;
            // This number names the file's transaction in its later parts and
            // its commit, where 0 names none: once the 16-bit numbers wrap,
            // the first request takes the next one.
            if (readTxId && seq == 0) seq = mCloudFS->getRequestNextSeq();
            {
                // Held until the part is queued, asked for, given its ids and listed, so the
                // sender meets it complete.
                std::unique_lock<std::mutex> lock(mSeqMutex);
                auto part = std::make_unique<SeqData>();
                // The sender reads the missing chunks back while this thread
                // chunks the next part: only the last part of a real file can
                // take over the stream it was chunked from.
                if (!more && !upload.mock)
                    part->stream = std::move(stream);
                else
                    part->stream.reset(getFileInputStream(localFS, file.get()));
                if (!part->stream) throw Exception("Failed to open file input stream");
                int txId = 0;
                int listKey = 0;
                {
                    std::lock_guard<std::mutex> listLock(mUploadListMutex);
                    // For a first part that opens its own transaction these are not its values
                    // yet; they are replaced once the query has been written.
                    txId = mCurrentTxId;
                    listKey = mCurrentListKey;
                }
                static_cast<UploadedFile&>(*part) = UploadedFile::of(*cloudFile, type);
                static_cast<UploadReporting&>(*part) = {cache, stats, callback, true};
                part->seq = seq;
                part->mapIndex = mapIndex;
                part->mapName = mapName;
                part->folder = folder;
                part->mock = isMock;
                // The size test catches a last part that is exactly full, where more is still
                // true. For 8 chunks of 65536 bytes and a limit of 4, the second part ends at
                // offset 524288, which equals the size, so it is marked for commit.
                part->commitAfterPart = !more || offset >= static_cast<long long>(reference.size);
                part->readTxId = readTxId;
                // This pointer and queued outlive the moves below, since moving a unique_ptr
                // leaves the object where it is.
                ChunkList* list = chunks.get();
                part->chunks = std::move(chunks);
                SeqData* queued = part.get();
                // True is taken as a stop: no query goes out for this number, and the file is
                // listed instead.
                if (mSeqDataMap.insert(lock, seq, std::move(part), [this] { return mStop.load(); })) {
                    BACKUP_TRACE("Upload file has been stopped(8)\n");
                    return stopped(stopStatus());
                }
                // Buffered: the sender flushes before it waits for a reply,
                // and this thread while it does. Asked under the lock the
                // sender takes parts with, so it never sees one not asked yet.
                try {
                    if (readTxId)
                        mCloudFS->GetMissingChunksRequest2(seq, folder, mapIndex, mapName, list,
                                                           TransactionFile::of(*cloudFile), KolpSender::Flush::Later);
                    else
                        mCloudFS->GetMissingChunksRequest(seq, folder, txId, mapIndex, mapName, list,
                                                          KolpSender::Flush::Later);
                } catch (...) {
                    // No reply comes for a request never sent: the part must
                    // not keep the sender, or the end of the run, waiting.
                    mSeqDataMap.take(seq);
                    // Whoever waits for the map to empty must look again, now that the part is
                    // gone.
                    mSeqCond.notify_all();
                    throw;
                }
                if (readTxId) {
                    listKey = setCurrentTransaction(seq, uploadName);
                    txId = seq;
                }
                ++mQueriesBuffered;
                // The flush is claimed under the lock but carried out after its release, so the
                // sender can take parts while the requests go out.
                flushQueries = mSenderAwaitsReply && claimQueryFlush();
                // Set this late because a first part gets its id only from its own query.
                queued->txId = txId;
                queued->listKey = listKey;
                // Listed before the sender can take the part, so that a failure
                // it reports removes the entry for good; a file that failed
                // already is not listed again.
                std::lock_guard<std::mutex> listLock(mUploadListMutex);
                // For later parts of the file, an entry still under this key is kept, not
                // replaced.
                if (!uploadName.empty() && !mCurrentFileFailed)
                    mUploadFiles.insert({mCurrentListKey, UploadFileData{uploadName, 0}});
            }
            if (flushQueries) mCloudFS->flushRequests();
            mSeqCond.notify_all();
            ++mapIndex;
        }
        std::lock_guard<std::mutex> lock(mUploadListMutex);
        // The queued parts hold their own copies of the id and key, so clearing these does not
        // touch them.
        mCurrentTxId = -1;
        mCurrentListKey = -1;
        return RS_SYNC_OK;
    } catch (const IOException&) {
        // The file may be partly up, so it is listed before the exception passes on.
        addToUploadList(uploadName);
        throw;
    } catch (const MsgException& error) {
        // A locked file is only noted with the handler, by its path within the folder; the
        // exception goes on either way.
        if (mFileLockedHandler && toMsgCode(error.getCode()) == MsgCode::FileLocked)
            mFileLockedHandler->registerLockedFile(
                folder->getFolderId(),
                cloudFile->mPath.empty() ? cloudFile->mName : cloudFile->mPath + "/" + cloudFile->mName);
        throw;
    }
}

// Chunks the stream from offset up to the limit and advances offset past what was listed. True
// means the limit was reached, so more may follow. False covers the end of the data, a failed
// seek, a stop by the callback and a file marked failed; the caller has to check status and
// currentFileFailed to tell them apart. mapName needs 41 bytes and is filled only when no early
// return is taken.
bool FileSync::createChunkList(const ChunkSource& source, ChunkHasher& hasher, long long& offset, ChunkList& list,
                               char* mapName, FileSyncStatistics* statistics, SyncProgCallback* callback,
                               eRSSyncStatus& status) {
    CloudFolder* const folder = source.folder;
    InputStream* const stream = source.stream;
    status = RS_SYNC_OK;
    BACKUP_TRACE("CreateChunkList: Read the files and create all chunks\n");
    // A later part starts where the last one's chunks ended, behind what the
    // chunker read ahead; the first starts on the freshly opened stream.
    if (offset != 0 && stream->seekg(offset) != 0) {
        // Saved first, because the trace and the message calls may overwrite errno.
        const int code = errno;
        status = RS_SYNC_FAILED_LOCAL_FILE;
        BACKUP_TRACE("Seek returned %d on offset %lld. Probably, file changed during processing\n", code, offset);
        if (statistics) statistics->setErrMsg("File changed during processing. errno " + std::to_string(code));
        return false;
    }
    // Starts the keyed hashing afresh for this part; the map HMAC then takes in the part's chunk
    // ids in order, so the map's name depends on both the ids and their sequence.
    hasher.beginPass(folder->getKey(), 32);
    HmacSha1& mapHmac = hasher.mapHmac();
    const int blockKb = folder->getAverageBlockSizeKb();
    std::unique_ptr<ChunkStream> chunker;
    if (source.mock || folder->isFixedBlockSize())
        chunker = std::make_unique<DummyChunkStream>(stream, blockKb, hasher.chunkBuffer());
    else
        chunker = std::make_unique<ChunkStream>(stream, blockKb, hasher.chunkBuffer());
    std::unique_ptr<DummyChunkMeta> mockMeta;
    // The last argument is the number of whole blocks before this part. With 32 KB blocks and an
    // offset of 1048576, it is 1048576 / 32 / 1024 = 32.
    if (source.mock) mockMeta = std::make_unique<DummyChunkMeta>(source.mockId, (offset / blockKb) / 1024);
    ChunkMetaData* const meta = mockMeta ? mockMeta.get() : &hasher.chunkMeta();
    // Chunks per part, rounded down: a 65536 KB map size with 64 KB blocks gives 1024.
    const int limit = folder->getAverageMapFileSizeKb() / blockKb;
    const long long startOffset = offset;
    const unsigned startedMs = rs_uptime_ms();
    bool more = false;
    int count = 0;
    for (;;) {
        if (!chunker->getNextChunkMetaData(folder->getKey(), 32, meta)) {
            more = false;
            break;
        }
        ++count;
        const int length = static_cast<int>(meta->getLength());
        // The chunk is listed at its start, so offset moves on only afterwards: a first chunk of
        // 65536 bytes is listed at 0, the next at 65536.
        list.addChunk(ChunkData(*meta, offset));
        mapHmac.update(meta->getChunkId(), ChunkMetaData::kChunkIdLength);
        offset += length;
        if (statistics) statistics->incrementTotalChunksSize(length);
        more = true;
        // Leaves with more true even if the data ends exactly here; the next call then finds no
        // chunks.
        if (count == limit) break;
        // Every hundredth chunk the callback is called with zero amounts, which serves to learn of
        // a stop. Without a callback neither this nor the failed-file check runs.
        if (count % 100 == 0 && callback) {
            const int rc = callback->updateTransferred("", 0, 0, 0);
            if (rc != 0) {
                status = static_cast<eRSSyncStatus>(rc);
                BACKUP_TRACE("CreateChunkList: reading file has been stopped\n");
                return false;
            }
            if (currentFileFailed()) {
                BACKUP_TRACE("File upload fail. should skip create chunk list\n");
                // status is still RS_SYNC_OK here, so the caller has to ask currentFileFailed
                // itself.
                return false;
            }
        }
    }
    if (count > 0) {
        const long seconds = static_cast<long>((rs_uptime_ms() - startedMs) / 1000u);
        // Whole seconds only: 300 MB in 2.9 seconds counts as 2 and shows 150 MB/s. Under one
        // second the rate is shown as 0, which avoids dividing by zero.
        const size_t rate = seconds > 0 ? static_cast<size_t>((offset - startOffset) / seconds / (1024 * 1024)) : 0;
        BACKUP_TRACE("Chunkify time: %ld seconds %zu MB/s\n", seconds, rate);
    }
    unsigned char digest[HmacSha1::kDigestLength];
    mapHmac.final(digest);
    const std::string name = StringUtils::buffer2StrHex(digest, HmacSha1::kDigestLength);
    // The extra byte copies the closing null. A part without chunks gets a name too, which
    // UploadFile does not use.
    memcpy(mapName, name.c_str(), name.size() + 1);
    BACKUP_TRACE("CreateChunkList: The total number of chunks - %d\n", list.getCount());
    return more;
}
