/*
 * Carries a job from a path to its end. init stores the path, subscribes to the controller's
 * session answer and asks for a token; the first successful answer drops the subscription, fills
 * in the dialog and hands control to the owner, and close reports the outcome back to the owner.
 * The subscription is the only mark that a job still waits for its session, so starting,
 * answering, closing and destruction all go through connect and unInit.
 */
#include "UNIX_GUI/shellExt/ShellCommandHelper.h"

#include "UNIX_GUI/shellExt/ShellCommandInterface.h"
#include "UNIX_GUI/shellExt/commands/WYXCmdDialog.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationManager.h"

#include <QMessageBox>

// Members are built in declaration order: the container must stay declared before the dialog that
// takes it. The dialog gets this while owner, title and failureText are not yet set, so its
// constructor must not call back into them.
ShellCommandHelper::ShellCommandHelper(ShellCommandInterface* owner, serviceControler* controller,
                                       NotificationManager* notificationManager, QWidget* parent, QString title,
                                       QString failureText)
    : controller(controller),
      notificationManager(notificationManager),
      container(std::make_unique<QWidget>(parent)),
      dialog(std::make_unique<WYXCmdDialog>(this, container.get())),
      owner(owner),
      title(std::move(title)),
      failureText(std::move(failureText)) {}

ShellCommandHelper::~ShellCommandHelper() {
    unInit();
    // The dialog goes before its container.
    dialog.reset();
}

void ShellCommandHelper::init(QString path) {
    argument = std::move(path);
    // One connection however often a job is started: one session answer
    // starts one request, for the latest path.
    connect(controller, &serviceControler::getSessionResponseSignal, this, &ShellCommandHelper::getSessionResponse,
            Qt::UniqueConnection);
    if (notificationManager) notificationManager->setArgument(argument);
    controller->getTokenReqest();
}

void ShellCommandHelper::unInit() {
    disconnect(controller, &serviceControler::getSessionResponseSignal, this, &ShellCommandHelper::getSessionResponse);
}

// Changes only what the notification shows; getPath and the failure text keep the path given to
// init.
void ShellCommandHelper::updateArguments(QString text) {
    if (notificationManager) notificationManager->setArgument(text);
}

void ShellCommandHelper::waitForUserResponse() {
    if (notificationManager) notificationManager->closePopup();
}

void ShellCommandHelper::getSessionResponse(bool success) {
    // A failed answer leaves the subscription in place, so a later successful one still starts
    // this job.
    if (!success) return;
    // Session answers that other callers asked for must not repeat the
    // request: only the first one after init starts it.
    unInit();
    dialog->setDialogTitle(title);
    // Session and port go in before makeRequest, because the owner may load a page of this dialog
    // from there.
    dialog->setSessionId(controller->guiSession);
    dialog->setPort(controller->getParam("httpSrvPort", false));
    owner->makeRequest();
}

void ShellCommandHelper::close(CloseReason reason, QString text) {
    GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, "shellcommandhelper", "52", "close", "close enter");
    if (reason == CloseReasonOk) {
        owner->doAfterCommandFinshedOk(text);
    } else if (reason == CloseReasonError) {
        // With "Cannot sync %1", path "/home/u/a" and text "denied" the box reads "Cannot sync
        // /home/u/a: denied". The box is modal, so the owner's commandFinshed waits until the user
        // has dismissed it.
        const QString message = failureText.contains("%1") ? failureText.arg(argument) : failureText;
        QMessageBox::warning(nullptr, title, message + ": " + text, QMessageBox::Ok);
    }
    // A job may be closed before its session came; a late answer must not start a request for it.
    // After a normal start this disconnects nothing and does no harm.
    unInit();
    owner->commandFinshed();
}
