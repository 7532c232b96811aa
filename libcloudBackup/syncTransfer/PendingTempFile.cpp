/*
 * Collects one download under a temporary name and gives it its final name only as the last step,
 * so an unfinished transfer never shows at the destination. For regular files, the constructor
 * creates the temporary file, seekp and write fill it in any order of offsets, and makeRealFile
 * closes, dates and moves it. A non-empty mTempName means there is still a temporary file to
 * remove; mFd at 0 or above means it can be written. Symbolic links gather their target text in
 * memory and touch the disk only in makeRealFile.
 */
#include "libcloudBackup/syncTransfer/PendingTempFile.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "common/UnBufferedFileInputStream.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "fileSync/TargetFolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Folder part and name of a path below a root; a leading "/" is allowed.
void splitRelative(const std::string& path, std::string& folder, std::string& name) {
    // "/a/b/c.txt" gives folder "a/b" and name "c.txt"; "c.txt" gives an empty folder, meaning the
    // root itself.
    const std::string rel = !path.empty() && path[0] == '/' ? path.substr(1) : path;
    const size_t slash = rel.rfind('/');
    folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // A path ending in a slash leaves an empty name and is refused here too.
    if (name.empty() || name == "." || name == "..")
        throw Exception("Unsafe file name " + path);
}

std::string displayPath(LocalFS* fs, const std::string& folder, const std::string& name) {
    return fs->getLocalFSPath() + "/" + (folder.empty() ? "" : folder + "/") + name;
}

}  // namespace

PendingRegularFile::PendingRegularFile(const std::string& relPath, std::shared_ptr<const TargetFolder> folder)
    : mFolder(std::move(folder)) {
    std::string folderPart, name;
    splitRelative(relPath, folderPart, name);
    FILE* file = mFolder->createTempFile(name, mTempName);
    if (!file) {
        if (errno == ENOSPC) throw MsgException(codeValue(MsgCode::NoDiskSpace), "No available Disk Space");
        throw Exception("Failed to open temporary file", std::strerror(errno));
    }
    // Writes go through the descriptor at their offsets: nothing is
    // buffered, so a full disk shows at the write that hits it.
    mFd = ::dup(::fileno(file));
    // Closes only the stream's own descriptor; the duplicate in mFd stays open.
    std::fclose(file);
    if (mFd < 0) {
        // Saved first, as the removal may change errno. The removal is done by hand because a
        // constructor that throws never gets its destructor run.
        const int error = errno;
        mFolder->remove(mTempName);
        throw Exception("Failed to open temporary file", std::strerror(error));
    }
    DlogFunc(DLOG_DEBUG, "Create temp file %s\n", mTempName.c_str());
}

PendingRegularFile::~PendingRegularFile() { discard(); }

// Can be repeated: both members are reset, so a second call, or the destructor after a successful
// move, does nothing.
void PendingRegularFile::discard() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (!mTempName.empty() && mFolder) mFolder->remove(mTempName);
    mTempName.clear();
}

// Never returns normally. Errors other than a full disk or quota leave the temporary file in place
// until discard.
void PendingRegularFile::failWrite(int error) {
    if (error == ENOSPC || error == EDQUOT) {
        // The space goes back at once; the destination was never touched.
        discard();
        throw MsgException(codeValue(MsgCode::NoDiskSpace), "No available Disk Space");
    }
    throw Exception("Write failure: not all data written", std::strerror(error));
}

void PendingRegularFile::write(char* data, int length) {
    if (length <= 0) return;
    if (mFd < 0) throw Exception("Write failure: the temporary file is closed");
    int done = 0;
    // pwrite may take less than asked: of 100 bytes it may write 60, and the next round sends 40
    // at mPosition + 60. The position and total advance only once all bytes are out.
    while (done < length) {
        const ssize_t n = ::pwrite(mFd, data + done, static_cast<size_t>(length - done), mPosition + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWrite(errno);
        }
        done += static_cast<int>(n);
    }
    mPosition += length;
    mWritten += length;
}

void PendingRegularFile::close() {
    if (mFd < 0) return;
    const int fd = mFd;
    // Cleared before closing, since failWrite may call discard, which would otherwise close the
    // same number twice.
    mFd = -1;
    if (::close(fd) != 0 && errno != EINTR) failWrite(errno);
}

