/*
 * Gives the window's code direct access to the widgets through public pointers, grouped by the
 * page they are on. The pointers have no value until setupUi() has run, so that call comes first
 * and retranslateUi() works only after it. They do not track the widgets' lifetime: once the
 * dialog is destroyed they dangle. A second setupUi() would build another set of widgets and point
 * here at the new ones.
 */
#pragma once
// The status window's form: the widget tree with its object names, fixed
// geometry and default texts (translation context "WYXDialog"). No layouts:
// every widget has an absolute place. The widgets belong to the dialog's
// tree; this object only points at them and is owned by the window.
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

class QDialog;

class Ui_WYXDialog {
public:
    QWidget* widgetStatusBar;
    QLabel* labelStatusBarLeft;
    QFrame* frameStatusBarLeft;
    QPushButton* pushButtonSettings;
    QPushButton* pushButtonMenu;
    QPushButton* pushButtonClose;
    // Shows one page at a time. The page groups below stand in index order, 0 to 8;
    // setCurrentWidget() with a page pointer does not depend on that order.
    QStackedWidget* stackedMain;

    QWidget* page;
    // The names ending in _2 belong to the start page, those without it to pageDisabled.
    QLabel* labelDisabledStatus_2;
    QFrame* lineDisabledSeparator_2;
    QLabel* labelDisabledHeader_2;
    QFrame* frameDisabledPic_2;

    QWidget* pageNotConfigured;
    QLabel* labelNotConfiguredStatus;
    QFrame* frameNotConfiguredPic;
    // Lies on pageNotConfigured in spite of its name; the line of pageDisabled is
    // lineDisabledSeparator1.
    QFrame* lineDisabledSeparator;
    QLabel* labelNotConfiguredHeader;

    QWidget* pageDisabled;
    QLabel* labelDisabledStatus;
    QFrame* frameDisabledPic;
    QFrame* lineDisabledSeparator1;
    QLabel* labelDisabledHeader;

    // Holds three panels for two places: widgetFileLevelBackup and widgetCumulo both take the
    // upper one, widgetDiskLevelBackup the lower.
    QWidget* pageBackup;
    QFrame* linePageBackupSeparator;
    QWidget* widgetFileLevelBackup;
    QFrame* frameFLBPic;
    QLabel* labelFLBHeader;
    QPushButton* pushButtonFLBBackupNow;
    QPushButton* pushButtonFLBRestore;
    QFrame* frameFLBStatusUpPic;
    QLabel* labelFLBStatusUp;
    QFrame* frameFLBStatusDownPic;
    QLabel* labelFLBStatusDown;
    QPushButton* pushButtonFLBUnsuspend;
    QWidget* widgetDiskLevelBackup;
    QFrame* frameDLBPic;
    QLabel* labelDLBHeader;
    QPushButton* pushButtonDLBBackupNow;
    QPushButton* pushButtonDLBRestore;
    QFrame* frameDLBStatusUpPic;
    QLabel* labelDLBStatusUp;
    QFrame* frameDLBStatusDownPic;
    QLabel* labelDLBStatusDown;
    QPushButton* pushButtonDLBUnsuspend;
    QWidget* widgetCumulo;
    QFrame* frameCumuloPic;
    QLabel* labelCumuloHeader;
    QPushButton* pushButtonCumuloViewOnline;
    QFrame* frameCumuloUpPic;
    QLabel* labelCumuloStatusUp;
    QLabel* labelCumuloUploading;
    QPushButton* pushButtonCloudShow;
    QPushButton* pushButtonCloudUnsuspend;
    QLabel* labelCumuloDownloading;
    QFrame* frameCumuloUploadingPic;
    QFrame* frameCumuloDownloadingPic;
    QPushButton* pushButtonMountDriveShow;

    QWidget* pageBackupProgress;
    QFrame* frameBackupProgressPic;
    QPushButton* pushButtonBackupProgressCancel;
    QLabel* labelBackupProgressHeader;
    QFrame* lineBackupProgressSeparator;
    QProgressBar* progressBarBackupProgress;
    QLabel* labelBackupProgressElapsedTime;
    QLabel* labelBackupProgressStatus;
    QLabel* labelBackupProgressFilesCopied;
    QLabel* labelBackupProgressSpeed;

    QWidget* pageSettingupSession;
    QLabel* labelConnectingHeader;
    QFrame* frameSettingupSessionPic;
    QLabel* labelSettingupSessionStatus;
    QFrame* lineSettingupSessionSeparator;

    QWidget* pageNoServicesRegistered;
    QLabel* labelNoServicesRegisteredHeader;
    QFrame* frameNoServicesRegisteredPic;
    QLabel* labelNoServicesRegisteredStatus;
    QFrame* lineNoServicesRegisteredSeparator;

    QWidget* pageDisconnected;
    QFrame* frameDisconnectedPic;
    QLabel* labelDisconnectHeader;
    QPushButton* pushButtonReconnect;
    QLabel* labelNextConnectionRetryTime;
    QFrame* lineDisconnectedSeparator;

    QWidget* pageAbout;
    QLabel* labelCopyrights;
    QLabel* labelAgentVersion;
    QLabel* labelOS;
    QLabel* labelInstallationMode;
    QLabel* labelLegalInfo;
    QFrame* lineAboutSeparator;
    // Gets no default text, so it stays empty until the window fills it.
    QLabel* labelConnectedTo;

    // Also sets the dialog's size limits, icon and style sheet, so a window that wants others must
    // change them after this call.
    void setupUi(QDialog* dialog);
    // The default texts, whatever the pages showed before.
    void retranslateUi(QDialog* dialog);
};
