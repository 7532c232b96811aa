#pragma once
// The chunker's state that outlives one pass of FileSync::createChunkList,
// so that a thread chunking file after file sets its HMACs up once instead
// of for every file: the map name's HMAC, the chunk record and the buffer
// the file is read into. Both hold a
// message's running state, so each thread that chunks owns its own hasher
// (the uploading thread one, every download another) and lends it to one
// pass at a time; a hasher is never shared between threads.
#include "fileSync/ChunkMetaData.h"
#include "fileSync/ChunkStream.h"
#include "fileSync/HmacSha1.h"

#include <memory>

class ChunkHasher {
public:
    // Begins a pass: the map name's HMAC keyed with key, and the chunk
    // record out of any chunk that a pass cut short by a failed read left
    // begun, which the next chunk would otherwise be hashed on from.
    void beginPass(const char* key, int keyLength);
    // Valid after beginPass.
    HmacSha1& mapHmac() { return *mMapHmac; }
    ChunkMetaData& chunkMeta() { return mChunkMeta; }
    ChunkBuffer& chunkBuffer() { return mChunkBuffer; }

private:
    // Made by the first pass: a download that finds no local file to
    // chunk never needs one.
    std::unique_ptr<HmacSha1> mMapHmac;
    ChunkMetaData mChunkMeta;
    ChunkBuffer mChunkBuffer;
};
