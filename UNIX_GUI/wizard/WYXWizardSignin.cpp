// The wizard's server choice, sign-in, replacement and re-authentication
// pages.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/wizard/WYXWizard.h"
#include "UNIX_GUI/wizard/WizardAnswer.h"
#include "cli/FormatXml.h"
#include "common/StringUtils.h"

#include <QTime>

#include <algorithm>

namespace {

using S = serviceControler;

constexpr int kFirstReAuthIntervalMs = 5000;
constexpr int kLongestReAuthIntervalMs = 3600000;
constexpr int kStatusLines = 6;

// Shared by isWebSsoCallBack and loginStatusCallBack. A code listed here makes them keep the whole
// answer as XML on the connection instead of showing a message on the page, so a certificate code
// missing from this list would be treated like an ordinary failure.
bool isUntrustedCertificateCode(const QString& rc) {
    return rc == QLatin1String("UntrustedCert") || rc == QLatin1String("UntrustedCertSelfSigned") ||
           rc == QLatin1String("UntrustedCertExpired") || rc == QLatin1String("UntrustedCertDNS") ||
           rc == QLatin1String("UntrustedCA");
}

bool isValidHost(const QString& server) { return StringUtils::isValidHost(server.toUtf8().toStdString()); }

}  // namespace

// An empty text clears the label. The text goes through the eliding setter, which remembers it;
// code that sets such a label directly has to update the remembered text as well, as
// isWebSsoCallBack does.
void WYXWizard::showStatus(QLabel* label, const QString& text, bool error) {
    AgentUtils::setTextAndElide(label, text, kStatusLines, QString());
    if (error) AgentUtils::setWidgetProperty(label, "status", "error");
}

void WYXWizard::resetEncryptionChoice() {
    m_folderType = eRecoverableKeyEncryption;
    m_passphrase.clear();
}

// Runs both on entering the page and on refreshing it. The difference is told by comparing the
// page's index with m_currentPageIndex, which still holds the page shown so far.
void WYXWizard::prepareChooseServerDialog(int& pageIndex) {
    pageIndex = indexOf(ui->pageChooseServer);
    const bool notAttached = isState(S::wyxStatNotAttached);
    // Done on entry only: repeated on a refresh, it would wipe a status message just shown, drop
    // the encryption choice and pull the focus back to the server field.
    if (pageIndex != m_currentPageIndex) {
        showStatus(ui->labelChooseServerStatus, QString(), false);
        m_modalInteractive.restoreToDefault();
        ui->pushButtonSetupBackup->setEnabled(true);
        resetEncryptionChoice();
        if (notAttached) {
            m_model->setSetupWizardStatusRequest("welcome");
            if (param("showNotifyOnCompleteConfiguration") == QLatin1String("true"))
                setShowNotifyOnCompleteConfiguration(false);
        }
        ui->lineEditChooseServer->setFocus();
    }
    const bool canChoose = notAttached && m_model->isAdmin;
    ui->pushButtonChooseServer->setEnabled(canChoose);
    ui->pushButtonChooseServerAdvanced->setEnabled(canChoose);

    ServerConnection& connection = m_model->serverConnection;
    // Mode 2 pins the server: the name comes from the connection and can't be edited. Neither
    // isWebSsoCallBack nor the Back button replaces this mode, while both may change the others.
    if (connection.m_mode == 2) {
        ui->lineEditChooseServer->setText(connection.serverNameBeforeAt());
        ui->lineEditChooseServer->setEnabled(false);
    } else {
        // The stored server is offered only in a field the user has not touched. Without the
        // isModified() test, a user who emptied the field would get the old name back at the next
        // refresh.
        if (ui->lineEditChooseServer->text().isEmpty() && !ui->lineEditChooseServer->isModified())
            ui->lineEditChooseServer->setText(m_settings->value("signinServer", QString()).toString());
        ui->lineEditChooseServer->setEnabled(notAttached);
        ui->labelChooseServer->setEnabled(notAttached);
        // A constant server comes last so that it wins over both the stored and the typed name,
        // and over the enabling by state above.
        if (!m_model->constantServer.isEmpty()) {
            ui->lineEditChooseServer->setText(m_model->constantServer);
            ui->lineEditChooseServer->setEnabled(false);
        }
    }
    if (isState(S::wyxStatWebSsoCredentials)) checkLoginStatus();
    ui->labelChooseServerHeader->setText(tr("IDS_WELCOME").arg(productName()));
    ui->labelChooseServer->setText(tr("IDS_SERVER"));
}

