/*
 * Drives a stacked dialog that shows one page for the agent's current state. refresh() reads the
 * borrowed state model, lets one prepare helper fill its page and choose whether the status bar
 * shows, and only then switches the stack to that page. A one-second timer repeats this while the
 * backup page is on screen, and showAbout() goes to its own page without the model's state being
 * consulted. The button slots either send a request to the model or emit a signal. signoutEnabled
 * carries the sign-out decision from the last state refresh to the menu, which is built anew on
 * each click.
 */
#include "UNIX_GUI/windows/WYXDialog.h"

#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QDate>
#include <QDesktopServices>
#include <QMenu>
#include <QTextCodec>
#include <QUrl>

namespace {

// The smallest unit the backup page shows is a minute; a second's tick keeps
// its turn within a second of the truth.
const int kAgeTickMs = 1000;

// The agent may send the notice as UTF-8 bytes carried one per character;
// such a text is decoded, any other is shown as it came.
QString decodedNotice(const QString& text) {
    // Bytes carried one per character cannot exceed 0xff, so one larger code unit proves the text
    // is already real Unicode. The check also makes toLatin1() below lossless.
    for (const QChar c : text)
        if (c.unicode() > 0xff) return text;
    QTextCodec::ConverterState state;
    const QByteArray bytes = text.toLatin1();
    const QString decoded = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 ? decoded : text;
}

}  // namespace

// The model goes to the base class and to two of the members as well, and neither it nor
// mountDrives is deleted here, so both must outlive the dialog.
WYXDialog::WYXDialog(QWidget* parent, serviceControler* stateModel, MountDrives* mountDrives)
    : WYXMainDialog(parent, stateModel),
      m_mountDrives(mountDrives),
      m_cloudFolder(stateModel),
      ui(std::make_unique<Ui_WYXDialog>()),
      m_browser(stateModel) {
    // Has to come first: the style classes, the label list and the spinner's parent frame all use
    // widgets that setupUi creates.
    ui->setupUi(this);
    setDefaultCssClasses();
    initLabels();
    hide();
    m_locale = QLocale::system();
    spinnerMovie = std::make_unique<QMovie>(PlatformFactory::GetFsUtils()->getResPath() + "/images/loading_small.gif");
    spinnerMovie->setCacheMode(QMovie::CacheAll);
    spinnerLabel = std::make_unique<QLabel>(ui->frameCumuloUpPic);
    spinnerLabel->setObjectName("spinnerLabel");
    spinnerLabel->setMovie(spinnerMovie.get());
    // The movie runs from the start while its label stays hidden, so fillCumuloBlock only has to
    // switch the label's visibility.
    spinnerMovie->start();
    spinnerLabel->hide();
    connect(&m_ageTicker, &QTimer::timeout, this, &WYXDialog::refreshAges);
    m_ageTicker.start(kAgeTickMs);
}

// Members are destroyed before the QWidget base deletes the remaining children. spinnerLabel
// therefore takes itself out of its parent frame first and is not deleted twice.
WYXDialog::~WYXDialog() = default;

// Shorthand for the model's string parameters. The raw form is used where a value is compared or
// parsed, the formatted one where nextRunSeconds goes straight into a label.
QString WYXDialog::param(const char* key, bool formatted) { return m_model->getParam(key, formatted); }

void WYXDialog::moveToDefaultPos() { moveToCorner(); }

void WYXDialog::refreshAges() {
    // The page test keeps the tick from replacing the About page or one chosen by index. The call
    // uses the default -1, so if the model has left the connected state since the last refresh,
    // the tick also moves the dialog to the new state's page.
    if (isVisible() && ui->stackedMain->currentWidget() == ui->pageBackup) refresh();
}

