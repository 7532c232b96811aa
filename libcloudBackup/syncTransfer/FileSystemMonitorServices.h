#pragma once
// What the disk-space and locked-file monitor needs of the sync engine: the
// folder look-up and the download side's retry of the failures that waited
// on the monitor. Implemented by CloudSync; called from the monitor's
// thread.
#include "fileSync/ExceptionsTypes.h"

#include <memory>

class TransferFolder;

class FileSystemMonitorServices {
public:
    virtual ~FileSystemMonitorServices() = default;
    // Null when the engine has no such folder (any longer).
    virtual std::shared_ptr<TransferFolder> getTransferFolder(long long folderId) = 0;
    // The download side re-queues the folder's failures of that type
    // (NoDiskSpaceAvailable, FileLocked) and wakes its thread.
    virtual void onDownloadRetry(TransferFolder* folder, ExceptionsTypes::ExceptionType type) = 0;
};