// Checks the entry locally, then asks about the server through sendServerCheck; the answer arrives
// in isWebSsoCallBack. The trust argument is passed on into the request, and the return key sends
// false.
void WYXWizard::on_pushButtonChooseServer_clicked(bool trust) {
    showStatus(ui->labelChooseServerStatus, QString(), false);
    const QString typed = ui->lineEditChooseServer->text();
    // Stored as typed and before validation, so even a rejected entry is offered again later. The
    // checks below use m_server, which is what setServer made of the text.
    m_settings->setValue("signinServer", typed);
    ServerConnection& connection = m_model->serverConnection;
    connection.setServer(typed);
    if (connection.m_server.isEmpty()) {
        showStatus(ui->labelChooseServerStatus, tr("IDS_SERVER_FIELD_EMPTY"), true);
        return;
    }
    if (!isValidHost(connection.m_server)) {
        showStatus(ui->labelChooseServerStatus, tr("IDS_INVALID_HOSTNAME"), true);
        return;
    }
    // Set before the refresh, so that the refresh already sees a running check. isWebSsoCallBack
    // resets it whatever the outcome.
    connection.m_identifyingServer = true;
    emit refreshWYXState();
    sendServerCheck(trust);
}

void WYXWizard::on_lineEditChooseServer_returnPressed() { on_pushButtonChooseServer_clicked(false); }

// Used by the server page and by the timed re-authentication check alike. The callback is given by
// name as text, so renaming isWebSsoCallBack means changing the string too.
void WYXWizard::sendServerCheck(bool trust) {
    m_model->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation,
                                          "/status/services",
                                          FormatXml::formatIsWebSso(m_model->serverConnection.m_server, trust), this,
                                          "isWebSsoCallBack"));
}

// Receives the answer for both the server page and the re-authentication page. It doesn't know
// which one asked, so an error message is written to the labels of both.
void WYXWizard::isWebSsoCallBack(ResponseContainer theResponse, RequestContainer) {
    ServerConnection& connection = m_model->serverConnection;
    if (theResponse.m_result == 0) {
        const DataSet answer = theResponse.m_data;
        const QString rc = WizardAnswer::text(answer, "rc");
        if (rc == QLatin1String("connectOK")) {
            const DataSet result = WizardAnswer::member(answer, "result");
            // Maps the answer to the sign-in form: "true" gives mode 1, other text gives mode 3,
            // the one with user name and password. A missing member leaves the mode as it was, and
            // so does mode 2.
            if (WizardAnswer::has(result, "hasWebSSO") && connection.m_mode != 2)
                connection.m_mode = WizardAnswer::text(result, "hasWebSSO") == QLatin1String("true") ? 1 : 3;
            connection.m_reAuthenticationHandled = true;
        } else if (isUntrustedCertificateCode(rc)) {
            // An untrusted certificate counts as handled, as a good connection does; other error
            // codes leave m_reAuthenticationHandled alone.
            connection.m_identifyCertificateError = QString::fromStdString(DataSet::toXML(answer));
            connection.m_reAuthenticationHandled = true;
        } else {
            const QString message =
                WizardAnswer::has(answer, "msg") ? WizardAnswer::text(answer, "msg") : tr("IDS_FAILED_IDENTIFY_SERVER");
            // Plain text; the remembered text follows, so a later clear
            // through the eliding setter is not taken for no change.
            ui->labelChooseServerStatus->setText(message);
            ui->labelChooseServerStatus->setProperty("orig_label", message);
            ui->labelReAuthenticationRequiredErrorStatus->setText(tr("IDS_ERROR_STATUS").arg(message));
            ui->frameReAuthIcon->show();
        }
    }
    // Reset for failed requests too, and before the refresh: prepareReAuthenticationRequiredDialog
    // starts its timer again only once m_reAuthCheckRunning is false.
    connection.m_identifyingServer = false;
    m_reAuthCheckRunning = false;
    emit refreshWYXState();
}

