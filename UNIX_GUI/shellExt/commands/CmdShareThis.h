#pragma once
// Shell command 5: opens the portal's invitation page for a synced path.
// GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCommand.h"
#include "UNIX_GUI/windows/WebBrowser.h"

class CmdShareThis : public WYXCommand {
    Q_OBJECT
public:
    explicit CmdShareThis(QString path);

    void makeRequest() override;

public slots:
    void shareThisResponse(DataSet res);
    void onUrlOpened();

private:
    WebBrowser m_browser;
};
