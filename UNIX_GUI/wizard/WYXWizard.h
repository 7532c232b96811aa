#pragma once
// The setup wizard: one window whose page follows the overall state the
// model derives from the agent (server choice, sign-in, replacement,
// re-authentication, welcome, backup set-up, restore offer), with the
// loading modal and the interactive modal over it. It never decides where
// the user is: it moves the agent only through requests (server check,
// sign-in, login-status poll, setup-wizard word) and asks the frame to
// re-evaluate the state through refreshWYXState().
//
// GUI thread only. The model and the settings are borrowed and outlive the
// wizard; the form, both modals, the timers and the spinner are its own.
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/tray/TrayMetaTypes.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/WYXMainDialog.h"
#include "UNIX_GUI/windows/WYXModalLoding.h"
#include "UNIX_GUI/wizard/Ui_WYXWizard.h"
#include "UNIX_GUI/wizard/WYXModalInteractive.h"

#include <QGraphicsOpacityEffect>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

class GifAnimation;
class QHideEvent;
class QShowEvent;
class SettingsCache;

class WYXWizard : public WYXMainDialog {
    Q_OBJECT
public:
    WYXWizard(QWidget* parent, serviceControler* controller, SettingsCache* settings);
    ~WYXWizard() override;

    // Selects and prepares the page and the modals of the model's state.
    void refresh(int) override;
    void setCurrent(bool current) override;
    // Collects a pending sign-in result, forgets the page and hides.
    void finish() override;
    void retranslate();
    void signoutWyx();
    void updateProxyConfiguration();
    void openWYXWizard() { showDialog(); }
    // Each modal is visible exactly while it is opened.
    void refreshModalsVisibility();
    void setShowNotifyOnCompleteConfiguration(bool show);

    const Ui_WYXWizard& form() const { return *ui; }
    WYXModalInteractive& interactiveModal() { return m_modalInteractive; }
    WYXModalLoding& loadingModal() { return m_modalLoading; }
    const QTimer& reAuthenticationTimer() const { return m_reAuthTimer; }
    int reAuthenticationRetryInterval() const { return m_reAuthRetryInterval; }
    // The files request's timer: 2 s after an answer, 10 s after a request.
    const QTimer& selectFoldersTimer() const { return m_selectFoldersTimer; }
    int currentPageIndex() const { return m_currentPageIndex; }

    // Files that exceed no limit wait this long for an answer before the
    // request is sent again, so a lost answer does not stop the summary.
    static constexpr int kSelectFoldersRefreshMs = 2000;
    static constexpr int kSelectFoldersUnansweredMs = 10000;

signals:
    void refreshWYXState();
    void signoutActionSignal();
    // The account's previous sign-in in ISO 8601 form, or empty.
    void lastLoggedInSignal(QString lastLogin);

public slots:
    void modalChangedVisibility(bool visible);
    void getSessionResponse(bool success);

    // Server choice, sign-in, replacement, re-authentication.
    void on_pushButtonChooseServer_clicked(bool trust);
    void on_lineEditChooseServer_returnPressed();
    void on_pushButtonChooseServerAdvanced_clicked();
    void on_pushButtonSignin_clicked();
    void on_lineEditSigninUsername_returnPressed();
    void on_lineEditSigninPassword_returnPressed();
    void on_lineEditSigninUsername_cursorPositionChanged();
    void on_lineEditSigninPassword_cursorPositionChanged();
    void on_pushButtonSigninBack_clicked();
    void on_radioNewComputer_clicked();
    void on_radioReplaceComputer_clicked();
    void on_pushButtonActivatingContinue_clicked();
    void on_pushButtonReAuthenticationRequiredRetry_clicked();
    void on_TimeoutReAuthenticationRequired();
    void checkLoginStatus();
    void checkLoginStatus(QString loginURL);
    void isWebSsoCallBack(ResponseContainer theResponse, RequestContainer theRequest);
    void loginStatusCallBack(ResponseContainer theResponse, RequestContainer theRequest);

    // Welcome, backup set-up, restore offer.
    void on_pushButtonWelcomNext_clicked();
    void on_pushButtonSetupBackup_clicked();
    void on_pushButtonWizardClose_clicked();
    void on_pushButtonEncryption_clicked();
    void on_pushButtonSchedule_clicked();
    void on_pushButtonSelectFolders_clicked();
    void on_pushButtonNotNow_clicked();
    void on_pushButtonContinueToRestore_clicked();
    void on_pushButtonSkipRestore_clicked();
    void getSelectFoldersForBackupResponse(DataSet dsFiles);
    void getQuotaDataResponse(DataSet dsQuota);
    void createFolderResponse(bool success, QString resDesc);
    void scheduleInfoChanged();
    void selectFoldersForBackupChanged();
    void createFolderInfoChanged(E_FolderType folderType, QString passphrase);
    void selectFoldersForBackupRetry();
    void getBackupSizeCallBack(ResponseContainer theResponse, RequestContainer theRequest);

    // The schedule sentence.
    void getScheduleInfoResponse(DataSet dsSchedule);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setDefaultCssClasses();
    void makeConnections();
    void registerAlignedLabels();

    void prepareChooseServerDialog(int& pageIndex);
    void prepareSigninDialog(int& pageIndex, bool updateStatus);
    void prepareReplacementActivatingDialog(int& pageIndex);
    void prepareReAuthenticationRequiredDialog(int& pageIndex);
    void prepareWelcomeDialog(int& pageIndex);
    void prepareBackupSetupDialog(int& pageIndex);
    void prepareBeforeRestoreDialog(int& pageIndex);
    // The page of an unconnected state: fixed server, re-authentication or
    // server choice.
    void prepareUnconnectedDialog(int& pageIndex);

    void sendServerCheck(bool trust);
    void sendSelectFoldersForBackupRequest();
    void showStatus(QLabel* label, const QString& text, bool error);
    void resetEncryptionChoice();
    QString param(const char* key) const;
    QString productName() const { return param("productName"); }
    bool isState(serviceControler::WYXStat state) const { return m_model->currentState == state; }
    int indexOf(QWidget* page) const;

    std::unique_ptr<Ui_WYXWizard> ui;
    WYXModalLoding m_modalLoading;
    WYXModalInteractive m_modalInteractive;
    // Owned by widgetMask, which deletes its effect.
    QGraphicsOpacityEffect* m_maskEffect = nullptr;
    int m_currentPageIndex = -1;
    SettingsCache* m_settings;
    std::unique_ptr<GifAnimation> m_loadingAnimation;
    QMap<int, WYXModalInteractive::Page> m_presetModalPages;
    QMap<int, WYXModalInteractive::Page> m_openingModalPages;
    QList<int> m_loadingStates;

    QTimer m_reAuthTimer;
    int m_reAuthRetryInterval = 0;
    bool m_reAuthCheckRunning = false;
    QString m_storedLoginUrl;
    // A sign-in is told to the user once: its task's status is asked again
    // on each refresh, and the sign-in that follows the new-or-replacement
    // question carries on the one already told.
    QString m_toldLoginUrl;
    bool m_continuesToldSignIn = false;

    E_FolderType m_folderType = eRecoverableKeyEncryption;
    QString m_passphrase;
    bool m_quotaKnown = true;
    int64_t m_accountQuota = -1;
    int64_t m_othersUsage = 0;
    QString m_quotaText;
    QTimer m_selectFoldersTimer;
};
