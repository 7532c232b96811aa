#pragma once
// The reply callbacks of a stepwise download's requests, and the decorators
// that wrap them:
//   GetMapFileByName_CB / GetMapFileByGUID_CB  the map list (tag 228) of a
//       file version -> MapFileRequestor::setMapFileVector;
//   ReadMapFile_CB  a map file's chunk records (plain, or nested 239, or
//       nested 238 with storage URLs), checked against the map file's name
//       -> DataChunkRequestor::addDataChunk / doneAddingDataChunks;
//   GetChunkCallback / GetChunkCallbackDirectAccess  one chunk from the
//       portal or from a storage URL, through the folder's decryption and
//       decompression and checked against its identifier ->
//       DataChunkRequestor::takeChunk, which checks it (writeChunk, checked
//       here, for a record not owned; the storage URL chunk likewise);
//   ThrottleCBDecorator  holds a unit of a limit while the request is out;
//   PendingFileError_Decorator  turns every failure into a
//       SyncErrorHandler_IF::setException call.
// Every failure inside a callback is an exception. Ownership: requestors,
// folders, stream builders, semaphores and error handlers are borrowed;
// chunk records (but for GetChunkCB_DontDeleteMD), buffers, the cancellable
// object and wrapped callbacks are owned. Threads: the reply worker, or the
// thread of the download's step for storage URL chunks.
#include "fileSync/SyncReplyCB_Decorator.h"
#include "fileSync/SyncReplyCallback.h"
#include "fileSync/SyncReplyCallbackForDirectAccess.h"
#include "libcloudBackup/syncTransfer/RemoteFileMap.h"

#include <memory>
#include <string>

class CloudFolder;
class HmacSha1;
class InputStream;
class Semaphore;
class StreamBuilder;
class TLVInputStream;

// Reads a Get Metadata reply's map list; throws the upgrade text when the
// reply holds no message 228. Also used by the fuzz target.
std::unique_ptr<RemoteFileMapVector> readRemoteMapList(TLVInputStream& reply, const std::string& name);

class GetMapFileCallback : public SyncReplyCallback {
public:
    GetMapFileCallback(const std::string& name, MapFileRequestor* requestor, CancellableObj* cancellable)
        : SyncReplyCallback(cancellable), mName(name), mRequestor(requestor) {}
    int handleReply() override;
    virtual void logReplyStart() = 0;

protected:
    std::string mName;
    MapFileRequestor* mRequestor;
};

class GetMapFileByName_CB : public GetMapFileCallback {
public:
    GetMapFileByName_CB(const std::string& snapshot, const std::string& path, const std::string& name,
                        MapFileRequestor* requestor, CancellableObj* cancellable)
        : GetMapFileCallback(name, requestor, cancellable), mSnapshot(snapshot), mPath(path) {}
    void noReceiverError() override;
    void logReplyStart() override;

private:
    std::string mSnapshot;
    std::string mPath;
};

class GetMapFileByGUID_CB : public GetMapFileCallback {
public:
    GetMapFileByGUID_CB(const std::string& device, long long version, MapFileRequestor* requestor,
                        CancellableObj* cancellable)
        : GetMapFileCallback(device + "-" + std::to_string(version), requestor, cancellable),
          mDevice(device),
          mVersion(version) {}
    void noReceiverError() override;
    void logReplyStart() override;

private:
    std::string mDevice;
    long long mVersion;
};

class ReadMapFile_CB : public SyncReplyCallback {
public:
    // nested: the request allowed storage URLs (block get 45), so the
    // records come inside a message 238 or 239.
    ReadMapFile_CB(CloudFolder* folder, const std::string& mapFileName, DataChunkRequestor* requestor,
                   CancellableObj* cancellable, int nested)
        : SyncReplyCallback(cancellable),
          mFolder(folder),
          mMapFileName(mapFileName),
          mRequestor(requestor),
          mNested(nested) {}
    int handleReply() override;
    void noReceiverError() override;

