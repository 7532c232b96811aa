/*
 * Ties the tray program together: signals from the model, the menu, the windows and the service
 * messages lead to slots here. A status report from the model runs the task list in order, and the
 * controller's own run() comes last, choosing the window for the current state and, in tray mode,
 * updating the icon, menu and dispatcher. User actions ask the model for a change, open a window,
 * folder or page, or start the sign-out. The flags m_aboutShown and m_signingOut carry such an
 * action over to later calls of run(), which heeds them when it decides what is shown.
 */
#include "UNIX_GUI/tray/GuiController.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/ServiceMsgHandler.h"
#include "UNIX_GUI/windows/NotificationArgument.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QWebSettings>

#include <algorithm>

namespace {

const int kRefreshFoldersMs = 10000;
const int kTitleRetryMs = 3000;
const int kSettingsWindowCommand = 32;

enum class WindowChoice { Wizard, StatusWindow, WizardWhileSettingUp, Undefined };

// A plain mapping without side effects; run() settles the conditional answer. A state missing here
// comes out as Undefined, so run() logs it and keeps the window it has.
WindowChoice windowFor(int state) {
    switch (state) {
    case serviceControler::wyxStatNotAttached:
    case serviceControler::wyxStatCredentials:
    case serviceControler::wyxStatSigningin:
    case serviceControler::wyxStatIdetifyingServer:
    case serviceControler::wyxStatWebSsoActivation:
    case serviceControler::wyxStatWebSsoCredentials:
    case serviceControler::wyxStatWelcome:
    case serviceControler::wyxStatBackupSetup:
    case serviceControler::wyxStatPassphraseRequired:
    case serviceControler::wyxStatReplacementActivating:
    case serviceControler::wyxStatReplacementPassphraseRequired:
    case serviceControler::wyxStatReplacementRestoreIntroduction:
    case serviceControler::wyxStatReplacementRestoreChoose:
    case serviceControler::wyxStatUntrustedLogin:
    case serviceControler::wyxStatUntrustedSSOConnect:
    case serviceControler::wyxStatDisconnectedAuthenticationRequired: return WindowChoice::Wizard;
    case serviceControler::wyxStatUIInit:
    case serviceControler::wyxStatServiceNotReady:
    case serviceControler::wyxStatDisconnected:
    case serviceControler::wyxStatConnected:
    case serviceControler::wyxStatNoServicesRegistered:
    case serviceControler::wyxStatFlbBackupInProgress:
    case serviceControler::wyxStatDlbBackupInProgress:
    case serviceControler::wyxStatRestoreInProgress: return WindowChoice::StatusWindow;
    // These passing states occur in set-up and in later reconnects alike, so the state alone
    // cannot decide. With wyxStatConnecting, run() takes the wizard only if isWizardState() and
    // isAdmin both hold, otherwise the status window.
    case serviceControler::wyxStatConnecting:
    case serviceControler::wyxStatAuthenticating:
    case serviceControler::wyxStatResolvingServers:
    case serviceControler::wyxStatAttachingFolder: return WindowChoice::WizardWhileSettingUp;
    default: return WindowChoice::Undefined;
    }
}

}  // namespace

