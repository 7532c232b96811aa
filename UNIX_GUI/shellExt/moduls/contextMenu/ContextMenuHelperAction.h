#pragma once
// An entry whose work runs as a job of a ShellCommandHelper in the tray
// process: the helper gets the GUI session, calls makeRequest, and shows a
// warning box when the job fails. GUI thread; the controller, notification
// manager and parent widget are borrowed, the helper is owned.
#include "UNIX_GUI/shellExt/ShellCommandHelper.h"
#include "UNIX_GUI/shellExt/ShellCommandInterface.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

#include <memory>

class NotificationManager;
class QWidget;

class ContextMenuHelperAction : public ContextMenuAction, public ShellCommandInterface {
    Q_OBJECT
public:
    ContextMenuHelperAction(serviceControler* controller, NotificationManager* notificationManager,
                            QWidget* parentWidget, const QString& helperTitle, const QString& helperFailureText);
    ~ContextMenuHelperAction() override;

    ShellCommandHelper* helper() { return commandHelper.get(); }

protected:
    // The answer rule of the sync commands: an "ErrorReport" fails with its
    // "msg", any other answer succeeds.
    void closeBySyncAnswer(const DataSet& res);
    static bool isErrorReport(const DataSet& res);
    static QString message(const DataSet& res);

    NotificationManager* notificationManager;
    QWidget* parentWidget;
    std::unique_ptr<ShellCommandHelper> commandHelper;
};
