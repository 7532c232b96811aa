#include "fileSync/CloudFolder.h"

#include <openssl/crypto.h>

#include <cstring>

CloudFolder::CloudFolder() = default;

CloudFolder::~CloudFolder() { OPENSSL_cleanse(mKey.bytes, sizeof mKey.bytes); }

void CloudFolder::init(long long folderId, bool compress, bool encrypt, const char* key, MockFilesMode mockMode,
                       bool fixedBlockSize, int averageBlockSizeKb, int averageMapFileSizeKb,
                       int compressionMethod, const std::string& owner) {
    mFolderId = folderId;
    mCompress = compress;
    mEncrypt = encrypt && key != nullptr;
    if (key) std::memcpy(mKey.bytes, key, sizeof mKey.bytes);
    else std::memset(mKey.bytes, 0, sizeof mKey.bytes);
    mMockFilesMode = mockMode;
    mFixedBlockSize = fixedBlockSize;
    mAverageBlockSizeKb = averageBlockSizeKb < 1 ? kDefaultAverageBlockSizeKb : averageBlockSizeKb;
    mAverageMapFileSizeKb =
        averageMapFileSizeKb < mAverageBlockSizeKb ? kDefaultAverageMapFileSizeKb : averageMapFileSizeKb;
    mCompressionMethod = compressionMethod;
    mCompressionFactory = std::make_unique<CompressionFactory>(compressionMethod);
    mOwner = owner;
    mInitialized = true;
}

void CloudFolder::term() {
    mInitialized = false;
    mCompressionFactory.reset();
}
