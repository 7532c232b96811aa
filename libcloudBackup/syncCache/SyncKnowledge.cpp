/*
 * Keeps track of which file versions a folder has taken in, as a highest version per device minus
 * ranges of exceptions grouped by type. A version counts as known when it is at or below its
 * device's highest and lies in no exception range. Sync results raise the highest version and add
 * or erase exceptions, while the portal's view arrives in a second object and is merged into this
 * one. Loading and saving go through the cache's reader and writer, with the knowledge turned into
 * two texts for storage. Methods call one another with the lock held, so the mutex has to be
 * recursive.
 */
#include "libcloudBackup/syncCache/SyncKnowledge.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
using VersionSet = ExceptionsRangeMap::VersionSet;
}  // namespace

SyncKnowledge::SyncKnowledge() : SyncKnowledge(0) {}

SyncKnowledge::SyncKnowledge(long long folderId)
    : mFolderId(folderId), mVersions(std::make_unique<VersionsVector>()),
      mExceptions(std::make_unique<ExceptionsRangeMap>()) {}

SyncKnowledge::SyncKnowledge(long long folderId, SyncCacheReader* reader) : SyncKnowledge(folderId) {
    try {
        // Inside a constructor a virtual call runs this class's own version, even when a subclass
        // overrides it.
        readCloudSyncKnowledgeFromDB(reader);
    } catch (const std::exception&) {
        DlogFunc(DLOG_ERROR, "Stopped while setting SyncKnowledge of folder %lld", folderId);
        // The cause is not passed on; the caller sees just this fixed text.
        throw Exception("Stopped while setting SyncKnowledge");
    }
}

SyncKnowledge::~SyncKnowledge() = default;

// Both parts are read into locals first, so a read that throws leaves the knowledge in memory as
// it was.
void SyncKnowledge::readCloudSyncKnowledgeFromDB(SyncCacheReader* reader) {
    VersionsVector versions;
    ExceptionsRangeMap exceptions;
    reader->getVersionsVector(mFolderId, versions);
    reader->getExceptionsVector(mFolderId, exceptions);
    replaceWith(std::move(versions), std::move(exceptions));
}

// One hold of the lock covers both moves, so no thread can see new versions beside old exceptions.
void SyncKnowledge::replaceWith(VersionsVector versions, ExceptionsRangeMap exceptions) {
    Lock lock(mMutex);
    *mVersions = std::move(versions);
    *mExceptions = std::move(exceptions);
}

void SyncKnowledge::createTexts(SyncCacheWriter* writer, std::string& versionsText, std::string& exceptionsText) {
    Lock lock(mMutex);
    writer->createKnowledgeForDB(*mVersions, mExceptions.get(), versionsText, exceptionsText);
}

// Only TermSyncEx turns into false; other exceptions, such as a failed write, go on to the caller.
bool SyncKnowledge::saveCloudSyncKnowledgeToDB(SyncCacheWriter* writer) {
    try {
        std::string versionsText;
        std::string exceptionsText;
        createTexts(writer, versionsText, exceptionsText);
        // The texts are built without waiting for the writer, which may be
        // busy for long; a closing cache takes nothing more.
        if (writer->getSyncCacheInfo()->getShouldClose()) throw TermSyncEx("saveCloudSyncKnowledgeToDB");
        // The knowledge's lock is free by now. A change made since the texts were built is not in
        // them and needs another save.
        writer->setSyncKnowledge(mFolderId, versionsText, exceptionsText);
        return true;
    } catch (const TermSyncEx&) {
        DlogFunc(DLOG_ERROR, "Stopped while saveCloudSyncKnowledgeToDB of folder %lld", mFolderId);
        return false;
    }
}

void SyncKnowledge::readCloudSyncKnowledgeFromStream(CloudFS*, TLVInputStream* stream) {
    Lock lock(mMutex);
    // The stream is consumed in order, so the versions must be read before the exceptions.
    CloudFS::readVersionsVectorFromPortal(stream, *mVersions);
    CloudFS::readExceptionVectorFromPortal(stream, *mExceptions);
}

void SyncKnowledge::getVersionsMap(VersionsVector& out) {
    Lock lock(mMutex);
    out.insert(mVersions->begin(), mVersions->end());
}

