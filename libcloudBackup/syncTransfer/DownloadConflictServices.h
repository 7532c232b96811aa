#pragma once
// What the conflict strategies need of the download task that owns them:
// its full conflict check of a portal change, its deletion of a local file
// and the engine's rule that the portal always wins. The download task
// implements it; tests stand in for it.
#include "fileSync/ConflictCheck.h"
#include "fileSync/ConflictVerdict.h"

class CloudFile;
class ExceptionsRangeMap;
class LocalFS;
class SyncKnowledge;

class DownloadConflictServices {
public:
    virtual ~DownloadConflictServices() = default;

    // 3: the folder is not synced; otherwise 0 with verdict.handleIt
    // telling whether the portal's version is still to be written.
    // skipStubCheck: a local stub of the file is not claimed as the stub
    // being updated (the caller is the file's own download).
    virtual int handleConflicts(const ConflictCheck& check, SyncKnowledge& knowledge, ExceptionsRangeMap* exceptions,
                                bool skipStubCheck, ConflictVerdict& verdict) = 0;
    // False (traced) when the file could not be deleted.
    virtual bool deleteLocalFile(CloudFile* file, LocalFS* localFS, long long folderId, SyncKnowledge& knowledge,
                                 bool updateKnowledge) = 0;
    // Then even a stub is moved aside for the portal's version.
    virtual bool shouldPortalAlwaysWin() = 0;
};
