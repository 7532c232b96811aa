/*
 * Builds the wizard's window and keeps it in step with the state held by the model. refresh() maps
 * that state to a page of the stacked widget, lets a prepare method fill the page, and on a change
 * of state opens or closes the loading and interactive modals over it. Answers to requests come
 * back through the model's signals, wired in makeConnections(), or through callbacks named in the
 * request. Both modals carry an opened flag, and their visibility and the dimming mask are derived
 * from it, so hiding and showing the window loses nothing. The constructor's order matters: form
 * first, then style classes, connections and the tables that tie states to modals.
 */
#include "UNIX_GUI/wizard/WYXWizard.h"

#include "UNIX_GUI/tray/FsUtils.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/GifAnimation.h"

#include <QHideEvent>
#include <QShowEvent>

namespace {

using S = serviceControler;

}  // namespace

// The initializers run in the order the class declares its members, so the empty form object and
// both modals exist before the body starts. The window ends up hidden; setCurrent() or
// openWYXWizard() brings it up later.
WYXWizard::WYXWizard(QWidget* parent, serviceControler* controller, SettingsCache* settings)
    : WYXMainDialog(parent, controller),
      ui(std::make_unique<Ui_WYXWizard>()),
      m_modalLoading(this, controller),
      m_modalInteractive(this, controller),
      m_settings(settings) {
    // Qt turns a frameless window with a close-button hint into one with a
    // title bar; the wizard stays frameless and closes by its own button.
    setWindowFlags(windowFlags() | Qt::CustomizeWindowHint);
    // Creates the widgets behind the ui pointers. The animation, the style classes, the label list
    // and the mask below all use them, so nothing that touches ui may move above this call.
    ui->setupUi(this);
    m_loadingAnimation = std::make_unique<GifAnimation>(
        ui->labelSelectFilesLoading, PlatformFactory::GetFsUtils()->getResPath() + "/images/loading_small.gif");
    // Runs before the window is first shown: setting a dynamic property does not restyle a widget
    // that already has its style applied.
    setDefaultCssClasses();
    makeConnections();
    registerAlignedLabels();

    // Single shot, so each start gives one check at most; showEvent() reads the timer's remaining
    // time to tell whether a retry is still pending.
    m_reAuthTimer.setSingleShot(true);
    m_reAuthTimer.setInterval(1);
    m_selectFoldersTimer.setSingleShot(true);
    connect(&m_selectFoldersTimer, &QTimer::timeout, this, &WYXWizard::selectFoldersForBackupRetry);

    m_modalInteractive.setModal(true);

    m_maskEffect = new QGraphicsOpacityEffect;
    m_maskEffect->setOpacity(0.5);
    ui->widgetMask->setGraphicsEffect(m_maskEffect);
    // Raised above its sibling widgets so that the half-transparent mask covers the page. It stays
    // hidden until modalChangedVisibility() finds an opened modal.
    ui->widgetMask->raise();
    ui->widgetMask->hide();

    // On this state the page is only set, not opened. The modal opens with the same page once the
    // state moves on to wyxStatReplacementRestoreChoose, listed in the next table.
    m_presetModalPages = {{S::wyxStatReplacementRestoreIntroduction, WYXModalInteractive::RestorePage}};
    // States that open the interactive modal by themselves, provided the wizard is visible. Two
    // states may share a page, as both untrusted ones do. A state listed here must not also be in
    // m_loadingStates, or refresh() would open this modal and close it again at once in favour of
    // the loading one.
    m_openingModalPages = {
        {S::wyxStatWebSsoActivation, WYXModalInteractive::PortalSignInPage},
        {S::wyxStatPassphraseRequired, WYXModalInteractive::PassphraseRequiredPage},
        {S::wyxStatReplacementPassphraseRequired, WYXModalInteractive::PassphraseRequiredPage},
        {S::wyxStatReplacementRestoreChoose, WYXModalInteractive::RestorePage},
        {S::wyxStatUntrustedLogin, WYXModalInteractive::CertificateErrorPage},
        {S::wyxStatUntrustedSSOConnect, WYXModalInteractive::CertificateErrorPage},
    };
    m_loadingStates = {S::wyxStatSigningin,        S::wyxStatConnecting,      S::wyxStatResolvingServers,
                       S::wyxStatAuthenticating,   S::wyxStatAttachingFolder, S::wyxStatIdetifyingServer};
    hide();
}

