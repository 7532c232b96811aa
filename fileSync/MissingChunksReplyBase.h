#pragma once
// The chunks a portal reported missing for one part of a file: indices into
// the part's chunk list, walked in order by the uploader. Filled by the
// reader of the missing-chunks reply, owned by the caller.
#include <string>
#include <utility>

class ChunkData;
class ChunkList;

class MissingChunksReplyBase {
public:
    virtual ~MissingChunksReplyBase() = default;
    // The chunk at the first (first) or next missing index; null past the end.
    virtual const ChunkData* getNextElementToSend(ChunkList* chunks, bool first) = 0;
    virtual int getCurrentIndex() = 0;
    virtual void addElement(int index) = 0;
    virtual void addElement(std::pair<int, std::string> indexAndUrl) = 0;
    virtual int getSize() = 0;
};
