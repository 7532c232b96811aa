#pragma once
// One file to bring down from the portal and where it goes. Borrows the
// folder, records and file systems for the call that takes it; a task that
// keeps one for later copies the records first.
#include "fileSync/eOverwriteMode.h"

#include <string>

class CloudFile;
class File;
class CloudFolder;
class LocalFS;
class TargetFolderCache;
struct FetchedMaps;

struct FileDownload {
    CloudFolder* folder = nullptr;
    // Relative to localFS's root.
    std::string path;
    // The portal's record of the version to bring down.
    CloudFile* cloudFile = nullptr;
    // The record of the version here; null when there is none.
    CloudFile* localRecord = nullptr;
    LocalFS* localFS = nullptr;
    // Where the temporary file is made; may be localFS.
    LocalFS* tempFS = nullptr;
    // The snapshot the file is read from; its time in milliseconds names a
    // time-stamped copy.
    std::string snapshot;
    eOverwriteMode mode = OVERWRITE_ALWAYS;
    // The portal's mode, owner and extended attributes go onto the file.
    bool restoreAttributes = false;
    // The maps read ahead for this file; null: the download asks for them.
    const FetchedMaps* fetched = nullptr;
    // The target as the caller found it just before; null: the download looks.
    File* target = nullptr;
    // The open folders under tempFS's root that this run's downloads share;
    // null: the download opens its folder.
    TargetFolderCache* tempFolders = nullptr;
};
