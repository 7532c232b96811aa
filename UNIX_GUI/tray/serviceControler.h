/*
 * Declares the one object that the windows talk to, so that none of them needs to touch the
 * connection thread. Most request methods only emit a signal, because the queued connection behind
 * it does the crossing; those that must change the model or copy data first are defined in the
 * source file. The state members are rewritten in the course of one poll answer, so they fit
 * together when updateWyxInfoResponseSignal arrives. The numbers of both enums are used directly
 * in comparisons and tables, and the order of the members decides how they are built and
 * destroyed, so neither can be rearranged freely.
 */
#pragma once
// zovra-tray's model of the daemon. It owns the connection object and its
// thread, keeps every value of the status report and the start-up
// information in a parameter store, derives the task states, the overall
// state and the service status objects from them after each poll, and is
// the one way for the windows to send requests: each request operation
// emits a signal carried queued to the connection thread, each answer comes
// back as a slot call that updates the model or emits a signal of its own.
//
// Threads: the model and everything it holds but the connection object
// live on the GUI thread and are touched only there; the two threads meet
// only through queued connections. Windows read the public state members
// and write only the wizard's flags of serverConnection.
#include "UNIX_GUI/tray/CloudSyncStatus.h"
#include "UNIX_GUI/tray/DataConnection.h"
#include "UNIX_GUI/tray/DiskLevelBackupStatus.h"
#include "UNIX_GUI/tray/FileLevelBackupStatus.h"
#include "UNIX_GUI/tray/PlatformServiceController.h"
#include "UNIX_GUI/tray/ServerConnection.h"
#include "UNIX_GUI/tray/TrayMetaTypes.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <memory>

// One backup task's state as the windows show it.
enum E_BackupState : int {
    // The value while there is no connected report to read a task word from.
    backupStateNone = 0,
    backupStateIdle = 1,
    backupStateDisabled = 2,
    backupStateSuspended = 3,
    // Given only when the task's own word is not one of the six that settle the state, such as
    // "running" or "completed".
    backupStateServerNotReady = 4,
    // The values 5 to 8 are tested as a range to find out whether a task is in progress. A new
    // state placed among them would count as one too.
    backupStateRunning = 5,
    backupStateStopping = 6,
    backupStateRetrying = 7,
    backupStateWaiting = 8,
    backupStateCompleted = 9,
    backupStateStopped = 10,
    // Overrides the other values: the task is unsupported, switched off or not offered by the
    // server.
    backupStateNotAvailable = 11,
};

// QObject has to stay the first base, as Qt's meta-object compiler requires. dataRequest and
// dataResponse are the overrides through which code that knows only PlatformServiceController
// sends requests and gets answers.
class serviceControler : public QObject, public PlatformServiceController {
    Q_OBJECT
public:
    // isConnected, isConnecting, isSigningInProgress and the text table in the source file use
    // these numbers as literals, so renumbering a state means changing those as well. The values
    // 13 and 14 are not used.
    enum WYXStat {
        wyxStatUIInit = 0,
        // Follows from a failed poll, whatever connection value the store still holds.
        wyxStatServiceNotReady = 1,
        // Also the fallback for connection values that have no state of their own.
        wyxStatDisconnected = 2,
        wyxStatNotAttached = 3,
        wyxStatCredentials = 4,
        wyxStatSigningin = 5,
        wyxStatConnecting = 6,
        wyxStatIdetifyingServer = 7,
        wyxStatAuthenticating = 8,
        // This state and the next belong to sign-in mode 1 and differ only in whether a login URL
        // is known yet.
        wyxStatWebSsoActivation = 9,
        wyxStatWebSsoCredentials = 10,
        wyxStatResolvingServers = 11,
        wyxStatConnected = 12,
        // Chosen when connected with the file level, disk level and cloud sync services all off,
        // and no earlier rule applies.
        wyxStatNoServicesRegistered = 15,
        wyxStatFlbBackupInProgress = 16,
        wyxStatDlbBackupInProgress = 17,
        wyxStatRestoreInProgress = 18,
        wyxStatWelcome = 19,
        wyxStatBackupSetup = 20,
        // Takes the place of the setup page when the report says "WrongPassword"; 24 does the same
        // for the introduction to a replacement restore.
        wyxStatPassphraseRequired = 21,
        wyxStatAttachingFolder = 22,
        wyxStatReplacementActivating = 23,
        wyxStatReplacementPassphraseRequired = 24,
        wyxStatReplacementRestoreIntroduction = 25,
        wyxStatReplacementRestoreChoose = 26,
        wyxStatUntrustedLogin = 27,
        wyxStatUntrustedSSOConnect = 28,
        // Shown until m_reAuthenticationHandled is set, for example by logoutRequest.
        wyxStatDisconnectedAuthenticationRequired = 29,
    };
    Q_ENUM(WYXStat)

