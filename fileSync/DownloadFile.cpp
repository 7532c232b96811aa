// FileSync::DownloadFile: one cloud file rebuilt under a local root. The
// content goes into a temporary file beside the target; chunks the local
// version already holds are copied from it, the others fetched in a
// pipeline and written at their positions. The temporary file then takes the
// cloud attributes and time and is renamed over the target. Every folder and
// file is reached through a TargetFolder, so no name from the portal and no
// link restored earlier can lead a write outside the root.
#include "common/AuthZAccess.h"
#include "common/BufferInputStream.h"
#include "common/BufferOutputStream.h"
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "common/StringUtils.h"
#include "fileSync/ChangedFileHandler.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/FileConflictHandler.h"
#include "fileSync/FetchedMaps.h"
#include "fileSync/FileSync.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/MockFile.h"
#include "fileSync/PlacedItem.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TargetFolder.h"
#include "fileSync/TargetFolderCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The longest link target taken, both from the portal, where run() refuses more, and from a local
// link read for comparison.
constexpr int kLinkCapacity = 2048;
constexpr int kWholeFilePiece = 65536;
// Progress is reported after at least 100 KiB of written bytes rather than for each chunk.
constexpr long long kReportStep = 102400;

// A relative path of plain components: no empty, "." or ".." one, no NUL.
bool isSafeRelativePath(const std::string& path) {
    // A NUL would end the name early in system calls, so the name checked here would not be the
    // name used.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty component covers a leading, doubled or trailing slash: "/a", "a//b" and "a/"
        // each give one and are refused.
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// "a/b/c.txt" gives folder "a/b" and name "c.txt"; "c.txt" alone gives an empty folder, which
// stands for the root.
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The failure of putting a finished download at target, by its errno.
[[noreturn]] void throwPlacementFailure(int error, const std::string& tempName, const std::string& target) {
    // A target in use and a name the file system cannot take each get a message code of their own,
    // so that a caller can tell them from other failures.
    if (error == EBUSY || error == ETXTBSY)
        throw MsgException(codeValue(MsgCode::FileLocked),
                           "DownloadFile: Failed to download new file, file " + target + " is locked");
    if (error == ENAMETOOLONG || error == EINVAL || error == EILSEQ)
        throw MsgException(codeValue(MsgCode::InvalidFileName),
                           "DownloadFile: Failed to download new file, file name " + target + " is invalid");
    throw Exception("DownloadFile: Failed to rename file: old name " + tempName + ", new name " + target,
                    std::strerror(error));
}

bool hasAdditionalAttributes(const CloudFile* file) {
    // Both an empty text and the word "none" mean that there are no extended attributes to set.
    const std::string& text = file->mFileInfo.additionalAttr;
    return !text.empty() && text != "none";
}

}  // namespace

// The working state of one DownloadFile call; cleanUp leaves no temporary
// file and nothing pending.
class FileSync::Download {
public:
    Download(FileSync& owner, const FileDownload& download, const DownloadSyncServices& sync,
             SyncProgCallback* callback, FileSyncStatistics& statistics, bool& conflictDropped,
             std::vector<RestoreChunkData>& pending, PlacedItem* placed)
        : mOwner(owner), mFile(download), mSync(sync), mCallback(callback), mStatistics(statistics),
          mConflictDropped(conflictDropped), mPending(pending), mPlaced(placed) {}
    // Also covers the returns of run() that leave requests pending, as when a progress report
    // stops the download half way.
    ~Download() { cleanUp(); }
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    int run();
    void cleanUp();
    long long total() const { return mTotal; }
    bool failedOutOfSpace() const { return mMarkedOutOfSpace; }

private:
    bool isLink() const { return mFile.cloudFile->mFileInfo.type == FSUtils::LINK_TYPE; }
    int capacity() const { return mCapacity; }
    void openOutput(const std::string& name);
    void removeTempFile();
    // Gives the unnamed file a temporary name from base, kept in mTempName.
    void nameTemp(int descriptor, const std::string& base);
    // Closes the unnamed file's stream and puts the file at targetName.
    void placeUnnamed(const TargetFolder& targetFolder, const std::string& targetName, const std::string& display);
    int wholeFile();
    int chunkByChunk();
    // fetched: the chunks of cloudList read ahead, or null.
    int copyOrFetch(const FileMap& entry, const ChunkList& cloudList, const std::vector<std::string>* fetched,
                    const ChunkList& localList, InputStream* local, long long& position);
    void writeFetched(const ChunkData& chunk, const std::string& bytes, long long position);
    int drainPipeline();
    int reportIfDue();
    int finish(std::string targetRel, File* target);

    FileSync& mOwner;
    // Both outlive the call that made this download.
    const FileDownload& mFile;
    const DownloadSyncServices& mSync;
    SyncProgCallback* mCallback;
    FileSyncStatistics& mStatistics;
    bool& mConflictDropped;
    // Requests sent and not yet answered; the caller owns the list, and cleanUp has the owner
    // reset what is left in it.
    std::vector<RestoreChunkData>& mPending;
    PlacedItem* mPlaced;

