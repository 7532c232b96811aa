#pragma once
// "View online" or, with versions set, "Version history": opens the file's
// portal page, in the second form on its versions. GUI thread.
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuUrlAction.h"

class ContextMenuActionViewOnlineFileVersion : public ContextMenuUrlAction {
    Q_OBJECT
public:
    ContextMenuActionViewOnlineFileVersion(bool versions, serviceControler* controller,
                                           NotificationManager* notificationManager, QWidget* parentWidget);

    void execute(FileStatus* status, DataSet params) override;
    bool isShown(FileStatus* status, DataSet params) override;
    bool isEnabled(FileStatus*, DataSet) override { return true; }
    void retranslate() override;

public slots:
    void viewOnlineResponse(ResponseContainer response, RequestContainer request);

protected:
    const char* urlCommand() const override { return "getCumuloUrl"; }
    QString urlSuffix(const QString& path) const override;
    const char* replySlot() const override { return "viewOnlineResponse"; }

private:
    bool versions;
};
