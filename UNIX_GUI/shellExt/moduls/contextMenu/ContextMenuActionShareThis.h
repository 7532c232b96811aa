/*
 * Supplies the three hooks that the URL action base needs: the command, an empty suffix and the
 * reply slot.
 */
#pragma once
// "Share this file" / "Share this folder": opens the portal's invitation
// page for the path. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuUrlAction.h"

class ContextMenuActionShareThis : public ContextMenuUrlAction {
    Q_OBJECT
public:
    ContextMenuActionShareThis(serviceControler* controller, NotificationManager* notificationManager,
                               QWidget* parentWidget);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void shareThisResponse(ResponseContainer response, RequestContainer request);

protected:
    const char* urlCommand() const override { return "getCumuloInviteUrl"; }
    QString urlSuffix(const QString&) const override { return QString(); }
    // Must match the slot's name exactly. It is plain text, so renaming shareThisResponse alone
    // still compiles but leaves the request naming a slot that no longer exists.
    const char* replySlot() const override { return "shareThisResponse"; }

private:
    QString fileTitle;
    QString folderTitle;
};