void SyncKnowledge::getExceptionsRangeMap(ExceptionsRangeMap& out) {
    Lock lock(mMutex);
    for (const auto& type : mExceptions->types())
        for (const auto& device : type.second) out.update(type.first, device.first, device.second);
}

// With the device at 10 and exceptions 4..5 and 9, an empty set becomes 0..3, 6..8 and 10. The
// subtraction works on the whole set, so it also takes out excepted versions the caller had put in
// beforehand.
void SyncKnowledge::getKnowledgeRange(const std::string& device, VersionSet& set) {
    Lock lock(mMutex);
    const auto found = mVersions->find(device);
    if (found == mVersions->end()) return;
    set += ExceptionsRangeMap::VersionRange(0, found->second);
    for (const auto& type : mExceptions->types()) {
        const auto ranges = type.second.find(device);
        if (ranges != type.second.end()) set -= ranges->second;
    }
}

void SyncKnowledge::updateVersion(const FileVersion& version) {
    Lock lock(mMutex);
    const auto found = mVersions->find(version.device);
    if (found != mVersions->end()) {
        if (found->second >= version.version) return;
        // Device ids match without letter case, and a map key cannot be changed in place. Erasing
        // and inserting again is what brings in the new spelling.
        mVersions->erase(found);
    }
    mVersions->emplace(version.device, version.version);
}

// Raising the highest version also makes the ones skipped on the way count as known. With the
// device at 7, a success for 10 covers 8 and 9 too, unless they are entered as exceptions.
void SyncKnowledge::updateCloudSyncKnowledgeSuccess(const FileVersion& version) {
    Lock lock(mMutex);
    updateVersion(version);
    mExceptions->erase(version.device, version.version);
}

// The version goes into the vector although it failed, and the exception is what keeps it from
// counting as known. The erase names no type, so an entry under an earlier reason goes before the
// new one is added. The result is true whenever the call returns.
bool SyncKnowledge::updateCloudSyncKnowledgeFailure(ExceptionsTypes::ExceptionType type, const FileVersion& version) {
    Lock lock(mMutex);
    updateVersion(version);
    mExceptions->erase(version.device, version.version);
    mExceptions->insert(type, version.device, version.version);
    return true;
}

// Only the upper end reaches the vector. With the device at 3, a failed range 5..9 raises it to 9
// and excepts 5..9, which leaves 4 counted as known.
void SyncKnowledge::updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::ExceptionType type,
                                                         const std::string& device, long long from, long long to) {
    Lock lock(mMutex);
    mExceptions->insert(type, device, from, to);
    updateVersion(FileVersion(device, to));
}

// Does not raise the vector, so the version becomes known only if the device's highest version
// already reaches it.
void SyncKnowledge::eraseException(const FileVersion& version) {
    Lock lock(mMutex);
    mExceptions->erase(version.device, version.version);
}

void SyncKnowledge::eraseExceptions(const std::string& device, const VersionSet& set) {
    Lock lock(mMutex);
    // first and last give the inclusive ends whatever kind of bounds the interval has: 3 up to but
    // not including 6 yields 3 and 5.
    for (const auto& range : set) mExceptions->erase(device, boost::icl::first(range), boost::icl::last(range));
}

bool SyncKnowledge::isInKnowledge(const FileVersion& version) {
    Lock lock(mMutex);
    const auto found = mVersions->find(version.device);
    return found != mVersions->end() && found->second >= version.version &&
           !mExceptions->isExists(version.device, version.version);
}

bool SyncKnowledge::hasNewerVersion(const FileVersion& version) {
    Lock lock(mMutex);
    const auto found = mVersions->find(version.device);
    return found != mVersions->end() && found->second > version.version;
}

// The test is one-sided. With a at 7 and b at 5 for a device the result is true, with a at 5 and b
// at 7 it is false, and a device found only in a is never looked at.
bool SyncKnowledge::isKnowledgeDifferent(const VersionsVector& a, const VersionsVector& b) {
    for (const auto& entry : b) {
        const auto found = a.find(entry.first);
        if (found == a.end() || found->second > entry.second) return true;
    }
    return false;
}