// Defined here and not in the header, which only forward-declares GifAnimation: the unique_ptr
// needs the complete type to delete it.
WYXWizard::~WYXWizard() = default;

// Gives each listed widget a "class" property for style sheets to select on. A widget holds one
// such value, so one listed twice would keep the later entry's.
void WYXWizard::setDefaultCssClasses() {
    // The arrays behind the initializer lists live as long as this local table. An entry copied
    // out of the function would be left with a dangling list.
    const struct {
        const char* cssClass;
        std::initializer_list<QWidget*> widgets;
    } classes[] = {
        {"closeButton", {ui->pushButtonWizardClose}},
        {"textButton", {ui->pushButtonChooseServerAdvanced}},
        {"header",
         {ui->labelChooseServerHeader, ui->labelReAuthenticationRequiredHeader, ui->labelSigninHeader,
          ui->labelActivatingHeader, ui->labelHeaderRestore, ui->labelWelcomHeader, ui->labelBackupSetupHeader}},
        {"server", {ui->labelChooseServer}},
        {"next",
         {ui->pushButtonChooseServer, ui->pushButtonReAuthenticationRequiredRetry, ui->pushButtonSignin,
          ui->pushButtonActivatingContinue, ui->pushButtonContinueToRestore, ui->pushButtonWelcomNext,
          ui->pushButtonSetupBackup}},
        {"cancel", {ui->pushButtonSigninBack, ui->pushButtonNotNow, ui->pushButtonSkipRestore}},
        {"picPoweredBy", {ui->framePoweredBy}},
        {"picTypeReAuthIcon", {ui->frameReAuthIcon}},
        {"picNewComputer", {ui->frameNewComputer}},
        {"picReplaceComputer", {ui->frameReplaceComputer}},
        {"picAfterReplaceComputer", {ui->frameBigComputer}},
        {"restoreSize", {ui->labelRestoreSize}},
        {"beforeRestoreText", {ui->labelThisComputerHas, ui->labelOfBackedupFiles}},
        {"picTypeWizardCloudBackup", {ui->frameWelcomeBackup}},
        {"picTypeCloudIcon", {ui->frameWelcomeCumulo}},
        {"lineHeaderSeparator",
         {ui->lineWelcomeBackup, ui->lineWelcomeCumulo, ui->lineSelectFiles, ui->lineSchedule, ui->lineEncryption}},
        {"wizardServiceName",
         {ui->labelWelcomeBackupHeader, ui->labelWelcomeCumuloHeader, ui->labelSelectFilesHeader,
          ui->labelScheduleHeader, ui->labelEncryptionHeader}},
        {"picWizardRightPane", {ui->frameWelcomInstructions, ui->frameRightClick}},
        {"picInfoBlackIcon", {ui->frameSystemTrayHeader, ui->frameRightClickInfo}},
        {"picSystemTray", {ui->frameSystemTrayShow, ui->frameSystemTrayHide}},
        {"picCloudIcon", {ui->frameSystemTrayIcon, ui->frameRightClickCloudIcon}},
        {"picSystemTrayVolume", {ui->frameSystemTrayShowVolume, ui->frameSystemTrayHideVolume}},
        {"picDownPointer", {ui->frameSystemTrayShowDownPointer, ui->frameSystemTrayHideDownPointer}},
        {"systemTray", {ui->labelSystemTrayShowClock, ui->labelSystemTrayHideClock}},
        {"picSystemTrayUpArrow", {ui->frameSystemTrayHideArrowUp}},
        {"picTypeFoldersIcon", {ui->frameSelectFiles}},
        {"select", {ui->pushButtonSelectFolders, ui->pushButtonSchedule, ui->pushButtonEncryption}},
        {"picTypeServiceStatus", {ui->frameSelectFilesStatus}},
        {"picTypeScheduleIcon", {ui->frameSchedule}},
        {"picTypeEncryptionIcon", {ui->frameEncryption}},
        {"picRightClickMenu", {ui->frameRightClickTree}},
        {"labelRightClickMenu",
         {ui->labelRightClickBrand, ui->labelRightClickAddBackup, ui->labelRightClickRemoveBackup}},
    };
    for (const auto& entry : classes)
        for (QWidget* widget : entry.widgets) widget->setProperty("class", entry.cssClass);
    ui->pushButtonWizardClose->hide();
    repaint();
}

