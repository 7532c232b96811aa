#pragma once
// The status window: one page per overall agent state (disabled, setting up
// a session, backup blocks, a running task's progress, no services,
// disconnected, not configured, about), a status bar with its menu and
// settings buttons, and a close button. It fills a page from the state
// model on each refresh, sends backup requests through the model and hands
// every other user action to the GUI controller as a signal.
// GUI thread; the model and the mount drives are borrowed.
#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/ServiceStatus.h"
#include "UNIX_GUI/windows/Ui_WYXDialog.h"
#include "UNIX_GUI/windows/WYXMainDialog.h"
#include "UNIX_GUI/windows/WebBrowser.h"

#include <QLocale>
#include <QMovie>
#include <QTimer>

#include <memory>

class MountDrives;

class WYXDialog : public WYXMainDialog {
    Q_OBJECT
public:
    WYXDialog(QWidget* parent, serviceControler* stateModel, MountDrives* mountDrives);
    ~WYXDialog() override;

    // The corner by the system bar.
    void moveToDefaultPos() override;
    // "$nextBackup" and "$filesCopied" are tokens; any other text is shown.
    void setStatusBarText(const QString& text);
    void showStatusBar();

public slots:
    // -1 fills the page of the model's state; another index only shows that
    // page, unfilled, without the status bar.
    void refresh(int pageIndex = -1) override;
    void retranslate();
    void showAbout();

signals:
    void restoreActionSignal();
    void unsuspendWyxSignal();
    void suspendActionSignal();
    void unsuspendCumuloSignal();
    void suspendCumuloActionSignal();
    void openCumuloFolderSignal();
    void openMountDriveSignal();
    void settingsActionSignal();
    void signoutActionSignal();
    void aboutActionSignal();

private slots:
    void on_pushButtonClose_clicked();
    void on_pushButtonFLBBackupNow_clicked();
    void on_pushButtonFLBRestore_clicked();
    void on_pushButtonDLBBackupNow_clicked();
    void on_pushButtonDLBRestore_clicked();
    void on_pushButtonBackupProgressCancel_clicked();
    void on_pushButtonFLBUnsuspend_clicked();
    void on_pushButtonDLBUnsuspend_clicked();
    void on_pushButtonCloudUnsuspend_clicked();
    void on_pushButtonSettings_clicked();
    void on_pushButtonMenu_clicked();
    void aboutActionClicked();
    void helpActionClicked();
    void signoutActionClicked();
    void on_pushButtonReconnect_clicked();
    void on_pushButtonCloudShow_clicked();
    void on_pushButtonCumuloViewOnline_clicked();
    void on_pushButtonMountDriveShow_clicked();
    // The backup page again from the model, while it is on screen.
    void refreshAges();

private:
    // The page operations: each says whether the status bar shows and which
    // page of the stack it filled.
    void prepareWyxDisabledDialog(bool& statusBarVisible, int& pageIndex);
    void prepareSettingSessionDialog(bool& statusBarVisible, int& pageIndex);
    void prepareBackupDialog(bool& statusBarVisible, int& pageIndex);
    void prepareInProgressDialog(bool& statusBarVisible, int& pageIndex);
    void prepareNoServicesRegisteredDialog(bool& statusBarVisible, int& pageIndex);
    void prepareDisconnectedDialog(bool& statusBarVisible, int& pageIndex);
    void prepareNotConfiguredDialog(bool& statusBarVisible, int& pageIndex);

    // One backup block's texts and flags (file level or disk level).
    void getBackupStatusTaskParameters(bool fileLevel, QString& lastRunText, QString& statusText,
                                       ServiceStatus::GeneralLastResult& lastResult, bool& actionsAllowed,
                                       bool& hasRun);
    // Fills one backup block placed at top and moves top below it.
    void fillBackupBlock(bool fileLevel, int& top);
    void fillCumuloBlock(int top);
    void fillCumuloTransfers();
    void fillRunningProgress(const QString& title);
    // The four buttons a backup-now press disables.
    void disableBackupButtons();
    QString param(const char* key, bool formatted = false);
    void setDefaultCssClasses();
    void initLabels();

    QLocale m_locale;
    std::unique_ptr<QMovie> spinnerMovie;
    // Child of frameCumuloUpPic; declared after the movie so it goes first.
    std::unique_ptr<QLabel> spinnerLabel;
    MountDrives* m_mountDrives;
    CloudLocation m_cloudFolder;
    bool signoutEnabled = false;
    std::unique_ptr<Ui_WYXDialog> ui;
    WebBrowser m_browser;
    // The backup page's ages and next run count on between polls, also
    // while a poll waits for an agent slow to answer.
    QTimer m_ageTicker;
};
