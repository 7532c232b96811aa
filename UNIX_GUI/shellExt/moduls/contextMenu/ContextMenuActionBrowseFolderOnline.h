/*
 * Supplies the command name, address suffix and reply slot that set this entry apart, and leaves
 * the handling of the answer to the shared URL action.
 */
#pragma once
// "Browse online": opens the synced folder's portal page. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuUrlAction.h"

class ContextMenuActionBrowseFolderOnline : public ContextMenuUrlAction {
    Q_OBJECT
public:
    ContextMenuActionBrowseFolderOnline(serviceControler* controller, NotificationManager* notificationManager,
                                        QWidget* parentWidget);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void viewOnlineResponse(ResponseContainer response, RequestContainer request);

protected:
    const char* urlCommand() const override { return "getCumuloUrl"; }
    QString urlSuffix(const QString& path) const override { return previewSuffix(path); }
    // This text must match the slot declared above exactly; the compiler does not check it.
    const char* replySlot() const override { return "viewOnlineResponse"; }
};