void WYXDialog::refresh(int pageIndex) {
    bool statusBarVisible = false;
    // This path returns before the state switch, so signoutEnabled and the settings button keep
    // what the last state refresh gave them.
    if (pageIndex != -1) {
        ui->widgetStatusBar->hide();
        ui->stackedMain->setCurrentIndex(pageIndex);
        return;
    }
    // Replaces the -1 with a valid index; the helper chosen below overwrites it through its
    // reference parameter.
    pageIndex = 0;
    const bool admin = m_model->isAdmin;
    const bool vdi = m_model->isVdiMode();
    const bool portal = param("serverType") == QLatin1String("portal");
    // While the service is not ready or a session is being set up, sign-out is normally withheld.
    // It is offered there only to an administrator in re-authentication mode.
    const bool reAuthentication = admin && param("IsReAuthenticationRequiredMode") == QLatin1String("true");
    switch (m_model->currentState) {
    case serviceControler::wyxStatUIInit:
    case serviceControler::wyxStatServiceNotReady:
        ui->pushButtonSettings->setEnabled(false);
        signoutEnabled = reAuthentication;
        prepareWyxDisabledDialog(statusBarVisible, pageIndex);
        break;
    case serviceControler::wyxStatDisconnected:
        // Stricter than the connected case: without a connection the settings open only against a
        // portal. An administrator outside VDI mode with another server type finds the button
        // disabled here and enabled once connected.
        ui->pushButtonSettings->setEnabled(admin && !vdi && portal);
        signoutEnabled = admin;
        prepareDisconnectedDialog(statusBarVisible, pageIndex);
        break;
    case serviceControler::wyxStatConnecting:
    case serviceControler::wyxStatAuthenticating:
    case serviceControler::wyxStatResolvingServers:
    case serviceControler::wyxStatAttachingFolder:
        ui->pushButtonSettings->setEnabled(false);
        signoutEnabled = reAuthentication;
        prepareSettingSessionDialog(statusBarVisible, pageIndex);
        break;
    case serviceControler::wyxStatConnected:
        ui->pushButtonSettings->setEnabled(admin && !vdi);
        signoutEnabled = admin;
        prepareBackupDialog(statusBarVisible, pageIndex);
        break;
    case serviceControler::wyxStatNoServicesRegistered:
        ui->pushButtonSettings->setEnabled(admin && !vdi);
        signoutEnabled = admin;
        prepareNoServicesRegisteredDialog(statusBarVisible, pageIndex);
        break;
    case serviceControler::wyxStatFlbBackupInProgress:
    case serviceControler::wyxStatDlbBackupInProgress:
    case serviceControler::wyxStatRestoreInProgress:
        ui->pushButtonSettings->setEnabled(admin && !vdi);
        signoutEnabled = admin;
        prepareInProgressDialog(statusBarVisible, pageIndex);
        break;
    default:
        prepareNotConfiguredDialog(statusBarVisible, pageIndex);
        break;
    }
    // Comes after the helper because showStatusBar() decides what to show from the text the helper
    // has just set.
    if (statusBarVisible)
        showStatusBar();
    else
        ui->widgetStatusBar->hide();
    // The page is switched last, when its labels are already filled, so the previous contents are
    // not shown first.
    ui->stackedMain->setCurrentIndex(pageIndex);
}

void WYXDialog::prepareWyxDisabledDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = false;
    pageIndex = ui->stackedMain->indexOf(ui->pageDisabled);
    // The same page serves two causes, a service that is not ready and missing privileges;
    // permissionOk alone picks the text.
    ui->labelDisabledStatus->setText(m_model->permissionOk ? tr("IDS_SERVICE_ISR_RUNNING")
                                                           : tr("IDS_NO_PRIVILEGES_SERVICE"));
}

void WYXDialog::prepareSettingSessionDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = false;
    pageIndex = ui->stackedMain->indexOf(ui->pageSettingupSession);
    // Four states, from connecting to attaching the folder, share this page, and the model's
    // status text is what tells them apart.
    ui->labelSettingupSessionStatus->setText(m_model->getWyxStatusText());
}

