/*
 * Keeps one entry per local copy, keyed by its path, and mirrors part of it in a metadata file
 * beside the copy so that a restart can rebuild the table. Changes to the name, href, folder uid,
 * eTag or last write time rewrite that file; the remaining fields live in memory only. One
 * recursive mutex guards the table. A walk holds it from startIteration to stopIteration, during
 * which the walking thread may still call the other methods.
 */
#include "agent/reports/FilesTable.h"

#include "agent/reports/EditFolderFiles.h"
#include "agent/reports/FileTransfer.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "db/DataSet.h"

#include <cstdlib>
#include <exception>

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// parseMetaData reads its values by position in this list, and saveToFile writes the same names;
// keep the three in step.
const char* const kAttributes[] = {"name", "href", "parentUid", "eTag", "lastWrite"};

// "/e/3/a.txt" gives "/e/3"; a path without a slash gives an empty folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// count leaves the map as it is, whereas the operator[] used by the getters below adds a default
// entry for an unknown path.
bool FilesTable::isEntryExist(const std::string& path) {
    Lock lock(mMutex);
    return mFiles.count(path) > 0;
}

std::string FilesTable::getServerFilePath(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].serverFilePath;
}

std::string FilesTable::getFolderUid(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].folderUid;
}

std::string FilesTable::getFileEtag(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].eTag;
}

void FilesTable::setFileEtag(const std::string& path, const std::string& eTag) {
    Lock lock(mMutex);
    mFiles[path].eTag = eTag;
    saveToFile(path);
}

time_t FilesTable::getLastWrite(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].lastWrite;
}

void FilesTable::setLastWrite(const std::string& path, time_t t) {
    Lock lock(mMutex);
    mFiles[path].lastWrite = t;
    saveToFile(path);
}

// Held in memory until acceptLastWriteCandidate makes it the last write time and saves it. A
// restart in between therefore brings back the older saved time.
void FilesTable::setLastWriteCandidate(const std::string& path, time_t t) {
    Lock lock(mMutex);
    mFiles[path].lastWriteCandidate = t;
}

void FilesTable::acceptLastWriteCandidate(const std::string& path) {
    Lock lock(mMutex);
    FileEntry& entry = mFiles[path];
    entry.lastWrite = entry.lastWriteCandidate;
    saveToFile(path);
}

unsigned FilesTable::getNumOfuploadTries(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].numOfUploadTries;
}

void FilesTable::setNumOfuploadTries(const std::string& path, unsigned n) {
    Lock lock(mMutex);
    mFiles[path].numOfUploadTries = n;
}

FileTransfer* FilesTable::getFileTransfer(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].fileTransfer;
}

// The table keeps a plain pointer and calls abort on it when the entry is removed or its upload
// cancelled. It must be set to null before a finished transfer goes away.
void FilesTable::setFileTransfer(const std::string& path, FileTransfer* transfer) {
    Lock lock(mMutex);
    mFiles[path].fileTransfer = transfer;
}

bool FilesTable::getIsReadOnly(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].isReadOnly;
}

// The lock is released before the file's mode is changed, so this method does not itself hold the
// table during file access. The flag is not part of the metadata.
void FilesTable::setIsReadOnly(const std::string& path, bool readOnly) {
    {
        Lock lock(mMutex);
        mFiles[path].isReadOnly = readOnly;
    }
    setFileReadOnly(path, readOnly);
}

void FilesTable::setFileReadOnlyAccordingly(const std::string& path) { setFileReadOnly(path, getIsReadOnly(path)); }

void FilesTable::setFileReadOnly(const std::string& path, bool readOnly) {
    EditFolderFiles::setReadOnly(path, readOnly);
}

bool FilesTable::getIsRefused(const std::string& path) {
    Lock lock(mMutex);
    return mFiles[path].isRefused;
}

void FilesTable::setIsRefused(const std::string& path, bool refused) {
    Lock lock(mMutex);
    mFiles[path].isRefused = refused;
}

// Returns a copy that stays valid after the lock is released; an unknown path gives a default
// entry and adds nothing to the table.
FilesTable::FileEntry FilesTable::getEntry(const std::string& path) {
    Lock lock(mMutex);
    auto found = mFiles.find(path);
    return found == mFiles.end() ? FileEntry() : found->second;
}

bool FilesTable::addEntry(const std::string& name, const std::string& folder, const std::string& serverFilePath,
                          const std::string& folderUid, const std::string& eTag, bool isReadOnly) {
    // The name becomes part of a path, so one like "../x" must not lead out of the folder.
    if (!EditFolderFiles::isPlainName(name)) return false;
    Lock lock(mMutex);
    std::string path = folder + "/" + name;
    FileEntry entry;
    entry.serverFilePath = serverFilePath;
    entry.folderUid = folderUid;
    entry.eTag = eTag;
    entry.isReadOnly = isReadOnly;
    mFiles[path] = entry;
    saveToFile(path);
    return true;
}

std::string FilesTable::setFilePath(const std::string& oldPath, const std::string& newName) {
    if (!EditFolderFiles::isPlainName(newName)) return "";
    Lock lock(mMutex);
    auto old = mFiles.find(oldPath);
    if (old == mFiles.end()) return "";
    std::string newPath = folderOf(oldPath) + "/" + newName;
    // The file is renamed before the table changes, so a failed rename leaves the entry as it was.
    if (FSUtils::rename(oldPath.c_str(), newPath.c_str(), false) != 0) return "";
    // Copied because erase below destroys the old entry.
    FileEntry entry = old->second;
    entry.fileTransfer = nullptr;
    size_t slash = entry.serverFilePath.rfind('/');
    // Only the last part of the portal path changes: "/docs/a.txt" renamed to "b.txt" becomes
    // "/docs/b.txt".
    entry.serverFilePath = (slash == std::string::npos ? "" : entry.serverFilePath.substr(0, slash + 1)) + newName;
    mFiles.erase(old);
    mFiles[newPath] = entry;
    // The folder is the same, so this replaces the metadata file that still held the old name.
    saveToFile(newPath);
    return newPath;
}