void WYXWizard::on_pushButtonChooseServerAdvanced_clicked() {
    m_modalInteractive.setPage(WYXModalInteractive::ProxyPage, "");
    m_modalInteractive.open();
}

// Lays out the page by mode. Mode 3 asks for user name and password; other modes show the
// connection's user name read-only and hide the password and the Back button.
void WYXWizard::prepareSigninDialog(int& pageIndex, bool updateStatus) {
    pageIndex = indexOf(ui->pageSignin);
    if (pageIndex != m_currentPageIndex) {
        // On entry only, so a refresh doesn't erase what is being typed. The password is cleared,
        // not carried over from an earlier visit.
        showStatus(ui->labelSigninStatus, QString(), false);
        ui->lineEditSigninPassword->clear();
        ui->lineEditSigninUsername->setFocus();
        show();
    }
    ui->pushButtonSignin->setEnabled(m_model->isAdmin);
    const ServerConnection& connection = m_model->serverConnection;
    if (connection.m_mode == 3) {
        if (ui->lineEditSigninUsername->text().isEmpty() && !ui->lineEditSigninUsername->isModified())
            ui->lineEditSigninUsername->setText(m_settings->value("signinUsername", QString()).toString());
        // Editable only while the agent waits for credentials; once a sign-in is under way, the
        // fields are locked.
        const bool credentials = isState(S::wyxStatCredentials);
        for (QWidget* field : {static_cast<QWidget*>(ui->lineEditSigninPassword),
                               static_cast<QWidget*>(ui->lineEditSigninUsername),
                               static_cast<QWidget*>(ui->labelSigninPassword),
                               static_cast<QWidget*>(ui->labelSigninUsername)})
            field->setEnabled(credentials);
        ui->lineEditSigninPassword->show();
        ui->labelSigninPassword->show();
        ui->pushButtonSigninBack->show();
    } else {
        ui->lineEditSigninUsername->setText(connection.m_userName);
        ui->lineEditSigninUsername->setEnabled(false);
        ui->lineEditSigninPassword->hide();
        ui->labelSigninPassword->hide();
        ui->pushButtonSigninBack->hide();
    }
    if (updateStatus) {
        // An error stays readable while credentials are awaited and goes away when the state moves
        // on.
        if (!isState(S::wyxStatCredentials)) showStatus(ui->labelSigninStatus, QString(), false);
        m_modalLoading.setInfo(m_model->getWyxStatusText());
    }
    // The address is tested here because checkLoginStatus() falls back on m_storedLoginUrl when
    // the model has none, and would then ask about an earlier sign-in.
    if ((isState(S::wyxStatCredentials) || isState(S::wyxStatSigningin)) && !m_model->getLoginUrl().isEmpty())
        checkLoginStatus();
    ui->labelSigninHeader->setText(tr("IDS_WELCOME").arg(productName()));
}

// Starts a sign-in from the page. Only mode 3 takes and checks the fields; in other modes the
// connection is used as it stands.
void WYXWizard::on_pushButtonSignin_clicked() {
    showStatus(ui->labelSigninStatus, QString(), false);
    m_model->loginUrl.clear();
    ServerConnection& connection = m_model->serverConnection;
    if (connection.m_mode == 3) {
        const QString userName = ui->lineEditSigninUsername->text();
        const QString password = ui->lineEditSigninPassword->text();
        // Remembered before the checks, so a user name survives an attempt with a missing
        // password. The password itself is not written to the settings.
        m_settings->setValue("signinServer", ui->lineEditChooseServer->text());
        m_settings->setValue("signinUsername", userName);
        if (userName.isEmpty()) {
            showStatus(ui->labelSigninStatus, tr("IDS_USER_FIELD_EMPTY"), true);
            return;
        }
        if (password.isEmpty()) {
            showStatus(ui->labelSigninStatus, tr("IDS_PASSWORD_FIELD_EMPTY"), true);
            return;
        }
        connection.m_userName = userName;
        connection.m_password = password;
    }
    // A new sign-in, told anew even where the agent reuses a task's address.
    m_toldLoginUrl.clear();
    // Cleared together with the told address, since a flag left from the replacement page would
    // suppress lastLoggedInSignal for this sign-in.
    m_continuesToldSignIn = false;
    // Null, unlike the empty text sent by on_pushButtonActivatingContinue_clicked, which rules out
    // replacement candidates.
    connection.login(QString());
    connection.m_signInSubmitted = true;
    emit refreshWYXState();
}

