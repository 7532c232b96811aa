#pragma once
// A local file system rooted at one folder. Splits full paths into relative
// folder and name, lists folders one level at a time, and deletes, renames
// and copies with eFileSystemRC results after asking AuthZAccess. Holds only
// constant data after construction, so threads may share it, each with its
// own File objects and iterators.
#include <string>
#include <vector>

#include "common/FSUtils.h"
#include "common/ListedEntry.h"
#include "common/LocalFilesIterator.h"

class File;
class NetworkSharesHandler;

class LocalFS {
public:
    LocalFS(const std::string& root, bool checkAccess);
    virtual ~LocalFS() = default;

    virtual std::string getLocalFSPath();
    virtual std::string getRealLocalFSPath();
    // The caller owns the new File.
    virtual File* getFile(const std::string& rel);
    // The caller owns the iterators; handler may be null.
    virtual LocalFilesIterator* list(char* rel, NetworkSharesHandler* handler, bool flag);
    virtual LocalFilesIterator* list(NetworkSharesHandler* handler, bool flag);
    virtual LocalFilesIterator* list(const std::string& rel, NetworkSharesHandler* handler,
                                     bool flag);
    // Makes the folder and its missing parents; false when something that is
    // not a folder is in the way.
    virtual bool createDir(const std::string& rel);
    virtual std::string getSystemName();

    void parseFullFileName(const std::string& full, std::string& relFolder, std::string& name);
    void parseRealFullFileName(const std::string& full, std::string& relFolder, std::string& name);
    static void parseRelPathAndName(const std::string& path, std::string& folder,
                                    std::string& name);
    static void parseRelPathToCloudDirSepPathAndName(const std::string& rel, std::string& folder,
                                                     std::string& name);

    eFileSystemRC deleteFile(std::string rel);
    eFileSystemRC renameFile(const std::string& relFrom, const std::string& relTo);
    eFileSystemRC renameFileFullName(std::string from, std::string to);
    eFileSystemRC copyFile(std::string relFrom, std::string relTo);

    // A name free in folder, derived from name by numbering its last
    // component: report.txt, report-1.txt, report-2.txt...
    std::string FindNextAvailableFileName(const std::string& folder, const std::string& name,
                                          int n);
    std::string FindNextAvailableFileName(std::string& path, int n);

    std::string getFileSystemErrorMsg(eFileSystemRC rc);
    static void printOnError(int rc, const char* operation, const char* path);
    static eFileSystemRC convertToFilesystemRc(int rc);

    bool getCheckAccess() const { return mCheckAccess; }

    class FilesIterator : public LocalFilesIterator {
    public:
        FilesIterator(const std::string& fullPath, const std::string& relFolder, LocalFS* fs,
                      bool flag, NetworkSharesHandler* handler);
        ~FilesIterator() override;

        bool nextImpl() override;
        // Throws FilesIteratorFailedEx when the folder cannot be read.
        bool nextImpl(FSUtils::fileType type) override;
        void getErrorMessage(std::string& out);

    private:
        // Entries are listed a batch at a time so that the client's access
        // to a whole batch is checked under one switch of identity.
        static const size_t kReadAhead = 256;

        // Refills mAhead with the next entries the client may read; false at
        // the end of the folder. Throws a read error once the entries read
        // before it are handed out.
        bool readAhead(FSUtils::fileType type);
        void listAhead(FSUtils::fileType type);
        // As getNextFileInDir; opens the folder on the first call.
        int readName(FSUtils::fileType type, std::string& name);
        void keepReadable();
        std::string fullNameOf(const std::string& name) const;

        std::string mFullPath;
        std::string mRelFolder;
        void* mCursor;
        // The open folder, kept apart from the cursor, which closes itself
        // at the end of the listing while a batch still needs its checks.
        int mFolderFd;
        LocalFS* mFs;
        bool mFlag;
        bool mCheckAccess;
        NetworkSharesHandler* mHandler;
        bool mStarted;
        bool mAtEnd;
        int mReadError;
        std::vector<ListedEntry> mAhead;
        size_t mAheadNext;
    };

protected:
    std::string mRoot;
    bool mCheckAccess;
};
