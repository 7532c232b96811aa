/*
 * Drives one modal window that switches between native passphrase pages, pages of the local agent
 * and the portal's sign-in page. Control enters through setPage, which records the page and its
 * text and fills the window; refresh replays that record. Web content passes through
 * prepareWebkitPage, which picks the proxy by host and loads into the single web view. Pages
 * answer through the qt_this object, where jsClose leads to closeFor and the controller's current
 * state decides what a reason means, or by navigating to about:blank, which urlChangedEvent takes
 * as finished. Agent requests are answered later, by signal or named callback.
 */
#include "UNIX_GUI/wizard/WYXModalInteractive.h"

#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/AgentPageAddress.h"
#include "UNIX_GUI/windows/WYXWebPageWithLoading.h"
#include "cli/FormatXml.h"
#include "common/Password.h"
#include "common/Paths.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QNetworkProxyFactory>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QUrlQuery>
#include <QWebFrame>
#include <QWebSettings>
#include <QXmlStreamWriter>

namespace {

// Window sizes in pixels. A size that passes through prepareLocalWebkitPage is first fitted to the
// parent; the native pages and the portal's sign-in page use theirs as it stands.
const QSize kPassphraseSize(440, 225);
const QSize kReplacementSize(530, 225);
const QSize kPortalSize(830, 650);
const QSize kTrustedCaSize(460, 380);
const QSize kOtherCertificateSize(550, 280);
// What the agent hands out in place of a stored password.
const char kMaskedPassword[] = "***DONTCHANGE***";

// Ties a page to the name that prepareLocalWebkitPage puts in the address fragment and to the
// window size it asks for.
struct LocalPage {
    WYXModalInteractive::Page page;
    const char* name;
    QSize size;
};
// Searched by setPage. A page that is routed to the lookup there but has no row here loads
// nothing. CertificateErrorPage has no row because its size depends on the held answer.
const LocalPage kLocalPages[] = {
    {WYXModalInteractive::SchedulePage, "schedule", {590, 600}},
    {WYXModalInteractive::BackupFilesPage, "backupFiles", {550, 350}},
    {WYXModalInteractive::ProxyPage, "proxy", {460, 450}},
    {WYXModalInteractive::RestorePage, "restore", {795, 610}},
};

// A JSON string literal, which a script reads as the same text whatever
// the text holds.
QString scriptStringLiteral(const QString& text) {
    QString literal = "\"";
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // The quote and the backslash are the two printable characters that would end or alter the
        // literal: a"b is written as "a\"b".
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (u < 0x20 || u == 0x2028 || u == 0x2029 || u == 0x7f) {
            literal += QString("\\u%1").arg(u, 4, 16, QChar('0'));
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

// Empty text and text that cannot be parsed both come back as NullDataSet, so the caller has one
// value to test and needs no handler for the parse itself.
DataSet parsedAnswer(const QString& xml) {
    if (xml.isEmpty()) return DataSet::NullDataSet;
    try {
        return DataSet::fromXML(xml.toStdString());
    } catch (const std::exception&) {
        return DataSet::NullDataSet;
    }
}

}  // namespace

// The order matters: initWebPage comes last because it takes its network manager from
// networkHandler and puts its page into the view that setupUi has created.
WYXModalInteractive::WYXModalInteractive(QWidget* parent, serviceControler* controller)
    : WyxModal(parent, controller), ui(std::make_unique<Ui_WYXModalInteractive>()) {
    ui->setupUi(this);
    initConnections();
    initLabels();
    setDefaultCssClasses();

    networkHandler = std::make_unique<NetworkAccessManagerHandler>();
    connect(networkHandler.get(), &NetworkAccessManagerHandler::signInSignal, this,
            &WYXModalInteractive::onSignInSignal);
    connect(networkHandler.get(), &NetworkAccessManagerHandler::networkErrorHandleSignal, this,
            &WYXModalInteractive::onNetworkErrorSignal);
    connect(networkHandler.get(), &NetworkAccessManagerHandler::ssoCertErrorHandleSignal, this,
            &WYXModalInteractive::onSsoCertErrorsSignal);
    contentHandler.init(ui->webView, nullptr);

    // A widget does not own the style it is given.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        fusion->setParent(this);
        setStyle(fusion);
    }
    // Pages are the agent's or the portal's: no plug-ins run in them.
    ui->webView->settings()->setAttribute(QWebSettings::PluginsEnabled, false);

    // Single shot, because the handler itself starts the timer again while the modal is open.
    // Starting a running QTimer restarts it, so repeated calls never pile up polls.
    m_passphrasePoll.setSingleShot(true);
    m_passphrasePoll.setInterval(1000);
    connect(&m_passphrasePoll, &QTimer::timeout, this, &WYXModalInteractive::preparePassphraseRequiredDialog);
    initWebPage();
}

// The web view deletes its pages: they are the modal's children.
WYXModalInteractive::~WYXModalInteractive() = default;

// Called once, from the constructor. urlChanged is taken from the view and not from the page, so
// the connection stays valid when initWebPage puts a new page into the view.
void WYXModalInteractive::initConnections() {
    connect(m_model, &serviceControler::proxyResponseSignal, this, &WYXModalInteractive::onProxyChangeResponse);
    connect(m_model, &serviceControler::attachFolderResponseSignal, this, &WYXModalInteractive::attachFolderResponse);
    connect(m_model, &serviceControler::checkAttachFolderStatusResponseSignal, this,
            &WYXModalInteractive::checkAttachFolderStatusResponse);
    connect(ui->webView, &QWebView::urlChanged, this, &WYXModalInteractive::urlChangedEvent);
}

void WYXModalInteractive::initLabels() {
    m_labels << ui->labelInitRetypePassphrase << ui->labelInitHeader << ui->labelInitPassphrase
             << ui->labelInitStatus << ui->labelInitRequiredHeader << ui->labelPassphraseExists
             << ui->labelPassphrase << ui->labelInitRequiredStatus << ui->labelUseOwnPassphrase;
}

void WYXModalInteractive::setDefaultCssClasses() {
    ui->pushButtonModalInteractiveClose->setProperty("class", "PopupDownloadCloseButton");
    for (QWidget* header : {ui->labelInitHeader, ui->labelInitRequiredHeader, ui->labelReplaceAreYouSure})
        header->setProperty("class", "header");
    for (QWidget* button : {ui->pushButtonInitialize, ui->pushButtonInitRequired, ui->pushButtonInitRevert,
                            ui->pushButtonReplaceOk, ui->pushButtonReplaceCancel})
        button->setProperty("class", "button");
    repaint();
}

// Gives the view a fresh page, at construction and again after a finished web sign-in. Whatever is
// connected to the page or its frame is lost with the old one and has to be connected again here.
void WYXModalInteractive::initWebPage() {
    networkHandler->closeConnection();
    // Deletion is left to the event loop, so that code of the old page still on the stack can
    // return first.
    if (m_webPage) m_webPage->deleteLater();
    m_webPage = new WYXWebPageWithLoading(this, m_model);
    ui->webView->setPage(m_webPage);
    m_webPage->setNetworkAccessManager(networkHandler->getNetworkAccessManager());
    reconnect();
    // WebKit clears the script window object for every new document, and qt_this goes with it;
    // this signal is the moment to add it again. The direct call above covers the document the
    // page starts with.
    connect(m_webPage->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &WYXModalInteractive::reconnect);
}

// Decides anew for each document whether it gets the bridge, from the frame's address at that
// moment. Dropping the test would hand qt_this, and with it jsClose and the held answers, to the
// portal's page.
void WYXModalInteractive::reconnect() {
    QWebFrame* frame = ui->webView->page()->mainFrame();
    if (!AgentPageAddress::isAgentPage(frame->url(), m_model->getParam("httpSrvPort", false))) return;
    frame->addToJavaScriptWindowObject("qt_this", this, QWebFrame::QtOwnership);
}

// Page and text are stored before anything is prepared, so refresh can repeat the call. The close
// button starts hidden, and only the portal's sign-in page shows it again.
void WYXModalInteractive::setPage(Page page, QString text) {
    currentPage = page;
    currentPageText = text;
    ui->pushButtonModalInteractiveClose->hide();
    switch (page) {
        case PassphraseRequiredPage:
            preparePassphraseRequiredDialog();
            break;
        case InitializationRequiredPage:
            prepareInitializeRequiredDialog();
            break;
        case SchedulePage:
        case BackupFilesPage:
        case ProxyPage:
        case RestorePage:
            for (const LocalPage& local : kLocalPages)
                if (local.page == page) prepareLocalWebkitPage(local.name, local.size);
            break;
        case ReplacementConfirmPage:
            prepareReplacementConfirm(text);
            break;
        case PortalSignInPage: {
            QUrl url;
            url.setScheme("https");
            url.setHost(m_model->serverConnection.m_server);
            // Tests reach a portal on a port of their own.
            bool numeric = false;
            const int port = QString::fromStdString(Paths::get(PathId::PortalWebPort)).toInt(&numeric);
            // Without a numeric setting the port stays unset and https uses its default.
            if (numeric) url.setPort(port);
            url.setPath("/Portalia/activate");
            QUrlQuery query;
            // The portal is told which address scheme to call back with. The same m_webSignInState
            // is compared in onSignInSignal and isPortalError, so it must not change while a
            // sign-in is under way.
            query.addQueryItem("scheme", m_model->serverConnection.m_webSignInState);
            url.setQuery(query);
            // Has to come before the load it is meant for, as in the other places that call it.
            m_webPage->showLoadingOnNextLoad();
            prepareWebkitPage(url.toString(), kPortalSize);
            ui->pushButtonModalInteractiveClose->show();
            break;
        }
        case CertificateErrorPage: {
            m_webPage->showLoadingOnNextLoad();
            ui->pushButtonModalInteractiveClose->hide();
            const DataSet answer = parsedAnswer(heldCertificateAnswer());
            // The larger height is the default: it stays for an empty or unreadable answer, for
            // one without rc, and for rc "UntrustedCA". Any other rc, such as "Expired", gives 550
            // by 280.
            QSize size = kTrustedCaSize;
            if (answer != DataSet::NullDataSet) {
                try {
                    if (answer.isExist("rc") && std::string(answer.get("rc").value("")) != "UntrustedCA")
                        size = kOtherCertificateSize;
                } catch (const std::exception& e) {
                    TRAY_LOG(LogPriorityWarning, QString("Unreadable certificate answer: ") + e.what());
                }
            }
            prepareLocalWebkitPage("certError", size);
            break;
        }
        case ClearViewPage:
            // Set before the view is emptied. If emptying it reports about:blank, urlChangedEvent
            // queues a refresh, and that refresh then finds NoPage and does not empty the view
            // again.
            currentPage = NoPage;
            clearWebView();
            QWebSettings::clearMemoryCaches();
            break;
        case NoPage:
            break;
    }
    moveToCenter();
}

// Picks between the two stored answers by controller state: the login one in
// wyxStatUntrustedLogin, the identify one in every other state. The page's size in setPage and the
// text its script reads both come from here, so they agree.
QString WYXModalInteractive::heldCertificateAnswer() const {
    const ServerConnection& connection = m_model->serverConnection;
    return m_model->currentState == serviceControler::wyxStatUntrustedLogin ? connection.m_loginCertificateError
                                                                           : connection.m_identifyCertificateError;
}

// Shows the recorded page again. After ClearViewPage the record is NoPage, so a further refresh
// only hides the close button and centres the window.
void WYXModalInteractive::refresh() { setPage(currentPage, currentPageText); }

// Agent pages share one document; the name after the # selects what it shows. Without a session
// nothing is loaded and the window keeps its current content and size.
void WYXModalInteractive::prepareLocalWebkitPage(const QString& name, QSize size) {
    const QString session = m_model->guiSession;
    if (session.isEmpty()) return;
    const QString port = m_model->getParam("httpSrvPort", false);
    prepareWebkitPage(
        "http://localhost:" + port + "/admingui/main-tray.html?_zovraSessionId_=" + session + "#" + name,
        fittedInParent(size));
}

void WYXModalInteractive::prepareWebkitPage(const QString& text, QSize size) {
    const QUrl url(text);
    const bool local = url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1");
    setProxy(local ? QNetworkProxy(QNetworkProxy::NoProxy) : QNetworkProxy(proxy.type()));
    resize(size);
    QNetworkAccessManager* manager = m_webPage->networkAccessManager();
    WYXQNetworkCookieJar* jar = m_webPage->getCookieJarInstance();
    if (manager->cookieJar() != jar) {
        manager->setCookieJar(jar);
        // The jar stays the modal's: a released manager must not take it along.
        jar->setParent(this);
    }
    moveToCenter();
    ui->webView->load(url);
    ui->stackedWidget->setCurrentWidget(ui->pageWebKit);
}

// The argument carries only a proxy type, which is why it can be compared with freshly built
// objects. Host, port and credentials come from the member proxy, as last stored by
// onProxyChangeResponse.
void WYXModalInteractive::setProxy(const QNetworkProxy& kind) {
    if (kind == QNetworkProxy(QNetworkProxy::DefaultProxy)) return;
    // This switch applies to the whole application, not just to this window's manager.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkAccessManager* manager = m_webPage->networkAccessManager();
    if (kind == QNetworkProxy(QNetworkProxy::HttpProxy)) {
        proxy.setType(QNetworkProxy::HttpProxy);
        manager->setProxy(proxy);
    } else {
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

// Only sends the question; onProxyChangeResponse stores the answer when it arrives.
void WYXModalInteractive::updateProxyConfiguration() { m_model->proxyRequest(); }

// Stores the setting without touching the network manager. It takes effect at the next
// prepareWebkitPage for a remote host, so a page already loading is not affected. Any mode other
// than the two named ones means no proxy.
void WYXModalInteractive::onProxyChangeResponse(QString proxyAddress, QString proxyPort, QString proxyUsername,
                                                QString proxyPassword, QString proxyConfiguration) {
    // The agent stores the modes as its schema spells them ("auto",
    // "manual"); the capitalised forms are read the same.
    if (proxyConfiguration.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        proxy.setType(QNetworkProxy::DefaultProxy);
    } else if (proxyConfiguration.compare(QLatin1String("manual"), Qt::CaseInsensitive) == 0) {
        proxy.setType(QNetworkProxy::HttpProxy);
        proxy.setHostName(proxyAddress);
        bool numeric = false;
        const int port = proxyPort.toInt(&numeric, 10);
        // "8080" gives 8080; text that is not a number, or an empty field, gives 0.
        proxy.setPort(numeric ? static_cast<quint16>(port) : 0);
        proxy.setUser(proxyUsername);
        // The mask is a placeholder and not a password, so it must not be decoded or sent to the
        // proxy; the password is left empty instead.
        const bool masked = proxyPassword == QLatin1String(kMaskedPassword);
        proxy.setPassword(masked ? QString()
                                 : QString::fromStdString(Password(proxyPassword.toStdString()).getClear()));
    } else {
        proxy.setType(QNetworkProxy::NoProxy);
    }
}

// Finishes a web sign-in. A callback under another scheme is ignored. The comparison ignores case
// because QUrl turns schemes into lower case, while m_webSignInState may hold capitals.
void WYXModalInteractive::onSignInSignal(QString urlScheme, QUrl url) {
    ServerConnection& connection = m_model->serverConnection;
    if (urlScheme.compare(connection.m_webSignInState, Qt::CaseInsensitive) != 0) return;
    connection.m_activationCode = QUrlQuery(url).queryItemValue("ActivationCode", QUrl::FullyDecoded);
    connection.login(QString(""));
    // The portal's cookies and page are dropped once the activation code has been handed to login,
    // so the next sign-in does not start inside the old portal session.
    m_webPage->cleanAllCookies();
    initWebPage();
}

bool WYXModalInteractive::isPortalError(const QUrl& url) const {
    // The agent's own pages are not the portal's; their failure must not
    // load an error page that fails the same way.
    if (AgentPageAddress::isAgentPage(url, m_model->getParam("httpSrvPort", false))) return false;
    // The end of a web sign-in: the browser cannot open the callback address.
    return url.scheme().compare(m_model->serverConnection.m_webSignInState, Qt::CaseInsensitive) != 0;
}

void WYXModalInteractive::showErrorPage(const QString& name) {
    // Called at once and not in the queued step, so that it applies to the load that is failing
    // and not to the error page's own load.
    m_webPage->ignoreNextLoadFinished();
    // Not from inside the failing load's own report.
    QMetaObject::invokeMethod(
        this, [this, name] { prepareLocalWebkitPage(name, kPortalSize); }, Qt::QueuedConnection);
}

// Keeps what the error page will need: the address, which closeFor loads again on "refresh", and
// the description, filed under the error. A repeated error replaces its earlier description, so
// the page lists it once.
void WYXModalInteractive::onNetworkErrorSignal(QUrl url, QString description, QString error) {
    if (!isPortalError(url)) return;
    networkErrorUrl = url;
    connectionErrors.insert(error, description);
    showErrorPage("ssoConnectionError");
}

// Entries add up over several reports until the page fetches them through jsGetSsoCertErrors. The
// address is simply the latest one, and it is the one that "accept" in closeFor will trust.
void WYXModalInteractive::onSsoCertErrorsSignal(QUrl url, QMap<QString, QString> iMap) {
    if (!isPortalError(url)) return;
    certificateErrorUrl = url;
    for (auto it = iMap.cbegin(); it != iMap.cend(); ++it) certificateErrors.insert(it.key(), it.value());
    showErrorPage("ssoCertError");
}

// Both the page's set-up and the timer's handler. Each run asks about the attach task if its
// address is known, then starts the timer again while the modal is open, so polling ends by itself
// after a close.
void WYXModalInteractive::preparePassphraseRequiredDialog() {
    if (!attachFolderStatusUrl.isEmpty()) m_model->checkAttachFolderStatusRequest(attachFolderStatusUrl);
    resize(kPassphraseSize);
    ui->pushButtonModalInteractiveClose->hide();
    ui->stackedWidget->setCurrentWidget(ui->pageInitializationRequiredExists);
    if (isOpened()) m_passphrasePoll.start();
}

// The request only starts the attach task. attachFolderResponse delivers the address to ask at,
// and the poll started here then follows the task's progress.
void WYXModalInteractive::on_pushButtonInitRequired_clicked() {
    ui->labelInitRequiredStatus->clear();
    m_model->attachFolderRequest(ui->lineEditPassphrase->text());
    m_passphrasePoll.start();
}

void WYXModalInteractive::showWrongPassphrase() {
    ui->labelInitRequiredStatus->setText(tr("IDS_WRONG_PASSPHRASE"));
    AgentUtils::setWidgetProperty(ui->labelInitRequiredStatus, "status", "error");
    ui->pushButtonInitRequired->setEnabled(true);
}

void WYXModalInteractive::attachFolderResponse(bool success, QString attachFolderStatusURL) {
    // An empty address stops preparePassphraseRequiredDialog from asking, so a refused attempt
    // does not go on reporting the status of an earlier task.
    attachFolderStatusUrl = success ? attachFolderStatusURL : QString();
    if (!success) showWrongPassphrase();
}

// A failed request says nothing about the passphrase and is left to the next poll. "completed"
// with "OK" shows no error, "completed" with any other result does, and so does "failed" whatever
// the result; a login status other than these two changes nothing.
void WYXModalInteractive::checkAttachFolderStatusResponse(bool success, QString loginStatus, QString statusResult) {
    if (!success) return;
    // A task that failed outright says no more than a refused passphrase.
    const bool refused = loginStatus == QLatin1String("completed") && statusResult != QLatin1String("OK");
    if (refused || loginStatus == QLatin1String("failed")) showWrongPassphrase();
}

void WYXModalInteractive::prepareInitializeRequiredDialog() {
    resize(kPassphraseSize);
    if (m_model->getParam("BackupPassphraseProtectionPolicy", false) == QLatin1String("Required")) {
        // click() also runs the slot that enables the passphrase fields; merely hiding the choice
        // would leave them as they were. With both buttons gone the fields move up to 70, and
        // restoreToDefault puts them back at 90 and shows the buttons again.
        ui->radioButtonUseOwnSecret->click();
        ui->radioButtonUseOwnSecret->hide();
        ui->radioButtonUseAutoEnc->hide();
        ui->widgetOwnPasshphrase->move(ui->widgetOwnPasshphrase->x(), 70);
    }
    ui->stackedWidget->setCurrentWidget(ui->pageInirializationRequired);
}

void WYXModalInteractive::on_radioButtonUseAutoEnc_clicked() {
    for (QWidget* widget : {static_cast<QWidget*>(ui->lineEditInitPassphrase),
                            static_cast<QWidget*>(ui->lineEditInitRetypePassphrase),
                            static_cast<QWidget*>(ui->labelInitPassphrase),
                            static_cast<QWidget*>(ui->labelInitRetypePassphrase)})
        widget->setEnabled(false);
}

void WYXModalInteractive::on_radioButtonUseOwnSecret_clicked() {
    for (QWidget* widget : {static_cast<QWidget*>(ui->lineEditInitPassphrase),
                            static_cast<QWidget*>(ui->lineEditInitRetypePassphrase),
                            static_cast<QWidget*>(ui->labelInitPassphrase),
                            static_cast<QWidget*>(ui->labelInitRetypePassphrase)})
        widget->setEnabled(true);
}

void WYXModalInteractive::showInitStatusError(const QString& text) {
    ui->labelInitStatus->setText(text);
    AgentUtils::setWidgetProperty(ui->labelInitStatus, "status", "error");
}

// With automatic encryption there is nothing to check and the choice is saved at once. An own
// passphrase must first match its repetition and is then judged by the agent. Two empty fields
// match, so refusing an empty passphrase is left to that answer.
void WYXModalInteractive::on_pushButtonInitialize_clicked() {
    ui->labelInitStatus->clear();
    if (!ui->radioButtonUseOwnSecret->isChecked()) {
        savePasshprase();
        return;
    }
    const QString passphrase = ui->lineEditInitPassphrase->text();
    if (passphrase != ui->lineEditInitRetypePassphrase->text()) {
        showInitStatusError(tr("IDS_PASSPHRASE_MISMATCH"));
        return;
    }
    // The callback is given as text, so the compiler does not notice if the slot is renamed; both
    // names have to change together.
    m_model->dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::PostOperation,
                                          "/status/services/", FormatXml::formatIsPassphraseValid(passphrase), this,
                                          "isPassphraseValidCallback"));
}

void WYXModalInteractive::on_lineEditInitPassphrase_returnPressed() { on_pushButtonInitialize_clicked(); }

void WYXModalInteractive::on_lineEditInitRetypePassphrase_returnPressed() { on_pushButtonInitialize_clicked(); }

// Saves only on an explicit "true". A missing answer, a missing attribute or an exception counts
// as a refusal, and the modal stays open with an error text.
void WYXModalInteractive::isPassphraseValidCallback(ResponseContainer response, RequestContainer) {
    std::string valid;
    std::string rc;
    try {
        const DataSet answer = response.m_data;
        if (answer != DataSet::NullDataSet) {
            DataSet isValid = answer.getAttributeNoThrow("isValid");
            if (isValid != DataSet::NullDataSet) valid = isValid.value("");
            DataSet code = answer.getAttributeNoThrow("validPassphraseRC");
            if (code != DataSet::NullDataSet) rc = code.value("");
        }
    } catch (const std::exception&) {
        // The flag may already have been read as "true" when reading the code throws; clearing it
        // keeps a half-read answer from being accepted.
        valid.clear();
    }
    if (valid == "true") {
        savePasshprase();
        return;
    }
    const struct {
        const char* rc;
        const char* key;
    } texts[] = {
        {"FailedToGetUser", QT_TR_NOOP("IDS_INVALID_PASSPHRASE_FAILED_TO_GET_USER")},
        {"InvalidLength", QT_TR_NOOP("IDS_INVALID_PASSPHRASE_INVALID_LENGTH")},
        {"InvalidContent", QT_TR_NOOP("IDS_INVALID_PASSPHRASE_INVALID_CONTENT")},
        {"ContainUser", QT_TR_NOOP("IDS_INVALID_PASSPHRASE_CONTAIN_USER")},
    };
    // Used when the code is empty or not in the table. "InvalidLength", for example, replaces it
    // with the text about length.
    const char* key = QT_TR_NOOP("IDS_INVALID_PASSPHRASE");
    for (const auto& text : texts)
        if (rc == text.rc) key = text.key;
    showInitStatusError(tr(key));
}

// Keeps the choice in members as well as emitting it, because the revert button restores from
// them. The signal goes out before the modal closes.
void WYXModalInteractive::savePasshprase() {
    folderType = ui->radioButtonUseAutoEnc->isChecked() ? eRecoverableKeyEncryption : eSecretKeyEncryption;
    savedPassphrase = ui->lineEditInitPassphrase->text();
    emit createFolderInfoChangedSignal(folderType, savedPassphrase);
    close();
}

// Returns the form to the last saved choice. Before any save that is automatic encryption with
// empty fields, the members' initial values. The radio buttons are clicked rather than checked so
// that their slots also enable or disable the fields.
void WYXModalInteractive::on_pushButtonInitRevert_clicked() {
    ui->lineEditInitPassphrase->setText(savedPassphrase);
    ui->lineEditInitRetypePassphrase->setText(savedPassphrase);
    if (folderType == eSecretKeyEncryption)
        ui->radioButtonUseOwnSecret->click();
    else
        ui->radioButtonUseAutoEnc->click();
    close();
}

void WYXModalInteractive::prepareReplacementConfirm(const QString& name) {
    resize(kReplacementSize);
    // The translated text needs a %1 where the name is to appear.
    ui->labelReplaceAreYouSure->setText(tr("IDS_ARE_YOU_SURE_REPLACE").arg(name));
    ui->stackedWidget->setCurrentWidget(ui->pageReplacementConfirm);
}

// done() sets the result and hides the dialog without a close event, so one is sent by hand for
// whatever handles closing. The refresh then prepares the page again with the stored name.
void WYXModalInteractive::answerReplacement(int result) {
    done(result);
    QCloseEvent event;
    QCoreApplication::sendEvent(this, &event);
    refresh();
}

void WYXModalInteractive::on_pushButtonReplaceOk_clicked() { answerReplacement(1); }

void WYXModalInteractive::on_pushButtonReplaceCancel_clicked() { answerReplacement(0); }

void WYXModalInteractive::on_pushButtonModalInteractiveClose_clicked() { closeWindow(); }

// Qt calls this for the Escape key, which therefore gets the same clean-up as the close button.
void WYXModalInteractive::reject() { closeWindow(); }

// The full way out: it abandons a sign-in or certificate question as well as closing. The page has
// to be tested before currentPage is overwritten, and currentPage is overwritten before the view
// is emptied, so that an about:blank report cannot pass for a finished schedule or file page.
void WYXModalInteractive::closeWindow() {
    if (currentPage == PortalSignInPage || currentPage == CertificateErrorPage) {
        m_model->serverConnection.reset();
        m_webPage->cleanAllCookies();
    }
    currentPage = ClearViewPage;
    clearWebView();
    // An address accepted despite its certificate errors is trusted only until the window is
    // closed.
    networkHandler->trustedUrl.clear();
    close();
    refresh();
}

void WYXModalInteractive::clearWebView() { ui->webView->setHtml("<html></html>", QUrl()); }

// Agent pages signal that they are done by going to about:blank; other addresses are ignored. The
// two signals depend on currentPage, so they are emitted before it is changed. NoPage is left as
// it is, which keeps the queued refresh from emptying the view once more.
void WYXModalInteractive::urlChangedEvent(QUrl url) {
    if (url.toString() != QLatin1String("about:blank")) return;
    if (currentPage == SchedulePage) emit scheduleInfoChangedSignal();
    if (currentPage == BackupFilesPage) emit selectFoldersForBackupChangedSignal();
    if (currentPage != NoPage && currentPage != ClearViewPage) currentPage = ClearViewPage;
    close();
    // The view may not be emptied while it is still navigating.
    QMetaObject::invokeMethod(this, &WYXModalInteractive::refresh, Qt::QueuedConnection);
}

// Besides emptying the fields, this undoes the layout that prepareInitializeRequiredDialog applies
// when a passphrase is required: both choices are visible again and the fields sit at 90 instead
// of 70.
void WYXModalInteractive::restoreToDefault() {
    ui->lineEditPassphrase->clear();
    ui->labelInitRequiredStatus->clear();
    ui->lineEditInitPassphrase->clear();
    ui->lineEditInitRetypePassphrase->clear();
    ui->labelInitStatus->clear();
    ui->radioButtonUseAutoEnc->click();
    ui->radioButtonUseAutoEnc->show();
    ui->radioButtonUseOwnSecret->show();
    ui->widgetOwnPasshphrase->move(ui->widgetOwnPasshphrase->x(), 90);
    close();
}

void WYXModalInteractive::retranslate() {
    ui->retranslateUi(this);
    m_webPage->retranslate();
    alignText();
}

void WYXModalInteractive::resizeEvent(QResizeEvent* event) {
    // The button sits 17 pixels in from the right edge and slightly above the top: at a width of
    // 440 its x is 423. The stacked pages and the view are given the window's full size by hand.
    ui->pushButtonModalInteractiveClose->move(event->size().width() - 17, -3);
    ui->stackedWidget->resize(event->size());
    ui->webView->resize(event->size());
}

void WYXModalInteractive::showEvent(QShowEvent* event) {
    moveToCenter();
    WyxModal::showEvent(event);
}

void WYXModalInteractive::jsClose(QString reason, QString) {
    // The page's script is still running: its document must outlive the call.
    QMetaObject::invokeMethod(this, [this, reason] { closeFor(reason); }, Qt::QueuedConnection);
}

void WYXModalInteractive::closeFor(const QString& reason) {
    // Copied once, so the branch keeps to the state the page was answering for even if a call
    // below changes the controller's state.
    const serviceControler::WYXStat state = m_model->currentState;
    ServerConnection& connection = m_model->serverConnection;
    switch (state) {
        case serviceControler::wyxStatUntrustedLogin:
        case serviceControler::wyxStatUntrustedSSOConnect:
            if (reason == QLatin1String("ok")) {
                // Set before login or trustedSSOConnect, so that the new attempt already finds the
                // certificate trusted.
                connection.m_trustCertificate = true;
                if (state == serviceControler::wyxStatUntrustedLogin) {
                    connection.login(QString(""));
                    connection.m_resolvingAfterTrust = true;
                } else {
                    emit trustedSSOConnect(true);
                    // closeWindow is not used here: on the certificate page it would reset the
                    // connection that has just been given its trust.
                    currentPage = ClearViewPage;
                    close();
                    refresh();
                }
            } else if (reason == QLatin1String("cancel")) {
                closeWindow();
            }
            // Done for every reason and only after the reason has been handled, so a later
            // certificate page does not show an answer that has already been dealt with.
            connection.m_loginCertificateError.clear();
            connection.m_identifyCertificateError.clear();
            break;
        case serviceControler::wyxStatWebSsoActivation:
            if (reason == QLatin1String("refresh")) {
                m_webPage->showLoadingOnNextLoad();
                prepareWebkitPage(networkErrorUrl.toString(), kPortalSize);
            } else if (reason == QLatin1String("deny")) {
                // Refusing the certificate withdraws the trusted address and closes, but unlike
                // closeWindow it leaves the connection and the cookies as they are.
                networkHandler->trustedUrl.clear();
                currentPage = ClearViewPage;
                close();
                refresh();
            } else if (reason == QLatin1String("accept")) {
                // The address must be trusted before it is loaded again, or the same certificate
                // errors would be reported anew.
                networkHandler->trustedUrl = certificateErrorUrl;
                m_webPage->showLoadingOnNextLoad();
                prepareWebkitPage(certificateErrorUrl.toString(), kPortalSize);
            } else {
                closeWindow();
            }
            break;
        case serviceControler::wyxStatReplacementRestoreChoose:
            // Both answers move the wizard on to another step; any other reason just closes the
            // modal.
            if (reason == QLatin1String("ok")) m_model->setSetupWizardStatusRequest("backupSetup");
            if (reason == QLatin1String("cancel")) m_model->setSetupWizardStatusRequest("replacementRestoreIntroduction");
            close();
            break;
        default:
            closeWindow();
            break;
    }
}

QString WYXModalInteractive::folderSelectedScript(const QString& snippet, const QString& chosenPath) {
    // The agent's form of a local path; a colon in a folder name is kept.
    QString script = snippet;
    // The snippet must hold %1 without quotes, since the literal brings its own: pick(%1) with
    // /home/docs becomes pick("/root//home/docs"). replace does not look at inserted text again,
    // so a folder whose name contains %1 is kept intact.
    return script.replace("%1", scriptStringLiteral("/root/" + chosenPath));
}

void WYXModalInteractive::jsOpenDirectoryDialog(QString fnOnFolderSelected) {
    // Where a person keeps the files to back up, not the tray's working folder.
    QFileDialog dialog(nullptr, QString(), QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    // On a cancelled dialog the snippet is not run at all, so the page gets no call to tell it so.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString script = folderSelectedScript(fnOnFolderSelected, dialog.selectedFiles().first());
    ui->webView->page()->mainFrame()->evaluateJavaScript(script);
}

// Gives the certificate page the raw answer, the same one setPage parsed to choose the window
// size.
QString WYXModalInteractive::jsGetAttachAndSaveBgTaskXml() { return heldCertificateAnswer(); }

// Writes one obj per entry, ordered by title as QMap keeps its keys, with the title and the text
// as two att elements. The writer escapes special characters; an empty map gives an empty list and
// not an empty string.
QString WYXModalInteractive::errorListXml(const QMap<QString, QString>& errors) {
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.writeStartDocument("1.0");
    writer.writeStartElement("list");
    for (auto it = errors.cbegin(); it != errors.cend(); ++it) {
        writer.writeStartElement("obj");
        const std::pair<const char*, QString> members[] = {{"errorTitle", it.key()}, {"errorText", it.value()}};
        for (const auto& member : members) {
            writer.writeStartElement("att");
            writer.writeAttribute("id", member.first);
            writer.writeTextElement("val", member.second);
            writer.writeEndElement();
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    // Removes the line breaks that auto-formatting adds; any inside a title or text go as well.
    return xml.remove('\n');
}

// Handing the errors out also empties the store, so the next failure starts a new list. A page
// that asks twice gets an empty list the second time and should keep the first answer.
QString WYXModalInteractive::jsGetSsoConnectionErrors() {
    const QString xml = errorListXml(connectionErrors);
    connectionErrors.clear();
    return xml;
}

// Reads once and empties, like jsGetSsoConnectionErrors. certificateErrorUrl is kept, because
// "accept" still needs it after the page has fetched the list.
QString WYXModalInteractive::jsGetSsoCertErrors() {
    const QString xml = errorListXml(certificateErrors);
    certificateErrors.clear();
    return xml;
}
