#pragma once
// A synced folder's knowledge of the versions it applied: the version
// vector (per device the highest version seen) and the typed exception
// ranges (versions at or below it that were not applied, by reason).
// Device ids compare without letter case unless an operation says
// "exactly". Threads: every operation holds the knowledge's own recursive
// lock for its whole run; saving releases it before the database write;
// operations on two knowledges lock this one, then the other. Lock order:
// a cache reader's lock before a knowledge's lock (the upload side asks
// for versions while its iterator holds the reader), so loading reads the
// cache first and takes the lock only to put the result in.
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/FileGuid.h"
#include "fileSync/SyncKnowledge_IF.h"
#include "libcloudBackup/syncCache/KnowledgeText.h"

#include <memory>
#include <mutex>
#include <string>

class SyncCacheReader;
class SyncCacheWriter;

class SyncKnowledge : public SyncKnowledge_IF {
public:
    SyncKnowledge();
    explicit SyncKnowledge(long long folderId);
    // Loads from the cache; Exception "Stopped while setting SyncKnowledge"
    // when that fails.
    SyncKnowledge(long long folderId, SyncCacheReader* reader);
    ~SyncKnowledge() override;
    SyncKnowledge(const SyncKnowledge&) = delete;
    SyncKnowledge& operator=(const SyncKnowledge&) = delete;

    // False, memory unchanged, when the cache is closing.
    virtual bool saveCloudSyncKnowledgeToDB(SyncCacheWriter* writer);
    virtual void readCloudSyncKnowledgeFromDB(SyncCacheReader* reader);

    void readCloudSyncKnowledgeFromStream(CloudFS* client, TLVInputStream* stream) override;
    // Adds the entries the given map does not hold yet.
    void getVersionsMap(VersionsVector& out) override;
    // Replaces the given map's set of each type and device held here.
    void getExceptionsRangeMap(ExceptionsRangeMap& out) override;
    // With the device at V: adds 0..V to set, less every exception range
    // of the device; without it set stays as it is.
    void getKnowledgeRange(const std::string& device, ExceptionsRangeMap::VersionSet& set);

    // Never lowers; a raise takes the given spelling of the device.
    void updateVersion(const FileVersion& version);
    void updateCloudSyncKnowledgeSuccess(const FileVersion& version);
    bool updateCloudSyncKnowledgeFailure(ExceptionsTypes::ExceptionType type, const FileVersion& version);
    // The versions from..to of one device.
    void updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::ExceptionType type, const std::string& device,
                                              long long from, long long to);
    void eraseException(const FileVersion& version);
    void eraseExceptions(const std::string& device, const ExceptionsRangeMap::VersionSet& set);
    bool isInKnowledge(const FileVersion& version);
    // Whether the version's device is known here beyond the version.
    bool hasNewerVersion(const FileVersion& version);
    // Whether b holds a device a lacks, or a is ahead of b for one.
    static bool isKnowledgeDifferent(const VersionsVector& a, const VersionsVector& b);

    // After the answer to a request that carried sentRanges: the sent
    // ranges that the answer resolved go, the exceptions raised while it
    // was applied (newExceptions) stay, as does an exception of any type
    // for a version raised there, and the portal's exceptions of
    // other devices than thisDevice (exactly) are added.
    void deleteResolvedExceptions(const ExceptionsRangeMap& newExceptions, SyncKnowledge& portalKnowledge,
                                  const ExceptionsRangeMap& sentRanges, const std::string& thisDevice);
    // Takes the portal's exceptions outside what this knowledge holds;
    // the portal knowledge loses the others.
    void addPortalExceptions(SyncKnowledge& portalKnowledge);
    void updateExceptionsRangeMapType(ExceptionsTypes::ExceptionType from, ExceptionsTypes::ExceptionType to);
    void clear();

    long long getFolderId() const { return mFolderId; }
    // Copies, taken under the lock.
    VersionsVector getVersions();
    ExceptionsRangeMap getExceptions();

protected:
    // For the saving forms: both texts made under the lock.
    void createTexts(SyncCacheWriter* writer, std::string& versionsText, std::string& exceptionsText);
    std::recursive_mutex& mutex() { return mMutex; }
    // Both parts at once, under the lock.
    void replaceWith(VersionsVector versions, ExceptionsRangeMap exceptions);
    VersionsVector& versions() { return *mVersions; }
    ExceptionsRangeMap& exceptions() { return *mExceptions; }

private:
    long long mFolderId = 0;
    std::unique_ptr<VersionsVector> mVersions;
    std::unique_ptr<ExceptionsRangeMap> mExceptions;
    std::recursive_mutex mMutex;
};
