/*
 * Fills in a folder's transfer parameters, replacing unusable sizes with defaults, and wipes the
 * key when the folder is destroyed.
 */
#include "fileSync/CloudFolder.h"

#include <openssl/crypto.h>

#include <cstring>

CloudFolder::CloudFolder() = default;

// A plain memset on an object about to die may be optimized away; OPENSSL_cleanse is not.
CloudFolder::~CloudFolder() { OPENSSL_cleanse(mKey.bytes, sizeof mKey.bytes); }

void CloudFolder::init(long long folderId, bool compress, bool encrypt, const char* key, MockFilesMode mockMode,
                       const FolderChunking& chunking, int compressionMethod, const std::string& owner) {
    mFolderId = folderId;
    mCompress = compress;
    mEncrypt = encrypt && key != nullptr;
    if (key) std::memcpy(mKey.bytes, key, sizeof mKey.bytes);
    else std::memset(mKey.bytes, 0, sizeof mKey.bytes);
    mMockFilesMode = mockMode;
    mFixedBlockSize = chunking.fixedBlockSize;
    mAverageBlockSizeKb = chunking.averageBlockSizeKb < 1 ? kDefaultAverageBlockSizeKb : chunking.averageBlockSizeKb;
    // Compared with the block size settled just above, so a block size of 0 and a map size of 32
    // become 64 and 640000.
    mAverageMapFileSizeKb = chunking.averageMapFileSizeKb < mAverageBlockSizeKb ? kDefaultAverageMapFileSizeKb
                                                                                : chunking.averageMapFileSizeKb;
    mCompressionMethod = compressionMethod;
    mCompressionFactory = std::make_unique<CompressionFactory>(compressionMethod);
    mOwner = owner;
    mInitialized = true;
}

void CloudFolder::term() {
    mInitialized = false;
    mCompressionFactory.reset();
}