void WYXWizard::on_lineEditSigninUsername_returnPressed() { on_pushButtonSignin_clicked(); }

void WYXWizard::on_lineEditSigninPassword_returnPressed() { on_pushButtonSignin_clicked(); }

// Moving the cursor, which typing does too, takes the old error away. In other states the message
// is left alone.
void WYXWizard::on_lineEditSigninUsername_cursorPositionChanged() {
    if (isState(S::wyxStatCredentials)) showStatus(ui->labelSigninStatus, QString(), false);
}

void WYXWizard::on_lineEditSigninPassword_cursorPositionChanged() {
    if (isState(S::wyxStatCredentials)) showStatus(ui->labelSigninStatus, QString(), false);
}

// Under forced re-authentication, going back means signing out. Otherwise mode 0 drops the result
// of the server check, except in mode 2, where the server is fixed.
void WYXWizard::on_pushButtonSigninBack_clicked() {
    ServerConnection& connection = m_model->serverConnection;
    if (param("IsReAuthenticationRequiredMode") == QLatin1String("true")) {
        connection.m_reAuthenticationHandled = true;
        emit signoutActionSignal();
    } else if (connection.m_mode != 2) {
        connection.m_mode = 0;
    }
    emit refreshWYXState();
}

void WYXWizard::checkLoginStatus() {
    // Keeps the last address that was not empty, since the model's copy may be cleared while
    // loginStatusCallBack still needs it to tell sign-ins apart.
    if (!m_model->getLoginUrl().isEmpty()) m_storedLoginUrl = m_model->getLoginUrl();
    checkLoginStatus(m_storedLoginUrl);
}

void WYXWizard::checkLoginStatus(QString loginURL) {
    m_model->dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::GetOperation, loginURL,
                                          DataSet(""), this, "loginStatusCallBack"));
}

