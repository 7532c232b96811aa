#pragma once
// Where a download writes its chunks before they become the real file.
// PendingRegularFile writes a temporary file ".zovra.tmp<name>.XXXXXX" beside
// the destination and renames it over the destination; PendingSymbolicLink
// collects the link text (at most 2047 bytes) in memory and makes the link
// at a temporary name, renamed over the destination. Every step goes
// through an open folder without following links (TargetFolder), so no
// name from the portal and no link met on the way leads outside the root.
// A write that finds the disk full throws MsgException NoDiskSpace "No
// available Disk Space" and removes the temporary file at once.
// Ownership: the file system is borrowed and outlives the target; the
// destructor removes a temporary file that is still there.
// Threads: one writer at a time (the download's write mutex).
#include "common/FSUtils.h"
#include "fileSync/PlacedItem.h"
#include "common/OutputStream.h"

#include <memory>
#include <string>

class CloudFile;
class InputStream;
class LocalFS;
class TargetFolder;

class PendingTempFile : public OutputStream {
public:
    // relPath: the destination below fs's root; placed receives the regular
    // file put there (a link leaves it unknown). Without replace an item at
    // relPath stays, whenever it came: false then, and nothing is placed.
    virtual bool makeRealFile(LocalFS* fs, const std::string& relPath, long modificationTime,
                              FSUtils::fileType type, bool replace, PlacedItem& placed) = 0;
    virtual void setXAttributesFromCloud(CloudFile*, bool /*syncMode*/, bool /*applyAttributes*/) {}
    // Drops what was written (the download failed or was cancelled).
    virtual void discard() {}
};

class PendingRegularFile : public PendingTempFile {
public:
    // relPath below the root folder was opened under (FileSync::preparePath):
    // the temporary file is made in folder. Throws "Failed to open temporary
    // file".
    PendingRegularFile(const std::string& relPath, std::shared_ptr<const TargetFolder> folder);
    ~PendingRegularFile() override;

    void write(char* data, int length) override;
    void close() override;
    int seekp(long long position) override;
    int writezeros(long long offset, long long length, bool punchHole) override;
    void flush() override {}
    long long getCounter() override { return mWritten; }
    // Applies the cloud file's mode (outside sync mode or when asked) and,
    // when asked, its extended attributes, to the temporary file.
    void setXAttributesFromCloud(CloudFile* cloudFile, bool syncMode, bool applyAttributes) override;
    // Sets the time and renames the temporary file over relPath. Throws
    // MsgException FileLocked, InvalidFileName or Exception.
    bool makeRealFile(LocalFS* fs, const std::string& relPath, long modificationTime,
                      FSUtils::fileType type, bool replace, PlacedItem& placed) override;
    void discard() override;
    const std::string& getTempName() const { return mTempName; }
    // A new reader of what was written so far; null when it cannot be
    // opened (or the file is gone).
    std::unique_ptr<InputStream> getNewReader() const;

private:
    [[noreturn]] void failWrite(int error);

    std::shared_ptr<const TargetFolder> mFolder;
    std::string mTempName;
    int mFd = -1;
    long long mPosition = 0;
    long long mWritten = 0;
};

class PendingSymbolicLink : public PendingTempFile {
public:
    static constexpr int kBufferSize = 2048;

    PendingSymbolicLink();
    // Appends; a text beyond 2047 bytes throws "Failed to write data -
    // buffer is full".
    void write(char* data, int length) override;
    void close() override {}
    // The text is appended in the order written: seeking changes nothing.
    int seekp(long long) override { return 0; }
    long long getCounter() override { return mLength; }
    // Makes the link at a temporary name, sets its time, renames it over
    // relPath; any failure throws (and leaves the destination as it was).
    bool makeRealFile(LocalFS* fs, const std::string& relPath, long modificationTime,
                      FSUtils::fileType type, bool replace, PlacedItem& placed) override;
    std::string getText() const { return std::string(mBuffer, static_cast<size_t>(mLength)); }

private:
    char mBuffer[kBufferSize];
    int mLength = 0;
};
