#pragma once
// The tray mode's controller: it owns the state model and every window,
// worker and main-thread task of the tray for the program's life, wires
// their signals to its slots, runs the tasks after every status answer of
// the agent, picks the current main window (status window or setup
// wizard) and carries out the user's actions from the menu, the windows
// and the notices. GUI thread only; it never waits, but for the sign-out
// question.
#include "UNIX_GUI/mainthreadtasks/CifsConnection.h"
#include "UNIX_GUI/mainthreadtasks/DoAfterLogin.h"
#include "UNIX_GUI/mainthreadtasks/DoWhenConnected.h"
#include "UNIX_GUI/mainthreadtasks/ExitAppPoint.h"
#include "UNIX_GUI/mainthreadtasks/LinksConroller.h"
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/shellExt/ExecShellComand.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/IconOverlay.h"
#include "UNIX_GUI/shellExt/IconOverlaySettings.h"
#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenu.h"
#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/MainThreadTask.h"
#include "UNIX_GUI/tray/NasLocation.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/WYXLocale.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationDispatcher.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "UNIX_GUI/windows/WYXDialog.h"
#include "UNIX_GUI/windows/WYXMenu.h"
#include "UNIX_GUI/windows/WYXPopupManager.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"
#include "UNIX_GUI/wizard/WYXWizard.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

class ServiceMsgHandler;

class GuiController : public QObject, public MainThreadTask, public NotificationDispatcher::NotificationHandler {
    Q_OBJECT
public:
    // trayMode: each pass also refreshes the tray icon, menu and notices.
    explicit GuiController(bool trayMode);
    // Removes the links first; the server-event listener stays.
    ~GuiController() override;
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // Picks and refreshes the current window (the last task of a pass).
    bool run() override;
    void notify(NotificationDispatcher::NotificationId id) override;

    void initConnections();
    void openRemoteRestorePage();
    void openRemoteSettingsPage();
    void openSettingsWindow(bool restore);
    void signoutWyx();
    // Asks first; the only call that blocks the GUI thread (a modal box).
    void signoutWyxCheck();

public slots:
    void updateWyxInfoResponse(bool);
    void getFoldersForRefreshResponse(QStringList list);
    void refreshFolders();
    // A left click opens what the menu's Open opens; the context menu
    // comes up by itself.
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void dialogsOngoingInit();
    void onRefreshWYXState();
    void openAction();
    void restoreAction();
    void suspendAction();
    void unsuspendAction();
    void settingsAction();
    void aboutAction();
    void signoutAction();
    void openCumuloFolder();
    void openLocalFolder(QString path);
    void openMountDriveFolder();
    void openNasDriveFolder();
    void suspendCumuloAction();
    void unsuspendCumuloAction();
    void onTranslatorChanged();
    void showPopup(QString key, NotificationDispatcher::NotificationId id, void* argument);
    void updatePopupProgress(QString key, int percent);
    void showActiveDialog();
    void serviceIsUp();
    void setCurrentLogLevel(int level);
    void onShowStubDownloadProgress();
    void onDownloadPopupDisplayed(bool displayed);
    void onProxyConfigurationChanged();
    void lastLoggedInNotify(QString lastLogin);
    void loggedOutNotify();

private:
    friend class GuiControllerProbe;

    // The product's name that titles the tray's windows and questions.
    QString productTitle();

    QWidget m_parentWidget;
    bool m_trayMode;
    serviceControler m_model;
    SettingsCache m_settings;
    MountDrives m_mountDrives;
    WYXDialog m_statusWindow;
    WYXWizard m_wizard;
    WYXMainDialog* m_activeDialog;
    bool m_aboutShown = false;
    WYXLocale m_locale;
    WYXTrayIcon m_trayIcon;
    WYXMenu m_menu;
    NotificationDispatcher m_dispatcher;
    NotificationManager m_notificationManager;
    WYXPopupManager m_popupManager;
    CloudLocation m_cloudLocation;
    NasLocation m_nasLocation;
    LinksConroller m_links;
    ExitAppPoint m_exitAppPoint;
    DoAfterLogin m_doAfterLogin;
    CifsConnection m_cifsConnection;
    ExecShellComand m_shellCommand;
    QList<MainThreadTask*> m_tasks;
    bool m_signingOut = false;
    QTimer m_refreshFoldersTimer;
    ServiceMsgHandler* m_serviceMsgHandler = nullptr;
    FileStatusContainer m_fileStatus;
    NativityController m_nativity;
    MessageManager m_messageManager;
    IconOverlaySettings m_overlaySettings;
    IconOverlay m_iconOverlay;
    ContextMenu m_contextMenu;
    DoWhenConnected m_doWhenConnected;
};
