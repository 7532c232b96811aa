#pragma once
// What was read of a file's maps before its download ran: the map list and
// the chunk lists of the map files at its head, already checked against
// their names. mapFiles[i] belongs to list[i]; entries beyond mapFiles, and
// null ones, are read by the download itself.
#include "fileSync/ChunkList.h"
#include "fileSync/FileMap.h"

#include <cstddef>
#include <memory>
#include <vector>

struct FetchedMaps {
    std::vector<FileMap> list;
    std::vector<std::unique_ptr<ChunkList>> mapFiles;

    const ChunkList* mapFile(size_t index) const { return index < mapFiles.size() ? mapFiles[index].get() : nullptr; }
};
