#pragma once
// What the download side reads back from a finished file download task.
#include "common/tBaseTimeDate.h"

#include <string>

class CloudFile;
class DownloadTaskException;
class FileSyncStatistics;
class FolderData_IF;
struct PlacedItem;
class SyncProgCallback;

class DownloadFileTask_IF {
public:
    virtual ~DownloadFileTask_IF() = default;
    virtual FolderData_IF* getFolderData() = 0;
    virtual CloudFile* getCloudFile() = 0;
    virtual CloudFile* getLocalFile() = 0;
    virtual bool isShouldUpdateKnowledge() = 0;
    virtual FileSyncStatistics& getStatistics() = 0;
    virtual tDateTime getStartTime() = 0;
    virtual SyncProgCallback* getSyncProgCallback() = 0;
    virtual bool isConflictDropped() = 0;
    virtual std::string getConflictDetails() = 0;
    // Owned by the task; null when none was captured.
    virtual DownloadTaskException* getException() = 0;
    virtual int getResult() = 0;
    virtual void reInit() = 0;
    virtual bool isOldDownload() { return true; }
    // The file the download put at its name; null when none is known.
    virtual const PlacedItem* getPlacedItem() { return nullptr; }
};