    // The records of a reply over stream, fed to requestor; the checks of
    // handleReply. Also used by the fuzz target.
    static void readMapFileReply(InputStream* stream, const CloudFolder& folder, const std::string& mapFileName,
                                 DataChunkRequestor* requestor, bool nested);

private:
    static void handleReplyWithoutUrlInternal(InputStream* stream, const CloudFolder& folder,
                                              DataChunkRequestor* requestor, HmacSha1& hmac, int idLength);

    CloudFolder* mFolder;
    std::string mMapFileName;
    DataChunkRequestor* mRequestor;
    int mNested;
};

class GetChunkCallback : public SyncReplyCallback {
public:
    // Takes the chunk record.
    GetChunkCallback(DownloadChunkData* chunk, StreamBuilder* builder, CloudFolder* folder,
                     DataChunkRequestor* requestor, CancellableObj* cancellable);
    ~GetChunkCallback() override;
    int handleReply() override;

    // Decodes one stored chunk (format byte, then the folder's layers) from
    // source into a new buffer of the chunk's length and checks it; throws
    // "Received an invalid chunk" on a mismatch. exact: the decoded bytes
    // must fill the length exactly. decoded: when given, the identifier is
    // left for checkChunk and the count of bytes decoded goes there.
    static std::unique_ptr<char[]> decodeChunk(InputStream* source, StreamBuilder* builder, const CloudFolder& folder,
                                               const DownloadChunkData& chunk, bool exact, int* decoded = nullptr);
    // The identifier check of length decoded bytes, as decodeChunk makes it.
    static void checkChunk(const char* data, int length, const CloudFolder& folder, const DownloadChunkData& chunk);

protected:
    DataChunkRequestor* mRequestor;
    StreamBuilder* mBuilder;
    CloudFolder* mFolder;
    DownloadChunkData* mChunk;
    bool mOwnsChunk = true;
    std::unique_ptr<char[]> mBuffer;
};

// For streamed reads, whose chunk list keeps its records.
class GetChunkCB_DontDeleteMD : public GetChunkCallback {
public:
    GetChunkCB_DontDeleteMD(DownloadChunkData* chunk, StreamBuilder* builder, CloudFolder* folder,
                            DataChunkRequestor* requestor, CancellableObj* cancellable)
        : GetChunkCallback(chunk, builder, folder, requestor, cancellable) {
        mOwnsChunk = false;
    }
};

// A chunk fetched from its storage URL by the thread that runs the callback.
class GetChunkCallbackDirectAccess : public SyncReplyCallbackForDirectAccess {
public:
    GetChunkCallbackDirectAccess(DownloadChunkData* chunk, StreamBuilder* builder, CloudFolder* folder,
                                 DataChunkRequestor* requestor, CancellableObj* cancellable);
    ~GetChunkCallbackDirectAccess() override;
    int handleReply() override;

    // The body the storage answered, decoded and checked as a portal chunk
    // is; the body must not be shorter than its format byte and whatever the
    // layers need, nor decode to more or fewer bytes than the chunk's length.
    static std::unique_ptr<char[]> decodeBody(std::string& body, StreamBuilder* builder, const CloudFolder& folder,
                                              const DownloadChunkData& chunk);

private:
    DataChunkRequestor* mRequestor;
    StreamBuilder* mBuilder;
    CloudFolder* mFolder;
    std::unique_ptr<DownloadChunkData> mChunk;
    std::unique_ptr<char[]> mBuffer;
};

class ThrottleCBDecorator : public SyncReplyCB_Decorator {
public:
    // Blocks until a unit of the limit is free; gives it back when deleted.
    ThrottleCBDecorator(SyncReplyCallback_IF* callback, Semaphore* limit);
    ~ThrottleCBDecorator() override;

private:
    Semaphore* mLimit;
};

class PendingFileError_Decorator : public SyncReplyCB_Decorator {
public:
    PendingFileError_Decorator(SyncReplyCallback_IF* callback, SyncErrorHandler_IF* errorHandler)
        : SyncReplyCB_Decorator(callback), mErrorHandler(errorHandler) {}
    int execute() override;

private:
    SyncErrorHandler_IF* mErrorHandler;
};
