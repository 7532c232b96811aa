#pragma once
// A batch of deletions sent to the portal as Delete files List requests
// (message 190): entries go into a gzip-compressed list, at most 1001 per
// request, one cache at a time. With a cache, its rows are removed inside a
// cache transaction that is committed only once the portal accepted the
// request, and rolled back otherwise, so a refused delete is tried again.
// One thread; the folder, client, cache and callback are borrowed.
#include <memory>
#include <string>

class CloudCache;
class CloudFolder;
class CloudFS;
class KolpSender;
class SyncProgCallback;
class TLVOutputStream;

class DeleteFilesTransaction {
public:
    static constexpr int kMaxEntriesPerRequest = 1001;

    DeleteFilesTransaction(CloudFolder* folder, CloudFS* client, CloudCache* cache, bool recursive,
                           SyncProgCallback* callback);
    // Sends what is pending; a failure is logged.
    ~DeleteFilesTransaction();
    DeleteFilesTransaction(const DeleteFilesTransaction&) = delete;
    DeleteFilesTransaction& operator=(const DeleteFilesTransaction&) = delete;

    TLVOutputStream* startRequest();
    void deleteFile(std::string path, std::string name);
    // Switches to another cache, ending the open request first.
    void checkCloudCache(CloudCache* cache);
    void closeRequest();

    int getTotalCount() const { return mTotalCount; }

private:
    void releaseRequest();

    std::unique_ptr<KolpSender> mSender;
    std::unique_ptr<TLVOutputStream> mMessage;
    std::unique_ptr<TLVOutputStream> mList;
    CloudCache* mCloudCache;
    CloudFS* mCloudFS;
    bool mRecursive;
    CloudFolder* mCloudFolder;
    int mRequestCount = 0;
    int mTotalCount = 0;
    SyncProgCallback* mProgressCallback;
};