// The caller holds the lock and must already have moved mIter off this entry, since erase
// invalidates it. The whole folder goes, copy and metadata together. The entry is erased last
// because its path and transfer are needed until then.
void FilesTable::removeEntry(std::map<std::string, FileEntry>::iterator entry) {
    std::string folder = folderOf(entry->first);
    FSUtils::rm(folder.empty() ? entry->first.c_str() : folder.c_str(), true, true);
    if (entry->second.fileTransfer) entry->second.fileTransfer->abort(true);
    mFiles.erase(entry);
}

void FilesTable::deleteEntry(const std::string& path) {
    DlogFunc(DLOG_DEBUG, "Edit File Manager: Deleting file %s\n", path.c_str());
    Lock lock(mMutex);
    auto found = mFiles.find(path);
    if (found == mFiles.end()) return;
    // Steps the walk past the entry about to be erased. The walk then already stands on the next
    // entry, so a further iterToNext would skip one.
    if (mWalking && mIter == found) ++mIter;
    removeEntry(found);
}

// The entry and its file stay. Aborting a running transfer only flags it, and it ends at its next
// data callback; the try count starts again from zero.
void FilesTable::cancelUpload(const std::string& path) {
    Lock lock(mMutex);
    auto found = mFiles.find(path);
    if (found == mFiles.end()) return;
    if (found->second.fileTransfer) {
        found->second.fileTransfer->abort(true);
        found->second.fileTransfer = nullptr;
    }
    found->second.numOfUploadTries = 0;
}

// Called with the lock held. A failed write is only logged, and the entry in memory stays in
// force.
void FilesTable::saveToFile(const std::string& path) {
    const FileEntry& entry = mFiles[path];
    DataSet object(DataSet::OBJ);
    object.setAttribute("name", DataSet(nameOf(path).c_str()));
    object.setAttribute("href", DataSet(entry.serverFilePath.c_str()));
    object.setAttribute("parentUid", DataSet(entry.folderUid.c_str()));
    object.setAttribute("eTag", DataSet(entry.eTag.c_str()));
    object.setAttribute("lastWrite", DataSet(std::to_string(entry.lastWrite).c_str()));
    std::string target = folderOf(path) + "/" + METADATA_FILE_NAME;
    if (!EditFolderFiles::writeOwnFile(target, DataSet::toXML(object)))
        DlogFunc(DLOG_ERROR, "Edit File Manager: cannot write %s\n", target.c_str());
}

// All five attributes must be present, and out is written only after every check has passed, so a
// refused text leaves it unchanged.
bool FilesTable::parseMetaData(const std::string& text, MetaData& out) {
    std::string values[5];
    try {
        DataSet object = DataSet::fromXML(text);
        if (!object.element() || !object.isType(DataSet::OBJ)) return false;
        for (int i = 0; i < 5; ++i)
            if (!object.getOptionalStringVal(kAttributes[i], values[i])) return false;
    } catch (const std::exception&) {
        return false;
    }
    // The name comes from a file and is joined to the folder by addEntryFromMetaDataFile, so it
    // gets the same test as in addEntry.
    if (!EditFolderFiles::isPlainName(values[0])) return false;
    out.name = values[0];
    out.href = values[1];
    out.parentUid = values[2];
    out.eTag = values[3];
    // Text that does not start with a number gives 0.
    out.lastWrite = time_t(std::strtoll(values[4].c_str(), nullptr, 10));
    return true;
}

bool FilesTable::addEntryFromMetaDataFile(const std::string& folder) {
    Lock lock(mMutex);
    std::string text;
    MetaData data;
    if (!EditFolderFiles::readOwnFile(folder + "/" + METADATA_FILE_NAME, text) || !parseMetaData(text, data))
        return false;
    std::string path = folder + "/" + data.name;
    // Metadata whose copy is gone, or is no longer a regular file, brings back no entry.
    if (!EditFolderFiles::isRegularFile(path)) return false;
    FileEntry entry;
    entry.serverFilePath = data.href;
    entry.folderUid = data.parentUid;
    entry.eTag = data.eTag;
    entry.lastWrite = data.lastWrite;
    mFiles[path] = entry;
    return true;
}

// Takes the lock and keeps it, so stopIteration must follow on the same thread on every way out of
// the loop. mWalking tells deleteEntry that mIter is in use.
void FilesTable::startIteration() {
    mMutex.lock();
    mIter = mFiles.begin();
    mWalking = true;
}

bool FilesTable::shouldContIteration() { return mIter != mFiles.end(); }

// Valid only after shouldContIteration has returned true, as the end iterator has no entry.
std::string FilesTable::getCurrent() { return mIter->first; }

void FilesTable::iterToNext() { ++mIter; }

void FilesTable::stopIteration() {
    // Cleared before the unlock, because the mutex guards this flag too.
    mWalking = false;
    mMutex.unlock();
}

void FilesTable::deleteAndIterToNext() {
    DlogFunc(DLOG_DEBUG, "Edit File Manager: Deleting file %s\n", mIter->first.c_str());
    // Advances before the removal; erasing from a std::map leaves iterators to other entries
    // valid. Use this in place of iterToNext, not together with it.
    auto current = mIter++;
    removeEntry(current);
}