void WYXWizard::makeConnections() {
    // Qt can carry custom argument types through a queued connection only after they are
    // registered, so this comes before the connects.
    registerTrayMetaTypes();
    connect(m_model, &serviceControler::getScheduleInfoResponseSignal, this, &WYXWizard::getScheduleInfoResponse);
    connect(m_model, &serviceControler::getSelectFoldersForBackupResponseSignal, this,
            &WYXWizard::getSelectFoldersForBackupResponse);
    connect(m_model, &serviceControler::getQuotaDataResponseSignal, this, &WYXWizard::getQuotaDataResponse);
    connect(m_model, &serviceControler::createFolderResponseSignal, this, &WYXWizard::createFolderResponse);
    connect(m_model, &serviceControler::getSessionResponseSignal, this, &WYXWizard::getSessionResponse);
    connect(&m_modalInteractive, &WYXModalInteractive::scheduleInfoChangedSignal, this,
            &WYXWizard::scheduleInfoChanged);
    connect(&m_modalInteractive, &WYXModalInteractive::selectFoldersForBackupChangedSignal, this,
            &WYXWizard::selectFoldersForBackupChanged);
    connect(&m_modalInteractive, &WYXModalInteractive::createFolderInfoChangedSignal, this,
            &WYXWizard::createFolderInfoChanged);
    // The modal's signal reuses the server button's slot, and its bool argument becomes the slot's
    // trust parameter.
    connect(&m_modalInteractive, &WYXModalInteractive::trustedSSOConnect, this,
            &WYXWizard::on_pushButtonChooseServer_clicked);
    // Both modals report to one slot, because the mask depends on the two together.
    connect(&m_modalLoading, &WyxModal::changedVisibilitySignal, this, &WYXWizard::modalChangedVisibility);
    connect(&m_modalInteractive, &WyxModal::changedVisibilitySignal, this, &WYXWizard::modalChangedVisibility);
    connect(&m_reAuthTimer, &QTimer::timeout, this, &WYXWizard::on_TimeoutReAuthenticationRequired);
}

// Fills the inherited m_labels list. It appends, so it must run once; a second call would enter
// each label twice.
void WYXWizard::registerAlignedLabels() {
    m_labels << ui->labelChooseServer << ui->labelChooseServerHeader << ui->labelChooseServerStatus
             << ui->labelSigninStatus << ui->labelSigninHeader << ui->labelSigninPassword << ui->labelSigninUsername
             << ui->labelWelcomHeader << ui->labelWelcomeBottomText << ui->labelSystemTrayHeader
             << ui->labelSystemTrayShow << ui->labelSystemTrayHide << ui->labelWelcomeBackup
             << ui->labelWelcomeBackupHeader << ui->labelWelcomeCumulo << ui->labelWelcomeCumuloHeader
             << ui->labelWelcomeDragText << ui->labelBackupSetupHeader << ui->labelRightClickHeader
             << ui->labelRightClickText << ui->labelSelectFilesText << ui->labelSelectFilesHeader
             << ui->labelScheduleText << ui->labelScheduleHeader << ui->labelEncryptionText
             << ui->labelEncryptionHeader << ui->labelActivatingHeader << ui->labelAlreadyConnected
             << ui->labelHeaderRestore << ui->labelOfBackedupFiles << ui->labelRestoreSize
             << ui->labelThisComputerHas << ui->labelReAuthenticationRequiredErrorStatus
             << ui->labelReAuthenticationRequiredHeader << ui->labelReAuthenticationRequiredStatus;
}