void SyncKnowledge::deleteResolvedExceptions(const ExceptionsRangeMap& newExceptions, SyncKnowledge& portalKnowledge,
                                             const ExceptionsRangeMap& sentRanges, const std::string& thisDevice) {
    Lock lock(mMutex);
    // The versions the answer raised, whatever their type: the download
    // queue may have refused one since under another type (a full disk),
    // and that refusal is not resolved by the answer.
    ExceptionsRangeMap::DeviceMap raisedAnyType;
    for (const auto& type : newExceptions.types())
        for (const auto& device : type.second) raisedAnyType[device.first] += device.second;
    ExceptionsRangeMap result;
    // Rebuilds the map from what is held here, so a new exception whose type or device is not held
    // is not added by this loop. A type that was not sent is copied over whole.
    for (const auto& type : mExceptions->types()) {
        const auto sentType = sentRanges.types().find(type.first);
        if (sentType == sentRanges.types().end()) {
            for (const auto& device : type.second) result.update(type.first, device.first, device.second);
            continue;
        }
        const auto newType = newExceptions.types().find(type.first);
        for (const auto& device : type.second) {
            const auto sent = sentType->second.find(device.first);
            // Nothing was sent for this device, so nothing of it was resolved.
            if (sent == sentType->second.end()) {
                result.update(type.first, device.first, device.second);
                continue;
            }
            // Say 1..10 is held, 3..8 was sent and 5 was raised again. The subtraction leaves 1..2
            // and 9..10, and the lines below put 5 back, giving 1..2, 5 and 9..10.
            VersionSet left = device.second - sent->second;
            const auto raisedHere = raisedAnyType.find(device.first);
            // Intersecting with the held set keeps a version raised under another type from being
            // entered under this one unless it was already here.
            if (raisedHere != raisedAnyType.end()) left += device.second & raisedHere->second;
            if (newType != newExceptions.types().end()) {
                const auto raised = newType->second.find(device.first);
                if (raised != newType->second.end()) left += raised->second;
            }
            if (!left.empty()) result.update(type.first, device.first, left);
        }
    }
    ExceptionsRangeMap portal;
    portalKnowledge.getExceptionsRangeMap(portal);
    for (const auto& type : portal.types())
        for (const auto& device : type.second) {
            // This comparison minds letter case, so thisDevice must be spelled the way the
            // portal's entries spell it.
            if (device.first == thisDevice) continue;
            for (const auto& range : device.second)
                result.insert(type.first, device.first, boost::icl::first(range), boost::icl::last(range));
        }
    *mExceptions = result;
}

// Trims the portal's exceptions first and then takes in the rest. With this side at 10 and
// excepting 4, portal exceptions 4, 6 and 11 lose 6, which is known here, and 4 and 11 are added.
// The version vector is not raised.
void SyncKnowledge::addPortalExceptions(SyncKnowledge& portalKnowledge) {
    Lock lock(mMutex);
    // Both locks are held together, so two threads merging the same pair in opposite directions
    // would block each other.
    Lock other(portalKnowledge.mMutex);
    for (const auto& device : *portalKnowledge.mVersions) {
        VersionSet known;
        getKnowledgeRange(device.first, known);
        // Erases exceptions only, so the loop over the portal's versions stays valid.
        portalKnowledge.eraseExceptions(device.first, known);
    }
    mExceptions->insert(portalKnowledge.mExceptions.get());
}

void SyncKnowledge::updateExceptionsRangeMapType(ExceptionsTypes::ExceptionType from,
                                                 ExceptionsTypes::ExceptionType to) {
    Lock lock(mMutex);
    // Built in a separate map, since the held one cannot be changed while it is walked. insert
    // adds to ranges already there, where update would replace them: with 3..5 under from and 8
    // under to, the target ends with both.
    ExceptionsRangeMap moved;
    for (const auto& type : mExceptions->types()) {
        const ExceptionsTypes::ExceptionType target = type.first == from ? to : type.first;
        for (const auto& device : type.second)
            for (const auto& range : device.second)
                moved.insert(target, device.first, boost::icl::first(range), boost::icl::last(range));
    }
    *mExceptions = moved;
}

void SyncKnowledge::clear() {
    Lock lock(mMutex);
    mVersions->clear();
    mExceptions->clear();
}

// This and getExceptions lock separately, so a change can fall between two calls and the copies
// need not belong together.
VersionsVector SyncKnowledge::getVersions() {
    Lock lock(mMutex);
    return *mVersions;
}

ExceptionsRangeMap SyncKnowledge::getExceptions() {
    Lock lock(mMutex);
    return *mExceptions;
}
