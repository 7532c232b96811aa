#pragma once
// What the conflict strategies need of the download task that owns them:
// its full conflict check of a portal change, its deletion of a local file
// and the engine's rule that the portal always wins. The download task
// implements it; tests stand in for it.
#include <string>

class CloudFile;
class CloudFS;
class ExceptionsRangeMap;
class FileSync;
class LocalFS;
class ManagementStatus;
class SyncKnowledge;

class DownloadConflictServices {
public:
    virtual ~DownloadConflictServices() = default;

    // 3: the folder is not synced; otherwise 0 with handleIt telling whether
    // the portal's version is still to be written.
    virtual int handleConflicts(long long folderId, CloudFile* portalFile, CloudFS* cloudFS, FileSync* fileSync,
                                ManagementStatus* managementStatus, SyncKnowledge& knowledge,
                                ExceptionsRangeMap* exceptions, bool parentRetrieval, bool& handleIt,
                                std::string& conflictText, bool& foundLocally, CloudFile* localFile,
                                bool& pathChanged, bool& portalWon, bool& otherFileAtPath, bool skipStubCheck) = 0;
    // False (traced) when the file could not be deleted.
    virtual bool deleteLocalFile(CloudFile* file, LocalFS* localFS, long long folderId, SyncKnowledge& knowledge,
                                 bool updateKnowledge) = 0;
    // Then even a stub is moved aside for the portal's version.
    virtual bool shouldPortalAlwaysWin() = 0;
};
