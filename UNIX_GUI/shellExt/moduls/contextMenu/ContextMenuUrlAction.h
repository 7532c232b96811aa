#pragma once
// An entry that opens the path's portal page in the system browser: once
// the session is there it asks the agent's cloud sync for the page address,
// as a request answered to this action alone (so overlapping jobs of
// different entries each open their own page), and ends the job when the
// browser got the page. An answer without "rc", an "rc" that does not tell
// success (WebBrowser::isAddressFound) or a success without "url" fails the
// job with "Unknown response" or the "rc" text. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuHelperAction.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/windows/WebBrowser.h"

class ContextMenuUrlAction : public ContextMenuHelperAction {
    Q_OBJECT
public:
    ContextMenuUrlAction(serviceControler* controller, NotificationManager* notificationManager,
                         QWidget* parentWidget);

    void makeRequest() override;
    void doAfterCommandFinshedOk(QString) override {}
    void commandFinshed() override;

    WebBrowser& webBrowser() { return browser; }

public slots:
    void onUrlOpened();

protected:
    // The cloud sync command that answers the address.
    virtual const char* urlCommand() const = 0;
    // What follows the address for the job's path.
    virtual QString urlSuffix(const QString& path) const = 0;
    // The name of this action's reply slot, (ResponseContainer, RequestContainer).
    virtual const char* replySlot() const = 0;
    void urlAnswer(const DataSet& res);
    // The preview suffix, for a path that is not a folder now.
    static QString previewSuffix(const QString& path);

    WebBrowser browser;
};