// Sorts the answer by status: "failed" ends the submitted sign-in, "completed" may bring
// replacement candidates and announces the last login, and anything else just updates the loading
// text. A refresh is emitted only when connection flags changed, because the prepare methods poll
// again and a refresh for each answer could feed itself.
void WYXWizard::loginStatusCallBack(ResponseContainer theResponse, RequestContainer) {
    ServerConnection& connection = m_model->serverConnection;
    bool flagsChanged = false;
    if (theResponse.m_result == 0 && !m_storedLoginUrl.isEmpty()) {
        const DataSet answer = theResponse.m_data;
        const QString status = WizardAnswer::text(answer, "status");
        const QString description = WizardAnswer::text(answer, "description");
        const DataSet result = WizardAnswer::member(answer, "result");
        if (status == QLatin1String("failed")) {
            if (isUntrustedCertificateCode(WizardAnswer::text(result, "rc"))) {
                // Kept for the certificate handling instead of being shown as a status text; the
                // login address stays in this case.
                connection.m_loginCertificateError = QString::fromStdString(DataSet::toXML(answer));
            } else if (!description.isEmpty()) {
                showStatus(ui->labelSigninStatus, description, true);
                m_model->loginUrl.clear();
            }
            connection.m_signInSubmitted = false;
            flagsChanged = true;
        } else if (status == QLatin1String("completed")) {
            if (WizardAnswer::text(result, "rc") == QLatin1String("GetReplacementCandidatesOK")) {
                // Only the first offer counts as a change. Later polls get the same answer and
                // must not cause another refresh.
                flagsChanged = !connection.m_replacementOffered;
                connection.m_replacementOffered = true;
                const DataSet candidates = WizardAnswer::member(result, "replacementCandidates");
                // Filled only while empty, so that a repeated answer doesn't reset the computer
                // the user has picked. prepareReplacementActivatingDialog empties the box on
                // entry, and the next answer fills it again.
                if (ui->cmbReplaceWithComputer->count() == 0 && candidates != DataSet::NullDataSet &&
                    candidates.isType(DataSet::LIST)) {
                    ui->cmbReplaceWithComputer->clear();
                    for (DataSet::Iterator it = candidates.begin(); !it.atEnd(); ++it)
                        ui->cmbReplaceWithComputer->addItem(WizardAnswer::text(*it, "hostname"),
                                                            WizardAnswer::text(*it, "deviceUID"));
                }
            }
            // Announces each address once: three "completed" answers for the same address give one
            // signal. A new address that continues an announced sign-in is recorded silently, and
            // the flag is used up by it.
            if (m_toldLoginUrl != m_storedLoginUrl) {
                m_toldLoginUrl = m_storedLoginUrl;
                if (!m_continuesToldSignIn) emit lastLoggedInSignal(WizardAnswer::text(result, "lastLogin"));
                m_continuesToldSignIn = false;
            }
        } else {
            m_modalLoading.setInfo(m_model->getWyxStatusText());
        }
    }
    // Passed on for failed requests too, and before the refresh, so that the pages are prepared
    // from the updated model.
    m_model->loginStatusResponse(theResponse.m_data);
    if (flagsChanged) emit refreshWYXState();
}

void WYXWizard::prepareReplacementActivatingDialog(int& pageIndex) {
    pageIndex = indexOf(ui->pageReplacementActivating);
    if (pageIndex != m_currentPageIndex) {
        // Unchecking one of an exclusive pair is refused: lift it meanwhile.
        for (QRadioButton* radio : {ui->radioNewComputer, ui->radioReplaceComputer}) {
            radio->setAutoExclusive(false);
            radio->setChecked(false);
            radio->setAutoExclusive(true);
        }
        // Nothing is preselected: Continue stays disabled until one of the radio buttons is
        // clicked, and the box until replacement is chosen.
        ui->cmbReplaceWithComputer->setEnabled(false);
        ui->pushButtonActivatingContinue->setEnabled(false);
        ui->cmbReplaceWithComputer->clear();
    }
    ui->labelActivatingHeader->setText(tr("IDS_ACTIVATING_HEADER").arg(productName()));
    if (!m_model->getLoginUrl().isEmpty()) checkLoginStatus();
}

void WYXWizard::on_radioNewComputer_clicked() {
    ui->cmbReplaceWithComputer->setEnabled(false);
    ui->pushButtonActivatingContinue->setEnabled(true);
}

void WYXWizard::on_radioReplaceComputer_clicked() {
    ui->cmbReplaceWithComputer->setEnabled(true);
    ui->pushButtonActivatingContinue->setEnabled(true);
}

void WYXWizard::on_pushButtonActivatingContinue_clicked() {
    // Empty, not null: the sign-in then asks for no replacement candidates.
    QString device("");
    if (ui->radioReplaceComputer->isChecked()) {
        const QString chosen = ui->cmbReplaceWithComputer->currentData().toString();
        // Without a current item the data is null, and a null device would ask for candidates
        // again; device then keeps its empty text.
        if (!chosen.isNull()) device = chosen;
        m_modalInteractive.setPage(WYXModalInteractive::ReplacementConfirmPage,
                                   ui->cmbReplaceWithComputer->currentText());
        m_modalInteractive.setWindowModality(Qt::WindowModal);
        // The restore offer's word only for a replacement that happens:
        // stored after a cancel, the next sign-in would open at a restore
        // of a computer that was never replaced.
        if (m_modalInteractive.exec() != QDialog::Accepted) return;
        m_model->setSetupWizardStatusRequest("replacementRestoreIntroduction");
    } else if (ui->radioNewComputer->isChecked()) {
        m_model->setSetupWizardStatusRequest("backupSetup");
    } else {
        return;
    }
    setShowNotifyOnCompleteConfiguration(false);
    // Decided before login(), whose completion comes with an address of its own. If the first
    // sign-in was announced, loginStatusCallBack stays silent about this one; if not, it still
    // announces it.
    m_continuesToldSignIn = !m_toldLoginUrl.isEmpty();
    m_model->serverConnection.login(device);
}

