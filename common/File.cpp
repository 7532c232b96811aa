/*
 * Joins a file system root, a folder and a name into one path and hands it to FSUtils to read,
 * open or change the item. The file system pointer, folder, name and information snapshot are
 * shared by the methods. One of the setters must run first: setFile reads the snapshot from disk,
 * while setListed takes one already read. isBackupable and setFilePermissions decide from that
 * snapshot, so it must still describe the item, whereas isStub and isZeroData go back to disk.
 * Changing times, modes or attributes here does not refresh the snapshot.
 */
#include "common/File.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"

namespace {

// A name may hold folders itself, since setFile("a/b") stores the whole path in mName; this gives
// "b".
std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

File::File() : mFs(nullptr) {}

File::File(const std::string& rel, LocalFS* fs) : mFs(nullptr) { setFile("", rel, fs); }

void File::setFile(const std::string& relFolder, const std::string& name, LocalFS* fs) {
    mRelFolder = relFolder;
    mName = name;
    mFs = fs;
    // Links are not followed, so a link is described as itself. NO_INFO marks an item that could
    // not be read.
    if (!FSUtils::getFileInfo(getFullFileName().c_str(), mInfo, false, false))
        mInfo.type = FSUtils::NO_INFO;
}

// Drops any file system set before, so the full path becomes rel exactly as given.
void File::setFile(const std::string& rel) { setFile("", rel, nullptr); }

void File::setListed(const std::string& relFolder, const std::string& name, LocalFS* fs,
                     const FSUtils::FileInfo& info) {
    mRelFolder = relFolder;
    mName = name;
    mFs = fs;
    mInfo = info;
}

void File::setFileFullName(const std::string& full) {
    // The split needs the root when there is one; the static parser serves a File without a file
    // system.
    if (mFs) mFs->parseFullFileName(full, mRelFolder, mName);
    else LocalFS::parseRelPathAndName(full, mRelFolder, mName);
}

std::string File::getRelFileName() const {
    return mRelFolder.empty() ? mName : mRelFolder + "/" + mName;
}

std::string File::getFullFileName() const {
    // A scan asks this of every item: one string grown once.
    std::string full = mFs ? mFs->getLocalFSPath() : std::string();
    // The 2 covers both separators. Root "/r", folder "a" and name "b" give "/r/a/b"; without a
    // root the result is "a/b", with no leading slash.
    full.reserve(full.size() + mRelFolder.size() + mName.size() + 2);
    if (!full.empty()) full += '/';
    if (!mRelFolder.empty()) {
        full += mRelFolder;
        full += '/';
    }
    full += mName;
    return full;
}

bool File::isBackupable() const {
    if (mInfo.type == FSUtils::DIR_TYPE) {
        static const char* const kAnyDepth[] = {".zovra", ".Trash", "System Volume Information",
                                                "lost+found"};
        static const char* const kTopLevel[] = {"dev", "proc", "sys"};
        // The leaf is compared because mName can be a path: "x/.Trash" is skipped just like
        // ".Trash".
        std::string leaf = lastComponent(mName);
        for (const char* skipped : kAnyDepth)
            if (leaf == skipped) return false;
        // These names are skipped directly under the root only: a folder "proc" is left out, but
        // "home/proc" is kept, whether "home" stands in the folder or in the name. A plain file
        // called "proc" never gets here.
        if (mRelFolder.empty() && mName.find('/') == std::string::npos) {
            for (const char* skipped : kTopLevel)
                if (mName == skipped) return false;
        }
    }
    return !mInfo.isStub;
}

bool File::isStub() const { return FSUtils::isStub(getFullFileName().c_str()); }

bool File::isZeroData() const {
    // A file without content does not count as zero data, so it is ruled out first. A failed check
    // further down also answers false.
    if (FSUtils::isEmptyFile(getFullFileName().c_str())) return false;
    bool empty = false;
    return FSUtils::isEmptyData(getFullFileName().c_str(), empty) == 0 && empty;
}

FileInputStream* File::getInputFile() const {
    std::string root = mFs ? mFs->getLocalFSPath() : std::string();
    FILE* file = FSUtils::openFile(root + "/" + getRelFileName(), "rb", true);
    return file ? new FileInputStream(file) : nullptr;
}

FileOutputStream* File::getOutputFile() { return getOutputFile("wb"); }

FileOutputStream* File::getOutputFile(const char* mode) {
    std::string path = getFullFileName();
    FILE* file = FSUtils::openFile(path, mode, true);
    if (!file) throw Exception("Failed to open output file " + path);
    return new FileOutputStream(file);
}

FileOutputStream* File::getOutputTempFile(std::string& tempPath, const std::string& mode) {
    size_t slash = mName.rfind('/');
    std::string nameFolder = slash == std::string::npos ? std::string() : mName.substr(0, slash);
    std::string root = mFs ? mFs->getLocalFSPath() : std::string();
    std::string folder = root + "/" + nameFolder;
    FILE* file = FSUtils::tmpFile(folder, mode.c_str(), tempPath);
    if (!file) throw Exception("Failed to open temp output file in path " + folder);
    std::string tempName = lastComponent(tempPath);
    mName = nameFolder.empty() ? tempName : nameFolder + "/" + tempName;
    return new FileOutputStream(file);
}

bool File::setFileTime(int time, FSUtils::fileType type) {
    // The type comes from the caller, not from the snapshot.
    return FSUtils::setFileModifiedTime(getFullFileName().c_str(), time, type);
}

void File::setFilePermissions(tFileAttributes* attributes) {
    std::string path = getFullFileName();
    if (attributes) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "setFilePermissions: file %s stMode %d uid %d gid %d",
                     path.c_str(), attributes->mode, static_cast<int>(attributes->uid),
                     static_cast<int>(attributes->gid));
        // The owner is set before the mode because changing the owner can clear the set-user-ID
        // and set-group-ID bits, which chmod then puts back. If lchown fails, chmod is not tried.
        // chmod follows links and would change the target, so a link gets its owner only. Failures
        // are logged, not returned.
        if (lchown(path.c_str(), attributes->uid, attributes->gid) != 0 ||
            (mInfo.type != FSUtils::LINK_TYPE && chmod(path.c_str(), attributes->mode) != 0))
            DlogFunc(DLOG_ERROR, "setFilePermissions: file %s: %s", path.c_str(), strerror(errno));
        return;
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "setFilePermissions: file %s setting default permissions",
                 path.c_str());
    // Must come before the chmod below, which would otherwise act on the link's target.
    if (mInfo.type == FSUtils::LINK_TYPE) return;
    mode_t mode = mInfo.type == FSUtils::FILE_TYPE ? 0644 : 0755;
    if (chmod(path.c_str(), mode) != 0)
        DlogFunc(DLOG_ERROR, "setFilePermissions: file %s: %s", path.c_str(), strerror(errno));
}

bool File::setFileAdditionalAttributes(const std::string& blob, bool removeOthers, bool) {
    std::string path = getFullFileName();
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "setFileAdditionalAttributes: file %s , attr size %zu", path.c_str(),
                 blob.size());
    // The size travels with the data because the blob contains 0 bytes, so it cannot be handled as
    // a C string.
    return FSUtils::setFileAdditionalAttr(path.c_str(), blob.data(), blob.size(), removeOthers);
}

void File::setDirAdditionalAttributesIfChanged(FSUtils::FileInfo& wanted, const std::string&,
                                               FSUtils::FileInfo& current, bool removeOthers) {
    std::string want = StringUtils::base64Decode(wanted.additionalAttr);
    std::string have = StringUtils::base64Decode(current.additionalAttr);
    // Snapshots hold the blob as base64, so both are decoded and compared byte by byte; equal
    // blobs cause no write. The same attributes in another order count as a change.
    if (want != have) setFileAdditionalAttributes(want, removeOthers, false);
}
