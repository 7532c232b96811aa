#pragma once
// The edit-online manager's table of local copies, keyed by local path, with
// the part of each entry that survives a restart kept in the metadata file
// ".wyx" beside the copy (one per per-file folder).
//
// Threads: every operation takes the table's recursive mutex; a walk
// (startIteration ... stopIteration) holds it throughout, so what the walk
// calls on the same thread goes through. An accessor of a path without an
// entry creates an empty one (last write 0: no scan or clean touches it).
// Transfers recorded in entries are not owned: they delete themselves.
#include <ctime>
#include <map>
#include <mutex>
#include <string>

class FileTransfer;

class FilesTable {
public:
    static constexpr const char* METADATA_FILE_NAME = ".wyx";

    struct FileEntry {
        std::string serverFilePath;
        std::string folderUid;
        std::string eTag;
        time_t lastWriteCandidate = 0;
        time_t lastWrite = 0;
        FileTransfer* fileTransfer = nullptr;
        unsigned numOfUploadTries = 0;
        bool isReadOnly = false;
        // The portal refused an upload: the copy stays, read-only, and is not retried.
        bool isRefused = false;
    };

    FilesTable() : mIter(mFiles.end()) {}
    FilesTable(const FilesTable&) = delete;
    FilesTable& operator=(const FilesTable&) = delete;

    bool isEntryExist(const std::string& path);
    std::string getServerFilePath(const std::string& path);
    std::string getFolderUid(const std::string& path);
    std::string getFileEtag(const std::string& path);
    void setFileEtag(const std::string& path, const std::string& eTag);
    time_t getLastWrite(const std::string& path);
    void setLastWrite(const std::string& path, time_t t);
    void setLastWriteCandidate(const std::string& path, time_t t);
    void acceptLastWriteCandidate(const std::string& path);
    unsigned getNumOfuploadTries(const std::string& path);
    void setNumOfuploadTries(const std::string& path, unsigned n);
    FileTransfer* getFileTransfer(const std::string& path);
    void setFileTransfer(const std::string& path, FileTransfer* transfer);
    bool getIsReadOnly(const std::string& path);
    // Sets the flag, then the file's mode.
    void setIsReadOnly(const std::string& path, bool readOnly);
    void setFileReadOnlyAccordingly(const std::string& path);
    static void setFileReadOnly(const std::string& path, bool readOnly);
    bool getIsRefused(const std::string& path);
    void setIsRefused(const std::string& path, bool refused);

    // The entry of folder + "/" + name, replacing an earlier one; writes the
    // metadata file. False (nothing changed) when name is not a plain name.
    bool addEntry(const std::string& name, const std::string& folder, const std::string& serverFilePath,
                  const std::string& folderUid, const std::string& eTag, bool isReadOnly);
    // Renames the copy within its folder and moves its entry to the new
    // path, without the transfer; the new path, or empty when newName is not
    // a plain name or the rename failed (nothing changed then).
    std::string setFilePath(const std::string& oldPath, const std::string& newName);
    // Removes the entry, its per-file folder and (without a report) its transfer.
    void deleteEntry(const std::string& path);
    void cancelUpload(const std::string& path);
    // Rebuilds the entry described by folder's metadata file; false when the
    // file is missing, not this process's, malformed, or names no regular file.
    bool addEntryFromMetaDataFile(const std::string& folder);

    // What a metadata file holds: name, href, parentUid, eTag, lastWrite.
    struct MetaData {
        std::string name;
        std::string href;
        std::string parentUid;
        std::string eTag;
        time_t lastWrite = 0;
    };
    // Reads a metadata file's text; false unless it is a data-set object
    // with all five attributes and a plain name.
    static bool parseMetaData(const std::string& text, MetaData& out);

    // The one cursor; startIteration takes the lock, stopIteration releases it.
    void startIteration();
    bool shouldContIteration();
    std::string getCurrent();
    void iterToNext();
    void stopIteration();
    // Removes the entry under the cursor like deleteEntry and moves on.
    void deleteAndIterToNext();

    // A copy of the entry (an empty one when there is none); creates nothing.
    FileEntry getEntry(const std::string& path);

private:
    void saveToFile(const std::string& path);
    void removeEntry(std::map<std::string, FileEntry>::iterator entry);

    std::map<std::string, FileEntry> mFiles;
    std::map<std::string, FileEntry>::iterator mIter;
    bool mWalking = false;
    std::recursive_mutex mMutex;
};