void WYXWizard::prepareReAuthenticationRequiredDialog(int& pageIndex) {
    pageIndex = indexOf(ui->pageReAuthenticationRequired);
    if (pageIndex != m_currentPageIndex) {
        ui->labelReAuthenticationRequiredStatus->clear();
        ui->labelReAuthenticationRequiredHeader->clear();
        ui->labelReAuthenticationRequiredErrorStatus->clear();
        m_modalInteractive.restoreToDefault();
        ui->pushButtonSetupBackup->setEnabled(true);
        // Makes the first check run practically at once on entry;
        // on_TimeoutReAuthenticationRequired then sets the real waiting time.
        m_reAuthTimer.setInterval(1);
    }
    ui->labelReAuthenticationRequiredHeader->setText(tr("IDS_RE_AUTHRNTICATION_REQUIRED"));
    // Negative when the timer is not running and 0 when it is due; in both cases the button shows
    // no countdown.
    const int remaining = m_reAuthTimer.remainingTime();
    // Whole seconds counted down: a check due in 4.2 s reads 00:00:05.
    const int shownMs = std::min((remaining + 999) / 1000 * 1000, m_reAuthTimer.interval());
    const QString countdown =
        remaining <= 0 ? QString() : " (" + QTime(0, 0).addMSecs(shownMs).toString("hh:mm:ss") + ")";
    ui->pushButtonReAuthenticationRequiredRetry->setText(tr("IDS_RETRY").arg(countdown));
    // Stays set from the start of the timer until isWebSsoCallBack has run, so refreshes while
    // waiting or during the request don't start the timer again.
    if (!m_reAuthCheckRunning) {
        m_reAuthCheckRunning = true;
        if (!m_reAuthTimer.isActive()) m_reAuthTimer.start();
    }
}

// Checks the configured server, not the one typed on the server page. Called by the timer and by
// the Retry button.
void WYXWizard::on_TimeoutReAuthenticationRequired() {
    ui->labelReAuthenticationRequiredErrorStatus->clear();
    ui->frameReAuthIcon->hide();
    ServerConnection& connection = m_model->serverConnection;
    connection.setServer(param("ReAuthenticationServerAdd"));
    if (connection.m_server.isEmpty()) {
        ui->labelReAuthenticationRequiredErrorStatus->setText(tr("IDS_SERVER_FIELD_EMPTY"));
        AgentUtils::setWidgetProperty(ui->labelReAuthenticationRequiredErrorStatus, "status", "error");
        return;
    }
    if (!isValidHost(connection.m_server)) {
        ui->labelReAuthenticationRequiredErrorStatus->setText(tr("IDS_INVALID_HOSTNAME"));
        AgentUtils::setWidgetProperty(ui->labelReAuthenticationRequiredErrorStatus, "status", "error");
        return;
    }
    connection.m_identifyingServer = true;
    emit refreshWYXState();
    sendServerCheck(false);
    // Doubles the wait after each check sent: 5 s, 10 s, 20 s and so on up to 2560 s, then 3600 s
    // instead of 5120 s.
    m_reAuthRetryInterval = m_reAuthRetryInterval == 0
                                ? kFirstReAuthIntervalMs
                                : std::min(2 * m_reAuthRetryInterval, kLongestReAuthIntervalMs);
    m_reAuthTimer.setInterval(m_reAuthRetryInterval);
}

void WYXWizard::on_pushButtonReAuthenticationRequiredRetry_clicked() {
    // Stopped first, so that the pending timed check doesn't follow right after the manual one. A
    // manual check lengthens the next wait as well.
    m_reAuthTimer.stop();
    on_TimeoutReAuthenticationRequired();
}