    // The tray's controller passes (false, true); the command modes
    // (true, false); the browser-extension host (false, false).
    serviceControler(bool autoLogout, bool trayMode);
    // Can block the calling thread: it waits for the connection thread to end, however long the
    // exchange in progress takes.
    ~serviceControler() override;
    serviceControler(const serviceControler&) = delete;
    serviceControler& operator=(const serviceControler&) = delete;

    // The parameter store.
    void updateParamData(const QString& xml, const QStringList& keys);
    // Formatted, the report's ages and countdowns ("lastRunSeconds",
    // "BMlastRunSeconds", "nextRunSeconds") stand as they are now, moved by
    // the time since the report arrived.
    QString getParam(const QString& key, bool format);
    // Takes one key, or "all" for a fixed list. Secrets are printed as stars.
    void dumpParam(const QString& which);
    // Whole seconds on the uptime clock since the last answered poll: the
    // report's counts of seconds were true then, and a poll the agent is slow
    // to answer leaves them on screen.
    qint64 reportAgeSeconds() const;

    // Zero can mean "today" as well as "not known", here and in daysSinceInstallation.
    int daysSinceLastGoodBackup();
    int daysSinceInstallation();
    bool isVdiMode();
    bool shouldPerformCloudMount();
    bool shouldShowCloudShortcuts();
    QDateTime getNotNowLastPressed() const { return notNowLastPressed; }
    void setNotNowLastPressed(const QDateTime& when) { notNowLastPressed = when; }

    // The overall state.
    void updateStates();
    // The state is assigned on every path, so its earlier value does not matter.
    void setTaskStatus(const QString& key, E_BackupState& state);
    void updateWyxStat();
    void wizardSkipUnsupportedStates();
    void setSetupWizardFinished();
    // An empty wizardStatus counts as a wizard state too, which is the case until a poll has
    // passed with the start-up information in place.
    bool isWizardState() const { return wizardStatus != QLatin1String("finished"); }
    bool isConnected() const;
    bool isConnecting() const;
    bool isSigningInProgress() const;
    QString getWyxStatusText() const;

    // Requests.
    void startStopBackupRequest(bool startBackup) { emit startStopBackupRequestSignal(startBackup); }
    void startStopBMBackupRequest(bool startBackup) { emit startStopBMBackupRequestSignal(startBackup); }
    void createFolderRequest(E_FolderType folderType, const QString& passPhrase) {
        emit createFolderRequestSignal(folderType, passPhrase);
    }
    void attachFolderRequest(const QString& passPhrase) { emit attachFolderRequestSignal(passPhrase); }
    void proxyRequest() { emit getProxyRequestSignal(); }
    void connectNowRequest() { emit connectNowRequestSignal(); }
    void checkAttachFolderStatusRequest(const QString& url) { emit checkAttachFolderStatusRequestSignal(url); }
    void setSuspendRequest(bool suspended) { emit setSuspendRequestSignal(suspended); }
    void setSuspendCumuloRequest(bool suspended) { emit setSuspendCumuloRequestSignal(suspended); }
    void logoutRequest();
    void getFoldersForRefreshRequest() { emit getFoldersForRefreshRequestSignal(); }
    // Only sends the status and leaves wizardStatus as it is; setSetupWizardFinished changes both.
    void setSetupWizardStatusRequest(const QString& status) { emit setSetupWizardStatusRequestSignal(status); }
    void getScheduleInfoRequest() { emit getScheduleInfoRequestSignal(); }
    void getSelectFoldersForBackupRequest() { emit getSelectFoldersForBackupRequestSignal(); }
    void getQuotaDataRequest() { emit getQuotaDataRequestSignal(); }
    void getBackupServerParamsRequest() { emit getBackupServerParamsRequestSignal(); }
    void viewOnlineRequest(const QString& path) { emit viewOnlineRequestSignal(path); }
    void shareThisRequest(const QString& path) { emit shareThisRequestSignal(path); }
    void includeInSyncRequest(bool enable, const QString& path) { emit includeInSyncRequestSignal(enable, path); }
    void syncFolderRequest(bool enable, const QString& path) { emit syncFolderRequestSignal(enable, path); }
    void setLanguage(const QString& guiLanguage) { emit setLanguageRequestSignal(guiLanguage); }
    void addToBackupRequest(const QStringList& files, const QStringList& folders) {
        emit addToBackupRequestSignal(files, folders);
    }
    void removeFromBackupRequest(const QStringList& files, const QStringList& folders) {
        emit removeFromBackupRequestSignal(files, folders);
    }
    void getTokenReqest() { emit getTokenReqestSignal(); }
    void getCurrentLogLevelRequest() { emit getCurrentLogLevelRequestSignal(); }
    void updateDownloadProgressRequest() { emit updateDownloadProgressRequestSignal(); }
    // Taken by value because the body is replaced by a clone before it is sent.
    void dataRequest(RequestContainer request) override;

