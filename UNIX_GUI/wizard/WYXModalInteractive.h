#pragma once
// The setup wizard's one interactive modal: its native pages (passphrase of
// an existing protected backup, encryption choice, replacement question),
// the agent's administration pages (schedule, files, proxy, restore,
// certificate and connection errors) and the portal's web sign-in page in
// one web view, with the "qt_this" bridge through which those pages answer.
// The bridge is given only to the agent's own pages, so the portal's page
// (or whatever it navigates to) can neither trust a certificate nor read
// the held answers. Remote pages go through the agent's proxy setting;
// local pages never do. GUI thread only; the controller is borrowed.
#include "UNIX_GUI/tray/NetworkAccessManagerHandler.h"
#include "UNIX_GUI/tray/TrayMetaTypes.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/windows/UnsupportedContentHandler.h"
#include "UNIX_GUI/windows/WyxModal.h"
#include "UNIX_GUI/wizard/Ui_WYXModalInteractive.h"

#include <QMap>
#include <QNetworkProxy>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QResizeEvent;
class QShowEvent;
class WYXWebPageWithLoading;

class WYXModalInteractive : public WyxModal {
    Q_OBJECT
public:
    enum Page {
        NoPage = 0,
        PassphraseRequiredPage = 1,
        InitializationRequiredPage = 2,
        SchedulePage = 3,
        BackupFilesPage = 4,
        ProxyPage = 5,
        ReplacementConfirmPage = 6,
        RestorePage = 7,
        PortalSignInPage = 8,
        CertificateErrorPage = 9,
        ClearViewPage = 10,
    };
    Q_ENUM(Page)

    WYXModalInteractive(QWidget* parent, serviceControler* controller);
    ~WYXModalInteractive() override;

    void setPage(Page page, QString text = QString());
    void refresh();
    void restoreToDefault();
    void retranslate();
    void updateProxyConfiguration();
    void closeWindow();
    void clearWebView();
    // Loads url (a local page or not, by its host) at that window size.
    void prepareWebkitPage(const QString& url, QSize size);

    Page page() const { return currentPage; }
    const Ui_WYXModalInteractive& form() const { return *ui; }
    WYXWebPageWithLoading* webPage() const { return m_webPage; }
    NetworkAccessManagerHandler& network() const { return *networkHandler; }
    const QNetworkProxy& configuredProxy() const { return proxy; }

    // The folder dialog's answer for a page's snippet: every "%1" becomes
    // the agent's form of the path as a script string literal.
    static QString folderSelectedScript(const QString& snippet, const QString& chosenPath);
    // A map of error titles to texts as the error pages read it.
    static QString errorListXml(const QMap<QString, QString>& errors);

    Q_INVOKABLE void jsClose(QString reason, QString msg);
    Q_INVOKABLE void jsOpenDirectoryDialog(QString fnOnFolderSelected);
    Q_INVOKABLE QString jsGetAttachAndSaveBgTaskXml();
    Q_INVOKABLE QString jsGetSsoConnectionErrors();
    Q_INVOKABLE QString jsGetSsoCertErrors();

signals:
    void scheduleInfoChangedSignal();
    void selectFoldersForBackupChangedSignal();
    void createFolderInfoChangedSignal(E_FolderType folderType, QString passphrase);
    void trustedSSOConnect(bool trust);

public slots:
    void on_pushButtonInitRequired_clicked();
    void on_radioButtonUseOwnSecret_clicked();
    void on_radioButtonUseAutoEnc_clicked();
    void on_pushButtonInitialize_clicked();
    void on_pushButtonInitRevert_clicked();
    void on_lineEditInitPassphrase_returnPressed();
    void on_lineEditInitRetypePassphrase_returnPressed();
    void on_pushButtonModalInteractiveClose_clicked();
    void on_pushButtonReplaceOk_clicked();
    void on_pushButtonReplaceCancel_clicked();
    void onSignInSignal(QString urlScheme, QUrl url);
    void onNetworkErrorSignal(QUrl url, QString description, QString error);
    void onSsoCertErrorsSignal(QUrl url, QMap<QString, QString> iMap);
    void attachFolderResponse(bool success, QString attachFolderStatusURL);
    void checkAttachFolderStatusResponse(bool success, QString loginStatus, QString statusResult);
    void onProxyChangeResponse(QString proxyAddress, QString proxyPort, QString proxyUsername, QString proxyPassword,
                               QString proxyConfiguration);
    void urlChangedEvent(QUrl url);
    void isPassphraseValidCallback(ResponseContainer response, RequestContainer request);
    void reconnect();
    void preparePassphraseRequiredDialog();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void initConnections();
    void initLabels();
    void setDefaultCssClasses();
    void initWebPage();
    void prepareLocalWebkitPage(const QString& name, QSize size);
    void prepareInitializeRequiredDialog();
    void prepareReplacementConfirm(const QString& name);
    void setProxy(const QNetworkProxy& kind);
    bool isPortalError(const QUrl& url) const;
    void showErrorPage(const QString& name);
    // jsClose's action, once the page's script has returned.
    void closeFor(const QString& reason);
    void savePasshprase();
    void showInitStatusError(const QString& text);
    void showWrongPassphrase();
    // The replacement page's answer: result, a close the base records, refresh.
    void answerReplacement(int result);
    // The certificate answer the current state is about.
    QString heldCertificateAnswer() const;

    std::unique_ptr<Ui_WYXModalInteractive> ui;
    QString attachFolderStatusUrl;
    E_FolderType folderType = eRecoverableKeyEncryption;
    QString savedPassphrase;
    Page currentPage = NoPage;
    QString currentPageText;
    // A child of the modal; replaced by initWebPage.
    WYXWebPageWithLoading* m_webPage = nullptr;
    UnsupportedContentHandler contentHandler;
    std::unique_ptr<NetworkAccessManagerHandler> networkHandler;
    QMap<QString, QString> connectionErrors;
    QMap<QString, QString> certificateErrors;
    QUrl networkErrorUrl;
    QUrl certificateErrorUrl;
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    // One poll of the attach task a second, however often page 1 is set.
    QTimer m_passphrasePoll;
};
