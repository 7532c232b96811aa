#pragma once
// One cloud folder's transfer parameters, shared by its backup, restore and
// sync transfers. Filled by init() before the folder's transfers start and
// only read by them: init() and term() must not run during a transfer.
#include "fileSync/AesKey.h"
#include "fileSync/CompressionFactory.h"
#include "fileSync/MockFilesMode.h"

#include <memory>
#include <string>

// How a folder's files are cut into chunks and chunks grouped into map files.
struct FolderChunking {
    bool fixedBlockSize = false;
    int averageBlockSizeKb = 0;
    int averageMapFileSizeKb = 0;
};

class CloudFolder {
public:
    static constexpr int kDefaultAverageBlockSizeKb = 64;
    static constexpr int kDefaultAverageMapFileSizeKb = 640000;

    CloudFolder();
    ~CloudFolder();
    CloudFolder(const CloudFolder&) = delete;
    CloudFolder& operator=(const CloudFolder&) = delete;

    // key: 32 bytes or null. encrypt holds only with a key. An average
    // block size below 1 KB stands for the default, and a map-file size
    // below the block size (which would allow no chunk per map) too.
    void init(long long folderId, bool compress, bool encrypt, const char* key, MockFilesMode mockMode,
              const FolderChunking& chunking, int compressionMethod, const std::string& owner);
    void term();

    // The key for the cipher when the folder is encrypted, else null.
    const AesKey* getAesEncryptKey() const { return mEncrypt ? &mKey : nullptr; }
    const AesKey* getAesDecryptKey() const { return mEncrypt ? &mKey : nullptr; }

    long long getFolderId() const { return mFolderId; }
    bool shouldCompress() const { return mCompress; }
    bool shouldEncrypt() const { return mEncrypt; }
    // The 32 key bytes; zero when the folder has no key.
    const char* getKey() const { return reinterpret_cast<const char*>(mKey.bytes); }
    bool isInitialized() const { return mInitialized; }
    int getAverageBlockSizeKb() const { return mAverageBlockSizeKb; }
    int getAverageMapFileSizeKb() const { return mAverageMapFileSizeKb; }
    bool isFixedBlockSize() const { return mFixedBlockSize; }
    MockFilesMode getMockFilesMode() const { return mMockFilesMode; }
    int getCompressionMethod() const { return mCompressionMethod; }
    // Null before init and after term.
    CompressionFactory* getCompressionFactory() const { return mCompressionFactory.get(); }
    const std::string& getOwner() const { return mOwner; }
    void setOwner(const std::string& owner) { mOwner = owner; }

private:
    long long mFolderId = 0;
    bool mCompress = false;
    bool mEncrypt = false;
    AesKey mKey;
    bool mInitialized = false;
    int mAverageBlockSizeKb = kDefaultAverageBlockSizeKb;
    int mAverageMapFileSizeKb = kDefaultAverageMapFileSizeKb;
    bool mFixedBlockSize = false;
    MockFilesMode mMockFilesMode = MockFilesOff;
    int mCompressionMethod = CompressionFactory::Gzip;
    std::unique_ptr<CompressionFactory> mCompressionFactory;
    std::string mOwner;
};
