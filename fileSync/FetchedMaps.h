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

    const ChunkList* mapFile(size_t index) const { return index < mapFiles.size() ? mapFiles[index].get() : nullptr; }
    // Null unless the chunks of map entry index were read.
    const std::vector<std::string>* chunksOf(size_t index) const {
        return index == 0 && !firstMapChunks.empty() ? &firstMapChunks : nullptr;
    }
};
