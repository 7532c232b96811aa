#pragma once
// The content of one file of a cloud folder, in the state of one snapshot,
// read straight from the portal: one map file's chunk list and one chunk are
// held at a time, and sequential reads fetch each chunk once. One thread at
// a time; after a failure the stream should be destroyed.
#include "common/InputStream.h"
#include "fileSync/ChunkList.h"
#include "fileSync/FileMap.h"

#include <string>
#include <vector>

class CloudFolder;
class FileSync;

class CloudFileInputStream : public InputStream {
public:
    // folder and fileSync are borrowed and must outlive the stream. Throws
    // IOException "Failed to get file - IO error" or Exception "Failed to
    // get file" carrying the cause.
    CloudFileInputStream(CloudFolder* folder, const std::string& snapshot, const std::string& folderPath,
                         const std::string& fileName, FileSync* fileSync);

    // At the read position, which advances.
    int read(char* buffer, int length) override;
    // The bytes at position; 0 at or past the end.
    int read(char* buffer, long long position, int length);
    // The whole content.
    std::string read();
    void close() override {}
    bool eof() override { return false; }

private:
    // Bytes copied, 0 after moving to another entry, -1 past either end.
    int readChunk(char* destination, long long position, int length);
    void fetchMapEntryChunk();
    void moveToEntry(size_t index, long long start);

    CloudFolder* mFolder;
    FileSync* mFileSync;
    std::string mName;
    std::string mSnapshot;
    std::vector<FileMap> mMaps;
    size_t mEntry = 0;
    long long mEntryStart = 0;
    ChunkList mChunks;
    int mChunkIndex = -1;
    long long mChunkOffset = 0;
    int mChunkLength = 0;
    std::vector<char> mBuffer;
    long long mReadPosition = 0;
};