// Only remembers the offset for the next write; the descriptor's own position is not used.
int PendingRegularFile::seekp(long long position) {
    if (position < 0) return -1;
    mPosition = position;
    return 0;
}

// Opens the file anew by name, so it also works after close, but gives null once the file was
// discarded or moved.
std::unique_ptr<InputStream> PendingRegularFile::getNewReader() const {
    if (mTempName.empty() || !mFolder) return nullptr;
    const int fd = mFolder->openEntry(mTempName);
    if (fd < 0) return nullptr;
    return std::make_unique<UnBufferedFileInputStream>(fd);
}

int PendingRegularFile::writezeros(long long, long long, bool) { return -1; }

// Works on the temporary name, so it has to come before makeRealFile, which clears that name.
void PendingRegularFile::setXAttributesFromCloud(CloudFile* cloudFile, bool syncMode, bool applyAttributes) {
    if (mTempName.empty()) throw Exception("Failed to set attributes: no temporary file");
    FileSync::setXAttributesFromCloud(*mFolder, mTempName, cloudFile, !syncMode, applyAttributes);
}

bool PendingRegularFile::makeRealFile(LocalFS* fs, const std::string& relPath, long modificationTime,
                                      FSUtils::fileType, bool replace, PlacedItem& placed) {
    if (mTempName.empty()) throw Exception("Failed to move the downloaded file: no temporary file");
    // Closing comes first so that a late write error stops the move.
    close();
    std::string folder, name;
    splitRelative(relPath, folder, name);
    const TargetFolder destination(fs->getLocalFSPath(), folder, false);
    mFolder->setModifiedTime(mTempName, modificationTime);
    // Read while the item still has its temporary name, before anything else can reach it under
    // the final one.
    placed.readFrom(*mFolder, mTempName);
    const std::string display = displayPath(fs, folder, name);
    if (replace) {
        FileSync::moveTmpFileToActualThrowOnError(*mFolder, mTempName, destination, name, display);
    } else if (!FileSync::moveTmpFileToNewThrowOnError(*mFolder, mTempName, destination, name, display)) {
        // Nothing was placed, so the record is emptied. mTempName is kept, and discard or the
        // destructor removes the file.
        placed = PlacedItem();
        return false;
    }
    mTempName.clear();
    return true;
}

PendingSymbolicLink::PendingSymbolicLink() { std::memset(mBuffer, 0, sizeof mBuffer); }

void PendingSymbolicLink::write(char* data, int length) {
    // One byte stays reserved for the closing zero: with a size of 10, after 6 bytes a write of 3
    // fits and one of 4 throws. Text is appended in call order, without offsets.
    if (length < 0 || length > kBufferSize - 1 - mLength) throw Exception("Failed to write data - buffer is full");
    std::memcpy(mBuffer + mLength, data, static_cast<size_t>(length));
    mLength += length;
}

bool PendingSymbolicLink::makeRealFile(LocalFS* fs, const std::string& relPath, long modificationTime,
                                       FSUtils::fileType, bool replace, PlacedItem&) {
    std::string folder, name;
    splitRelative(relPath, folder, name);
    const TargetFolder destination(fs->getLocalFSPath(), folder, false);
    const std::string display = displayPath(fs, folder, name);
    // The text ends at its first zero byte, as a link target must.
    const std::string text(mBuffer);
    if (text.empty()) throw Exception("Failed to create link " + display, "empty link target");
    std::string tempName;
    int error = destination.createTempLink(text, name, tempName);
    if (error != 0) throw Exception("Failed to create link " + display, std::strerror(error));
    destination.setModifiedTime(tempName, modificationTime);
    error = replace ? destination.renameTo(tempName, destination, name)
                    : destination.renameNoReplace(tempName, destination, name);
    // The temporary link's name is known only in this call, so every failed rename must remove it
    // here.
    if (error != 0) destination.remove(tempName);
    // A taken name is an answer for the caller only when not replacing; otherwise it throws like
    // other errors.
    if (error == EEXIST && !replace) return false;
    if (error != 0) throw Exception("Failed to create link " + display, std::strerror(error));
    return true;
}
