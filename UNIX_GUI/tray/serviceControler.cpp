/*
 * Turns the daemon's status report into one overall state for the windows, and carries requests
 * and answers between the GUI thread and the connection thread. A poll answer enters at
 * updateWyxInfoResponse, which fills the parameter store, derives the task states, refreshes the
 * service status objects and then picks the overall state; each step reads what the steps before
 * it wrote, so their order matters. A good poll that finds no start-up information asks for it,
 * and the windows are told only when a later poll finds it received. The sign-in path feeds the
 * same state: login and its callback set loginUrl, loginStatusResponse sets loginStatus, and the
 * not-attached rules combine both with the flags of serverConnection.
 */
#include "UNIX_GUI/tray/serviceControler.h"

#include "UNIX_GUI/tray/CloudUsage.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/TimeFormat.h"
#include "cli/CXml.h"
#include "cli/FormatXml.h"
#include "common/Uptime.h"

#include <QDebug>
#include <QMetaObject>

#include <string>

namespace {

// This is the time before the destructor logs that it is waiting, not a limit on the wait itself:
// the second wait has no timeout.
const int kThreadQuitMs = 3000;

// The keys dumpParam("all") lists, in its order.
const char* const kDumpedKeys[] = {
    "httpSrvPort", "serverType", "agentType", "backupShare", "loginDevName", "loginDevAddr", "serverAddr",
    "username", "connected", "taskStatus", "taskResultMsg", "lastRunSeconds", "enabled", "showIconOverlay",
    "suspended", "serverReady", "installDate", "lastGoodRunSeconds", "msg", "BMtaskStatus", "BMlastRunSeconds",
    "BMrunning", "BMtaskDescription", "BMtaskResultMsg", "BMisSupported", "ActiveStatus", "percent", "elapsedTime",
    "nextRunSeconds", "ActiveDescription", "RestoreTaskStatus", "NasUsername", "NasPassword", "BackupConfStatus",
    "BackupPassphraseProtectionPolicy", "CloudMountUsername", "CloudMountPassword", "CloudFolderService",
    "CloudSyncMode", "CloudSyncPath", "CloudFolderShortcutsShow", "upgradeStatus", "upgradeVersion",
    "serviceVersion", "GuiLanguage", "SetupWizardStatus", "showNotifyOnStart", "showNotifyOnEnd",
    "showNotifyOnFail", "showNotifyOnCompleteConfiguration", "showNotifyOnSync", "timeoutNotifyOnSync",
    "delayNotifyOnSync", "MyHostName", "delayDownloadProgressNotification",
};

// The report carries these secrets for the mount; the debug output never does.
bool isSecret(const QString& key) { return key == "NasPassword" || key == "CloudMountPassword"; }

// The state is a serviceControler::WYXStat value written as a plain number, and the key is what
// tr() looks up.
struct StatusText {
    int state;
    const char* key;
};

// States 16 and 17 share one text on purpose of display: both are a backup in progress. States
// without a row, such as 9, 10, 21 and 23 to 28, get the "IDS_UNDEFINED" text from
// getWyxStatusText.
const StatusText kStatusTexts[] = {
    {0, "IDS_INITIALIZING"},
    {1, "IDS_SERVICE_ISR_RUNNING"},
    {2, "IDS_NOT_CONNECTED_TO_SERVER"},
    {3, "IDS_NOT_ATTACHED"},
    {4, "IDS_CREDENTIALS"},
    {5, "IDS_SIGNING_IN"},
    {6, "IDS_CONNECTING_TO_SERVER"},
    {7, "IDS_IDENTIFYING_SERVER"},
    {8, "IDS_AUTHENTICATING"},
    {11, "IDS_RESOLVING_SERVER"},
    {12, "IDS_INITIALIZATION_REQUIRED"},
    {15, "IDS_NO_SERVICES_REGISTERED_HEADER"},
    {16, "IDS_BACKUP_IN_PROGRESS"},
    {17, "IDS_BACKUP_IN_PROGRESS"},
    {18, "IDS_RESTORE_IN_PROGRESS"},
    {19, "IDS_WELCOME"},
    {20, "IDS_BACKUP_SETUP"},
    {22, "IDS_ATTACHING_FOLDER"},
    {29, "IDS_DISCONNECT_AUTHENTICATION"},
};

// The line and function come from the caller because __LINE__ has to expand at the call; __FILE__
// expands here and so names this source file for every message.
void logAt(GuiLogger::LogPriority priority, int line, const char* function, const QString& message) {
    GuiLogger::GetInstance().write(priority, __FILE__, QString::number(line), function, message);
}

// Passing the length keeps text after an embedded null byte. The length is narrowed to int, so the
// text must stay under 2 GiB.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

// Members are built in the order the header declares them, so serverConnection gets a pointer to a
// controller whose dataConnection, parameter store and states do not exist yet; it can keep the
// pointer but must not use those during its own construction.
serviceControler::serviceControler(bool autoLogout, bool trayMode)
    : fileLevelStatus(std::make_unique<FileLevelBackupStatus>()),
      diskLevelStatus(std::make_unique<DiskLevelBackupStatus>()),
      cloudSyncStatus(std::make_unique<CloudSyncStatus>()),
      serverConnection(this),
      dataConnection(autoLogout),
      trayMode(trayMode) {
    CloudUsage::GetInstance()->setPlatformServiceController(this);
    // From here on, slots of dataConnection reached through signals run on the connection thread.
    // Direct calls to it are sound only until the thread starts, which is why the channel name is
    // set before that.
    dataConnection.moveToThread(&connectionThread);
    // The signal is emitted on the new thread, where dataConnection now lives, so start runs there
    // and what it creates belongs to that thread.
    connect(&connectionThread, &QThread::started, &dataConnection, &DataConnection::start);
    // The thread's own last act: its timers end where they were made.
    connect(&connectionThread, &QThread::finished, &dataConnection, &DataConnection::stop, Qt::DirectConnection);
    QString channelName;
    // isMultiUserMode fills channelName through its reference argument, so the name is used only
    // when the call answers true.
    if (PlatformFactory::GetEventHandler().isMultiUserMode(channelName)) {
        dataConnection.setBackupConnChannelName(channelName);
        if (trayMode) {
            connect(this, &serviceControler::announceImHere, &dataConnection, &DataConnection::announceImHere);
            // The thread is not running yet, so this call waits in its event queue. It is
            // delivered once the event loop begins, which is after start has run.
            emit announceImHere();
        }
    }
    // All connections are made before the thread starts, so no early answer can be emitted with
    // nobody listening.
    initConnections();
    lastConnected = "NotAttached";
    connectionThread.start();
}

serviceControler::~serviceControler() {
    // quit only asks the event loop to end; a slot already running on the connection thread
    // finishes first. The thread must have ended before the members go, because dataConnection
    // would otherwise be destroyed while in use, and destroying a running QThread aborts the
    // program.
    connectionThread.quit();
    if (!connectionThread.wait(kThreadQuitMs)) {
        // An exchange in progress ends within the client's answer limit;
        // killing the thread could leave the client's locks held.
        logAt(GuiLogger::LogPriorityWarning, __LINE__, "~serviceControler",
              "Waiting for the daemon connection's exchange to end");
        connectionThread.wait();
    }
    // Another controller may have registered itself since this one did. Clearing the pointer only
    // when it is still this object leaves the newer registration in place.
    if (CloudUsage::GetInstance()->platformServiceController() == this)
        CloudUsage::GetInstance()->setPlatformServiceController(nullptr);
    // Left to the automatic order, these three would be destroyed after the parameter store and
    // serverConnection, since they are declared before them. Ending them here means the controller
    // they are handed in update is still whole while they go.
    fileLevelStatus.reset();
    cloudSyncStatus.reset();
    diskLevelStatus.reset();
}

void serviceControler::initConnections() {
    // Queued connections copy their arguments through Qt's meta-type system, so the tray's own
    // types must be known before any signal carries one across.
    registerTrayMetaTypes();
    DataConnection* c = &dataConnection;
    // These are the answers. The sender's slots run on the connection thread and the controller
    // lives on the GUI thread, so Qt queues each call and the model is changed only between other
    // GUI events.
    connect(c, &DataConnection::genSessionResponseSignal, this, &serviceControler::genSessionResponse);
    connect(c, &DataConnection::updateWyxInfoResponseSignal, this, &serviceControler::updateWyxInfoResponse);
    connect(c, &DataConnection::createFolderResponseSignal, this, &serviceControler::createFolderResponse);
    connect(c, &DataConnection::attachFolderResponseSignal, this, &serviceControler::attachFolderResponse);
    // Despite its name, proxyRequestSignal carries the answer: it delivers the proxy settings to
    // proxyResponse. The request goes out as getProxyRequestSignal.
    connect(c, &DataConnection::proxyRequestSignal, this, &serviceControler::proxyResponse);
    connect(c, &DataConnection::checkAttachFolderStatusResponseSignal, this,
            &serviceControler::checkAttachFolderStatusResponse);
    connect(c, &DataConnection::updateStartupInfoResponseSignal, this, &serviceControler::updateStartupInfoResponse);
    connect(c, &DataConnection::getFoldersForRefreshResponseSignal, this,
            &serviceControler::getFoldersForRefreshResponse);
    connect(c, &DataConnection::getScheduleInfoResponseSignal, this, &serviceControler::getScheduleInfoResponse);
    connect(c, &DataConnection::getSelectFoldersForBackupResponseSignal, this,
            &serviceControler::getSelectFoldersForBackupResponse);
    connect(c, &DataConnection::getQuotaDataResponseSignal, this, &serviceControler::getQuotaDataResponse);
    connect(c, &DataConnection::getBackupServerParamsResponseSignal, this,
            &serviceControler::getBackupServerParamsResponse);
    connect(c, &DataConnection::getCurrentLogLevelResponseSignal, this, &serviceControler::getCurrentLogLevelResponse);
    connect(c, &DataConnection::updateDownloadProgressResponseSignal, this,
            &serviceControler::updateDownloadProgressResponse);
    connect(c, &DataConnection::viewOnlineResponseSignal, this, &serviceControler::viewOnlineResponse);
    connect(c, &DataConnection::includeInSyncResponseSignal, this, &serviceControler::includeInSyncResponse);
    connect(c, &DataConnection::shareThisResponseSignal, this, &serviceControler::shareThisResponse);
    connect(c, &DataConnection::syncFolderResponseSignal, this, &serviceControler::syncFolderResponse);
    connect(c, &DataConnection::addToBackupResponseSignal, this, &serviceControler::addToBackupResponse);
    connect(c, &DataConnection::removeFromBackupResponseSignal, this, &serviceControler::removeFromBackupResponse);
    connect(c, &DataConnection::dataResponseSignal, this, &serviceControler::dataResponse);

    // These are the requests. Emitting one from the GUI thread only posts an event and returns, so
    // no result is ready when the request method ends. Posted events keep their order, so two
    // requests sent one after the other are also started in that order.
    connect(this, &serviceControler::startStopBackupRequestSignal, c, &DataConnection::startStopBackupRequest);
    connect(this, &serviceControler::startStopBMBackupRequestSignal, c, &DataConnection::startStopBMBackupRequest);
    connect(this, &serviceControler::createFolderRequestSignal, c, &DataConnection::createFolderRequest);
    connect(this, &serviceControler::attachFolderRequestSignal, c, &DataConnection::attachFolderRequest);
    connect(this, &serviceControler::getProxyRequestSignal, c, &DataConnection::getProxyRequest);
    connect(this, &serviceControler::connectNowRequestSignal, c, &DataConnection::connectNowRequest);
    connect(this, &serviceControler::checkAttachFolderStatusRequestSignal, c,
            &DataConnection::checkAttachFolderStatusRequest);
    connect(this, &serviceControler::setSuspendRequestSignal, c, &DataConnection::setSuspendRequest);
    connect(this, &serviceControler::setSuspendCumuloRequestSignal, c, &DataConnection::setSuspendCumuloRequest);
    connect(this, &serviceControler::updateStartupInfoRequestSignal, c, &DataConnection::updateStartupInfoRequest);
    connect(this, &serviceControler::logoutRequestSignal, c, &DataConnection::logoutRequest);
    connect(this, &serviceControler::getFoldersForRefreshRequestSignal, c,
            &DataConnection::getFoldersForRefreshRequest);
    connect(this, &serviceControler::setSetupWizardStatusRequestSignal, c,
            &DataConnection::setSetupWizardStatusRequest);
    connect(this, &serviceControler::getScheduleInfoRequestSignal, c, &DataConnection::getScheduleInfoRequest);
    connect(this, &serviceControler::getSelectFoldersForBackupRequestSignal, c,
            &DataConnection::getSelectFoldersForBackupRequest);
    connect(this, &serviceControler::getQuotaDataRequestSignal, c, &DataConnection::getQuotaDataRequest);
    connect(this, &serviceControler::getBackupServerParamsRequestSignal, c,
            &DataConnection::getBackupServerParamsRequest);
    connect(this, &serviceControler::getCurrentLogLevelRequestSignal, c, &DataConnection::getCurrentLogLevelRequest);
    connect(this, &serviceControler::updateDownloadProgressRequestSignal, c,
            &DataConnection::updateDownloadProgressRequest);
    connect(this, &serviceControler::setLanguageRequestSignal, c, &DataConnection::setLanguageRequest);
    connect(this, &serviceControler::viewOnlineRequestSignal, c, &DataConnection::viewOnlineRequest);
    connect(this, &serviceControler::includeInSyncRequestSignal, c, &DataConnection::includeInSyncRequest);
    connect(this, &serviceControler::shareThisRequestSignal, c, &DataConnection::shareThisRequest);
    connect(this, &serviceControler::syncFolderRequestSignal, c, &DataConnection::syncFolderRequest);
    connect(this, &serviceControler::addToBackupRequestSignal, c, &DataConnection::addToBackupRequest);
    connect(this, &serviceControler::removeFromBackupRequestSignal, c, &DataConnection::removeFromBackupRequest);
    connect(this, &serviceControler::dataRequestSignal, c, &DataConnection::dataRequest);
    connect(this, &serviceControler::getTokenReqestSignal, c, &DataConnection::getToken);

    // Sender and receiver both live on the GUI thread here, so the slot runs directly, inside the
    // call that emits the signal.
    connect(cloudSyncStatus.get(), &CloudSyncStatus::cloudSyncStatusChanged, this,
            &serviceControler::onCloudSyncStatusChanged);
}

// ---- the parameter store

void serviceControler::updateParamData(const QString& xml, const QStringList& keys) {
    const std::string text = xml.toStdString();
    // With a list of keys, only those entries are overwritten, and they hold what FindAttVal
    // returns without the xmlDecode step of the full read below.
    if (!keys.isEmpty()) {
        for (const QString& key : keys) params[key] = fromUtf8(CXml::FindAttVal(text, key.toStdString()));
        return;
    }
    // The full read merges into the store and removes nothing, so a key that a new report leaves
    // out keeps its earlier value.
    std::string name;
    std::string value;
    size_t position = 0;
    for (;;) {
        // The returned position is both the place to go on from and the end mark. It is tested
        // after the pair is stored, so a pair that arrives together with npos is still kept.
        position = CXml::GetNextAttAndVal(text, position, name, value);
        // The report's values are XML text: decoded once here, so that the
        // windows show "&" and not "&amp;".
        std::string decoded = value;
        xmlDecode(decoded);
        params[fromUtf8(name)] = fromUtf8(decoded);
        if (position == std::string::npos) break;
    }
}

QString serviceControler::getParam(const QString& key, bool format) {
    // Indexing a QMap inserts an empty entry for an unknown key, which is why this method cannot
    // be const. Callers cannot tell a missing key from an empty value.
    const QString value = params[key];
    if (!format) return value;
    // This value is a point in time, not a count of seconds gone by, so the age of the report must
    // not be added to it.
    if (key == QLatin1String("lastGoodRunSeconds")) return TimeFormat::FormatDate(value);
    const bool countdown = key == QLatin1String("nextRunSeconds");
    if (countdown || key == QLatin1String("lastRunSeconds") || key == QLatin1String("BMlastRunSeconds")) {
        bool ok = false;
        const qint64 reported = value.toInt(&ok, 10);
        // Missing, non-numeric, zero and negative values all give an empty string, so a window
        // shows nothing instead of a false zero.
        if (!ok || reported <= 0) return QString();
        // A countdown shrinks and an age grows while the report gets older. With a reported 300
        // and a report 20 seconds old, nextRunSeconds stands at 280 and lastRunSeconds at 320.
        // Once the report is 300 seconds old the countdown reaches 0 and the result is empty.
        const qint64 seconds = countdown ? reported - reportAgeSeconds() : reported + reportAgeSeconds();
        return seconds > 0 ? TimeFormat::FormatTime(QString::number(seconds), false) : QString();
    }
    if (key == QLatin1String("elapsedTime")) return TimeFormat::FormatElapsedTime(value);
    return value;
}

void serviceControler::dumpParam(const QString& which) {
    if (which != QLatin1String("all")) {
        // Values are printed unformatted, as the store holds them. An empty secret is printed
        // empty and not as stars, so the output still shows whether one is set.
        const QString value = getParam(which, false);
        qDebug().noquote() << which << "=" << (isSecret(which) && !value.isEmpty() ? QString("***") : value);
        return;
    }
    qDebug().noquote() << "= WYX SERVICE PARAMS " + QString(53, '=');
    // Only the listed keys are printed, and empty ones are skipped. A key such as
    // "CloudMountEnabled", which the code reads but the list lacks, has to be dumped by its own
    // name.
    for (const char* key : kDumpedKeys) {
        const QString value = getParam(key, false);
        if (value.isEmpty()) continue;
        qDebug().noquote() << key << "=" << (isSecret(key) ? QString("***") : value);
    }
}

// The value is read as seconds since the epoch. Zero is returned both for "today" and for a
// missing or unreadable value. daysTo counts midnights passed, not spans of 24 hours: from 23:59
// yesterday to 00:01 today is 1 day.
int serviceControler::daysSince(const QString& key) {
    bool ok = false;
    const uint seconds = getParam(key, false).toUInt(&ok, 10);
    if (!ok || seconds == 0) return 0;
    return static_cast<int>(QDateTime::fromSecsSinceEpoch(seconds).daysTo(QDateTime::currentDateTime()));
}

qint64 serviceControler::reportAgeSeconds() const {
    // The difference is cut down to whole seconds, so 2999 ms count as 2. Without the haveStatus
    // test, the initial arrival time of 0 would make the age equal to the whole uptime.
    return haveStatus ? static_cast<qint64>(rs_uptime_ms() - m_reportArrivedMs) / 1000 : 0;
}

int serviceControler::daysSinceLastGoodBackup() { return daysSince("lastGoodRunSeconds"); }

int serviceControler::daysSinceInstallation() { return daysSince("installDate"); }

bool serviceControler::isVdiMode() { return getParam("agentType", false) == QLatin1String("VDI"); }

// VDI mode asks for the mount whatever "CloudMountEnabled" says; elsewhere the value must be
// exactly "true", so a missing key means no mount.
bool serviceControler::shouldPerformCloudMount() {
    return isVdiMode() || getParam("CloudMountEnabled", false) == QLatin1String("true");
}

// VDI mode works the other way round here: it suppresses the shortcuts even when the report turns
// them on.
bool serviceControler::shouldShowCloudShortcuts() {
    return getParam("CloudFolderShortcutsShow", false) == QLatin1String("true") && !isVdiMode();
}

// ---- the status poll and the start-up information

void serviceControler::updateWyxInfoResponse(bool success, int conn_rc, QString backServiceRes) {
    // Each answer starts from false. After it, statusPolled is true whether the poll succeeded or
    // not, while serviceAvailable is true only after a good one.
    serviceAvailable = false;
    statusPolled = false;
    // A failed poll denies permission only with code -2; any other failure code leaves this true,
    // so a stopped service is not shown as a permission problem.
    permissionOk = success || conn_rc != -2;
    if (success) {
        updateParamData(backServiceRes, QStringList());
        // The arrival time is stamped together with the new values because reportAgeSeconds
        // measures from it. haveStatus has to be set before updateStates, which stops early
        // without it.
        m_reportArrivedMs = rs_uptime_ms();
        haveStatus = true;
        serviceAvailable = true;
        statusPolled = true;
        updateStates();
    } else {
        statusPolled = true;
        // A failed poll makes the start-up information stale, so the next good poll asks for it
        // again. The parameter store keeps its last values.
        startupInfoReceived = false;
    }
    // These updates come before updateWyxStat because its rules for a connected daemon read their
    // m_enabled flags.
    fileLevelStatus->update(this);
    cloudSyncStatus->update(this);
    diskLevelStatus->update(this);
    updateWyxStat();
    // The windows are not told of this poll, and previousState is held for the next one. Suppose
    // the state was 1, this poll gives 6 and the next gives 12: the windows then see a change from
    // 1 to 12. If the start-up request fails, startupInfoReceived stays false and the next good
    // poll asks again.
    if (serviceAvailable && !startupInfoReceived) {
        emit updateStartupInfoRequestSignal();
        shiftPreviousState = false;
        return;
    }
    wizardStatus = getParam("SetupWizardStatus", false);
    // Failed polls reach this line too, so the windows also hear that the service is not
    // available.
    emit updateWyxInfoResponseSignal(success);
    shiftPreviousState = true;
}

void serviceControler::updateStartupInfoResponse(bool success, QString genRes) {
    // The store is left alone on failure, and startupInfoReceived is not set, which keeps the
    // windows waiting for a later answer.
    if (!success) {
        legalInfoUrl.clear();
        startupUser.clear();
        ssoServer.clear();
        constantServer.clear();
        cloudSyncOpenFolderPath.clear();
        isAdmin = false;
        signedIn = false;
        return;
    }
    const std::string text = genRes.toStdString();
    // The lambda refers to the local text, so it must not outlive this call. The flags read
    // through it are true only for the exact word "true"; a missing attribute counts as false.
    auto read = [&text](const char* name) { return fromUtf8(CXml::FindAttVal(text, name)); };
    legalInfoUrl = read("legalInfoUrl");
    startupUser = read("user");
    isAdmin = read("isAdmin") == QLatin1String("true");
    signedIn = read("signedIn") == QLatin1String("true");
    skipPcReplacement = read("skipPcReplacement") == QLatin1String("true");
    ssoServer = read("ssoServer");
    constantServer = read("constantServer");
    cloudSyncOpenFolderPath = read("cloudSyncOpenFolderPath");
    // The same answer is also merged into the store, so its attributes can be read through
    // getParam like those of the status report.
    updateParamData(genRes, QStringList());
    // From now on a good poll goes all the way through to updateWyxInfoResponseSignal.
    startupInfoReceived = true;
    // A configured single sign-on server selects mode 2, which the not-attached and wizard rules
    // test. Only the tray starts the sign-in by itself, and only when the user is not signed in;
    // the other uses of this class just keep the server and the user name.
    if (!ssoServer.isEmpty()) {
        serverConnection.m_mode = 2;
        serverConnection.m_server = ssoServer;
        serverConnection.m_userName = startupUser;
        if (trayMode && !signedIn) serverConnection.login(QString());
    }
    logAt(GuiLogger::LogPriorityDebug, __LINE__, "updateStartupInfoResponse",
          "Update Startup info, user " + startupUser + " isAdmin=" + QString::number(isAdmin ? 1 : 0));
}

// ---- the overall state

void serviceControler::setTaskStatus(const QString& key, E_BackupState& state) {
    // These words settle the state on their own, even when the server is not ready. The array is
    // static so that it is built once and not on each call.
    static const struct {
        const char* word;
        E_BackupState state;
    } kWords[] = {
        {"running", backupStateRunning},   {"stopping", backupStateStopping},   {"retrying", backupStateRetrying},
        {"waiting", backupStateWaiting},   {"completed", backupStateCompleted}, {"stopped", backupStateStopped},
    };
    const QString value = getParam(key, false);
    for (const auto& word : kWords) {
        if (value == QLatin1String(word.word)) {
            state = word.state;
            return;
        }
    }
    // For any other word, server readiness is asked first: "disabled" with a server that is not
    // ready gives backupStateServerNotReady, and backupStateDisabled only with a ready one. An
    // empty or unknown word on a ready server counts as idle.
    if (getParam("serverReady", false) != QLatin1String("true"))
        state = backupStateServerNotReady;
    else
        state = value == QLatin1String("disabled") ? backupStateDisabled : backupStateIdle;
}

// The states are built in layers and the last assignment wins. With "connected" as "Connected",
// "BMtaskStatus" as "running", "suspended" as "true" and "BMisSupported" as "false", dlbState goes
// from running to suspended and ends as not available.
void serviceControler::updateStates() {
    connectionState = 0;
    flbState = backupStateNone;
    dlbState = backupStateNone;
    if (!haveStatus) return;
    const QString connected = getParam("connected", false);
    if (connected == QLatin1String("NotAttached")) {
        connectionState = 1;
    } else if (connected == QLatin1String("WaitNextRetry") || connected == QLatin1String("Disconnected")) {
        connectionState = 2;
    } else if (connected == QLatin1String("Connecting") || connected == QLatin1String("ResolvingServers") ||
               connected == QLatin1String("Authenticating") || connected == QLatin1String("Attaching")) {
        connectionState = 3;
    } else if (connected == QLatin1String("Connected")) {
        connectionState = 4;
        // The task words are read only while connected. In the other connection states the file
        // and disk level tasks stay at backupStateNone, unless a rule below marks them as not
        // available.
        setTaskStatus("taskStatus", flbState);
        setTaskStatus("BMtaskStatus", dlbState);
        setTaskStatus("ActiveStatus", activeState);
        if (getParam("suspended", false) == QLatin1String("true"))
            flbState = dlbState = activeState = backupStateSuspended;
    }
    // On a portal a missing "CloudBackupService" already makes the file level backup unavailable,
    // since anything but "OK" counts. The switches that follow work the other way: only an
    // explicit "false" turns a task off.
    const bool portal = getParam("serverType", false) == QLatin1String("portal");
    if (portal && getParam("CloudBackupService", false) != QLatin1String("OK")) flbState = backupStateNotAvailable;
    if (getParam("localSettingsFLBEnabled", false) == QLatin1String("false")) flbState = backupStateNotAvailable;
    if (getParam("BMisSupported", false) == QLatin1String("false")) dlbState = backupStateNotAvailable;
    if (getParam("localSettingsDLBEnabled", false) == QLatin1String("false")) dlbState = backupStateNotAvailable;
    // Outside a portal, "enabled" set to "false" overrides all that was worked out above, for all
    // three tasks.
    if (getParam("enabled", false) == QLatin1String("false") && !portal)
        flbState = dlbState = activeState = backupStateNotAvailable;
}

void serviceControler::updateWyxStat() {
    // Skipped after a poll that was held back from the windows, so that previousState still names
    // the last state before it.
    if (shiftPreviousState) previousState = currentState;
    // Once the daemon reports that it no longer asks for re-authentication, the mark is dropped,
    // so that a later demand is shown again.
    if (serverConnection.m_reAuthenticationHandled &&
        getParam("IsReAuthenticationRequiredMode", false) == QLatin1String("false"))
        serverConnection.m_reAuthenticationHandled = false;
    const QString connected = getParam("connected", false);
    // This test comes first because the store still holds "connected" from the last good poll,
    // which says nothing about a service that no longer answers.
    if (!serviceAvailable) {
        currentState = wyxStatServiceNotReady;
    } else if (connected == QLatin1String("Connected")) {
        applyConnectedRules();
    } else if (connected == QLatin1String("Connecting")) {
        currentState = wyxStatConnecting;
    } else if (connected == QLatin1String("Authenticating")) {
        currentState = wyxStatAuthenticating;
    } else if (connected == QLatin1String("ResolvingServers")) {
        // The flag stands in for this state while the daemon still reports "NotAttached" after a
        // certificate was accepted. Now the daemon reports it itself.
        serverConnection.m_resolvingAfterTrust = false;
        currentState = wyxStatResolvingServers;
    } else if (connected == QLatin1String("NotAttached")) {
        applyNotAttachedRules();
    } else {
        // This takes every value without a branch of its own, such as "Disconnected",
        // "WaitNextRetry" or an empty one.
        currentState = wyxStatDisconnected;
    }
    // Stored last, because applyNotAttachedRules compares it with "NotAttached" to notice that the
    // state was just entered.
    lastConnected = connected;
}

// The first rule that matches wins: attaching a folder, then a wizard step, then a running task,
// then the lack of services. A backup that runs during a wizard step therefore does not hide the
// wizard page.
void serviceControler::applyConnectedRules() {
    currentState = wyxStatConnected;
    loginUrl.clear();
    // This must come before the tests of wizardStatus, since it can change it to "finished" and so
    // let the later rules apply.
    wizardSkipUnsupportedStates();
    const QString confStatus = getParam("BackupConfStatus", false);
    if (getParam("serverType", false) == QLatin1String("portal") && confStatus == QLatin1String("Attaching")) {
        currentState = wyxStatAttachingFolder;
        return;
    }
    const bool wrongPassword = confStatus == QLatin1String("WrongPassword");
    if (wizardStatus == QLatin1String("replacementRestoreIntroduction")) {
        currentState = wrongPassword ? wyxStatReplacementPassphraseRequired : wyxStatReplacementRestoreIntroduction;
    } else if (wizardStatus == QLatin1String("replacementRestoreChoose")) {
        currentState = wyxStatReplacementRestoreChoose;
    } else if (wizardStatus == QLatin1String("welcome")) {
        currentState = wyxStatWelcome;
    } else if (wizardStatus == QLatin1String("backupSetup")) {
        currentState = wrongPassword ? wyxStatPassphraseRequired : wyxStatBackupSetup;
    } else if (activeState >= backupStateRunning && activeState <= backupStateWaiting) {
        // The test above relies on the enum's order: 5 to 8 are running, stopping, retrying and
        // waiting. A restore is checked first, so it is shown even when "BMrunning" is "true";
        // file level backup is what remains.
        const QString restore = getParam("RestoreTaskStatus", false);
        if (restore == QLatin1String("running") || restore == QLatin1String("stopping"))
            currentState = wyxStatRestoreInProgress;
        else if (getParam("BMrunning", false) == QLatin1String("true"))
            currentState = wyxStatDlbBackupInProgress;
        else
            currentState = wyxStatFlbBackupInProgress;
    } else if (!fileLevelStatus->m_enabled && !diskLevelStatus->m_enabled && !cloudSyncStatus->m_enabled) {
        currentState = wyxStatNoServicesRegistered;
    }
}

// The order of the tests is the ranking of the pages. A sign-in that is running hides certificate
// errors, and both hide the pages chosen by m_mode.
void serviceControler::applyNotAttachedRules() {
    ServerConnection& sc = serverConnection;
    if (previousState != currentState) sc.reset();
    // Coming from any other connection value, leftovers of an earlier sign-in are dropped before
    // the rules look at them.
    if (lastConnected != QLatin1String("NotAttached")) sc.reset();
    if (!loginUrl.isEmpty() && loginStatus == QLatin1String("running")) {
        currentState = wyxStatSigningin;
    } else if (sc.m_replacementOffered) {
        currentState = wyxStatReplacementActivating;
    } else if (!sc.m_loginCertificateError.isEmpty()) {
        currentState = wyxStatUntrustedLogin;
    } else if (!sc.m_identifyCertificateError.isEmpty()) {
        currentState = wyxStatUntrustedSSOConnect;
    } else if (sc.m_mode == 1) {
        // In mode 1 the URL decides: without one the activation page is shown, with one the page
        // for the credentials.
        currentState = loginUrl.isEmpty() ? wyxStatWebSsoActivation : wyxStatWebSsoCredentials;
    } else if (sc.m_mode == 3) {
        // Credentials already submitted outrank the wait for the server after a certificate was
        // accepted; with neither, the user is asked for credentials.
        currentState = sc.m_signInSubmitted      ? wyxStatSigningin
                       : sc.m_resolvingAfterTrust ? wyxStatResolvingServers
                                                  : wyxStatCredentials;
    } else if (sc.m_identifyingServer) {
        currentState = wyxStatIdetifyingServer;
    } else if (getParam("IsReAuthenticationRequiredMode", false) == QLatin1String("true") &&
               !sc.m_reAuthenticationHandled) {
        currentState = wyxStatDisconnectedAuthenticationRequired;
    } else if (sc.m_mode == 2 && !loginUrl.isEmpty() &&
               (loginStatus == QLatin1String("failed") || loginStatus.isEmpty())) {
        // A running sign-in was caught by the first rule, so this covers mode 2 with a URL whose
        // status is failed or not known yet. Any other status falls through to the plain
        // not-attached state.
        currentState = wyxStatSigningin;
    } else {
        currentState = wyxStatNotAttached;
        // Dropping the URL keeps a finished sign-in from being taken for a current one at the next
        // poll.
        loginUrl.clear();
    }
}

void serviceControler::wizardSkipUnsupportedStates() {
    const bool welcome = wizardStatus == QLatin1String("welcome");
    if (welcome || wizardStatus == QLatin1String("backupSetup")) {
        // The welcome and setup steps make sense only on a portal, outside mode 2 and with file
        // level backup on. The return keeps the request from being sent twice.
        if (getParam("serverType", false) != QLatin1String("portal") || serverConnection.m_mode == 2 ||
            !fileLevelStatus->m_enabled) {
            setSetupWizardFinished();
            return;
        }
    }
    const QString confStatus = getParam("BackupConfStatus", false);
    // A folder that is already attached or being configured makes the welcome page pointless; the
    // setup step is not skipped for this reason.
    if (welcome && (confStatus == QLatin1String("Attached") || confStatus == QLatin1String("Configuring")))
        setSetupWizardFinished();
}

// The local copy changes at once, without waiting for a report to confirm it, so the rules running
// in the same pass already see the wizard as finished.
void serviceControler::setSetupWizardFinished() {
    setSetupWizardStatusRequest("finished");
    wizardStatus = "finished";
}

// The numbers are WYXStat values: 12 and 15 to 18. Wizard pages such as 19 and 20 answer false
// although the daemon is connected.
bool serviceControler::isConnected() const {
    return currentState == 12 || currentState == 15 || currentState == 16 || currentState == 17 ||
           currentState == 18;
}

// State 22, attaching a folder, counts as connecting although it is chosen by the rules for a
// connected daemon.
bool serviceControler::isConnecting() const {
    return currentState == 6 || currentState == 8 || currentState == 11 || currentState == 22;
}

bool serviceControler::isSigningInProgress() const { return currentState == 5 || isConnecting(); }

QString serviceControler::getWyxStatusText() const {
    for (const StatusText& text : kStatusTexts)
        if (text.state == currentState) return tr(text.key);
    return tr("IDS_UNDEFINED");
}

// ---- requests and answers

void serviceControler::logoutRequest() {
    serverConnection.reset();
    // Set after the reset, so that the reset cannot undo it. It keeps applyNotAttachedRules from
    // asking for re-authentication right after the user signed out on purpose.
    serverConnection.m_reAuthenticationHandled = true;
    emit logoutRequestSignal();
}

void serviceControler::dataRequest(RequestContainer request) {
    // A tree is used by one thread at a time: the connection thread gets one of
    // its own, and the caller may go on changing the body it keeps.
    request.m_data = request.m_data.clone();
    // The receiver and callback name travel inside the request and come back with it, which is how
    // dataResponse knows where the answer belongs.
    emit dataRequestSignal(request);
}

void serviceControler::dataResponse(ResponseContainer response, RequestContainer request) {
    // A request sent without a callback wants no answer.
    if (request.m_callbackName.isEmpty()) return;
    QObject* receiver = request.m_receiver.data();
    // The slot is looked up by name when the answer arrives, so a misspelt name compiles and shows
    // up only in the log. It must be invokable and take both containers. It runs at once if the
    // receiver lives on this thread and is queued if it does not.
    const QByteArray callback = request.m_callbackName.toUtf8();
    if (!receiver || !QMetaObject::invokeMethod(receiver, callback.constData(), Qt::AutoConnection,
                                                Q_ARG(ResponseContainer, response),
                                                Q_ARG(RequestContainer, request)))
        logAt(GuiLogger::LogPriorityError, __LINE__, "dataResponse",
              "Answer dropped: no receiver slot " + request.m_callbackName + " for " + request.m_path);
}

void serviceControler::login(QString server, QString username, QString password, QString serverAtRealm,
                             QString activationCode, bool getReplacementCandidates, QString deviceToReplace,
                             bool trustCertificate) {
    DataSet body = FormatXml::formatLoginRequest(server, username, password, serverAtRealm, activationCode,
                                                 getReplacementCandidates, deviceToReplace, trustCertificate);
    // The answer returns through dataResponse to loginCallBack, so this string must match that
    // slot's name.
    dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PostOperation, "/status/agent",
                                 body, this, "loginCallBack"));
}