    // Uninitialised: every read fills what it then uses, and zeroing it for
    // each small file of a restore is wasted work.
    std::unique_ptr<char[]> mBuffer;
    // Bytes in mBuffer, and so the largest chunk this download can take.
    int mCapacity = 0;
    char mLink[kLinkCapacity] = {};
    // Where the temporary file lives; it is the target's folder as well while mTargetFolder is
    // null.
    std::shared_ptr<const TargetFolder> mTempFolder;
    std::unique_ptr<TargetFolder> mTargetFolder;
    std::string mTempName;
    // Owns the output; mLinkOutput or mFileOutput points at the same object, depending on whether
    // the file is a link.
    std::unique_ptr<OutputStream> mOutput;
    BufferOutputStream* mLinkOutput = nullptr;
    FileOutputStream* mFileOutput = nullptr;
    long long mWritten = 0;
    long long mFetched = 0;
    // The amount eraseTransferred is told to take back when the connection fails.
    long long mTotal = 0;
    // Set by copyOrFetch as soon as one chunk comes from the portal rather than the local file;
    // finish() reads it to choose how a conflict is settled.
    bool mFromCloud = false;
    bool mMarkedOutOfSpace = false;
    // Nothing was at the target when the download began: no local chunks to reuse.
    bool mTargetAbsent = false;
    // The output is a file without a name (TargetFolder::createUnnamedFile)
    // until mTempName or the target's name is given to it.
    bool mUnnamed = false;
};

void FileSync::Download::cleanUp() {
    removeTempFile();
    if (!mPending.empty()) mOwner.resetBlockGetReply(mPending);
}

// An unnamed file needs only the close, since it has no directory entry; a named one is removed as
// well. An Exception on close is logged and not passed on, because this runs in the destructor and
// on the way out of other failures.
void FileSync::Download::removeTempFile() {
    if (mOutput) {
        try {
            mOutput->close();
        } catch (const Exception& e) {
            DlogFunc(DLOG_DEBUG, "DownloadFile: closing the temporary file: %s\n", e.what());
        }
        mOutput.reset();
        mFileOutput = nullptr;
    }
    if (!mTempName.empty() && mTempFolder) mTempFolder->remove(mTempName);
    mTempName.clear();
}

void FileSync::Download::openOutput(const std::string& name) {
    if (isLink()) {
        // A link's content is its target text, gathered in mLink and turned into a link by
        // finish(), so no temporary file is made.
        auto link = std::make_unique<BufferOutputStream>(mLink, kLinkCapacity);
        mLinkOutput = link.get();
        mOutput = std::move(link);
        return;
    }
    // A restore's file stays nameless until it is whole: the folder's entries
    // change once per file, not three times under its lock. A synced folder
    // keeps the named file its change listener knows.
    FILE* file = mSync.folderData ? nullptr : mTempFolder->createUnnamedFile();
    // The file is null when a synced folder did not ask for an unnamed one or when none could be
    // created; both cases go on with a named file.
    mUnnamed = file != nullptr;
    if (!file) file = mTempFolder->createTempFile(name, mTempName);
    if (!file) throw Exception("Failed to open temporary file", std::strerror(errno));
    DlogFunc(DLOG_DEBUG, "Create temp file %s\n", mUnnamed ? "without a name" : mTempName.c_str());
    // A new file: runs of zeros may stay holes.
    auto output = std::make_unique<FileOutputStream>(file, true);
    mFileOutput = output.get();
    mOutput = std::move(output);
}

int FileSync::Download::run() {
    // The average size in KB times 4096 is four average blocks in bytes: 64 KB gives 262144.
    mCapacity = mFile.folder->getAverageBlockSizeKb() * 4096;
    mBuffer.reset(new char[static_cast<size_t>(mCapacity)]);
    mConflictDropped = false;
    // The local path and the cloud record's own path and name are both checked before any folder
    // is looked at or opened.
    if (!isSafeRelativePath(mFile.path) ||
        !CloudUtils::isSafeCloudRecord(mFile.cloudFile->mPath, mFile.cloudFile->mName))
        throw Exception("DownloadFile: unsafe file name " + mFile.path);
    // A File looked up here is owned by this function and target only borrows it, so finish() must
    // be done with it before run() returns.
    std::unique_ptr<File> looked(mFile.target ? nullptr : mFile.localFS->getFile(mFile.path));
    File* target = mFile.target ? mFile.target : looked.get();
    // getFile has just read the stub mark; a second look would only repeat the lstat.
    const bool stub = target->getInfo().isStub;
    mTargetAbsent = target->getInfo().type == FSUtils::NO_INFO;
    // A synced folder skips this test, as its decision is made by the conflict check in finish().
    // A file that is kept is still reported, with its full size.
    if (!mSync.folderData && FileSync::shouldNotOverwrite(mFile.cloudFile, target, mFile.mode))
        return mCallback ? mCallback->updateTransferred("", 1, mFile.cloudFile->mSize, 0) : 0;
    if (mFile.cloudFile->mPath.empty())
        DlogFunc(DLOG_DEBUG, "Downloading file %s\n", mFile.cloudFile->mName.c_str());
    else
        DlogFunc(DLOG_DEBUG, "Downloading file %s%c%s\n", mFile.cloudFile->mPath.c_str(), '/',
                 mFile.cloudFile->mName.c_str());
    // The bytes go into the fixed array mLink, so 2048 still fits and 2049 is refused before
    // anything is fetched.
    if (isLink() && mFile.cloudFile->mSize > kLinkCapacity)
        throw Exception("DownloadFile: the link target of " + mFile.path + " is longer than " +
                        std::to_string(kLinkCapacity) + " bytes");
    mTempFolder = FileSync::preparePath(mFile.path, mFile.tempFS, mFile.cloudFile, mSync.folderData != nullptr,
                                        mFile.tempFolders);
    std::string folderPart, name;
    splitPath(mFile.path, folderPart, name);
    // Two file systems with the same root path count as one, so mTargetFolder is opened only when
    // the temporary file lives under another root.
    if (mFile.tempFS != mFile.localFS && mFile.tempFS->getLocalFSPath() != mFile.localFS->getLocalFSPath())
        mTargetFolder =
            std::make_unique<TargetFolder>(mFile.localFS->getLocalFSPath(), folderPart, mSync.folderData == nullptr);
    openOutput(name);
    // A file without a local version, or one present as a stub, has no local chunks to compare, so
    // it is asked for as a whole.
    const int rc = mFile.cloudFile->mNoLocalVersion || stub ? wholeFile() : chunkByChunk();
    // A nonzero code, such as the answer to a progress report, goes back to the caller unchanged.
    if (rc != 0) {
        removeTempFile();
        return rc;
    }
    // A file stays open, all written out: its attributes go on through the
    // descriptor, the time last, and it is closed before it takes the name.
    if (isLink())
        mOutput->close();
    else
        mOutput->flush();
    DlogFunc(DLOG_DEBUG, "Finish reading file from cloud\n");
    // Reports one finished file with no bytes; the bytes were passed to updateStatus along the
    // way.
    if (mCallback) mCallback->updateTransferred("", 1, 0, 0);
    std::string targetRel = mFile.path;
    // A stub's target name comes from its local record and not from the requested path. Without a
    // record there is no such name, and the download fails.
    if (stub) {
        if (!mFile.localRecord) throw Exception("stub created while downloading file");
        targetRel = mFile.localRecord->getRelativeName();
    }
    // A copy, because the check takes it by non-const reference and finish() still needs the cloud
    // record's own values.
    FSUtils::FileInfo info = mFile.cloudFile->mFileInfo;
    // Done after the content has arrived and before anything is placed, so that a local edit made
    // during the download is not overwritten.
    FileSync::getFileInfoAndThrowIfChanged(mSync.conflictHandler, mFile.localRecord,
                                           mFile.localFS->getLocalFSPath() + "/" + targetRel, info);
    return finish(targetRel, target);
}

