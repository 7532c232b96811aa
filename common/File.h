#pragma once
// One file or folder of a LocalFS, addressed by a path relative to the file
// system's root, with a snapshot of its information taken by setFile. A
// value type; the LocalFS (not owned) must outlive it.
#include <string>

#include "common/FSUtils.h"

class LocalFS;
class FileInputStream;
class FileOutputStream;

class File {
public:
    File();
    File(const std::string& rel, LocalFS* fs);

    void setFile(const std::string& relFolder, const std::string& name, LocalFS* fs);
    void setFile(const std::string& rel);
    // Points at the item with information its lister already read.
    void setListed(const std::string& relFolder, const std::string& name, LocalFS* fs, const FSUtils::FileInfo& info);
    // Splits a full path under the file system's root; the information is
    // not read again.
    void setFileFullName(const std::string& full);

    std::string getRelFileName() const;
    std::string getFullFileName() const;
    const std::string& getRelFolder() const { return mRelFolder; }
    const std::string& getName() const { return mName; }
    LocalFS* getFileSystem() const { return mFs; }
    FSUtils::FileInfo& getInfo() { return mInfo; }
    const FSUtils::FileInfo& getInfo() const { return mInfo; }

    // Not a stub, nor a folder the backup never reads (".zovra", "proc"...).
    // Answers from the information held: setFile reads the stub marks, a
    // listing must read at least XATTR_STUB_MARKS.
    bool isBackupable() const;
    // Reads the stub mark now.
    bool isStub() const;
    bool isZeroData() const;

    // Null when the file cannot be opened; the caller owns the stream.
    FileInputStream* getInputFile() const;
    // Throw Exception when the file cannot be created; the caller owns the stream.
    FileOutputStream* getOutputFile();
    FileOutputStream* getOutputFile(const char* mode);
    // Creates a temporary file beside this one and points this File at it.
    FileOutputStream* getOutputTempFile(std::string& tempPath, const std::string& mode);

    bool setFileTime(int time, FSUtils::fileType type);
    // Without attributes: 0644 for a file, 0755 for anything else.
    void setFilePermissions(tFileAttributes* attributes);
    // False when an attribute could not be set.
    bool setFileAdditionalAttributes(const std::string& blob, bool removeOthers, bool unused);
    void setDirAdditionalAttributesIfChanged(FSUtils::FileInfo& wanted, const std::string& unused,
                                             FSUtils::FileInfo& current, bool removeOthers);

private:
    std::string mRelFolder;
    std::string mName;
    LocalFS* mFs;
    FSUtils::FileInfo mInfo;
};
