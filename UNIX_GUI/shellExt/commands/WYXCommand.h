#pragma once
// The base of the shell commands a command-mode process runs: its own
// connection to the agent with an auto-logout GUI session, a web dialog,
// notifications without a tray icon and the user's language. Once the
// session is there it lets the concrete command make its request; close()
// is the one way a command ends: ok shows the success notification (the
// process ends when it closes) or quits, error shows a warning box and
// quits with exit code 1, cancel quits. GUI thread.
#include "UNIX_GUI/shellExt/commands/WYXCmdDialog.h"
#include "UNIX_GUI/shellExt/commands/WYXCommandInterface.h"
#include "UNIX_GUI/tray/WYXLocale.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationManager.h"

#include <QString>
#include <QWidget>

#include <memory>

class WYXCommand : public WYXCommandInterface {
    Q_OBJECT
public:
    explicit WYXCommand(QString path);
    ~WYXCommand() override;

    void runCmd() override;
    QString getPath() override { return m_path; }
    QString getResourceName() override { return m_path; }
    bool getFolderIsCaching() override { return m_folderIsCaching; }
    void waitForUserResponse() override;
    void close(CloseReason reason, QString text) override;

    virtual void makeRequest() = 0;

    // The text notifications put in their "%1".
    void updateArguments(QString argument);

    // The exit code of a process whose command failed; the starter ignores it.
    static constexpr int kErrorExitCode = 1;

public slots:
    void getSessionResponse(bool success);
    void onPopupClosed(QString userData);

protected:
    // Posts a cloud sync command to the agent's web server; the answer
    // comes to the slot named, (ResponseContainer, RequestContainer).
    void postCloudSync(const DataSet& body, const char* slot);
    // The "url" of an answer to a page-address request whose "rc" tells
    // success (WebBrowser::isAddressFound);
    // otherwise closes with the error ("Unknown response" or the "rc" text)
    // and gives false.
    bool takeUrl(const DataSet& answer, QString& url);
    // Closes by an agent's answer: an "ErrorReport" fails with its "msg",
    // any other answer succeeds.
    void closeByAnswer(const DataSet& answer);

    serviceControler m_controller;
    QString m_title;
    QString m_failureText;
    std::unique_ptr<QWidget> m_host;
    std::unique_ptr<WYXCmdDialog> m_dialog;
    QString m_path;
    bool m_folderIsCaching = false;
    NotificationManager m_notifications;
    WYXLocale m_locale;
    bool m_quitOnPopupClosed = false;
    bool m_firstSessionAnswer = true;
};
