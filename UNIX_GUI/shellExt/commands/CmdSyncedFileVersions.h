#pragma once
// Shell command 13: opens the portal's version page of a synced file.
// GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/windows/WebBrowser.h"

class CmdSyncedFileVersions : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdSyncedFileVersions(QString path);

    void makeRequest() override;

public slots:
    void syncedFileVersionsResponse(ResponseContainer response, RequestContainer request);
    void onUrlOpened();

private:
    WebBrowser m_browser;
};