void WYXDialog::prepareNoServicesRegisteredDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = true;
    pageIndex = ui->stackedMain->indexOf(ui->pageNoServicesRegistered);
    // Removes text left by an earlier page, such as the next backup time. The bar itself still
    // shows, with its left part hidden.
    setStatusBarText(QString());
    if (param("serverType") != QLatin1String("portal")) {
        ui->labelNoServicesRegisteredHeader->setText(tr("IDS_BACKUP_DISABLED"));
        ui->labelNoServicesRegisteredStatus->setText(tr("IDS_NOT_SUBSCRIBED_TO_BACKUP_SERVICE"));
    } else {
        ui->labelNoServicesRegisteredHeader->setText(tr("IDS_NOT_SUBSCRIBED"));
        ui->labelNoServicesRegisteredStatus->setText(tr("IDS_NOT_SUBSCRIBED_TO_CLOUD_SERVICES"));
    }
}

void WYXDialog::prepareDisconnectedDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = true;
    pageIndex = ui->stackedMain->indexOf(ui->pageDisconnected);
    setStatusBarText(QString());
    QString text = param("failedConnectionError");
    // The error and the retry time are independent, and either may be empty. With both present
    // they take two lines, the error first; with only a retry time there is no leading line break.
    const QString retry = param("nextRunSeconds", true);
    if (!retry.isEmpty()) {
        if (!text.isEmpty()) text += "\n";
        text += tr("IDS_NEXT_CONNECTION_RETRY") + retry;
    }
    if (!text.isEmpty()) ui->labelNextConnectionRetryTime->setText(text);
}

// Reached through the default branch of refresh(), so it also covers any state value the switch
// does not name.
void WYXDialog::prepareNotConfiguredDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = false;
    pageIndex = ui->stackedMain->indexOf(ui->pageNotConfigured);
    ui->labelNotConfiguredStatus->setText(tr("IDS_YOU_DONT_HAVE_PERM").arg(param("productName")));
    AgentUtils::setWidgetProperty(ui->labelNotConfiguredStatus, "status", "error");
}

// Only prepares the left part of the bar. The frame's visibility set here lasts until
// showStatusBar() works it out again from the label, so during a refresh the text has to be set
// first.
void WYXDialog::setStatusBarText(const QString& text) {
    if (text == QLatin1String("$nextBackup")) {
        // The time is read from the model on each call, which is how the tick of the backup page
        // makes it count on. An empty value clears the label too, or showStatusBar() would bring
        // the old text back.
        const QString next = param("nextRunSeconds", true);
        if (!next.isEmpty()) {
            ui->labelStatusBarLeft->setText(tr("IDS_NEXT_BACK_RUN_IN").arg(next));
            ui->frameStatusBarLeft->show();
        } else {
            ui->labelStatusBarLeft->clear();
            ui->frameStatusBarLeft->hide();
        }
        return;
    }
    if (text == QLatin1String("$filesCopied"))
        ui->labelStatusBarLeft->clear();
    else
        ui->labelStatusBarLeft->setText(text);
    ui->frameStatusBarLeft->hide();
}

void WYXDialog::showStatusBar() {
    // The label and its clock frame follow the text, but the bar is shown even when the text is
    // empty.
    const bool hasText = !ui->labelStatusBarLeft->text().isEmpty();
    ui->labelStatusBarLeft->setVisible(hasText);
    ui->frameStatusBarLeft->setVisible(hasText);
    ui->widgetStatusBar->show();
}