    // Sign-in.
    void login(QString server, QString username, QString password, QString serverAtRealm, QString activationCode,
               bool getReplacementCandidates, QString deviceToReplace, bool trustCertificate);
    void loginStatusResponse(DataSet ds);
    // Empty when no sign-in is under way or its request failed.
    QString getLoginUrl() const { return loginUrl; }

    bool serviceAvailable = false;
    bool statusPolled = false;
    // Cleared by a failed poll, so the information is fetched again once the service is back.
    bool startupInfoReceived = false;
    // Tells the next updateWyxStat whether to move currentState into previousState; false after a
    // poll the windows did not hear of.
    bool shiftPreviousState = false;
    // Cleared before each poll answer; set unless the poll failed because
    // the user may not open the agent's socket.
    bool permissionOk = false;
    QString wizardStatus;
    // This pointer and the next two are set in the constructor and emptied only in the destructor,
    // so they can be used without a null test in between.
    std::unique_ptr<FileLevelBackupStatus> fileLevelStatus;
    std::unique_ptr<DiskLevelBackupStatus> diskLevelStatus;
    std::unique_ptr<CloudSyncStatus> cloudSyncStatus;
    ServerConnection serverConnection;
    // Belongs to connectionThread once that has started; from then on it is reached through
    // signals, not by direct calls.
    DataConnection dataConnection;
    QThread connectionThread;
    WYXStat currentState = wyxStatUIInit;
    WYXStat previousState = wyxStatUIInit;
    // Filled from the status report and the start-up information alike, so an attribute found in
    // both holds the value that arrived last.
    QMap<QString, QString> params;
    // 1 is not attached, 2 disconnected or waiting to retry, 3 on the way to a connection and 4
    // connected. 0 means no report yet or an unknown value.
    int connectionState = 0;
    E_BackupState flbState = backupStateNone;
    E_BackupState dlbState = backupStateNone;
    E_BackupState activeState = backupStateNone;
    // Set by the first good poll and kept through failed ones, since the store still holds that
    // report; serviceAvailable tells about the latest poll.
    bool haveStatus = false;
    QString legalInfoUrl;
    QString startupUser;
    bool isAdmin = false;
    bool signedIn = false;
    bool skipPcReplacement = false;
    QString ssoServer;
    QString constantServer;
    QString cloudSyncOpenFolderPath;
    QString loginUrl;
    // Read together with loginUrl: "running" with a URL puts signing in ahead of all other
    // not-attached states.
    QString loginStatus;
    QString guiSession;
    QDateTime notNowLastPressed;
    // The connection word of the previous pass, which shows whether "NotAttached" has just been
    // entered.
    QString lastConnected = "NotAttached";
    // Decides whether the controller announces itself in multi-user mode and whether it starts the
    // single sign-on by itself.
    bool trayMode;

public slots:
    void genSessionResponse(bool success, QString guiSession);
    void updateWyxInfoResponse(bool success, int conn_rc, QString backServiceRes);
    // Slots like this one only pass the answer on, on the GUI thread, so that windows connect to
    // the controller and never to the connection object.
    void createFolderResponse(bool success, QString resDesc) { emit createFolderResponseSignal(success, resDesc); }
    void attachFolderResponse(bool success, QString url) { emit attachFolderResponseSignal(success, url); }
    void proxyResponse(QString proxyAddress, QString proxyPort, QString proxyUsername, QString proxyPassword,
                       QString proxyConfiguration) {
        emit proxyResponseSignal(proxyAddress, proxyPort, proxyUsername, proxyPassword, proxyConfiguration);
    }
    void checkAttachFolderStatusResponse(bool success, QString loginStatus, QString statusResult) {
        emit checkAttachFolderStatusResponseSignal(success, loginStatus, statusResult);
    }
    void updateStartupInfoResponse(bool success, QString genRes);
    void getFoldersForRefreshResponse(QStringList foldersList) { emit getFoldersForRefreshResponseSignal(foldersList); }
    void getScheduleInfoResponse(DataSet dsSchedule) { emit getScheduleInfoResponseSignal(dsSchedule); }
    void getSelectFoldersForBackupResponse(DataSet dsSchedule) {
        emit getSelectFoldersForBackupResponseSignal(dsSchedule);
    }
    void getQuotaDataResponse(DataSet dsQuota) { emit getQuotaDataResponseSignal(dsQuota); }
    void getBackupServerParamsResponse(DataSet res) { emit getBackupServerParamsResponseSignal(res); }
    void viewOnlineResponse(DataSet res) { emit viewOnlineResponseSignal(res); }
    void includeInSyncResponse(DataSet res) { emit includeInSyncResponseSignal(res); }
    void shareThisResponse(DataSet res) { emit shareThisResponseSignal(res); }
    void syncFolderResponse(DataSet res) { emit syncFolderResponseSignal(res); }
    void addToBackupResponse(DataSet res) { emit addToBackupResponseSignal(res); }
    void removeFromBackupResponse(DataSet res) { emit removeFromBackupResponseSignal(res); }
    void getCurrentLogLevelResponse(DataSet res);
    void updateDownloadProgressResponse(bool success, DataSet res);
    void dataResponse(ResponseContainer response, RequestContainer request) override;
    // Called by its name, given as a string in login, so it must stay a slot and keep both
    // parameters.
    void loginCallBack(ResponseContainer theResponse, RequestContainer theRequest);
    void onCloudSyncStatusChanged() { emit cloudSyncStatusChanged(); }

signals:
    // The signals down to announceImHere go to the connection thread. They are emitted through the
    // request methods, apart from the few that the controller sends itself.
    void startStopBackupRequestSignal(bool startBackup);
    void startStopBMBackupRequestSignal(bool startBackup);
    void createFolderRequestSignal(E_FolderType folderType, QString passPhrase);
    void attachFolderRequestSignal(QString passPhrase);
    void getProxyRequestSignal();
    void connectNowRequestSignal();
    void checkAttachFolderStatusRequestSignal(QString loginStatusURL);
    void setSuspendRequestSignal(bool suspended);
    void setSuspendCumuloRequestSignal(bool suspended);
    void updateStartupInfoRequestSignal();
    void logoutRequestSignal();
    void getFoldersForRefreshRequestSignal();
    void setSetupWizardStatusRequestSignal(QString status);
    void getScheduleInfoRequestSignal();
    void getSelectFoldersForBackupRequestSignal();
    void getQuotaDataRequestSignal();
    void getBackupServerParamsRequestSignal();
    void getCurrentLogLevelRequestSignal();
    void updateDownloadProgressRequestSignal();
    void setLanguageRequestSignal(QString guiLanguage);
    void viewOnlineRequestSignal(QString path);
    void includeInSyncRequestSignal(bool enable, QString path);
    void shareThisRequestSignal(QString path);
    void syncFolderRequestSignal(bool enable, QString path);
    void addToBackupRequestSignal(QStringList files, QStringList folders);
    void removeFromBackupRequestSignal(QStringList files, QStringList folders);
    void dataRequestSignal(RequestContainer request);
    void getTokenReqestSignal();
    void announceImHere();