// Many members receive pointers to others. C++ initialises them in the order of their declaration,
// not of this list, so a member that uses such a pointer in its constructor needs its target
// declared before it.
GuiController::GuiController(bool trayMode)
    : m_trayMode(trayMode),
      m_model(false, true),
      m_mountDrives(&m_model, &m_settings),
      m_statusWindow(&m_parentWidget, &m_model, &m_mountDrives),
      m_wizard(&m_parentWidget, &m_model, &m_settings),
      m_activeDialog(&m_statusWindow),
      m_locale(&m_model),
      m_trayIcon(&m_parentWidget, &m_settings, &m_mountDrives),
      m_menu(&m_parentWidget),
      m_dispatcher(&m_model),
      m_notificationManager(&m_model, &m_trayIcon),
      m_popupManager(&m_model),
      m_cloudLocation(&m_model),
      m_nasLocation(&m_model),
      m_links(&m_model, &m_settings, &m_menu, &m_cloudLocation, &m_nasLocation),
      m_exitAppPoint(&m_model),
      m_doAfterLogin(&m_model, &m_settings, &m_mountDrives),
      m_cifsConnection(&m_model),
      m_fileStatus(&m_model),
      m_messageManager(&m_nativity),
      m_overlaySettings(&m_model),
      m_iconOverlay(&m_messageManager, &m_fileStatus, &m_overlaySettings),
      m_contextMenu(&m_messageManager, &m_fileStatus, &m_model, &m_notificationManager, &m_parentWidget),
      m_doWhenConnected(&m_model, &m_nativity, &m_fileStatus) {
    m_dispatcher.m_handler = this;
    // Must be set before initConnections(), which connects to its signals.
    m_serviceMsgHandler = ServiceMsgHandler::createInstance();
    // The order is the order of execution. The controller stands last, so the window is chosen
    // after the other tasks have run, and a task that returns false holds the window update back
    // as well.
    m_tasks = {&m_exitAppPoint,   &m_locale,          &m_doAfterLogin,    &m_links, &m_mountDrives,
               &m_cifsConnection, &m_doWhenConnected, &m_overlaySettings, this};
    // Connected before m_locale.init(), so that a translator change signalled during it already
    // reaches onTranslatorChanged.
    initConnections();
    m_locale.init();
    if (!connect(&m_refreshFoldersTimer, &QTimer::timeout, this, &GuiController::refreshFolders))
        TRAY_LOG(LogPriorityError,
                 "failed connect(&m_refreshFoldersTimer, SIGNAL(timeout()), this, SLOT(refreshFolders())))");
    m_refreshFoldersTimer.start(kRefreshFoldersMs);
    m_trayIcon.setContextMenu(&m_menu);
    dialogsOngoingInit();
    QWebSettings* web = QWebSettings::globalSettings();
    web->setAttribute(QWebSettings::LocalStorageEnabled, true);
    web->setOfflineStoragePath(QStandardPaths::writableLocation(QStandardPaths::DataLocation));
}

// The destructor's body runs before the members are destroyed, so m_links can still use the model,
// settings and locations it points to.
GuiController::~GuiController() { m_links.remove(true); }