void WYXDialog::on_pushButtonMenu_clicked() {
    QMenu menu(this);
    menu.addAction(tr("IDS_MENU_ABOUT"), this, &WYXDialog::aboutActionClicked);
    menu.addAction(tr("IDS_MENU_HELP"), this, &WYXDialog::helpActionClicked);
    // Uses the value from the last state refresh. The menu is a local object and exec() blocks
    // until it closes, so a refresh in the meantime changes only the next menu.
    if (signoutEnabled) menu.addAction(tr("IDS_MENU_SIGNOUT"), this, &WYXDialog::signoutActionClicked);
    menu.setProperty("class", "wyx_dialog_menu");
    const QWidget* bar = ui->pushButtonMenu->parentWidget();
    const QPoint anchor = mapToGlobal(QPoint(bar->x() + bar->width(), bar->y()));
    // Asked for after the entries and the style class are set, since both can change the size. The
    // menu's lower right corner then lands on the bar's upper right corner: an anchor at (1000,
    // 700) and a hint of 150 by 90 put the menu at (850, 610).
    const QSize hint = menu.sizeHint();
    menu.exec(anchor - QPoint(hint.width(), hint.height()));
}

void WYXDialog::aboutActionClicked() { emit aboutActionSignal(); }

void WYXDialog::signoutActionClicked() { emit signoutActionSignal(); }

void WYXDialog::helpActionClicked() {
    const QString help = param("onlineHelpUrl");
    // Without a configured address the menu entry does nothing. Tolerant mode lets QUrl repair
    // small mistakes, such as an unescaped space.
    if (!help.isEmpty()) QDesktopServices::openUrl(QUrl(help, QUrl::TolerantMode));
}

// Fills every About label from current values and then shows the window. The page stays until
// another page is asked for, because the age tick acts only on the backup page.
void WYXDialog::showAbout() {
    ui->labelAgentVersion->setText(tr("IDS_AGENT_VER") + " " + getShortAgentVer());
    ui->labelOS->setText(tr("IDS_OS") + " " + PlatformFactory::GetOsInfo()->getOsName());
    const QString notice = param("copyrightOverride");
    ui->labelCopyrights->setText(notice.isEmpty()
                                     ? tr("IDS_ABOUT_ZOVRA_NETWORK").arg(QDate::currentDate().year())
                                     : decodedNotice(notice));
    // Only a web address becomes a link, and it is escaped into the anchor.
    const QUrl legal(m_model->legalInfoUrl);
    // QUrl stores the scheme in lower case, so the comparison also accepts an address written with
    // HTTPS. Any other scheme, or an empty address, leaves the label blank.
    const bool web = legal.isValid() && (legal.scheme() == QLatin1String("http") ||
                                         legal.scheme() == QLatin1String("https"));
    ui->labelLegalInfo->setText(web ? "<a href=\"" + m_model->legalInfoUrl.toHtmlEscaped() + "\">" +
                                          tr("IDS_LEGAL_INFO_LINK").toHtmlEscaped() + "</a>"
                                    : QString());
    // "Connected to" only while the link is up: an agent that lost its
    // server says so here as the status window and the tray icon do.
    const QString device = param("loginDevName");
    if (!device.isEmpty())
        ui->labelConnectedTo->setText(param("connected") == QLatin1String("Connected")
                                          ? tr("IDS_CONNECTED_TO").arg(param("username") + "@" + device)
                                          : tr("IDS_NOT_CONNECTED"));
    // isMultiUserMode() needs a string to be passed; only its boolean result is used here.
    QString channel;
    const bool multiUser = PlatformFactory::GetEventHandler().isMultiUserMode(channel);
    ui->labelInstallationMode->setText(tr("IDS_INSTALLATION_MODE") + " " +
                                       (multiUser ? tr("IDS_MULTI_USER") : tr("IDS_STANDARD")));
    ui->stackedMain->setCurrentWidget(ui->pageAbout);
    ui->widgetStatusBar->hide();
    moveToDefaultPos();
    // The qualified name calls the base class version directly, after the page has been chosen and
    // the window placed.
    WYXMainDialog::showDialog();
}

void WYXDialog::retranslate() {
    // Reloads the form's fixed texts only. Texts put together from the model's values change
    // language when refresh() or showAbout() composes them again.
    ui->retranslateUi(this);
    alignText();
}

