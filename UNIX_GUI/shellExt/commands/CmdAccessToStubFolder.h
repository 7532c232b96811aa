#pragma once
// Shell command 16: the user opened a cloud folder that is not synced to
// this computer yet. Asks whether to sync it, then starts syncing the
// folder as the agent lists it; when a local folder of that name exists,
// the agent's "addToCloudSync" page decides how. One such command per
// folder id runs at a time for the user (a lock in the runtime folder).
// GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

#include <QLockFile>

#include <memory>

class CmdAccessToStubFolder : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdAccessToStubFolder(long long folderId);
    ~CmdAccessToStubFolder() override;

    void makeRequest() override;
    bool checkConnection();
    bool checkSyncStatus();

    // The lock's file for a folder id.
    static QString lockPath(long long folderId);

public slots:
    void notSyncedFoldersListResponse(ResponseContainer response, RequestContainer request);
    void syncStubFolderResponse(ResponseContainer response, RequestContainer request);

private:
    long long m_folderId;
    std::unique_ptr<QLockFile> m_lock;
};