int FileSync::Download::finish(std::string targetRel, File* target) {
    std::unique_ptr<File> moved;
    std::string folderPart, targetName;
    splitPath(targetRel, folderPart, targetName);
    const TargetFolder* targetFolder = mTargetFolder ? mTargetFolder.get() : mTempFolder.get();
    struct stat existing;
    if (mSync.changedHandler) {
        // A deleted file is dropped only if the target is gone from the disk too; with something
        // still there the download goes on.
        if (mSync.changedHandler->isFileDeleted(*mFile.cloudFile) && !targetFolder->stat(targetName, existing)) {
            removeTempFile();
            return 0;
        }
        if (mSync.changedHandler->isFileRenamed(*mFile.cloudFile)) {
            // The destination moves to the path the cloud record has now. Path, folder and File
            // are replaced together, because later steps use each of them: the folder for placing,
            // the name for the entry, the File for the stub test.
            targetRel = mFile.cloudFile->getRelativeName();
            // run() applied this rule to mFile.path, not to the path used from here on.
            if (!isSafeRelativePath(targetRel)) throw Exception("DownloadFile: unsafe file name " + targetRel);
            splitPath(targetRel, folderPart, targetName);
            mTargetFolder = std::make_unique<TargetFolder>(mFile.localFS->getLocalFSPath(), folderPart, false);
            targetFolder = mTargetFolder.get();
            moved.reset(mFile.localFS->getFile(targetRel));
            target = moved.get();
        }
    }
    ConflictVerdict verdict;
    // Needs both the handler and the synced folder; without them verdict keeps its defaults, and
    // its empty conflictText skips the conflict handling below.
    if (mSync.conflictHandler && mSync.folderData) {
        const ConflictCheck check{mFile.folder->getFolderId(), mFile.cloudFile, mOwner.mCloudFS, &mOwner,
                                  mOwner.mManagementStatus, false};
        const int answer = mSync.conflictHandler->handleConflicts(check, mSync.knowledge, verdict);
        if (answer == RS_SYNC_FAILED) {
            removeTempFile();
            return RS_SYNC_FAILED;
        }
        // The portal's version need not be written any more, so the finished content is discarded.
        if (!verdict.handleIt) {
            removeTempFile();
            return 6;
        }
    }
    // Only a conflict or a time-stamped copy asks what is at the target now.
    const bool asksTarget = !verdict.conflictText.empty() || mFile.mode == OVERWRITE_TIME_STAMPED_COPY;
    if (asksTarget && targetFolder->stat(targetName, existing) && !target->isStub()) {
        // Decides only whether the conflict is settled below. The time test is strict: a local
        // time of 99 against a cloud time of 100 replaces, 100 against 100 does not.
        const bool replaces =
            mFile.mode == OVERWRITE_ALWAYS ||
            (mFile.mode == OVERWRITE_IF_NEWER && existing.st_mtime < mFile.cloudFile->mFileInfo.writeTime);
        CloudFile& newRecord = verdict.localFile;
        if (replaces && !verdict.conflictText.empty()) {
            if (mFromCloud) {
                // The copy goes beside the local file, into its folder.
                mSync.conflictHandler->createConflictedFile(newRecord, mSync.folderData, newRecord.mPath,
                                                            mSync.knowledge);
            } else {
                // The same file stays: the move below replaces it and the
                // download's record takes the portal's version. A deletion
                // recorded meanwhile would be listed for the portal and
                // delete the file on the other devices.
                if (newRecord.mGuid != mFile.cloudFile->mGuid &&
                    !mSync.conflictHandler->deleteConflictedFile(newRecord, mSync.folderData,
                                                                 mFile.folder->getFolderId(), mSync.knowledge,
                                                                 mSync.updateKnowledge))
                    throw Exception("Could not delete local file on conflict");
                // Tells the caller, through its own variable, that no conflict copy was made.
                mConflictDropped = true;
                DlogFunc(DLOG_DEBUG,
                         "FileSync: file is identical - conflict dropped. file: %s, path:%s, folderID: %d\n",
                         mFile.cloudFile->mName.c_str(), mFile.cloudFile->mPath.c_str(),
                         static_cast<int>(mFile.folder->getFolderId()));
            }
        }
        if (mFile.mode == OVERWRITE_TIME_STAMPED_COPY) {
            // Reached only when something is at the target, so a first copy keeps the plain name.
            long long snapshotMs = 0;
            StringUtils::s2i64(mFile.snapshot, snapshotMs);
            targetName = FileSync::addTimeStamp(targetName, snapshotMs);
            // The stamped name is made from the file name and the snapshot time alone, so an
            // earlier copy from the same snapshot bears it too and has to make room.
            targetFolder->remove(targetName);
        }
    }
    // Used in messages only: root "/r", folder "a" and name "b" give "/r/a/b", and an empty folder
    // gives "/r/b".
    const std::string display = mFile.localFS->getLocalFSPath() + "/" + (folderPart.empty() ? "" : folderPart + "/") +
                                targetName;
    const long long time = mFile.cloudFile->mFileInfo.writeTime;
    // A file whose attributes could not all be set is placed all the same;
    // the restore counts it.
    const auto attributesSet = [&](bool set) {
        if (set) return;
        DlogFunc(DLOG_ERROR, "DownloadFile: the attributes of %s could not all be set\n", display.c_str());
        mStatistics.setAttributesLeftOut();
    };
    if (isLink()) {
        // A target of 2048 bytes fills mLink with no room for a terminating zero, so the length
        // comes from the stream.
        const std::string text(mLink, static_cast<size_t>(mLinkOutput->getLength()));
        // A link is made straight at the target name, with no temporary entry and no rename.
        const int error = targetFolder->symlink(text, targetName);
        if (error != 0)
            throw Exception("DownloadFile: Failed to create link " + display, std::strerror(error));
        attributesSet(targetFolder->setModifiedTime(targetName, time) == 0);
    } else {
        // Valid because run() only flushed the stream; for an unnamed file it is the one way to
        // reach it.
        const int descriptor = mFileOutput->descriptor();
        // Extended attributes are set by name.
        if (mUnnamed && mFile.restoreAttributes && hasAdditionalAttributes(mFile.cloudFile))
            nameTemp(descriptor, targetName);
        const bool set = FileSync::setXAttributesFromCloud(
            *mTempFolder, mTempName, mFile.cloudFile, mSync.folderData == nullptr, mFile.restoreAttributes, descriptor);
        // The time call stands first in the condition, so it is made even when an attribute could
        // not be set.
        attributesSet(TargetFolder::setModifiedTimeOf(descriptor, time) == 0 && set);
        // nameTemp leaves mUnnamed set, so the empty mTempName is what shows that the file still
        // has no name.
        if (mUnnamed && mTempName.empty()) {
            placeUnnamed(*targetFolder, targetName, display);
        } else {
            mOutput->close();
            // Read between closing and renaming, when the file is complete and can still be found
            // under its temporary name.
            if (mPlaced) mPlaced->readFrom(*mTempFolder, mTempName);
            FileSync::moveTmpFileToActualThrowOnError(*mTempFolder, mTempName, *targetFolder, targetName, display);
        }
        // The file has left this name; with the name cleared, cleanUp cannot remove whatever might
        // bear it later.
        mTempName.clear();
    }
    mOutput.reset();
    mStatistics.printStatistics();
    return 0;
}

