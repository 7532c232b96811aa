#pragma once
// Runs one job of an in-process file-manager action the way a shell command
// runs in its own process: asks the agent for a GUI session, lets the owner
// make its request on the first successful session answer of the job, and
// ends the job through close(): ok lets the owner finish, error shows a
// warning box (title, failure text with the path for "%1", ": ", the
// reason), and every close ends with the owner's commandFinshed. It never
// quits the program and never shows its dialog.
//
// GUI thread. Borrows the owner, controller and notification manager; owns
// its hidden container widget (a child of the given parent) and the dialog.
#include "UNIX_GUI/shellExt/commands/WYXCommandInterface.h"

#include <QString>
#include <QWidget>

#include <memory>

class NotificationManager;
class ShellCommandInterface;
class WYXCmdDialog;
class serviceControler;

class ShellCommandHelper : public WYXCommandInterface {
    Q_OBJECT
public:
    ShellCommandHelper(ShellCommandInterface* owner, serviceControler* controller,
                       NotificationManager* notificationManager, QWidget* parent, QString title,
                       QString failureText);
    ~ShellCommandHelper() override;

    // Starts a job for a path; a job still open takes the new path.
    void init(QString argument);
    void unInit();
    void updateArguments(QString text);
    WYXCmdDialog* getDialog() { return dialog.get(); }

    QString getPath() override { return argument; }
    QString getResourceName() override { return argument; }
    void waitForUserResponse() override;
    void close(CloseReason reason, QString text) override;

public slots:
    void getSessionResponse(bool success);

private:
    serviceControler* controller;
    NotificationManager* notificationManager;
    std::unique_ptr<QWidget> container;
    QString argument;
    std::unique_ptr<WYXCmdDialog> dialog;
    ShellCommandInterface* owner;
    QString title;
    QString failureText;
};