// Finds a page by its widget, so reordering the form's pages breaks nothing. The result is -1 for
// a widget that is not in the stack.
int WYXWizard::indexOf(QWidget* page) const { return ui->stackedMain->indexOf(page); }

// Values are handled as text, which is why flags are compared with "true".
QString WYXWizard::param(const char* key) const { return m_model->getParam(key, false); }

// May run many times in one state: the page is prepared on each call, the modals are touched only
// when the state has changed. While the prepare methods run, m_currentPageIndex still holds the
// page shown before, and prepareBeforeRestoreDialog() relies on that to notice a first entry.
void WYXWizard::refresh(int) {
    const int state = m_model->currentState;
    // States the switch does not list show the stack's first page.
    int pageIndex = 0;
    switch (state) {
        case S::wyxStatCredentials:
        case S::wyxStatSigningin:
        case S::wyxStatConnecting:
        case S::wyxStatAuthenticating:
        case S::wyxStatResolvingServers:
        case S::wyxStatAttachingFolder:
            // Once a replacement has been offered, the sign-in states that follow stay on the
            // replacement page instead of throwing the user back to the sign-in form.
            if (m_model->serverConnection.m_replacementOffered)
                prepareReplacementActivatingDialog(pageIndex);
            else
                prepareSigninDialog(pageIndex, true);
            break;
        case S::wyxStatReplacementActivating:
        case S::wyxStatReplacementPassphraseRequired:
            prepareReplacementActivatingDialog(pageIndex);
            break;
        case S::wyxStatWelcome:
            prepareWelcomeDialog(pageIndex);
            break;
        case S::wyxStatBackupSetup:
        // The passphrase state keeps the set-up page underneath; its modal comes from
        // m_openingModalPages.
        case S::wyxStatPassphraseRequired:
            prepareBackupSetupDialog(pageIndex);
            break;
        case S::wyxStatReplacementRestoreIntroduction:
        case S::wyxStatReplacementRestoreChoose:
            prepareBeforeRestoreDialog(pageIndex);
            break;
        case S::wyxStatNotAttached:
        case S::wyxStatIdetifyingServer:
        case S::wyxStatWebSsoActivation:
        case S::wyxStatWebSsoCredentials:
        case S::wyxStatUntrustedLogin:
        case S::wyxStatUntrustedSSOConnect:
        case S::wyxStatDisconnectedAuthenticationRequired:
            prepareUnconnectedDialog(pageIndex);
            break;
        default:
            break;
    }

    // A modal the user closed stays closed until the state changes.
    if (state != m_model->previousState) {
        if (m_presetModalPages.contains(state)) m_modalInteractive.setPage(m_presetModalPages.value(state), "");
        // A hidden wizard opens no modal and takes the other branch instead, which closes a modal
        // left from an earlier state.
        if (m_openingModalPages.contains(state) && isVisible()) {
            m_modalLoading.close();
            m_modalInteractive.setPage(m_openingModalPages.value(state), "");
            m_modalInteractive.open();
            refreshModalsVisibility();
        } else {
            // Closes the modal only if it shows a page that some state opens. A page the user
            // opened, such as SchedulePage, survives this step when the state changes.
            const QList<WYXModalInteractive::Page> statePages = m_openingModalPages.values();
            if (statePages.contains(m_modalInteractive.page())) m_modalInteractive.close();
        }
        // Here any interactive page is closed, the user's own included, so that the two modals are
        // not opened together.
        if (m_loadingStates.contains(state) && isVisible()) {
            m_modalInteractive.close();
            m_modalLoading.open();
            m_modalLoading.setInfo(m_model->getWyxStatusText());
            refreshModalsVisibility();
        } else {
            m_modalLoading.close();
        }
    }
    // Switched last, when the page's contents are ready. From here on m_currentPageIndex names the
    // new page, which the files timer and the restore page compare against.
    ui->stackedMain->setCurrentIndex(pageIndex);
    m_currentPageIndex = pageIndex;
}

