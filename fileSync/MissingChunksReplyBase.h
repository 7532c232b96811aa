#pragma once
// The chunks a portal reported missing for one part of a file: indices into
// the part's chunk list, walked in order by the uploader. Filled by the
// reader of the missing-chunks reply, owned by the caller.
#include <string>
#include <utility>

class Chunk;
class ChunkData;
class ChunkList;
class CloudFolder;
class CloudFS;
struct PreparedBlock;

class MissingChunksReplyBase {
public:
    virtual ~MissingChunksReplyBase() = default;
    // Sends the current chunk, checked and prepared, on request seq, through
    // the portal or straight to storage; its reply comes on the uploads
    // queue. Answers the request's seq. A request to the portal may be left
    // in the connection's buffer: the caller flushes (CloudFS::flushRequests)
    // before it waits for anything.
    virtual int sendBlockToCloudStorage(int seq, CloudFolder* folder, int txId, const PreparedBlock& block,
                                        CloudFS* cloudFS) = 0;
    // Whether the chunk travels as a Block Put's data, made with the check.
    virtual bool carriesBlockPayload() const { return true; }
    // Work on the current chunk before its request is filed: a direct
    // reply stores it in object storage here, so that a refusal throws
    // before any request waits for a reply. Nothing for the other forms.
    virtual void storeChunk(Chunk*) {}
    // The chunk at the first (first) or next missing index; null past the end.
    virtual const ChunkData* getNextElementToSend(ChunkList* chunks, bool first) = 0;
    virtual int getCurrentIndex() = 0;
    virtual void addElement(int index) = 0;
    virtual void addElement(std::pair<int, std::string> indexAndUrl) = 0;
    virtual int getSize() = 0;
};