void GuiController::initConnections() {
    // Qt must know this type by name before a queued connection can carry it as an argument.
    qRegisterMetaType<NotificationDispatcher::NotificationId>("NotificationDispatcher::NotificationId");

    connect(&m_model, &serviceControler::updateWyxInfoResponseSignal, this, &GuiController::updateWyxInfoResponse);
    connect(&m_model, &serviceControler::getFoldersForRefreshResponseSignal, this,
            &GuiController::getFoldersForRefreshResponse);
    // The answer to a level request and the service's own change notice end in the same slot,
    // setCurrentLogLevel.
    connect(&m_model, &serviceControler::getCurrentLogLevelResponseSignal, this, &GuiController::setCurrentLogLevel);

    connect(&m_menu, &WYXMenu::openActionSignal, this, &GuiController::openAction);
    connect(&m_menu, &WYXMenu::restoreActionSignal, this, &GuiController::restoreAction);
    connect(&m_menu, &WYXMenu::suspendActionSignal, this, &GuiController::suspendAction);
    connect(&m_menu, &WYXMenu::unsuspendActionSignal, this, &GuiController::unsuspendAction);
    connect(&m_menu, &WYXMenu::settingsActionSignal, this, &GuiController::settingsAction);
    connect(&m_menu, &WYXMenu::aboutActionSignal, this, &GuiController::aboutAction);
    connect(&m_menu, &WYXMenu::signoutActionSignal, this, &GuiController::signoutAction);
    connect(&m_menu, &WYXMenu::openCumuloFolderSignal, this, &GuiController::openCumuloFolder);
    connect(&m_menu, &WYXMenu::openNasDriveFolderSignal, this, &GuiController::openNasDriveFolder);
    connect(&m_menu, &WYXMenu::suspendCumuloActionSignal, this, &GuiController::suspendCumuloAction);
    connect(&m_menu, &WYXMenu::unsuspendCumuloActionSignal, this, &GuiController::unsuspendCumuloAction);
    connect(&m_menu, &WYXMenu::showStubDownloadProgressSignal, this, &GuiController::onShowStubDownloadProgress);

    connect(&m_trayIcon, &WYXTrayIcon::trayIconActivatedSignal, this, &GuiController::trayIconActivated);
    connect(&m_notificationManager, &NotificationManager::yesClicked, this, &GuiController::showActiveDialog);
    connect(&m_popupManager, &WYXPopupManager::downloadPopupDisplayed, this, &GuiController::onDownloadPopupDisplayed);
    connect(&m_popupManager, &WYXPopupManager::fileChangePopupClicked, this, &GuiController::openLocalFolder);

    // The status window shares its slots with the menu, so an action behaves the same from either
    // place.
    connect(&m_statusWindow, &WYXDialog::openCumuloFolderSignal, this, &GuiController::openCumuloFolder);
    connect(&m_statusWindow, &WYXDialog::openMountDriveSignal, this, &GuiController::openMountDriveFolder);
    connect(&m_statusWindow, &WYXDialog::unsuspendWyxSignal, this, &GuiController::unsuspendAction);
    connect(&m_statusWindow, &WYXDialog::suspendActionSignal, this, &GuiController::suspendAction);
    connect(&m_statusWindow, &WYXDialog::unsuspendCumuloSignal, this, &GuiController::unsuspendCumuloAction);
    connect(&m_statusWindow, &WYXDialog::suspendCumuloActionSignal, this, &GuiController::suspendCumuloAction);
    connect(&m_statusWindow, &WYXDialog::restoreActionSignal, this, &GuiController::restoreAction);
    connect(&m_statusWindow, &WYXDialog::settingsActionSignal, this, &GuiController::settingsAction);
    connect(&m_statusWindow, &WYXDialog::aboutActionSignal, this, &GuiController::aboutAction);
    connect(&m_statusWindow, &WYXDialog::signoutActionSignal, this, &GuiController::signoutAction);

    connect(&m_locale, &WYXLocale::translatorChangedSignal, this, &GuiController::onTranslatorChanged);

    connect(m_serviceMsgHandler, &ServiceMsgHandler::incomingNotificationSignal, this, &GuiController::showPopup);
    connect(m_serviceMsgHandler, &ServiceMsgHandler::updateProgressSignal, this, &GuiController::updatePopupProgress);
    connect(m_serviceMsgHandler, &ServiceMsgHandler::serviceIsUpSignal, this, &GuiController::serviceIsUp);
    connect(m_serviceMsgHandler, &ServiceMsgHandler::logLevelChangedSignal, this, &GuiController::setCurrentLogLevel);
    connect(m_serviceMsgHandler, &ServiceMsgHandler::proxyConfigurationChangedSignal, this,
            &GuiController::onProxyConfigurationChanged);

    connect(&m_wizard, &WYXWizard::refreshWYXState, this, &GuiController::onRefreshWYXState);
    connect(&m_wizard, &WYXWizard::signoutActionSignal, this, &GuiController::signoutAction);
    connect(&m_wizard, &WYXWizard::lastLoggedInSignal, this, &GuiController::lastLoggedInNotify);

    // Goes straight from the drives to the after-login task, without a slot of the controller in
    // between.
    connect(&m_mountDrives, &MountDrives::mountedSignal, &m_doAfterLogin, &DoAfterLogin::mounted);
}

// Runs one round of tasks for a status report. The first task that returns false ends the round;
// those after it wait for the next report, which starts again from the top. The signal's flag is
// not used.
void GuiController::updateWyxInfoResponse(bool) {
    // Iterating over a copy keeps the loop valid even if m_tasks changes while a task runs; QList
    // shares its data, so the copy is cheap.
    const QList<MainThreadTask*> tasks = m_tasks;
    for (MainThreadTask* task : tasks)
        if (!task->run()) return;
}

