#pragma once
// The pure rules of a sync conflict: the type names, whether two records
// are different files whose names differ only in letter case or Unicode
// form, which of two versions wins, and how a conflict type is settled.
// The download task's conflict step asks them with the engine's settings;
// they read nothing else, so any thread may call them.
#include "libcloudBackup/syncTransfer/ConflictType.h"

class CloudFile;

class SyncConflictRules {
public:
    // The engine's conflict settings at the time of the question.
    struct Settings {
        bool portalAlwaysWins = false;
        bool portalWinsInConflict = false;
        bool portalWinsInFolderConflict = false;
    };

    // "NoConflict" .. "SpecialFileConflict", "Unknown Conflict" otherwise.
    static const char* getConflict(int type);
    static bool fileCaseIsDifferent(const CloudFile* a, const CloudFile* b);
    // first: the local or existing record, second: the incoming one.
    // 1 when second wins, 0 when first wins.
    static int fileChooser(const CloudFile* first, const CloudFile* second, const Settings& settings);
    // True when the portal's version wins. localIsStub: the local record's
    // item on disk is a stub.
    static bool conflictResolution(const CloudFile* localFile, const CloudFile* portalFile, int type,
                                   bool folderReadOnly, bool localIsStub, const Settings& settings);
};