// On success mTempName holds the chosen name, and from then on removeTempFile has a directory
// entry to remove.
void FileSync::Download::nameTemp(int descriptor, const std::string& base) {
    const int error = mTempFolder->nameUnnamedTemp(descriptor, base, mTempName);
    if (error != 0) throw Exception("DownloadFile: Failed to name the temporary file of " + base, std::strerror(error));
}

// The stream is closed first, so that its failures come before the name;
// a second descriptor keeps the file until it has one.
void FileSync::Download::placeUnnamed(const TargetFolder& targetFolder, const std::string& targetName,
                                      const std::string& display) {
    // The duplicate takes the lowest free number and is closed on exec. Both descriptors refer to
    // the same open file, so closing the stream does not make an unnamed file vanish.
    const int kept = ::fcntl(mFileOutput->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        throw Exception("DownloadFile: Failed to keep the temporary file of " + display, std::strerror(errno));
    // Closes the duplicate on the early return and on the throws below alike.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{kept};
    mOutput->close();
    const int error = targetFolder.nameUnnamed(kept, targetName);
    if (error == 0) return;
    if (error != EEXIST) throwPlacementFailure(error, "without a name", display);
    // A name taken is replaced by a rename, as from a named file.
    nameTemp(kept, targetName);
    // If this throws, mTempName is still set and cleanUp removes the file.
    FileSync::moveTmpFileToActualThrowOnError(*mTempFolder, mTempName, targetFolder, targetName, display);
}

// Reads the reply as a run of messages, each a piece of the file unwrapped by streams of its own
// and written in order of arrival, so no positions are needed. After a failure of the connection
// the reply is abandoned; after another Exception it is read to its end first, and only then is
// the failure thrown.
int FileSync::Download::wholeFile() {
    CloudFS* client = mOwner.mCloudFS;
    std::unique_ptr<KolpReceiver> receiver(
        mSync.folderData && client->downloadByGuid()
            ? client->FileGetByGUID(mFile.folder, mFile.cloudFile->mGuid)
            : client->FileGet(mFile.folder, mFile.cloudFile->mPath, mFile.cloudFile->mName, mFile.snapshot, 0,
                              mFile.cloudFile->mListedSize));
    auto reader = std::make_unique<TLVInputStream>(receiver->getSeq(), receiver->getStream(), false);
    std::vector<char> piece(kWholeFilePiece);
    // The failure's texts, its errno's text among them, outlive the reply.
    std::unique_ptr<Exception> remembered;
    bool failed = false;
    while (!reader->eof()) {
        // Declared from the message outwards, so the adapters are destroyed before the message
        // they read from.
        std::unique_ptr<InputStream> message;
        std::unique_ptr<EncryptedInputStream> decrypter;
        std::unique_ptr<CompressedInputStream> decompressor;
        long long pieceTotal = 0;
        bool noDecompressor = false;
        try {
            message.reset(reader->readMsg(217, false));
            InputStream* top = message.get();
            if (top && !mOwner.mStreamBuilder->addInputStreamAdapters(top, decrypter, decompressor, *mFile.folder,
                                                                      capacity())) {
                noDecompressor = true;
            } else if (top) {
                for (;;) {
                    const int n = top->read(piece.data(), kWholeFilePiece);
                    if (n <= 0) break;
                    mOutput->write(piece.data(), n);
                    mStatistics.incrementTotalReqChunksSize(n);
                    mStatistics.incrementTotalChunksSize(n);
                    pieceTotal += n;
                }
                top->close();
            }
        } catch (...) {
            // A lost connection leaves nothing to read on, and something that is not an Exception
            // cannot be kept in remembered, so both pass straight through.
            const CaughtFailure failure = CaughtFailure::current();
            if (failure.kind() == CaughtFailure::Kind::Connection || !failure.isException()) throw;
            remembered = std::make_unique<Exception>(failure.asException());
            if (failure.kind() == CaughtFailure::Kind::Refused && toMsgCode(failure.code()) == MsgCode::NoDiskSpace)
                mMarkedOutOfSpace = true;
            failed = true;
        }
        if (failed) break;
        if (!message || noDecompressor) {
            // The adapters must go before clearInputStream, which takes over the reader they draw
            // on.
            decompressor.reset();
            decrypter.reset();
            message.reset();
            mOwner.clearInputStream(reader, receiver);
            throw Exception(noDecompressor ? "No available compress output stream"
                                           : "Failed to get input stream for reading chunk");
        }
        mTotal += pieceTotal;
        // Nothing is copied from a local file here, so the bytes written and the bytes fetched are
        // the same.
        long long written = pieceTotal;
        long long fetched = pieceTotal;
        const int rc = mOwner.updateStatus(mCallback, false, written, fetched, mPending);
        if (rc != 0) {
            decompressor.reset();
            decrypter.reset();
            message.reset();
            mOwner.clearInputStream(reader, receiver);
            return rc;
        }
    }
    if (failed) {
        // The pieces cannot be parsed on: the rest of the reply is read as data.
        ReplyDrainer::readToEnd(*reader);
        reader.reset();
        receiver->close();
        // The handler that caught the failure has long ended, so the text comes from the copy in
        // remembered.
        if (mMarkedOutOfSpace) throw MsgException(codeValue(MsgCode::NoDiskSpace), remembered->getMessage());
        throw Exception(*remembered);
    }
    reader.reset();
    receiver->close();
    return 0;
}

// Walks the cloud's map list and, in step with it, cuts the local file into chunks, so that an
// entry's chunks can be looked up in localList before any is requested. An entry is either a map
// that lists chunks or a single block. position is the running offset in the new file.
int FileSync::Download::chunkByChunk() {
    std::string folderPart, name;
    splitPath(mFile.path, folderPart, name);
    const TargetFolder& targetFolder = mTargetFolder ? *mTargetFolder : *mTempFolder;
    std::unique_ptr<InputStream> localStream =
        mTargetAbsent
            ? nullptr
            : FileSync::getLocalFileStream(targetFolder, name, mFile.localFS->getLocalFSPath() + "/" + mFile.path);
    if (mFile.snapshot.empty()) throw Exception("Failed to get current snapshot ID");
    // A mock file's local chunks carry the synthetic identifiers its upload gave them.
    int mockId = 0;
    // The order matters: the stream must exist before holdsOnlyZeros reads it, and content is read
    // only for a file that matches takes for a mock one.
    const bool mock = localStream &&
                      MockFile::matches(*mFile.folder, mFile.cloudFile->mSize, mFile.cloudFile->mName, mockId) &&
                      MockFile::holdsOnlyZeros(*localStream);
    if (mock) DlogFunc(DLOG_DEBUG, "Downloading mock file id=%x\n", static_cast<unsigned>(mockId));
    std::vector<FileMap> asked;
    // With a list read ahead no map request is sent, and asked stays empty.
    if (!mFile.fetched) {
        if (mSync.folderData && mOwner.mCloudFS->downloadByGuid())
            mOwner.getMapFileNameByGuid(mFile.folder, mFile.cloudFile->mGuid, asked);
        else
            mOwner.getMapFileName(mFile.folder, mFile.snapshot, mFile.cloudFile->mPath, mFile.cloudFile->mName, asked);
    }
    const std::vector<FileMap>& maps = mFile.fetched ? mFile.fetched->list : asked;
    // This download's own: several run at once, and the uploading thread's
    // hasher is that thread's alone.
    ChunkHasher hasher;
    ChunkList localList;
    long long localOffset = 0;
    bool localMore = localStream != nullptr;
    long long position = 0;
    for (size_t index = 0; index < maps.size(); ++index) {
        const FileMap& entry = maps[index];
        // A single block must fit into mBuffer whole. A map entry is exempt, since its size covers
        // the chunks it lists and not one read.
        if (!entry.isMap && entry.size > capacity())
            throw Exception("DownloadFile: block " + entry.name + " is larger than " + std::to_string(capacity()) +
                            " bytes");
        // Cuts more of the local file only when this entry reaches past what has been cut: with
        // localOffset at 1000 and position at 600, a size of 300 ends at 900 and needs nothing,
        // while a size of 500 ends at 1100 and does. Once localMore is false, nothing more is cut.
        if (localMore && position + entry.size > localOffset) {
            char mapName[41] = {};
            eRSSyncStatus status = RS_SYNC_OK;
            localMore = mOwner.createChunkList({mFile.folder, localStream.get(), mock, mockId}, hasher, localOffset,
                                               localList, mapName, nullptr, mCallback, status);
            if (status != RS_SYNC_OK) {
                DlogFunc(DLOG_DEBUG, "Download file has been stopped(1)\n");
                return status;
            }
        }
        ChunkList cloudList;
        // Null for a single block and for a map that was not read ahead; such a map is read from
        // the portal now.
        const ChunkList* fetched = entry.isMap && mFile.fetched ? mFile.fetched->mapFile(index) : nullptr;
        if (entry.isMap && !fetched) {
            mOwner.readMapFile(mFile.folder, entry.name, cloudList);
        } else if (!entry.isMap) {
            // Padded with zeros to the fixed identifier length. A longer name is cut for this key,
            // but copyOrFetch asks the portal with the full entry.name.
            char key[ChunkMetaData::kChunkIdLength] = {};
            std::memcpy(key, entry.name.data(), std::min<size_t>(entry.name.size(), sizeof key));
            // One block becomes a list of one chunk, so copyOrFetch can walk both kinds of entry
            // alike.
            cloudList.addChunk(ChunkData(key, entry.size, 0));
        }
        const std::vector<std::string>* chunks = fetched ? mFile.fetched->chunksOf(index) : nullptr;
        const int rc =
            copyOrFetch(entry, fetched ? *fetched : cloudList, chunks, localList, localStream.get(), position);
        if (rc != 0) return rc;
    }
    return 0;
}

// Takes each chunk of one entry from the first source that has it: the local file, the data read
// ahead, then the portal. A portal request may be answered after later chunks have been written,
// which is why it carries its position in the file.
int FileSync::Download::copyOrFetch(const FileMap& entry, const ChunkList& cloudList,
                                    const std::vector<std::string>* fetched, const ChunkList& localList,
                                    InputStream* local, long long& position) {
    DlogFunc(DLOG_DEBUG, "DownloadFile: start reading chunks from cloud\n");
    const int mock = mFile.folder->getMockFilesMode();
    for (int i = 0; i < cloudList.getCount(); ++i) {
        const ChunkData* chunk = cloudList.findChunkByIndex(i);
        // Only chunks listed by a map are looked up locally; a single block goes on to the other
        // sources.
        const ChunkData* held = entry.isMap && local ? localList.findChunkByKey(chunk->getChunkId()) : nullptr;
        // A mock identifier names a block's index, not its content: a short
        // last block of the local file is no copy of a whole one.
        if (held && held->getLength() != chunk->getLength()) held = nullptr;
        if (held) {
            const int rc = FileSync::getChunkFromFile(mFile.folder, *held, position, mBuffer.get(), mOutput.get(),
                                                      mStatistics, local, mWritten, mock);
            if (rc != 0) return rc;
        } else if (fetched) {
            mFromCloud = true;
            // at() throws when fewer chunks were read ahead than the list names.
            writeFetched(*chunk, fetched->at(static_cast<size_t>(i)), position);
        } else {
            mFromCloud = true;
            const ChunkToFetch wanted{
                mFile.folder,
                entry.isMap ? std::string(chunk->getChunkId(), ChunkMetaData::kChunkIdLength) : entry.name,
                !entry.isMap, position};
            mOwner.getChunkFromCloud(wanted, mBuffer.get(), capacity(), mOutput.get(), mStatistics, mWritten, mFetched,
                                     mPending);
        }
        // Moves on by the listed length even while the chunk's bytes are still on their way.
        position += chunk->getLength();
        const int rc = reportIfDue();
        if (rc != 0) return rc;
    }
    // Collects this entry's outstanding replies before the caller turns to the next one, whose map
    // may have to be read first.
    return drainPipeline();
}

void FileSync::Download::writeFetched(const ChunkData& chunk, const std::string& bytes, long long position) {
    const int length = static_cast<int>(bytes.size());
    // Tested before the copy, since mBuffer holds capacity() bytes and the length comes from the
    // data read ahead.
    if (length > capacity()) throw Exception("DownloadFile: a chunk read ahead is larger than the buffer");
    std::memcpy(mBuffer.get(), bytes.data(), bytes.size());
    FileSync::writeChunk(chunk.getChunkId(), mBuffer.get(), length, position, mOutput.get(), mStatistics, mWritten,
                         mFile.folder->getMockFilesMode());
    mStatistics.incrementTotalReqChunksSize(length);
    mFetched += length;
}

int FileSync::Download::drainPipeline() {
    for (;;) {
        // Tells which chunk arrived and where it belongs, so it need not be the one asked for
        // last.
        RestoreChunkData reply;
        const int length = mOwner.readBlockGetReply(mFile.folder, mBuffer.get(), reply, capacity(), mPending);
        // A negative seq means that no request is left to answer.
        if (reply.seq < 0) break;
        FileSync::writeChunk(reply.chunkId, mBuffer.get(), length, reply.position, mOutput.get(), mStatistics,
                             mWritten, mFile.folder->getMockFilesMode());
        mStatistics.incrementTotalReqChunksSize(length);
        mFetched += length;
        const int rc = reportIfDue();
        if (rc != 0) return rc;
    }
    // Counts what reportIfDue left below its step, so a small entry is reported too. The result
    // may be nonzero and then stops the download.
    mTotal += mWritten;
    return mOwner.updateStatus(mCallback, true, mWritten, mFetched, mPending);
}

int FileSync::Download::reportIfDue() {
    // With 100000 bytes written nothing is reported yet; from 102400 on the count is passed to
    // updateStatus.
    if (mWritten < kReportStep) return 0;
    mTotal += mWritten;
    return mOwner.updateStatus(mCallback, true, mWritten, mFetched, mPending);
}

// Runs one download and sorts its failures: a lost connection becomes an IOException, a
// cancellation a CancelRequetException, a failure marked as out of space a coded MsgException, and
// the others go on as they were thrown. Codes returned by run() pass through.
int FileSync::DownloadFile(const FileDownload& file, const DownloadSyncServices& sync, SyncProgCallback* callback,
                           FileSyncStatistics& statistics, bool& conflictDropped,
                           std::vector<RestoreChunkData>& pending, PlacedItem* placed) {
    Download download(*this, file, sync, callback, statistics, conflictDropped, pending, placed);
    try {
        return download.run();
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        // Done before any exception leaves, so that a caller that tries again does not meet this
        // attempt's temporary file or its pending requests.
        download.cleanUp();
        switch (failure.kind()) {
        case CaughtFailure::Kind::Connection:
            // Bytes already counted are taken back, as the file did not arrive.
            if (callback) callback->eraseTransferred(download.total());
            throw IOException(failure.message(), failure.fullText());
        case CaughtFailure::Kind::Refused:
            if (toMsgCode(failure.code()) == MsgCode::InvalidTransactionId && callback)
                callback->eraseTransferred(download.total());
            break;
        case CaughtFailure::Kind::Canceled:
            throw CancelRequetException("Cancel download file", failure.asException());
        case CaughtFailure::Kind::Permanent:
        case CaughtFailure::Kind::Failure:
            if (download.failedOutOfSpace())
                throw MsgException(codeValue(MsgCode::NoDiskSpace), "failed to download file");
            break;
        case CaughtFailure::Kind::Locking:
        case CaughtFailure::Kind::Interrupted:
        case CaughtFailure::Kind::Unknown:
            DlogFunc(DLOG_INFO, "DownloadFile: unkown exception caught\n");
            break;
        }
        // The cases that broke out of the switch meet here, and the original exception goes on
        // with its type and texts.
        throw;
    }
}

std::shared_ptr<const TargetFolder> FileSync::preparePath(const std::string& path, LocalFS* fs,
                                                          CloudFile* cloudFile, bool sync,
                                                          TargetFolderCache* folders) {
    // Tested here as well, so that a call that does not come through run() keeps to the same rule.
    if (!isSafeRelativePath(path)) throw Exception("DownloadFile: unsafe file name " + path);
    std::string folderPart, name;
    splitPath(path, folderPart, name);
    // For a file directly under the root folderPart is empty, and the root itself is tested, with
    // a trailing slash.
    const std::string tested = fs->getLocalFSPath() + "/" + folderPart;
    if (fs->getCheckAccess() && !AuthZAccess::instance()->checkAccessForCurrentUser(
                                    tested, true, hasAdditionalAttributes(cloudFile)))
        throw Exception("No Permission to " + tested);
    // The folder is returned as shared because the cache may hold it beyond this download.
    if (folders) return folders->open(folderPart, !sync);
    return std::make_shared<const TargetFolder>(fs->getLocalFSPath(), folderPart, !sync);
}

bool FileSync::shouldNotOverwrite(CloudFile* cloudFile, File* local, eOverwriteMode mode) {
    // With nothing at the target there is nothing to protect, whatever the mode.
    if (local->getInfo().type == FSUtils::NO_INFO) return false;
    if (mode == OVERWRITE_NEVER) {
        DlogFunc(DLOG_DEBUG, "Don't download file %s - file exists and no overwrite was set\n",
                 local->getRelFileName().c_str());
        return true;
    }
    // Equal times keep the local file: local 100 against cloud 100 is skipped, local 99 is
    // overwritten.
    if (mode == OVERWRITE_IF_NEWER && local->getInfo().writeTime >= cloudFile->mFileInfo.writeTime) {
        DlogFunc(DLOG_DEBUG,
                 "Don't download file %s - file exists and was last modified locally and 'overwrite if newer' was "
                 "set\n",
                 local->getRelFileName().c_str());
        return true;
    }
    return false;
}

// Gives the local version's content for the chunk comparison, or null when there is none to reuse;
// the download then does without local chunks.
std::unique_ptr<InputStream> FileSync::getLocalFileStream(const TargetFolder& folder, const std::string& name,
                                                          const std::string& fullName) {
    struct stat info;
    if (!folder.stat(name, info)) return nullptr;
    // A link is not followed: its content is the text it points to, the same text a downloaded
    // link is made from.
    if (S_ISLNK(info.st_mode)) {
        std::string target;
        if (!folder.readlink(name, target, kLinkCapacity)) return nullptr;
        return std::make_unique<BufferInputStream>(&target[0], static_cast<int>(target.size()));
    }
    // A folder, device or pipe has no content to cut, and opening a pipe could block.
    if (!S_ISREG(info.st_mode)) return nullptr;
    FILE* file = folder.openForReading(name);
    if (!file) {
        // Refused access is an error. Any other failure to open, such as a file deleted since the
        // stat, just means that there are no local chunks.
        if (errno == EACCES || errno == EPERM) throw Exception("No permission to open temp output file " + fullName);
        return nullptr;
    }
    return std::make_unique<FileInputStream>(file);
}

void FileSync::getFileInfoAndThrowIfChanged(FileConflictHandler* handler, CloudFile* oldCloudFile,
                                            const std::string& fullName, FSUtils::FileInfo& info) {
    // Without a handler or an earlier record there is nothing to compare with, and info stays as
    // it was passed in.
    if (!handler || !oldCloudFile) return;
    if (!handler->isFileSystemMoreUpdated(fullName, info, oldCloudFile)) return;
    DlogFunc(DLOG_ERROR, "File %s changed during sync download. Ignore cloud version (file system mod time %d)\n",
             fullName.c_str(), info.writeTime);
    throw MsgException(codeValue(MsgCode::VersionConflict), "File changed during sync download. Ignore cloud version");
}

// Replaces a file already at the target name; moveTmpFileToNewThrowOnError is the variant that
// does not.
void FileSync::moveTmpFileToActualThrowOnError(const TargetFolder& from, const std::string& tempName,
                                               const TargetFolder& to, const std::string& targetName,
                                               const std::string& target) {
    const int error = from.renameTo(tempName, to, targetName);
    if (error != 0) throwPlacementFailure(error, tempName, target);
}

bool FileSync::moveTmpFileToNewThrowOnError(const TargetFolder& from, const std::string& tempName,
                                            const TargetFolder& to, const std::string& targetName,
                                            const std::string& target) {
    const int error = from.renameNoReplace(tempName, to, targetName);
    // A name already taken is an answer and not a failure: false goes back, and the temporary file
    // is still the caller's to place or remove.
    if (error == EEXIST) return false;
    if (error != 0) throwPlacementFailure(error, tempName, target);
    return true;
}

bool FileSync::setXAttributesFromCloud(const TargetFolder& folder, const std::string& name, CloudFile* cloudFile,
                                       bool isRestore, bool restoreAttributes, int descriptor) {
    const FSUtils::FileInfo& info = cloudFile->mFileInfo;
    // With a mode of 0 in the record, or in a sync without restoreAttributes, the file gets 0644
    // and the owner and group are passed as -1, which chown takes as leave unchanged.
    const bool fromCloud = (isRestore || restoreAttributes) && info.mode != 0;
    const auto setPermissions = [&](unsigned mode, unsigned uid, unsigned gid) {
        // The descriptor is preferred, as a file without a name cannot be reached through the
        // folder.
        return descriptor >= 0 ? TargetFolder::setPermissionsOf(descriptor, mode, uid, gid)
                               : folder.setPermissions(name, mode, uid, gid);
    };
    const int error = fromCloud ? setPermissions(info.mode, info.uid, info.gid)
                                : setPermissions(0644, static_cast<unsigned>(-1), static_cast<unsigned>(-1));
    // Logged and not thrown: the return value carries the failure, and the extended attributes are
    // still tried.
    if (error != 0) DlogFunc(DLOG_ERROR, "setXAttributesFromCloud: %s: %s\n", name.c_str(), std::strerror(error));
    if (!restoreAttributes || !hasAdditionalAttributes(cloudFile)) return error == 0;
    // Through the open folder, so that no link can redirect the call.
    LocalFS bound(folder.boundPath(), false);
    File file(name, &bound);
    // The attribute call stands first, so an earlier permission error does not keep it from
    // running, yet true needs both to succeed.
    return file.setFileAdditionalAttributes(StringUtils::base64Decode(info.additionalAttr), false, false) &&
           error == 0;
}

// Hands over a reply that has not been read to its end; the callers return or throw straight after
// and do not use either object again.
void FileSync::clearInputStream(std::unique_ptr<TLVInputStream>& reader, std::unique_ptr<KolpReceiver>& receiver) {
    mReplyDrainer.drain(std::move(reader), std::move(receiver));
}
