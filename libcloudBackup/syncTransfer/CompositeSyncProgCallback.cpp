/*
 * Fans one stream of progress calls out to a list of borrowed callbacks. The overrides are thin:
 * those that return a number go through untilNonZero, where one callback's answer can end the
 * round, and the void ones go through toEvery, where no answer is looked at. getMsg has its own
 * loop because it compares text. A forwarded call holds the shared lock for the whole round, so a
 * slow callback delays registering and unregistering.
 */
#include "libcloudBackup/syncTransfer/CompositeSyncProgCallback.h"

#include <algorithm>
#include <mutex>

namespace {
// Compared by content in getMsg, so a callback without a message must return exactly this text to
// be passed over.
const char* const kNotImplemented = "Not implemented";
}

void CompositeSyncProgCallback::registerCallBack(SyncProgCallback* callback) {
    if (!callback) return;
    std::unique_lock<std::shared_mutex> lock(mLock);
    // A second entry for the same pointer would deliver each event to it twice, and any counts it
    // keeps would double.
    if (std::find(mCallbacks.begin(), mCallbacks.end(), callback) == mCallbacks.end()) mCallbacks.push_back(callback);
}

// The exclusive lock waits for rounds already running, so once this returns no forwarded call is
// still using the callback and its owner may delete it. A pointer that was not registered changes
// nothing.
void CompositeSyncProgCallback::unRegisterCallBack(SyncProgCallback* callback) {
    if (!callback) return;
    std::unique_lock<std::shared_mutex> lock(mLock);
    mCallbacks.erase(std::remove(mCallbacks.begin(), mCallbacks.end(), callback), mCallbacks.end());
}

// Registration order matters here: with answers 0, 5 and 0 the result is 5 and the third callback
// is not called, so it misses that update. With no callbacks, or zeros throughout, the result is
// 0.
template <class Call>
int CompositeSyncProgCallback::untilNonZero(Call call) {
    std::shared_lock<std::shared_mutex> lock(mLock);
    for (SyncProgCallback* callback : mCallbacks) {
        const int answer = call(callback);
        if (answer != 0) return answer;
    }
    return 0;
}

template <class Call>
void CompositeSyncProgCallback::toEvery(Call call) {
    std::shared_lock<std::shared_mutex> lock(mLock);
    for (SyncProgCallback* callback : mCallbacks) call(callback);
}

int CompositeSyncProgCallback::updateTotal(const std::string& text, int files, long long bytes,
                                           E_BgTaskInternalStatus status) {
    return untilNonZero([&](SyncProgCallback* c) { return c->updateTotal(text, files, bytes, status); });
}

int CompositeSyncProgCallback::updateChanged(const std::string& text, long long files, long long bytes,
                                             E_BgTaskInternalStatus status) {
    return untilNonZero([&](SyncProgCallback* c) { return c->updateChanged(text, files, bytes, status); });
}

int CompositeSyncProgCallback::updateTransferred(const std::string& text, int files, long long bytes,
                                                 long long sentBytes) {
    return untilNonZero([&](SyncProgCallback* c) { return c->updateTransferred(text, files, bytes, sentBytes); });
}

int CompositeSyncProgCallback::updateSystemFiles(int files) {
    return untilNonZero([&](SyncProgCallback* c) { return c->updateSystemFiles(files); });
}

int CompositeSyncProgCallback::eraseTransferred(long long bytes) {
    return untilNonZero([&](SyncProgCallback* c) { return c->eraseTransferred(bytes); });
}

int CompositeSyncProgCallback::updateDeleted(const std::string& text, E_BgTaskInternalStatus status,
                                             long long files) {
    return untilNonZero([&](SyncProgCallback* c) { return c->updateDeleted(text, status, files); });
}

// The callbacks share the caller's rc by reference, so each sees what an earlier one wrote, and
// the caller is left with the last value written.
void CompositeSyncProgCallback::setSyncStatus(eRSSyncStatus status, const std::string& text,
                                              const std::string& error, int& rc, E_BgTaskInternalStatus internal,
                                              bool force) {
    toEvery([&](SyncProgCallback* c) { c->setSyncStatus(status, text, error, rc, internal, force); });
}

void CompositeSyncProgCallback::updateAnalyzed(long long files) {
    toEvery([&](SyncProgCallback* c) { c->updateAnalyzed(files); });
}

// A status whose numeric value is 0 reads as no answer and the search moves on; that same status
// is returned when no callback has another.
eRSSyncStatus CompositeSyncProgCallback::getSyncStatus() {
    return static_cast<eRSSyncStatus>(untilNonZero([](SyncProgCallback* c) { return c->getSyncStatus(); }));
}

// The first callback with a text of its own wins, whichever callback getSyncStatus or getRC took
// its value from, so the three need not describe the same callback.
std::string CompositeSyncProgCallback::getMsg() {
    std::shared_lock<std::shared_mutex> lock(mLock);
    for (SyncProgCallback* callback : mCallbacks) {
        std::string text = callback->getMsg();
        if (text != kNotImplemented) return text;
    }
    return kNotImplemented;
}

int CompositeSyncProgCallback::getRC() {
    return untilNonZero([](SyncProgCallback* c) { return c->getRC(); });
}

void CompositeSyncProgCallback::setUpdatedTotal() {
    toEvery([](SyncProgCallback* c) { c->setUpdatedTotal(); });
}

// This is one callback's count and not a sum: totals of 0, 12 and 30 give 12.
int CompositeSyncProgCallback::getTotalFiles() {
    return untilNonZero([](SyncProgCallback* c) { return c->getTotalFiles(); });
}

int CompositeSyncProgCallback::getSystemFiles() {
    return untilNonZero([](SyncProgCallback* c) { return c->getSystemFiles(); });
}

void CompositeSyncProgCallback::fileEnded(const std::string& snapshot, const std::string& name,
                                          const std::string& path, const tDateTime& start, eRSSyncStatus status,
                                          const std::string& message, const FileSyncStatistics& statistics,
                                          const bool& isNew) {
    toEvery([&](SyncProgCallback* c) { c->fileEnded(snapshot, name, path, start, status, message, statistics, isNew); });
}

void CompositeSyncProgCallback::fileSyncEnded(const SyncedFolderRef& folder, const std::string& name,
                                              const std::string& path, const tDateTime& start, eRSSyncStatus status,
                                              const std::string& message, const FileSyncStatistics& statistics,
                                              const bool& isNew, eSyncDirection direction) {
    toEvery([&](SyncProgCallback* c) {
        c->fileSyncEnded(folder, name, path, start, status, message, statistics, isNew, direction);
    });
}

// As with rc in setSyncStatus, size is the caller's own variable, and a change made by one
// callback is seen by those after it.
void CompositeSyncProgCallback::fileDeleted(const std::string& snapshot, const std::string& name,
                                            const std::string& path, long long& size) {
    toEvery([&](SyncProgCallback* c) { c->fileDeleted(snapshot, name, path, size); });
}
