/*
 * Turns a chunk list into the bytes of its map file and into the name that file is stored under.
 */
#include "fileSync/MapFile.h"

#include "common/StringUtils.h"
#include "fileSync/HmacSha1.h"

std::string MapFile::records(const ChunkList& chunks) {
    std::string out;
    out.reserve(static_cast<size_t>(chunks.getCount()) * kRecordLength);
    for (int i = 0; i < chunks.getCount(); ++i) {
        const ChunkData* entry = chunks.findChunkByIndex(i);
        out.append(entry->getChunkId(), ChunkMetaData::kChunkIdLength);
        const auto length = static_cast<uint32_t>(entry->getLength());
        // High byte first: a length of 70000 (0x011170) becomes 01 11 70. Bits above the low 24
        // are dropped.
        out.push_back(static_cast<char>((length >> 16) & 0xFF));
        out.push_back(static_cast<char>((length >> 8) & 0xFF));
        out.push_back(static_cast<char>(length & 0xFF));
    }
    return out;
}

std::string MapFile::name(const char* key, int keyLength, const ChunkList& chunks) {
    HmacSha1 mac;
    mac.init(key, keyLength);
    // Just the identifiers enter the digest, in list order, so reordering chunks changes the name
    // while the lengths have no part in it.
    for (int i = 0; i < chunks.getCount(); ++i)
        mac.update(chunks.findChunkByIndex(i)->getChunkId(), ChunkMetaData::kChunkIdLength);
    unsigned char digest[HmacSha1::kDigestLength];
    mac.final(digest);
    return StringUtils::buffer2StrHex(digest, HmacSha1::kDigestLength);
}