    // The signals from here on are for the windows and are emitted on the GUI thread, after the
    // model has taken in the answer.
    void getSessionResponseSignal(bool success);
    void updateWyxInfoResponseSignal(bool success);
    void createFolderResponseSignal(bool success, QString resDesc);
    void attachFolderResponseSignal(bool success, QString attachFolderStatusURL);
    void proxyResponseSignal(QString proxyAddress, QString proxyPort, QString proxyUsername, QString proxyPassword,
                             QString proxyConfiguration);
    void checkAttachFolderStatusResponseSignal(bool success, QString loginStatus, QString statusResult);
    void getFoldersForRefreshResponseSignal(QStringList foldersList);
    void getScheduleInfoResponseSignal(DataSet dsSchedule);
    void getSelectFoldersForBackupResponseSignal(DataSet dsSchedule);
    void getQuotaDataResponseSignal(DataSet dsQuota);
    void getBackupServerParamsResponseSignal(DataSet res);
    void viewOnlineResponseSignal(DataSet res);
    void includeInSyncResponseSignal(DataSet res);
    void shareThisResponseSignal(DataSet res);
    void syncFolderResponseSignal(DataSet res);
    void addToBackupResponseSignal(DataSet res);
    void removeFromBackupResponseSignal(DataSet res);
    void getCurrentLogLevelResponseSignal(int val);
    // Both sizes are of the same type, so the compiler does not notice if a listener swaps them:
    // the total comes first.
    void updateDownloadProgressResponseSignal(bool success, QString fileName, int numberOfFiles,
                                              int64_t totalFilesSize, int64_t totalTransferredSize);
    void cloudSyncStatusChanged();

private:
    void initConnections();
    void applyConnectedRules();
    void applyNotAttachedRules();
    int daysSince(const QString& key);
    // A reading of the uptime clock, which changes of the system time do not affect. It means
    // something only while haveStatus is true.
    unsigned m_reportArrivedMs = 0;
};
