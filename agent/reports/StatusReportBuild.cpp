// The flat status report: 103 keys in a fixed order, built at most once per
// clock second from the /config and /status trees, the computed /proc nodes
// of the backup and sync modules and a few module objects.
#include "agent/PortalStatus.h"
#include "agent/localBackup/CBackupListener.h"
#include "agent/reports/ModulePlaceholders.h"
#include "agent/reports/ReportTime.h"
#include "agent/reports/StatusReport.h"
#include "common/AgentVersion.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/Schema.h"

#include <cmath>

using ReportTime::now;
using ReportTime::secondsOf;

namespace {

// The schema enumeration that turns both internal status texts, the backup task's and the cloud
// sync's, into the numbers the report carries.
const char* const kInternalStatusEnum = "BgTaskInternalStatus";

// Every value of the report, at its default; written in the report's order
// by write().
struct ReportValues {
    std::string httpSrvPort;
    int httpGlobalPort = 0;
    std::string serverType;
    std::string serverName;
    std::string agentType;
    std::string backupShare;
    // True in portal mode; otherwise the appliance's own switch, or false when there are no remote
    // settings.
    bool enabled = false;
    std::string loginDevName;
    std::string loginDevAddr;
    std::string serverAddr;
    std::string username;
    std::string connected;
    std::string failedConnectionError;
    std::string taskDescription;
    std::string taskResultMsg;
    std::string taskStatus;
    std::string connDescription;
    long long lastRunSeconds = 0;
    // When the run that taskStatus describes began, and when the running
    // one began (epoch seconds, 0 when unknown): a client that started a run
    // tells it from the ones before by these.
    long long taskStartSeconds = 0;
    long long ActiveStartSeconds = 0;
    long long lastGoodRunSeconds = 0;
    bool showIconOverlay = false;
    bool suspended = false;
    // Stays true in portal mode, where only the portal link is examined.
    bool serverReady = true;
    long long installDate = 0;
    std::string displayMsg;
    std::string throughputMsg;
    // The BM values, apart from BMisSupported, are filled only while an appliance is connected; in
    // portal mode they keep these defaults.
    std::string BMtaskStatus;
    bool BMrunning = false;
    std::string BMtaskDescription;
    std::string BMtaskResultMsg;
    long long BMlastRunSeconds = 0;
    bool BMisSupported = false;
    std::string ActiveStatus;
    bool ActiveRunning = false;
    std::string percent;
    // Seconds from now, not a point in time. While the portal link is down it counts to the next
    // connection attempt instead of the next run.
    long long nextRunSeconds = 0;
    std::string elapsedTime;
    std::string ActiveDescription;
    std::string internalStatus;
    CStatusReport::TaskResult counters;
    std::string NasUsername;
    std::string NasPassword;
    // Both local switches travel as the texts "true" and "false", not as booleans, because they
    // are copied from settings or made by localTaskEnabled.
    std::string localSettingsDLBEnabled;
    std::string localSettingsFLBEnabled;
    std::string BackupConfStatus;
    std::string BackupPassphraseProtectionPolicy;
    int delayDownloadProgressNotification = 0;
    bool CloudMountEnabled = false;
    std::string CloudFolderService;
    std::string CloudFileSharing;
    std::string CloudBackupService;
    std::string CloudMountUsername;
    std::string CloudMountPassword;
    std::string CloudSyncMode;
    std::string CloudSyncPath;
    // Parallel to kServiceStatusMembers and kServiceStatusKeys: one index names the source member,
    // the value and the report key.
    std::string serviceStatus[12];
    // Reported when the sync engine gives no internal status, and outside portal mode.
    std::string cloudSyncInternal = "na";
    std::string MyFilesLocation;
    bool CloudFolderShortcutsShow = true;
    std::string cloudFolderDownSpeed;
    std::string cloudFolderUpSpeed;
    bool SupportFileVersionHistory = false;
    bool IsReAuthenticationRequiredMode = false;
    std::string ReAuthenticationServerAdd;
    bool isCachingModeEnabled = false;
    std::string upgradeStatus;
    std::string upgradeVersion;
    std::string RestoreTaskStatus;
    std::string restoreTaskMsg;
    std::string restoreHistoryMsg;
    std::string restoreHistoryRc;
    std::string GuiLanguage;
    std::string SetupWizardStatus;
    std::string copyrightOverride;
    std::string productName;
    bool showNotifyOnStart = false;
    bool showNotifyOnEnd = false;
    bool showNotifyOnFail = false;
    bool showNotifyOnCompleteConfiguration = false;
    bool showNotifyOnSync = false;
    int delayNotifyOnSync = 0;
    int timeoutNotifyOnSync = 0;
    std::string CommonWorkingDirectory;
    std::string WorkingDirectory;
    std::string MyHostName;
};

// The members of the cloud sync service status, in the report's order
// (keys 62 to 73, each "CloudSyncServiceStatus" + the capitalised name).
const char* const kServiceStatusMembers[12] = {
    "id", "uploadingFiles", "uploadingFileName", "downloadingFiles", "downloadingFileName", "onDemandFiles",
    "downloadingMetadata", "metadataSize", "totalFiles", "totalSize", "filesCheckedForDelete", "scanningFiles"};
// Must stay in step with kServiceStatusMembers. Index 1 reads "uploadingFiles" and writes
// "CloudSyncServiceStatusUploadingFiles"; an entry added to one table alone would shift values
// onto wrong keys. The length 12 is also written out in the loops and in ReportValues.
const char* const kServiceStatusKeys[12] = {
    "CloudSyncServiceStatusId", "CloudSyncServiceStatusUploadingFiles",
    "CloudSyncServiceStatusUploadingFileName", "CloudSyncServiceStatusDownloadingFiles",
    "CloudSyncServiceStatusDownloadingFileName", "CloudSyncServiceStatusOnDemandFiles",
    "CloudSyncServiceStatusDownloadingMetadata", "CloudSyncServiceStatusMetadataSize",
    "CloudSyncServiceStatusTotalFiles", "CloudSyncServiceStatusTotalSize",
    "CloudSyncServiceStatusFilesCheckedForDelete", "CloudSyncServiceStatusScanningFiles"};

// The named helpers fix the type under which a key is stored. The parameter's type picks the
// DataSet constructor, so a count passed to int64 stays 64 bits wide and a flag passed to boolean
// does not turn into a number.
void text(DataSet& report, const char* key, const std::string& value) { report.set(key, DataSet(value.c_str())); }
void int32(DataSet& report, const char* key, int value) { report.set(key, DataSet(value)); }
void int64(DataSet& report, const char* key, long long value) { report.set(key, DataSet(value)); }
void boolean(DataSet& report, const char* key, bool value) { report.set(key, DataSet(value)); }

// Sets every key on every call, also those the current mode left at their defaults. The target may
// be the object of an earlier build, so a key written only under a condition would keep showing
// its old value, for example after a change from appliance to portal mode.
void write(const ReportValues& v, DataSet& r) {
    text(r, "httpSrvPort", v.httpSrvPort);
    int32(r, "httpGlobalPort", v.httpGlobalPort);
    text(r, "serverType", v.serverType);
    text(r, "serverName", v.serverName);
    text(r, "agentType", v.agentType);
    text(r, "backupShare", v.backupShare);
    boolean(r, "enabled", v.enabled);
    text(r, "loginDevName", v.loginDevName);
    text(r, "loginDevAddr", v.loginDevAddr);
    text(r, "serverAddr", v.serverAddr);
    text(r, "username", v.username);
    text(r, "connected", v.connected);
    text(r, "failedConnectionError", v.failedConnectionError);
    text(r, "taskDescription", v.taskDescription);
    text(r, "taskResultMsg", v.taskResultMsg);
    text(r, "taskStatus", v.taskStatus);
    text(r, "connDescription", v.connDescription);
    int64(r, "lastRunSeconds", v.lastRunSeconds);
    int64(r, "taskStartSeconds", v.taskStartSeconds);
    int64(r, "ActiveStartSeconds", v.ActiveStartSeconds);
    int64(r, "lastGoodRunSeconds", v.lastGoodRunSeconds);
    boolean(r, "showIconOverlay", v.showIconOverlay);
    boolean(r, "suspended", v.suspended);
    boolean(r, "serverReady", v.serverReady);
    int64(r, "installDate", v.installDate);
    text(r, "displayMsg", v.displayMsg);
    text(r, "throughputMsg", v.throughputMsg);
    text(r, "BMtaskStatus", v.BMtaskStatus);
    boolean(r, "BMrunning", v.BMrunning);
    text(r, "BMtaskDescription", v.BMtaskDescription);
    text(r, "BMtaskResultMsg", v.BMtaskResultMsg);
    int64(r, "BMlastRunSeconds", v.BMlastRunSeconds);
    boolean(r, "BMisSupported", v.BMisSupported);
    text(r, "ActiveStatus", v.ActiveStatus);
    boolean(r, "ActiveRunning", v.ActiveRunning);
    text(r, "percent", v.percent);
    int64(r, "nextRunSeconds", v.nextRunSeconds);
    text(r, "elapsedTime", v.elapsedTime);
    text(r, "ActiveDescription", v.ActiveDescription);
    // The report carries the position in the enumeration, not the text; the neighbouring task
    // values stay texts.
    int32(r, "ActiveinternalStatus", enumOrdinal(kInternalStatusEnum, v.internalStatus));
    text(r, "ActiveTransferredFiles", v.counters.transferredFiles);
    text(r, "ActiveTransferredSize", v.counters.transferredSize);
    text(r, "ActiveTotalFiles", v.counters.totalFiles);
    text(r, "ActiveTotalSize", v.counters.totalSize);
    text(r, "ActiveSyncedFiles", v.counters.syncedFiles);
    text(r, "ActiveSyncedBytes", v.counters.syncedBytes);
    text(r, "ActiveChangedFiles", v.counters.changedFiles);
    text(r, "ActiveChangedSize", v.counters.changedSize);
    text(r, "NasUsername", v.NasUsername);
    text(r, "NasPassword", v.NasPassword);
    text(r, "localSettingsDLBEnabled", v.localSettingsDLBEnabled);
    text(r, "localSettingsFLBEnabled", v.localSettingsFLBEnabled);
    text(r, "BackupConfStatus", v.BackupConfStatus);
    text(r, "BackupPassphraseProtectionPolicy", v.BackupPassphraseProtectionPolicy);
    int32(r, "delayDownloadProgressNotification", v.delayDownloadProgressNotification);
    boolean(r, "CloudMountEnabled", v.CloudMountEnabled);
    text(r, "CloudFolderService", v.CloudFolderService);
    text(r, "CloudFileSharing", v.CloudFileSharing);
    text(r, "CloudBackupService", v.CloudBackupService);
    text(r, "CloudMountUsername", v.CloudMountUsername);
    text(r, "CloudMountPassword", v.CloudMountPassword);
    text(r, "CloudSyncMode", v.CloudSyncMode);
    text(r, "CloudSyncPath", v.CloudSyncPath);
    // The fixed key table supplies the names here, so the twelve members need no lines of their
    // own and keep the table's order.
    for (int i = 0; i < 12; ++i) text(r, kServiceStatusKeys[i], v.serviceStatus[i]);
    int32(r, "CloudSyncServiceStatusInternal", enumOrdinal(kInternalStatusEnum, v.cloudSyncInternal));
    text(r, "MyFilesLocation", v.MyFilesLocation);
    boolean(r, "CloudFolderShortcutsShow", v.CloudFolderShortcutsShow);
    text(r, "cloudFolderDownSpeed", v.cloudFolderDownSpeed);
    text(r, "cloudFolderUpSpeed", v.cloudFolderUpSpeed);
    boolean(r, "SupportFileVersionHistory", v.SupportFileVersionHistory);
    boolean(r, "IsReAuthenticationRequiredMode", v.IsReAuthenticationRequiredMode);
    text(r, "ReAuthenticationServerAdd", v.ReAuthenticationServerAdd);
    boolean(r, "isCachingModeEnabled", v.isCachingModeEnabled);
    text(r, "upgradeStatus", v.upgradeStatus);
    text(r, "upgradeVersion", v.upgradeVersion);
    // Comes straight from the running program and not from v, since it does not depend on
    // configuration or status.
    text(r, "serviceVersion", getShortVersionStr());
    text(r, "RestoreTaskStatus", v.RestoreTaskStatus);
    text(r, "restoreTaskMsg", v.restoreTaskMsg);
    text(r, "restoreHistoryMsg", v.restoreHistoryMsg);
    text(r, "restoreHistoryRc", v.restoreHistoryRc);
    text(r, "GuiLanguage", v.GuiLanguage);
    text(r, "SetupWizardStatus", v.SetupWizardStatus);
    text(r, "copyrightOverride", v.copyrightOverride);
    text(r, "productName", v.productName);
    boolean(r, "showNotifyOnStart", v.showNotifyOnStart);
    boolean(r, "showNotifyOnEnd", v.showNotifyOnEnd);
    boolean(r, "showNotifyOnFail", v.showNotifyOnFail);
    boolean(r, "showNotifyOnCompleteConfiguration", v.showNotifyOnCompleteConfiguration);
    boolean(r, "showNotifyOnSync", v.showNotifyOnSync);
    int32(r, "delayNotifyOnSync", v.delayNotifyOnSync);
    int32(r, "timeoutNotifyOnSync", v.timeoutNotifyOnSync);
    text(r, "CommonWorkingDirectory", v.CommonWorkingDirectory);
    text(r, "WorkingDirectory", v.WorkingDirectory);
    text(r, "MyHostName", v.MyHostName);
}

// Goes to the database at the moment of the call. The build uses it for the "/proc" nodes, which
// are not below the "/config" and "/status" trees it reads at its start.
DataSet readNode(const std::string& path) { return DB::instance()->get(path, nullptr, true, false); }

// A member that must exist, read as a boolean or an integer.
bool boolAt(const DataSet& ds, const char* path) { return ds.get(path).boolValue(); }
int intAt(const DataSet& ds, const char* path) { return ds.get(path).intValue(); }

bool present(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A null machine type is read as 0 by GetDataSetInt64Value and so gives an empty name, as does a
// number above 3.
const char* agentTypeName(long long machineType) {
    switch (machineType) {
        case 1: return "Workstation";
        case 2: return "Server";
        case 3: return "VDI";
        default: return "";
    }
}

// The appliance's switch of one local task: its own unless it follows the
// appliance's, whose setting (when given) decides.
std::string localTaskEnabled(const DataSet& own, const DataSet& remote, bool bareMetal) {
    // With useGlobal off, the task's own text is passed on and the appliance is not asked. With it
    // on, own "true" and a remote switch of false give "false": the appliance wins.
    if (!boolAt(own, "useGlobal")) return GetDataSetValue(own, "enabled");
    // Following an appliance that has given no settings counts as switched off.
    if (!present(remote)) return "false";
    if (bareMetal) {
        const DataSet remoteBareMetal = remote.getPathNoThrow("bareMetal");
        return present(remoteBareMetal) ? GetDataSetValue(remoteBareMetal, "enabled") : "false";
    }
    const DataSet filesEnabled = remote.getPathNoThrow("filesEnabled");
    // The two tasks keep their remote switch in different places: bare metal in a node with its
    // own "enabled" member, files in a plain boolean that is turned into text here.
    return present(filesEnabled) ? (filesEnabled.boolValue() ? "true" : "false") : "false";
}

}  // namespace

DataSet CStatusReport::BuildStatusReport() {
    // Taken once and stored as the report's time at the end. A build that starts at second 1000
    // and ends at 1002 is therefore stamped 1000, and a call at 1002 builds anew.
    const time_t start = now();
    // The value -1 means no report has been built. The difference is taken without its sign so
    // that a clock set back also forces a build: with a report from second 1000, a call at 1000
    // gets the kept one, while calls at 1001 (difference 1) and at 990 (difference 10) build. A
    // setting changed within the second shows up in the next one.
    if (mLastStatusReportTime != -1 && std::fabs(std::difftime(start, mLastStatusReportTime)) < 1.0)
        return mStatusReport;

    const DataSet config = mDB->get("/config", nullptr, true, false);
    const DataSet status = mDB->get("/status", nullptr, true, false);
    const DataSet agentCfg = config.getPathNoThrow("agent");
    const DataSet agentStatus = status.getPathNoThrow("agent");
    const DataSet portal = status.getPathNoThrow("services/ZovraPortal");
    // Everything is collected here first and reaches the kept report only in write, so an
    // exception on the way loses just these local values.
    ReportValues v;

    const DataSet httpServer = agentStatus.getPathNoThrow("httpServer");
    // GetDataSetValue throws on a null data set, so an optional node is tested before its members
    // are read. Nodes read without such a test are required, and their absence ends the build.
    if (present(httpServer)) {
        v.httpSrvPort = GetDataSetValue(httpServer, "port");
        v.httpGlobalPort = static_cast<int>(GetDataSetInt64Value(httpServer, "globalPort"));
    }
    // A fresh agent has no server type until its first sign-in.
    const DataSet serverType = agentCfg.getPathNoThrow("serverType");
    if (present(serverType)) {
        v.serverType = GetDataSetValue(serverType, "serverType");
        v.serverName = GetDataSetValue(serverType, "serverName");
    }
    // Chooses between the two halves of the build: ServerType value 1 is the portal, and any other
    // text, including the empty one of an agent that has not signed in, takes the appliance half.
    const bool portalMode = v.serverType == enumString("ServerType", 1);
    const DataSet details = agentStatus.getPathNoThrow("details");
    v.agentType = agentTypeName(GetDataSetInt64Value(details, "machineType"));
    const DataSet serverLogin = agentCfg.getPathNoThrow("serverLogin");
    v.serverAddr = GetDataSetValue(agentStatus.getPathNoThrow("internalStatus"), "serverIP");
    v.username = GetDataSetValue(serverLogin, "username");
    v.showIconOverlay = boolAt(agentCfg, "showIconOverlay");
    // An agent without an install date reports the current time, because secondsOf counts an empty
    // text as now.
    v.installDate = secondsOf(GetDataSetValue(agentCfg, "installDate"));
    // A capability that is not listed counts as unsupported.
    v.BMisSupported = details.getPathNoThrow("capabilities/supportBM").boolValue(false);

    const DataSet backupCfg = config.getPathNoThrow("backup");
    const DataSet localSettings = backupCfg.getPathNoThrow("localSettings");
    const DataSet localBareMetal = localSettings.getPathNoThrow("bareMetal");
    const DataSet localFiles = localSettings.getPathNoThrow("files");
    const DataSet cloudSyncCfg = config.getPathNoThrow("cloudsync");
    const DataSet timeouts = cloudSyncCfg.getPathNoThrow("timeouts");
    if (present(timeouts)) v.delayDownloadProgressNotification = timeouts.getPathNoThrow("delayDownloadProgressNotification").intValue(0);
    v.CloudMountEnabled = boolAt(config, "cloudMount/enabled");
    // These come from the members apply fills, not from the status tree, and are empty until the
    // first service list arrives.
    v.CloudFolderService = mCloudFoldersState;
    v.CloudFileSharing = mCloudFileSharingState;
    v.CloudBackupService = mCloudBackupState;
    const DataSet reAuth = cloudSyncCfg.getPathNoThrow("reAuthenticationRequiredMode");
    if (present(reAuth)) {
        v.IsReAuthenticationRequiredMode = reAuth.getPathNoThrow("authenticationRequired").boolValue(false);
        v.ReAuthenticationServerAdd = GetDataSetValue(reAuth, "serverName");
    }
    const DataSet upgrade = status.getPathNoThrow("device/upgrade");
    v.upgradeStatus = GetDataSetValue(upgrade, "status");
    v.upgradeVersion = GetDataSetValue(upgrade, "newVersion");

    if (portalMode) {
        // The presence of the services node is what marks the agent as attached to a portal; its
        // content does not matter here.
        const bool attached = present(config.getPathNoThrow("services"));
        const std::string portalState = GetDataSetValue(portal, "connectionState");
        const bool portalConnected = portalState == "Connected";
        // The first server of the list; a list without items gives empty texts.
        const DataSet serverList = portal.getPathNoThrow("serverList");
        const DataSet firstServer =
            present(serverList) && serverList.listLenGreaterThan(0) ? serverList.getIndex(0) : DataSet::NullDataSet;
        const std::string serverListName = present(firstServer) ? GetDataSetValue(firstServer, "name") : "";
        const std::string serverListIp = present(firstServer) ? GetDataSetValue(firstServer, "ip") : "";

        v.enabled = true;
        v.loginDevName = GetDataSetValue(serverLogin, "srvname");
        v.loginDevAddr = serverListIp;
        // Being unattached overrides the link's state: with connectionState "Connected" but no
        // services node, this reads "NotAttached" and the description below "Not attached". When
        // attached, the portal's own state text passes through unchanged.
        v.connected = attached ? portalState : "NotAttached";
        v.failedConnectionError = GetDataSetValue(portal, "failedConnectionError");
        v.connDescription = !attached         ? "Not attached"
                            : portalConnected ? "Connected to " + serverListName + " (" + serverListIp + ")"
                                              : "Not connected";
        v.suspended = boolAt(config, "cloudbackup/isDisabled");

        const DataSet backupStatus = readNode("/proc/backup/backupStatus");
        std::string lastResult, lastRC;
        CloudSchedTaskStatus(backupStatus, lastResult, lastRC, v.restoreHistoryMsg, v.restoreHistoryRc,
                             v.lastRunSeconds);
        // The cloud history gives one result text, which serves as both description and message;
        // the appliance half gets two separate texts from SchedTaskStatus.
        v.taskDescription = lastResult;
        v.taskResultMsg = lastResult;
        v.taskStatus = lastRC;
        if (present(backupStatus)) {
            const std::string taskStarted =
                GetDataSetValue(backupStatus, "backupHistory/syncLastStatus/lastStartedSync");
            // The test matters because secondsOf turns an empty text into the current time;
            // without it, an agent that has not yet run a backup would report one started just now
            // instead of 0.
            if (!taskStarted.empty()) v.taskStartSeconds = secondsOf(taskStarted);
            // A run goes on while the portal link is down (it waits for the
            // link): it is shown running until it has ended.
            CloudActiveTask active;
            // Fills a fresh structure, so values the routine does not reach arrive as its defaults
            // and not as leftovers of another build. Restore texts have fields of their own, while
            // the shared ones show the restore when both run.
            CloudActiveTaskStatus(backupStatus, active);
            v.ActiveRunning = active.running;
            v.ActiveStatus = active.status;
            v.ActiveDescription = active.description;
            v.RestoreTaskStatus = active.restoreStatus;
            v.restoreTaskMsg = active.restoreDescription;
            v.displayMsg = active.amountsText;
            v.nextRunSeconds = active.secondsToNext;
            v.percent = active.percentage;
            v.elapsedTime = active.elapsedTime;
            v.throughputMsg = active.throughput;
            v.lastGoodRunSeconds = active.lastSuccess;
            v.internalStatus = active.internalStatus;
            v.counters = active.counters;
            const std::string activeStarted = GetDataSetValue(backupStatus, "backupProgress/startTime");
            // A start time counts only while the progress says "running". With status "running"
            // and a start at second 5000 the report gives 5000; once the status changes it gives
            // 0, even if the start time is still stored.
            if (GetDataSetValue(backupStatus, "backupProgress/status") == "running" && !activeStarted.empty())
                v.ActiveStartSeconds = secondsOf(activeStarted);
        }
        // Must come after the active task's values, since it replaces their nextRunSeconds. A
        // retry due at second 1060, seen at 1000, gives 60; without a planned retry the value is
        // 0.
        if (!portalConnected) {
            const std::string retry = GetDataSetValue(portal, "nextConnectionRetry");
            v.nextRunSeconds = retry.empty() ? 0 : secondsOf(retry) - now();
        }

        // In portal mode the local switches are reported as stored, without the useGlobal rule
        // that localTaskEnabled applies for an appliance.
        v.localSettingsDLBEnabled = GetDataSetValue(localBareMetal, "enabled");
        v.localSettingsFLBEnabled = GetDataSetValue(localFiles, "enabled");
        const DataSet backupConf = readNode("/proc/backup/status");
        v.BackupConfStatus = GetDataSetValue(backupConf, "id");
        v.BackupPassphraseProtectionPolicy = GetDataSetValue(backupConf, "backupPassphraseProtectionPolicy");
        // The result is not examined: on failure the two texts keep whatever was written up to
        // then, and the rest of the report is still built.
        getMountParamters(config, v.CloudMountUsername, v.CloudMountPassword);

        // Only a portal that subscribes the account to cloud folders makes
        // the sync mode mean anything: the sync engine runs for no other,
        // and the mode's default would read as a sync the user suspended.
        const bool cloudFoldersUsable = mCloudFoldersState == "OK";
        if (cloudFoldersUsable) {
            v.CloudSyncMode = GetDataSetValue(cloudSyncCfg, "mode");
            v.CloudSyncPath = GetDataSetValue(cloudSyncCfg, "path");
            const DataSet cloudSync = readNode("/proc/cloudsync");
            const DataSet serviceStatus = cloudSync.getPathNoThrow("serviceStatus");
            for (int i = 0; i < 12; ++i) v.serviceStatus[i] = GetDataSetValue(serviceStatus, kServiceStatusMembers[i]);
            const DataSet progress = cloudSync.getPathNoThrow("cloudSyncProgress");
            // Progress is optional, unlike the service status read above it: without it both
            // speeds stay empty.
            if (present(progress)) {
                const DataSet speeds = progress.getPathNoThrow("progress");
                // The default "na" is replaced only by a status that exists; reading a null
                // attribute would put an empty text in its place.
                if (present(speeds.getPathNoThrow("internalStatus")))
                    v.cloudSyncInternal = GetDataSetValue(speeds, "internalStatus");
                v.cloudFolderDownSpeed = GetDataSetValue(speeds, "syncInSpeed");
                v.cloudFolderUpSpeed = GetDataSetValue(speeds, "syncOutSpeed");
            }
        }
        const DataSet myFiles = status.getPathNoThrow("myfilesLocation");
        if (present(myFiles)) v.MyFilesLocation = myFiles.value();
        v.CloudFolderShortcutsShow = boolAt(agentCfg, "cloudFolderShortcutsShow");
        // Taken from the portal status object, which getServiceParams also uses, so both answers
        // agree on this feature.
        v.SupportFileVersionHistory = mPortalStatus->mPortalVersionAtLeast5_0_25;
        v.isCachingModeEnabled = boolAt(agentCfg, "stubs/cachingMode");
    } else {
        // Appliance half: the connection node decides how much can be told. Task results and login
        // details need a live connection, while the share, the switches and the suspended flag
        // come from local configuration and are reported either way.
        const DataSet connection = readNode("/proc/agent/connection");
        v.connected = GetDataSetValue(connection, "state");
        const bool applianceConnected = v.connected == "Connected";
        const DataSet remote = backupCfg.getPathNoThrow("remote");
        // Without remote settings the share stays empty and enabled stays false.
        if (present(remote)) {
            v.backupShare = GetDataSetValue(remote, "share");
            v.enabled = boolAt(remote, "enabled");
        }
        v.connDescription = GetDataSetValue(connection, "description");
        v.lastGoodRunSeconds = secondsOf(GetDataSetValue(backupCfg.getPathNoThrow("persStatus"), "lastSuccessfulRun"));
        v.suspended = backupCfg.getPathNoThrow("suspended").boolValue(false);
        std::string serverDetails;
        // The call also returns a detail text, which the report has no key for; only the ready
        // flag is used.
        getServerStatus(v.serverReady, serverDetails);
        if (applianceConnected) {
            v.loginDevAddr = GetDataSetValue(agentCfg, "login/addr");
            v.loginDevName = GetDataSetValue(agentCfg, "login/name");
            // An appliance without a name is shown by its address.
            if (v.loginDevName.empty()) v.loginDevName = v.loginDevAddr;
            bool running = false;
            // The outputs are matched by position: description, message, status, then seconds. The
            // running flag is not reported for this task, as ActiveTaskStatus below supplies the
            // one the report shows.
            SchedTaskStatus("wyx", running, v.taskDescription, v.taskResultMsg, v.taskStatus, v.lastRunSeconds);
            SchedTaskStatus("BareMetal", v.BMrunning, v.BMtaskDescription, v.BMtaskResultMsg, v.BMtaskStatus,
                            v.BMlastRunSeconds);
            long long sinceRestore = 0;
            // A restore reports its texts only; the running flag and the seconds since its end are
            // taken because the call requires them and are then dropped.
            SchedTaskStatus("wyxr", running, v.restoreTaskMsg, v.restoreHistoryMsg, v.RestoreTaskStatus,
                            sinceRestore);
            ActiveTaskStatus(v.ActiveRunning, v.ActiveStatus, v.ActiveDescription, v.displayMsg, v.nextRunSeconds,
                             v.percent, v.elapsedTime, v.internalStatus, v.counters);
            v.NasUsername = GetDataSetValue(agentCfg, "login/username");
            // The password goes into the kept report in clear text. execute blanks it, and
            // CloudMountPassword, for sessions below full permission; a direct caller of
            // BuildStatusReport gets both as they are.
            v.NasPassword = GetDataSetValue(agentCfg, "login/password");
        } else {
            // With no connection the name comes from the stored login, the task values stay at
            // their defaults and nextRunSeconds tells the wait for the connection.
            v.loginDevName = GetDataSetValue(serverLogin, "srvname");
            WaitingToConnectStatus(v.nextRunSeconds);
        }
        v.localSettingsDLBEnabled = localTaskEnabled(localBareMetal, remote, true);
        v.localSettingsFLBEnabled = localTaskEnabled(localFiles, remote, false);
        // An appliance has no subscription to ask about, so a fixed text fills the key that the
        // portal half reads from "/proc/backup/status".
        v.BackupConfStatus = "Subscribed";
    }

    // From here on the values are the same for both modes.
    const DataSet gui = config.getPathNoThrow("gui");
    v.GuiLanguage = GetDataSetValue(gui, "language");
    v.copyrightOverride = GetDataSetValue(gui, "copyrightOverride");
    v.productName = GetDataSetValue(gui, "productName");
    v.SetupWizardStatus = GetDataSetValue(agentCfg, "setupWizardStatus");
    // The notification settings have no fallback here: they are read as members that must exist.
    v.showNotifyOnStart = boolAt(agentCfg, "showNotifyOnStart");
    v.showNotifyOnEnd = boolAt(agentCfg, "showNotifyOnEnd");
    v.showNotifyOnFail = boolAt(agentCfg, "showNotifyOnFail");
    v.showNotifyOnCompleteConfiguration = boolAt(agentCfg, "showNotifyOnCompleteConfiguration");
    v.showNotifyOnSync = boolAt(agentCfg, "showNotifyOnSync");
    v.delayNotifyOnSync = intAt(agentCfg, "delayNotifyOnSync");
    v.timeoutNotifyOnSync = intAt(agentCfg, "timeoutNotifyOnSync");
    const DataSet env = agentStatus.getPathNoThrow("env");
    v.CommonWorkingDirectory = GetDataSetValue(env, "commonWorkingDir");
    v.WorkingDirectory = GetDataSetValue(env, "workingDir");
    // In multi-user mode the agent goes by the configured multi-user name, brought into host name
    // form; otherwise by the machine's own host name, unchanged.
    v.MyHostName = boolAt(agentStatus, "isMultiUserMode")
                       ? StringUtils::canonizeHostName(GetDataSetValue(agentStatus, "multiUserName"))
                       : GetDataSetValue(agentStatus, "hostname");

    // The object is created once and then written over, so its keys keep the order of the first
    // build. This is the first change to a member in the whole build: an exception in any read
    // above leaves the previous report and its time intact.
    if (mStatusReport == DataSet::NullDataSet) mStatusReport = DataSet(DataSet::OBJ);
    write(v, mStatusReport);
    // Set after the write, so a report counts as current only once it has been filled completely.
    mLastStatusReportTime = start;
    return mStatusReport;
}