// Greys the buttons at once instead of waiting for the model to report the new task. The next tick
// can be less than a second away and sets them anew, so the block on new actions is needed as
// well: the backup page starts from actionsBlocked when it decides whether they may be enabled.
void WYXDialog::disableBackupButtons() {
    ui->pushButtonFLBBackupNow->setEnabled(false);
    ui->pushButtonDLBBackupNow->setEnabled(false);
    ui->pushButtonFLBRestore->setEnabled(false);
    ui->pushButtonDLBRestore->setEnabled(false);
    blockNewActions(3);
}

// Hiding keeps the dialog and its timer alive; the ticks do nothing until the window is visible
// again.
void WYXDialog::on_pushButtonClose_clicked() { hide(); }

void WYXDialog::on_pushButtonFLBBackupNow_clicked() {
    m_model->startStopBackupRequest(true);
    disableBackupButtons();
}

void WYXDialog::on_pushButtonDLBBackupNow_clicked() {
    m_model->startStopBMBackupRequest(true);
    disableBackupButtons();
}

// Both restore buttons emit the same signal without an argument, so the receiver is not told which
// backup was meant.
void WYXDialog::on_pushButtonFLBRestore_clicked() { emit restoreActionSignal(); }

void WYXDialog::on_pushButtonDLBRestore_clicked() { emit restoreActionSignal(); }

void WYXDialog::on_pushButtonBackupProgressCancel_clicked() {
    // Disabled before the request goes out, so a second press cannot send another stop.
    ui->pushButtonBackupProgressCancel->setEnabled(false);
    m_model->startStopBackupRequest(false);
}

void WYXDialog::on_pushButtonFLBUnsuspend_clicked() {
    // One button serves both directions, and the flag is read at the moment of the press. The
    // file-level and disk-level buttons share one pair of signals, while the Cumulo button has a
    // pair of its own.
    if (m_model->fileLevelStatus->m_suspended)
        emit unsuspendWyxSignal();
    else
        emit suspendActionSignal();
}

void WYXDialog::on_pushButtonDLBUnsuspend_clicked() {
    if (m_model->diskLevelStatus->m_suspended)
        emit unsuspendWyxSignal();
    else
        emit suspendActionSignal();
}

void WYXDialog::on_pushButtonCloudUnsuspend_clicked() {
    if (m_model->cloudSyncStatus->m_suspended)
        emit unsuspendCumuloSignal();
    else
        emit suspendCumuloActionSignal();
}

void WYXDialog::on_pushButtonSettings_clicked() { emit settingsActionSignal(); }

void WYXDialog::on_pushButtonReconnect_clicked() { m_model->connectNowRequest(); }

void WYXDialog::on_pushButtonCloudShow_clicked() { emit openCumuloFolderSignal(); }

void WYXDialog::on_pushButtonCumuloViewOnline_clicked() { m_browser.openUrl("?GUI_openFmFolder=/"); }

void WYXDialog::on_pushButtonMountDriveShow_clicked() { emit openMountDriveSignal(); }

