/*
 * Keeps shared totals for the batch of running downloads. Download threads add names, report bytes
 * and learn from the return value whether to stop; the two registered commands read the totals or
 * raise the cancel flag. The batch ends when its last name is removed, which resets everything.
 */
#include "libcloudBackup/syncTransfer/OnDemandDownloadsStatus.h"

#include "db/DB.h"

#include <mutex>
#include <shared_mutex>

namespace {

const char kClass[] = "CloudSyncSettings";
const char kProgress[] = "getCurrDownloadingProgress";
const char kCancel[] = "cancelCurrDownloading";
constexpr long long kMiB = 1024 * 1024;

}  // namespace

OnDemandDownloadsStatus::OnDemandDownloadsStatus(DB* db) : mDB(db) {
    mDB->registerCommandListener(kClass, kProgress, this, CMD_PERM_PUBLIC, "");
    // Cancelling stops every user's downloads: not for read-only sessions.
    mDB->registerCommandListener(kClass, kCancel, this, CMD_PERM_CHANGE, "");
}

OnDemandDownloadsStatus::~OnDemandDownloadsStatus() {
    mDB->unregisterCommandListener(kClass, kProgress, "");
    mDB->unregisterCommandListener(kClass, kCancel, "");
}

DataSet OnDemandDownloadsStatus::execute(const std::string&, const std::string& command, const std::string&,
                                         DataSet*, NASSession*) {
    // Reading needs only the shared lock, so progress queries do not block one another.
    if (command == kProgress) {
        std::shared_lock<std::shared_mutex> lock(mMutex);
        DataSet answer(DataSet::OBJ, "CurrDownloadingProgressResponse");
        answer.setAttribute("numberFilesInDownload", DataSet(mFiles));
        // A name is given only when it is unambiguous, with exactly one file in the batch.
        if (mNames.size() == 1) answer.setAttribute("downloadFileName", DataSet(mNames.begin()->c_str()));
        // Whole MiB, rounded down: 1572864 bytes are reported as 1.
        answer.setAttribute("downloadedSize", DataSet(mDownloaded / kMiB));
        answer.setAttribute("totalDownloadSize", DataSet(mTotalSize / kMiB));
        return answer;
    }
    if (command == kCancel) {
        std::unique_lock<std::shared_mutex> lock(mMutex);
        // Only raises a flag; downloads see it at their next updateTransferred.
        mCancel = true;
    }
    return DataSet(DataSet::OBJ);
}

void OnDemandDownloadsStatus::addFileToDownloadsStatus(const std::string& name, long long size) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    if (!mNames.insert(name).second) return;
    ++mFiles;
    mTotalSize += size;
}

void OnDemandDownloadsStatus::delFileToDownloadsStatus(const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    if (mNames.erase(name) != 0) --mFiles;
    // Sizes are kept until the batch is empty. When the first of a 10 MiB and a 20 MiB file ends,
    // the total stays 30 MiB, matching the bytes already counted.
    if (mNames.empty()) {
        mCancel = false;
        mDownloaded = 0;
        mTotalSize = 0;
        mFiles = 0;
    }
}

int OnDemandDownloadsStatus::updateTransferred(const std::string&, int, long long, long long fetched) {
    std::unique_lock<std::shared_mutex> lock(mMutex);
    // Takes fetched as an increment, summed over all files.
    mDownloaded += fetched;
    return mCancel ? 1 : 0;
}
