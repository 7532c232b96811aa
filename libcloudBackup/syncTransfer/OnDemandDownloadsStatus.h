#pragma once
// The files being downloaded on demand (stubs the user opened): their
// number, sizes and progress for the user interfaces' progress command, and
// the cancel command that makes every such download stop. Commands come on
// the main loop, progress from the download threads.
#include "db/CommandListener.h"
#include "fileSync/SyncProgCallback.h"

#include <set>
#include <shared_mutex>
#include <string>

class DB;

class OnDemandDownloadsStatus : public CommandListener, public SyncProgCallback {
public:
    // Registers the two commands with db, which must outlive the object.
    explicit OnDemandDownloadsStatus(DB* db);
    ~OnDemandDownloadsStatus() override;
    OnDemandDownloadsStatus(const OnDemandDownloadsStatus&) = delete;
    OnDemandDownloadsStatus& operator=(const OnDemandDownloadsStatus&) = delete;

    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;
    // A name already counted keeps its first size.
    void addFileToDownloadsStatus(const std::string& name, long long size);
    // The last name removed clears the counts and the cancel request.
    void delFileToDownloadsStatus(const std::string& name);
    // 1 once a cancel was asked, else 0; counts the bytes fetched.
    int updateTransferred(const std::string& text, int files, long long bytes, long long fetched) override;

private:
    DB* mDB;
    long long mFiles = 0;
    long long mTotalSize = 0;
    long long mDownloaded = 0;
    std::set<std::string> mNames;
    bool mCancel = false;
    std::shared_mutex mMutex;
};
