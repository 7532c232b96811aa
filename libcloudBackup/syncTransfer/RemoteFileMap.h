#pragma once
// What a stepwise download asks of the portal and hears back, and from whom:
// the entries of a file's map list (RemoteFileMap), the chunk records a map
// file lists (DownloadChunkData, ChunkDataDirectAccess with a storage URL),
// and the interfaces through which the reply callbacks feed the download
// that asked (MapFileRequestor, DataChunkRequestor, SyncErrorHandler_IF).
// The requestor's operations are called on the reply worker, or for storage
// URL chunks on the thread of the download's step.
#include "fileSync/ChunkData.h"
#include "fileSync/FileMap.h"
#include "fileSync/MockFilesMode.h"
#include "fileSync/RemoteDataStatus.h"

#include <memory>
#include <string>
#include <vector>

class CloudFolder;
class DownloadTaskException;

// One entry of a file's map list: a map file (isMap), or the file's only
// chunk named by its hexadecimal identifier, covering size bytes.
class RemoteFileMap : public FileMap {
public:
    RemoteFileMap(const std::string& name, bool isMapFile, int length) : FileMap(name, isMapFile, length) {}
    RemoteDataStatus status{DataNotRequested};
};

using RemoteFileMapVector = std::vector<std::unique_ptr<RemoteFileMap>>;

// A chunk to fetch: identifier, length and the offset it goes to, with a
// flag passed through for the caller and whether the received bytes are
// checked against the identifier.
class DownloadChunkData : public ChunkData {
public:
    DownloadChunkData(const char* chunkId, int length, long long offset, bool flag, bool skipIdCheck)
        : ChunkData(chunkId, length, offset), mFlag(flag), mSkipIdCheck(skipIdCheck) {}
    bool getFlag() const { return mFlag; }
    bool skipIdCheck() const { return mSkipIdCheck; }

private:
    bool mFlag;
    bool mSkipIdCheck;
};

// A chunk fetched straight from a storage URL the portal handed out.
class ChunkDataDirectAccess : public DownloadChunkData {
public:
    ChunkDataDirectAccess(const char* chunkId, int length, long long offset, bool flag, bool skipIdCheck,
                          const std::string& url)
        : DownloadChunkData(chunkId, length, offset, flag, skipIdCheck), mUrl(url) {}
    bool chunkContainsURL() const override { return true; }
    std::string getUrl() const override { return mUrl; }

private:
    std::string mUrl;
};

class MapFileRequestor {
public:
    virtual ~MapFileRequestor() = default;
    // Takes the list (may be null).
    virtual void setMapFileVector(std::unique_ptr<RemoteFileMapVector> maps) = 0;
};

class DataChunkRequestor {
public:
    virtual ~DataChunkRequestor() = default;
    // Answers the length.
    virtual int addDataChunk(const char* chunkId, int length, long long offset, bool flag, const std::string& url,
                             bool skipIdCheck) = 0;
    virtual void doneAddingDataChunks() {}
    // data holds chunk->getLength() bytes and is consumed during the call.
    virtual void writeChunk(DownloadChunkData* chunk, char* data, MockFilesMode mode) = 0;
    // A decoded chunk handed over with its record and data before its
    // identifier is checked, so that the requestor may check and write it
    // later on another thread; decoded: the bytes the identifier covers.
    // This one (DownloadReplyCallbacks.cpp) checks it with
    // GetChunkCallback::checkChunk and writes it at once.
    virtual void takeChunk(std::unique_ptr<DownloadChunkData> chunk, std::unique_ptr<char[]> data, int decoded,
                           const CloudFolder& folder);
};

class SyncErrorHandler_IF {
public:
    virtual ~SyncErrorHandler_IF() = default;
    // True when the failure was taken (and is owned from then on); false
    // leaves it the caller's to delete.
    virtual bool setException(DownloadTaskException* failure, bool retry) = 0;
};
