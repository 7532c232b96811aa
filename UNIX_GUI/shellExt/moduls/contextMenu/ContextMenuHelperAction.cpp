/*
 * Creates the job helper for the derived entries and gives them a common way to read the agent's
 * answers.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuHelperAction.h"

ContextMenuHelperAction::ContextMenuHelperAction(serviceControler* controller,
                                                 NotificationManager* notificationManager, QWidget* parentWidget,
                                                 const QString& helperTitle, const QString& helperFailureText)
    : ContextMenuAction(controller),
      notificationManager(notificationManager),
      parentWidget(parentWidget),
      commandHelper(std::make_unique<ShellCommandHelper>(this, controller, notificationManager, parentWidget,
                                                         helperTitle, helperFailureText)) {}

ContextMenuHelperAction::~ContextMenuHelperAction() = default;

bool ContextMenuHelperAction::isErrorReport(const DataSet& res) {
    // The class name is checked for null before it is converted. A null answer is not an error
    // report, so closeBySyncAnswer closes it as success; callers that treat null as failure must
    // test it first.
    return res != DataSet::NullDataSet && res.getClass() && QString::fromUtf8(res.getClass()) == "ErrorReport";
}

QString ContextMenuHelperAction::message(const DataSet& res) { return text(res, "msg"); }

void ContextMenuHelperAction::closeBySyncAnswer(const DataSet& res) {
    if (isErrorReport(res))
        commandHelper->close(WYXCommandInterface::CloseReasonError, message(res));
    else
        commandHelper->close(WYXCommandInterface::CloseReasonOk, QString());
}