void serviceControler::loginCallBack(ResponseContainer theResponse, RequestContainer) {
    // A failed request clears the URL, so an earlier sign-in's address cannot be used. The overall
    // state follows at the next poll, when the not-attached rules read it.
    if (theResponse.m_result != 0)
        loginUrl.clear();
    else
        loginUrl = QString::fromUtf8(theResponse.m_data.value(""));
}

void serviceControler::loginStatusResponse(DataSet ds) {
    // A failed read (the sign-in's task already gone) answers no data.
    const DataSet status = ds == DataSet::NullDataSet ? ds : ds.getAttributeNoThrow("status");
    // An empty status is what the mode 2 rule treats like "failed", so losing the sign-in's task
    // does not end the signing-in state by itself.
    loginStatus = status == DataSet::NullDataSet ? QString() : QString::fromUtf8(status.value(""));
}

void serviceControler::genSessionResponse(bool success, QString session) {
    // The session is stored before the signal, so a listener can read guiSession from within its
    // slot. It is replaced on failure as well.
    guiSession = session;
    emit getSessionResponseSignal(success);
}

void serviceControler::getCurrentLogLevelResponse(DataSet res) {
    // Without a usable level no signal is sent at all, so a window must not block on this answer.
    if (res == DataSet::NullDataSet) return;
    DataSet level = res.getAttributeNoThrow("level");
    if (level == DataSet::NullDataSet) return;
    emit getCurrentLogLevelResponseSignal(level.intValue(0));
}

void serviceControler::updateDownloadProgressResponse(bool success, DataSet res) {
    // These defaults are what listeners get when the answer failed or holds no data; the signal is
    // sent in either case.
    int numberOfFiles = 0;
    std::string fileName;
    long long totalTransferredSize = 0;
    long long totalFilesSize = 0;
    if (success && res != DataSet::NullDataSet) {
        res.getOptionalIntVal("numberFilesInDownload", numberOfFiles);
        res.getOptionalStringVal("downloadFileName", fileName);
        res.getOptionalInt64Val("downloadedSize", totalTransferredSize);
        res.getOptionalInt64Val("totalDownloadSize", totalFilesSize);
    }
    // The total size goes before the transferred size, the reverse of the order in which they are
    // read above.
    emit updateDownloadProgressResponseSignal(success, fromUtf8(fileName), numberOfFiles, totalFilesSize,
                                              totalTransferredSize);
}
