#pragma once
// The cache of a simulated share: no database; its listing makes up a folder
// "public" with mFileCount files of mFileSizeKB KB each, once per process
// (later listings continue where the last one stopped, i.e. yield nothing).
// One instance per process, kept to the end; set-up code sets the counts.
#include "libcloudBackup/backupSets/CloudCacheDB.h"

#include <memory>
#include <string>

class DummyCloudCache : public CloudCacheDB {
public:
    class DummyFilesIterator : public CloudFilesIterator, public CloudCacheIterator {
    public:
        explicit DummyFilesIterator(DummyCloudCache* cache);
        bool nextImpl() override;
        CloudFile* getCloudFile() override { return mFile.get(); }

    private:
        DummyCloudCache* mCache;
        int mCounter;
    };

    // The folder only counts on the first call.
    static DummyCloudCache* getInstance(const std::string& folder);

    void createIndexes(bool) override {}
    std::string getCloudCachePath() override { return mFolderName; }
    void setLastStartedSnapshot(const std::string&) override {}
    void commit() override {}
    void clearLocalFilesTable() override {}
    void walCheckpoint() override {}
    void beginTransaction() override {}
    void commitTransaction() override {}
    void rollbackTransaction() override {}
    void insertFileCloudData(const std::string&, const std::string&, int, const std::string&, const std::string&,
                             long long) override {}
    void insertCommittedFiles(const std::vector<UploadedFile>&) override {}
    void insertFileLocalData(const std::string&, int, const std::string&, const std::string&, long long) override {}
    void updateFileCloudData(const std::string&, const std::string&) override {}
    void deleteFile(const std::string&, const std::string&) override {}
    void deleteRemovedFiles() override {}
    bool getNextDeletedFile(std::string&, std::string&, long long&) override { return false; }
    void resetDeleteRemovedFiles() override {}
    std::string getLastStartedSnapshot() override { return ""; }
    std::unique_ptr<CloudCacheIterator> list(const std::string& folder, bool recursive) override;
    std::unique_ptr<CloudCacheIterator> listUpdatedFile() override;
    void getChangedFilesDetails(long long& totalSize, int& count) override;
    void getRestoredFilesDetails(long long& totalSize, int& count) override;
    virtual void clearCloudFilesTable() {}

    int mFileCount = 0;
    int mFileSizeKB = 0;
    int mNextIndex = 0;

private:
    explicit DummyCloudCache(const std::string& folder);

    std::string mFolderName;
    static std::unique_ptr<DummyCloudCache> mInstance;
};
