#pragma once
// What a conflict check (ConflictCheck) found; a fresh value per check.
#include "fileSync/CloudFile.h"

#include <string>

struct ConflictVerdict {
    // The portal's version is still to be written.
    bool handleIt = false;
    // Not empty: the local file is in conflict.
    std::string conflictText;
    // The sync cache holds a record of the file, which is then localFile.
    bool foundLocally = false;
    CloudFile localFile;
    // The portal moved or renamed the file.
    bool pathChanged = false;
    bool portalWon = false;
    // localFile is the record found at the portal's path, not the file's own.
    bool otherFileAtPath = false;
};
