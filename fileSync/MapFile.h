#pragma once
// The map file of a file (or file part): one 23-byte record per chunk in
// file order, the 20-byte identifier and the low 24 bits of the length
// big-endian; no header or trailer. Its name is the HMAC-SHA1, under the
// folder key, of the identifiers in order, as 40 lower-case hex digits.
#include "fileSync/ChunkList.h"

#include <string>

class MapFile {
public:
    static constexpr int kRecordLength = 23;

    static std::string records(const ChunkList& chunks);
    static std::string name(const char* key, int keyLength, const ChunkList& chunks);
};
