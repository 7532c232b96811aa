#pragma once
// A progress callback that forwards every call to the callbacks registered
// with it, in registration order, so one transfer reports to several
// listeners. Counting calls stop at the first non-zero status and answer
// it; getters answer the first non-zero value (getMsg the first text other
// than "Not implemented"); the other calls reach every callback.
// The callbacks are borrowed and must stay alive while registered.
// Threads: forwarding runs under a shared lock from any thread; register
// and unregister take it exclusively, so a callback must not register or
// unregister on the same composite from inside a call.
#include "fileSync/SyncProgCallback.h"

#include <shared_mutex>
#include <vector>

class CompositeSyncProgCallback : public SyncProgCallback {
public:
    CompositeSyncProgCallback() = default;
    CompositeSyncProgCallback(const CompositeSyncProgCallback&) = delete;
    CompositeSyncProgCallback& operator=(const CompositeSyncProgCallback&) = delete;

    // Null is ignored; a callback already registered stays once.
    void registerCallBack(SyncProgCallback* callback);
    void unRegisterCallBack(SyncProgCallback* callback);

    int updateTotal(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) override;
    int updateChanged(const std::string& text, long long files, long long bytes,
                      E_BgTaskInternalStatus status) override;
    int updateTransferred(const std::string& text, int files, long long bytes, long long sentBytes) override;
    int updateSystemFiles(int files) override;
    int eraseTransferred(long long bytes) override;
    int updateDeleted(const std::string& text, E_BgTaskInternalStatus status, long long files) override;
    void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error, int& rc,
                       E_BgTaskInternalStatus internal, bool force) override;
    void updateAnalyzed(long long files) override;
    eRSSyncStatus getSyncStatus() override;
    std::string getMsg() override;
    int getRC() override;
    void setUpdatedTotal() override;
    int getTotalFiles() override;
    int getSystemFiles() override;
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                   const tDateTime& start, eRSSyncStatus status, const std::string& message,
                   const FileSyncStatistics& statistics, const bool& isNew) override;
    void fileSyncEnded(const SyncedFolderRef& folder, const std::string& name, const std::string& path,
                       const tDateTime& start, eRSSyncStatus status, const std::string& message,
                       const FileSyncStatistics& statistics, const bool& isNew, eSyncDirection direction) override;
    void fileDeleted(const std::string& snapshot, const std::string& name, const std::string& path,
                     long long& size) override;

private:
    template <class Call>
    int untilNonZero(Call call);
    template <class Call>
    void toEvery(Call call);

    std::shared_mutex mLock;
    std::vector<SyncProgCallback*> mCallbacks;
};