// Sets the property that style sheet selectors match on; one value can hold several names
// separated by spaces. Plain setProperty() is enough during construction, before the first show.
// Qt does not restyle a widget by itself when a property changes later, so the refresh code goes
// through AgentUtils::setWidgetProperty.
void WYXDialog::setDefaultCssClasses() {
    const auto set = [](std::initializer_list<QWidget*> widgets, const char* value) {
        for (QWidget* widget : widgets) widget->setProperty("class", value);
    };
    Ui_WYXDialog& f = *ui;
    set({f.pushButtonClose}, "closeButton");
    set({f.pushButtonSettings}, "picSettings");
    set({f.pushButtonMenu}, "picMenu");
    set({f.labelStatusBarLeft, f.labelBackupProgressFilesCopied, f.labelBackupProgressSpeed}, "buttomInfo");
    set({f.frameStatusBarLeft}, "picTypeButtomConnection picClockSmall");
    set({f.labelDisabledHeader_2, f.labelDisabledHeader, f.labelBackupProgressHeader, f.labelConnectingHeader,
         f.labelNotConfiguredHeader, f.labelNoServicesRegisteredHeader, f.labelDisconnectHeader},
        "header");
    set({f.labelDisabledStatus_2, f.labelDisabledStatus, f.labelBackupProgressStatus, f.labelSettingupSessionStatus,
         f.labelNotConfiguredStatus, f.labelNoServicesRegisteredStatus, f.labelNextConnectionRetryTime},
        "status");
    set({f.frameDisabledPic_2, f.frameDisabledPic, f.frameNotConfiguredPic, f.frameNoServicesRegisteredPic,
         f.frameDisconnectedPic},
        "picTypeDialogMain picError");
    set({f.frameSettingupSessionPic}, "picTypeDialogMain picSignIn");
    set({f.frameBackupProgressPic}, "picTypeDialogMain picBackupBig");
    set({f.labelCumuloHeader, f.labelDLBHeader, f.labelFLBHeader}, "serviceName");
    set({f.pushButtonCumuloViewOnline, f.pushButtonDLBRestore, f.pushButtonFLBRestore, f.pushButtonCloudUnsuspend,
         f.pushButtonFLBUnsuspend, f.pushButtonDLBUnsuspend, f.pushButtonCloudShow, f.pushButtonMountDriveShow,
         f.pushButtonFLBBackupNow, f.pushButtonDLBBackupNow, f.pushButtonBackupProgressCancel, f.pushButtonReconnect},
        "button");
    set({f.frameCumuloPic}, "picTypeService picSync");
    set({f.frameFLBPic}, "picTypeService picBackupBig");
    set({f.frameDLBPic}, "picTypeService picDlbBackupBig");
    set({f.frameDLBStatusUpPic, f.frameFLBStatusUpPic}, "picTypeServiceStatus picClockSmall");
    set({f.frameCumuloUpPic, f.frameFLBStatusDownPic, f.frameDLBStatusDownPic}, "picTypeServiceStatus");
    set({f.frameCumuloUploadingPic}, "picArrowUp");
    set({f.frameCumuloDownloadingPic}, "picArrowDown");
    // Set once, because both texts the disabled page can show here are errors and its helper never
    // touches the style.
    f.labelDisabledStatus->setProperty("status", "error");
    repaint();
}

void WYXDialog::initLabels() {
    Ui_WYXDialog& f = *ui;
    // The list lives in the base class and holds pointers to labels the form owns. A label added
    // to the form has to be added here too if the base class is to work on it.
    m_labels << f.labelStatusBarLeft << f.labelDisabledStatus_2 << f.labelDisabledHeader_2 << f.labelDisabledStatus
             << f.labelDisabledHeader << f.labelFLBHeader << f.labelFLBStatusUp << f.labelFLBStatusDown
             << f.labelDLBHeader << f.labelDLBStatusUp << f.labelDLBStatusDown << f.labelCumuloHeader
             << f.labelCumuloStatusUp << f.labelCumuloUploading << f.labelCumuloDownloading
             << f.labelBackupProgressHeader << f.labelBackupProgressElapsedTime << f.labelBackupProgressStatus
             << f.labelBackupProgressFilesCopied << f.labelBackupProgressSpeed << f.labelConnectingHeader
             << f.labelSettingupSessionStatus << f.labelNoServicesRegisteredHeader
             << f.labelNoServicesRegisteredStatus << f.labelDisconnectHeader << f.labelNextConnectionRetryTime
             << f.labelCopyrights << f.labelLegalInfo << f.labelAgentVersion << f.labelInstallationMode << f.labelOS
             << f.labelConnectedTo << f.labelNotConfiguredStatus << f.labelNotConfiguredHeader;
}
