#pragma once
// Shell command 4: opens a synced path's portal page in the browser (with
// the preview suffix unless the path is a folder now), or, for a cloud
// folder id, the page of that folder as the agent lists it among the folders
// not synced here. GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/windows/WebBrowser.h"

class CmdViewOnline : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdViewOnline(QString path);

    void makeRequest() override;

public slots:
    void viewOnlineResponse(DataSet res);
    void notSyncedFoldersListResponse(ResponseContainer response, RequestContainer request);
    void onUrlOpened();

private:
    WebBrowser m_browser;
    long long m_folderId = 0;
};