// The controller's own task: chooses the active window from the model's state, hands over from the
// old window if the choice differs, then updates the tray. It returns true in every case, so it
// never cuts a round short.
bool GuiController::run() {
    const int state = m_model.currentState;
    WYXMainDialog* previous = m_activeDialog;
    const WindowChoice choice = windowFor(state);
    if (choice == WindowChoice::Undefined) {
        // Keeps the current window; the enumerator's name is empty for such a value.
        TRAY_LOG(LogPriorityError, QString("Undefined wyx status: ") +
                                       QMetaEnum::fromType<serviceControler::WYXStat>().valueToKey(state));
    } else if (choice == WindowChoice::Wizard ||
               (choice == WindowChoice::WizardWhileSettingUp && m_model.isWizardState() && m_model.isAdmin)) {
        m_activeDialog = &m_wizard;
    } else {
        m_activeDialog = &m_statusWindow;
    }

    // While the about page is up, the state has no say in the window: no switch and no refresh
    // takes place until a user action clears the flag. The tray parts below are still updated.
    if (m_aboutShown) {
        m_activeDialog = &m_statusWindow;
    } else {
        if (m_activeDialog != previous) {
            m_activeDialog->setCurrent(true);
            previous->setCurrent(false);
            // Visibility is carried over: the new window is opened here only if the old one was on
            // screen, so a change of state behind a closed window does not bring one up.
            if (previous->isVisible()) m_activeDialog->showDialog();
            // After a confirmed sign-out the new window is hidden again, even if the old one was
            // visible. The flag falls here, so further sign-out requests are ignored until this
            // switch.
            if (m_signingOut) {
                m_activeDialog->hide();
                m_signingOut = false;
            }
            previous->finish();
        }
        // Also done without a switch, since the state may have changed within the same window.
        m_activeDialog->refresh(-1);
    }

    if (m_trayMode) {
        m_trayIcon.update(state, m_model);
        m_menu.update(state, m_model);
        // Asked after the switch, so the dispatcher learns whether the newly chosen window has the
        // focus.
        m_dispatcher.update(m_model, m_activeDialog->isActiveWindow());
    }
    return true;
}

// The state is recomputed first because run() reads currentState. Only the window step is
// repeated; the other tasks are not run.
void GuiController::onRefreshWYXState() {
    m_model.updateWyxStat();
    run();
}

// Sets the titles once the settings hold a product name. Until then it calls itself again every
// 3000 ms; with this as the timer's context, a pending retry is dropped when the controller is
// destroyed.
void GuiController::dialogsOngoingInit() {
    const QString productName = m_settings.value("productName", QString()).toString();
    if (productName.isEmpty()) {
        QTimer::singleShot(kTitleRetryMs, this, &GuiController::dialogsOngoingInit);
        return;
    }
    m_statusWindow.setDialogTitle(productName);
    m_wizard.setDialogTitle(productName);
}

// The windows' title comes from the name the tray keeps; before it keeps one,
// the report's, so that no window carries the program's name instead.
QString GuiController::productTitle() {
    const QString kept = m_settings.value("productName", QString()).toString();
    return kept.isEmpty() ? m_model.getParam("productName", false) : kept;
}

void GuiController::refreshFolders() {
    // Asked on each tick of the 10-second timer, but only for a portal login with cloud sync
    // enabled; otherwise the tick does nothing.
    if (m_model.getParam("serverType", false) == QLatin1String("portal") && m_model.cloudSyncStatus->m_enabled)
        m_model.getFoldersForRefreshRequest();
}

void GuiController::getFoldersForRefreshResponse(QStringList list) {
    // An empty list means nothing to refresh and leaves the known file states alone; a single
    // folder in it is enough to clear them all.
    if (!list.isEmpty()) m_fileStatus.clearAll(true);
}

void GuiController::signoutAction() {
    m_aboutShown = false;
    signoutWyxCheck();
}

