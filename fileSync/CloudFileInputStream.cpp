/*
 * Serves a file's bytes by position out of a list of entries laid end to end, where an entry is
 * either a map file listing chunks or one block fetched by key. The constructor obtains the list,
 * and the public reads come down to readChunk, which copies from the buffered chunk, fetches
 * another or steps to a neighbouring entry. Entry, chunk and buffer form one shared cursor, so a
 * positional read changes what the next sequential read finds loaded, though not mReadPosition.
 */
#include "fileSync/CloudFileInputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"

#include <algorithm>
#include <cstring>

CloudFileInputStream::CloudFileInputStream(CloudFolder* folder, const std::string& snapshot,
                                           const std::string& folderPath, const std::string& fileName,
                                           FileSync* fileSync)
    : mFolder(folder), mFileSync(fileSync), mName(fileName), mSnapshot(snapshot) {
    try {
        mFileSync->getMapFileName(folder, snapshot, folderPath, fileName, mMaps);
        // An empty list is accepted and reads as an empty file.
        if (!mMaps.empty()) {
            const FileMap& first = mMaps.front();
            if (first.name.empty()) throw Exception("Failed to get map file name from metadata of file " + fileName);
            if (first.isMap) {
                mFileSync->readMapFile(folder, first.name, mChunks);
                if (mChunks.getCount() == 0) throw Exception("Failed to read map file for file " + fileName);
            }
        }
        // Four times the average block size, so 64 KB gives 262144 bytes; chunks and keyed blocks
        // are both fetched into it.
        mBuffer.resize(static_cast<size_t>(folder->getAverageBlockSizeKb()) * 4096);
    } catch (const IOException& e) {
        throw IOException("Failed to get file - IO error", e);
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "Exception - %s\n", e.getFullText().c_str());
        throw Exception("Failed to get file", e);
    }
}

int CloudFileInputStream::read(char* buffer, int length) {
    const int copied = read(buffer, mReadPosition, length);
    mReadPosition += copied;
    return copied;
}

int CloudFileInputStream::read(char* buffer, long long position, int length) {
    if (mMaps.empty() || length <= 0) return 0;
    int copied = 0;
    while (copied < length) {
        // A 0 means the cursor stepped to another entry, so the same position is tried again; a
        // negative result ends the read with what was copied so far.
        const int n = readChunk(buffer + copied, position + copied, length - copied);
        if (n < 0) break;
        copied += n;
    }
    return copied;
}

std::string CloudFileInputStream::read() {
    std::string text;
    char step[1024];
    for (long long position = 0;; position += sizeof step) {
        const int n = read(step, position, sizeof step);
        text.append(step, static_cast<size_t>(n));
        // A short step marks the end, so content of exactly 2048 bytes takes a third read that
        // returns 0.
        if (n < static_cast<int>(sizeof step)) return text;
    }
}

void CloudFileInputStream::fetchMapEntryChunk() {
    const ChunkData* chunk = mChunks.findChunkByIndex(mChunkIndex);
    mFileSync->getChunkFromPeer(mFolder, chunk->getChunkId(), mBuffer.data(), static_cast<int>(mBuffer.size()));
}

int CloudFileInputStream::readChunk(char* destination, long long position, int length) {
    const FileMap& entry = mMaps[mEntry];
    if (entry.isMap) {
        if (mChunkIndex < 0) {
            mChunkOffset = 0;
            mChunkLength = 0;
        }
        const int before = mChunkIndex;
        // Lengths are summed up to the chunk holding position, and a single fetch follows the
        // walk: with chunks of 100, 50 and 70 bytes, position 120 in the first entry stops at
        // index 1, offset 100.
        while (mChunkIndex + 1 < mChunks.getCount() && mEntryStart + mChunkOffset + mChunkLength <= position) {
            mChunkOffset += mChunkLength;
            mChunkLength = mChunks.findChunkByIndex(++mChunkIndex)->getLength();
        }
        while (mChunkIndex > 0 && mEntryStart + mChunkOffset > position) {
            mChunkLength = mChunks.findChunkByIndex(--mChunkIndex)->getLength();
            mChunkOffset -= mChunkLength;
        }
        if (mChunkIndex != before) fetchMapEntryChunk();
    } else if (mChunkIndex < 0) {
        // A key entry is one block covering the whole entry.
        if (entry.size > static_cast<int>(mBuffer.size()))
            throw Exception("Block of file " + mName + " is larger than " + std::to_string(mBuffer.size()) + " bytes");
        mFileSync->getChunkFromPeerByKey(mFolder, entry.name, mBuffer.data(), static_cast<int>(mBuffer.size()));
        mChunkIndex = 0;
        mChunkOffset = 0;
        mChunkLength = entry.size;
    }
    const long long start = mEntryStart + mChunkOffset;
    const long long end = start + mChunkLength;
    if (position < start) {
        if (mEntry == 0) return -1;
        // The previous entry's start is found by subtracting its size: from 300, an entry of 300
        // bytes starts at 0.
        moveToEntry(mEntry - 1, mEntryStart - mMaps[mEntry - 1].size);
        return 0;
    }
    if (position < end) {
        const int count = static_cast<int>(std::min<long long>(length, end - position));
        std::memcpy(destination, mBuffer.data() + (position - start), static_cast<size_t>(count));
        return count;
    }
    if (mEntry + 1 >= mMaps.size()) return -1;
    moveToEntry(mEntry + 1, mEntryStart + entry.size);
    return 0;
}

void CloudFileInputStream::moveToEntry(size_t index, long long start) {
    mEntry = index;
    mEntryStart = start;
    mChunks.clearChunkList();
    if (mMaps[index].isMap) mFileSync->readMapFile(mFolder, mMaps[index].name, mChunks);
    // -1 marks that nothing of this entry is buffered, which makes the next readChunk load it
    // before copying.
    mChunkIndex = -1;
    mChunkOffset = 0;
    mChunkLength = 0;
}