// The order decides: mode 2 goes to sign-in even when re-authentication is required, and
// re-authentication comes before server choice only until it has been marked as handled.
void WYXWizard::prepareUnconnectedDialog(int& pageIndex) {
    if (m_model->serverConnection.m_mode == 2) {
        prepareSigninDialog(pageIndex, false);
    } else if (param("IsReAuthenticationRequiredMode") == QLatin1String("true") &&
               !m_model->serverConnection.m_reAuthenticationHandled) {
        prepareReAuthenticationRequiredDialog(pageIndex);
    } else {
        prepareChooseServerDialog(pageIndex);
    }
}

void WYXWizard::showEvent(QShowEvent* event) {
    WYXMainDialog::showEvent(event);
    // remainingTime() is -1 for a stopped timer and 0 for an overdue one, so the loading modal is
    // opened only when no retry is still counting down.
    if (param("IsReAuthenticationRequiredMode") == QLatin1String("true") &&
        isState(S::wyxStatIdetifyingServer) && m_reAuthTimer.remainingTime() <= 0) {
        m_modalInteractive.close();
        m_modalLoading.open();
        m_modalLoading.setInfo(m_model->getWyxStatusText());
    }
    // hideEvent() hid the modals but left their flags, so this brings back the ones still opened.
    refreshModalsVisibility();
}

void WYXWizard::hideEvent(QHideEvent* event) {
    // Hidden, not closed: the opened flags stay, and the modals come back
    // with the window.
    m_modalLoading.hide();
    m_modalInteractive.hide();
    WYXMainDialog::hideEvent(event);
}

void WYXWizard::refreshModalsVisibility() {
    m_modalLoading.setVisible(m_modalLoading.isOpened());
    m_modalInteractive.setVisible(m_modalInteractive.isOpened());
}

// Ignores the argument and asks both modals: when one closes while the other is open, as in a
// switch from interactive to loading, the mask has to stay.
void WYXWizard::modalChangedVisibility(bool) {
    ui->widgetMask->setVisible(m_modalLoading.isOpened() || m_modalInteractive.isOpened());
}

// The window is shown only on the step from not current to current. isCurrent() is therefore
// tested before the base class is called, and a repeated setCurrent(true) does not bring back a
// wizard the user has hidden.
void WYXWizard::setCurrent(bool current) {
    // With a fixed sign-in server or a pending re-authentication the wizard
    // waits for the user to open it from the tray.
    if (current && !isCurrent() && m_model->serverConnection.m_mode != 2 &&
        !isState(S::wyxStatDisconnectedAuthenticationRequired)) {
        // Placed as when opened from the tray: a window never placed
        // would come up in the screen's corner.
        if (!isVisible()) moveToDefaultPos();
        show();
    }
    WYXMainDialog::setCurrent(current);
}

void WYXWizard::finish() {
    checkLoginStatus(m_storedLoginUrl);
    // No page has index -1, so a files timer still running finds the set-up page gone and sends
    // nothing, and the restore page asks for its size afresh next time.
    m_currentPageIndex = -1;
    hide();
}

// On failure the modal keeps what it shows.
void WYXWizard::getSessionResponse(bool success) {
    if (success) m_modalInteractive.refresh();
}

void WYXWizard::retranslate() {
    // The form's texts hold no title; the product's name stays, or the
    // window would carry the program's name until the next one is given.
    const QString title = windowTitle();
    ui->retranslateUi(this);
    setWindowTitle(title);
    alignText();
    m_modalInteractive.retranslate();
    m_modalLoading.retranslate();
}

// Sends nothing to the agent itself; it only asks for the state to be evaluated again.
void WYXWizard::signoutWyx() { emit refreshWYXState(); }

void WYXWizard::updateProxyConfiguration() { m_modalInteractive.updateProxyConfiguration(); }