// Asks for confirmation and signs out on Yes. Answering No takes the flag back, so that the user
// can try again later.
void GuiController::signoutWyxCheck() {
    if (m_signingOut) return;
    // Set before the box opens: exec() runs its own event loop, in which a second sign-out request
    // could arrive and open another box.
    m_signingOut = true;
    m_aboutShown = false;
    QMessageBox box;
    box.setWindowTitle(productTitle());
    box.setIcon(QMessageBox::Question);
    box.setText(tr("IDS_DISCONNECT_ZOVRA").arg(m_model.getParam("loginDevName", false)));
    box.setInformativeText(tr("IDS_ARE_YOU_SURE"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(tr("IDS_YES"));
    box.button(QMessageBox::No)->setText(tr("IDS_NO"));
    if (box.exec() == QMessageBox::Yes)
        signoutWyx();
    else
        m_signingOut = false;
}

// Asks for the logout and clears up locally without checking a result. m_signingOut is still true
// at the end; the window switch in run() resets it.
void GuiController::signoutWyx() {
    m_model.logoutRequest();
    m_wizard.signoutWyx();
    loggedOutNotify();
    m_shellCommand.closeProcessShellComand();
    m_links.remove(true);
    m_model.loginUrl.clear();
    m_fileStatus.clearAll(true);
}

void GuiController::restoreAction() { openRemoteRestorePage(); }

void GuiController::settingsAction() { openRemoteSettingsPage(); }

// A portal login gets the program's own settings window, opened on restore; any other server gets
// its admin page in the browser. For an agent named pc7 the page's hash is
// "agentsTab:pc7:restore", while the settings page stops at "agentsTab:pc7".
void GuiController::openRemoteRestorePage() {
    if (m_model.getParam("serverType", false) == QLatin1String("portal")) {
        openSettingsWindow(true);
        return;
    }
    QDesktopServices::openUrl(QUrl("http://" + m_model.getParam("loginDevAddr", false) +
                                       "/admingui/main.html?hash=agentsTab:" + m_model.getParam("MyHostName", false) +
                                       ":restore",
                                   QUrl::TolerantMode));
}

void GuiController::openRemoteSettingsPage() {
    if (m_model.getParam("serverType", false) == QLatin1String("portal")) {
        openSettingsWindow(false);
        return;
    }
    QDesktopServices::openUrl(QUrl("http://" + m_model.getParam("loginDevAddr", false) +
                                       "/admingui/main.html?hash=agentsTab:" + m_model.getParam("MyHostName", false),
                                   QUrl::TolerantMode));
}

void GuiController::openSettingsWindow(bool restore) {
    // The window already open comes to the front, keeping what the user entered.
    const QStringList arguments{QString::number(restore ? 1 : 0)};
    // Both calls must get the same command and arguments, or an open window would not be found
    // again. The argument is "1" for restore and "0" for settings; a new child is started only if
    // raiseChild returns false.
    if (!m_shellCommand.raiseChild(kSettingsWindowCommand, arguments))
        m_shellCommand.executeShellCommand(kSettingsWindowCommand, arguments);
}

void GuiController::showPopup(QString key, NotificationDispatcher::NotificationId id, void* argument) {
    m_popupManager.showPopup(key, id, argument, false);
}

void GuiController::updatePopupProgress(QString key, int percent) { m_popupManager.updatePopupProgress(key, percent); }

// File changes go to the popup manager, because a click on that popup leads to openLocalFolder;
// the other ids go to the notification manager.
void GuiController::notify(NotificationDispatcher::NotificationId id) {
    if (id == NotificationDispatcher::notifyFileChange) {
        m_popupManager.showPopup("fileChangeEvent", id, new NotificationArgument(), false);
        return;
    }
    m_notificationManager.processNotification(id, false);
}

void GuiController::onShowStubDownloadProgress() {
    m_popupManager.showPopup("openStubFile", NotificationDispatcher::notifyDownloadProgress, new QString(), true);
}

// An empty lastLogin selects the welcome text. Otherwise the ISO string is parsed and shown in
// Qt's text format; if it does not parse, the message appears with an empty date.
void GuiController::lastLoggedInNotify(QString lastLogin) {
    const QString text =
        lastLogin.isEmpty()
            ? tr("IDS_WELCOME_PORTAL").arg(m_model.getParam("productName", false))
            : tr("IDS_YOUR_LAST_LOGIN_WAS_ON").arg(QDateTime::fromString(lastLogin, Qt::ISODate).toString(Qt::TextDate));
    m_popupManager.showPopup("lastLoggedIn", NotificationDispatcher::notifyLoggedIn, new QString(text), true);
}

void GuiController::loggedOutNotify() {
    m_popupManager.showPopup("loggedOut", NotificationDispatcher::notifyLoggedOut, new QString(), true);
}

void GuiController::openAction() { showActiveDialog(); }

void GuiController::trayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click opens the window; other activations, such as a double or middle click,
    // are ignored here.
    if (reason == QSystemTrayIcon::Trigger) openAction();
}

// Clearing the flag lets the next run() choose by state again. Until then the active window stays
// as it was, which after the about page is the status window.
void GuiController::showActiveDialog() {
    m_aboutShown = false;
    m_activeDialog->showDialog();
}

// The flag keeps run() on the status window while the about page is up.
void GuiController::aboutAction() {
    m_aboutShown = true;
    m_statusWindow.showAbout();
    // Hidden before the pointer is changed, otherwise an open wizard would stay on screen beside
    // the about page. If the status window was already active, it is hidden and shown again.
    m_activeDialog->hide();
    m_activeDialog = &m_statusWindow;
    m_statusWindow.show();
}

// Like the three slots below, it leaves the about page so that run() may follow the state again,
// and only sends a request; the windows are not touched here.
void GuiController::suspendAction() {
    m_aboutShown = false;
    m_model.setSuspendRequest(true);
}

void GuiController::unsuspendAction() {
    m_aboutShown = false;
    m_model.setSuspendRequest(false);
}

void GuiController::suspendCumuloAction() {
    m_aboutShown = false;
    m_model.setSuspendCumuloRequest(true);
}

void GuiController::unsuspendCumuloAction() {
    m_aboutShown = false;
    m_model.setSuspendCumuloRequest(false);
}

void GuiController::openCumuloFolder() { m_cloudLocation.open(); }

void GuiController::openNasDriveFolder() { m_nasLocation.open(); }

void GuiController::openMountDriveFolder() {
    QString path;
    // The path is filled in by getMountDrive, so it is used only when that returns true.
    if (m_mountDrives.getMountDrive(path)) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Reveals the path or, if it is gone, its nearest existing parent. With only "/home/a" left,
// "/home/a/x/y.txt" is cut to "/home/a/x" and then to "/home/a". A missing name without a
// separator cannot be cut and is passed on unchanged.
void GuiController::openLocalFolder(QString path) {
    while (!path.isEmpty() && !QFileInfo(path).exists()) {
        const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
        if (cut < 0) break;
        // Cutting "/name" leaves the root, not an empty path.
        path = cut == 0 ? path.left(1) : path.left(cut);
    }
    PlatformFactory::GetDesktopController()->showInGraphicalShell(path);
}

// Texts already set on a widget do not follow a new translator by themselves, so the parts that
// hold some must set them again.
void GuiController::onTranslatorChanged() {
    m_menu.retranslate();
    m_statusWindow.retranslate();
    m_wizard.retranslate();
    m_notificationManager.retranslate();
    m_contextMenu.retranslate();
}

// The level is asked for again whenever the service reports that it is up; the answer arrives in
// setCurrentLogLevel.
void GuiController::serviceIsUp() { m_model.getCurrentLogLevelRequest(); }

// Keeps the low three bits, so the stored level lies between 0 and 7: 7 stays 7, 9 becomes 1.
void GuiController::setCurrentLogLevel(int level) { GuiLogger::GetInstance().m_logLevel = level & 7; }

// The menu's progress entry is the way back to the popup, so it is switched opposite to the
// popup's own visibility.
void GuiController::onDownloadPopupDisplayed(bool displayed) { m_menu.setStubDownloadProgressAction(!displayed); }

void GuiController::onProxyConfigurationChanged() { m_wizard.updateProxyConfiguration(); }
