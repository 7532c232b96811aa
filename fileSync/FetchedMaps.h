#pragma once
// What was read of a file before its download ran: the map list, the chunk
// lists of the map files at its head, checked against their names, and for
// a small file the bytes of the first map file's chunks, each checked
// against its id. mapFiles[i] belongs to list[i]; entries beyond mapFiles,
// and null ones, are read by the download itself, and so are the chunks
// when firstMapChunks is empty.
#include "fileSync/ChunkList.h"
#include "fileSync/FileMap.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct FetchedMaps {
    std::vector<FileMap> list;
    std::vector<std::unique_ptr<ChunkList>> mapFiles;
    // In the order of mapFiles[0]: one per chunk, or none.
    std::vector<std::string> firstMapChunks;

    // An estimate of the memory held: the chunks' bytes and the lists.
    size_t heldBytes() const {
        // A chunk list entry sits in a set node and in the order vector.
        constexpr size_t kChunkEntry = sizeof(ChunkData) + 4 * sizeof(void*) + sizeof(const ChunkData*);
        size_t bytes = sizeof(*this);
        for (const FileMap& entry : list) bytes += sizeof(entry) + entry.name.capacity();
        for (const auto& map : mapFiles)
            if (map) bytes += sizeof(ChunkList) + static_cast<size_t>(map->getCount()) * kChunkEntry;
        for (const std::string& chunk : firstMapChunks) bytes += sizeof(chunk) + chunk.capacity();
        return bytes;
    }
    const ChunkList* mapFile(size_t index) const { return index < mapFiles.size() ? mapFiles[index].get() : nullptr; }
    // Null unless the chunks of map entry index were read.
    const std::vector<std::string>* chunksOf(size_t index) const {
        return index == 0 && !firstMapChunks.empty() ? &firstMapChunks : nullptr;
    }
};
