// The status window's backup page: the file-level, disk-level and Cumulo
// blocks stacked from the top.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/TimeFormat.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/WYXDialog.h"
#include "common/StringUtils.h"

namespace {

// A parameter that is missing or not a number reads as 0, so an absent counter looks the same as
// no files.
int count(serviceControler* model, const char* key) { return model->getParam(key, false).toInt(); }

QString shortNumber(long long n) { return QString::fromStdString(StringUtils::bigToShortNumber(n)); }

QString readableSize(long long bytes) {
    // Negative sizes become 0 before the cast; otherwise -1 would turn into 18446744073709551615
    // bytes.
    return QString::fromStdString(StringUtils::bytes2s(static_cast<unsigned long long>(bytes < 0 ? 0 : bytes)));
}

// The style a result line takes: a run that ended with warnings is neither
// a success nor a failure to the reader.
const char* resultStyle(ServiceStatus::GeneralLastResult result) {
    if (result == ServiceStatus::ResultFailed) return "error";
    if (result == ServiceStatus::ResultWarnings) return "warning";
    // Everything else takes this style, including a suspended result and one still in progress.
    return "ok";
}

// One file on its way: the agent counts a file that waits for its turn before
// it names it, and a line must not read "Uploading  (0 Kbps)" meanwhile.
QString oneFileLine(const QString& verb, const QString& name, const QString& speed, const QString& unit) {
    // The space before the name is added only with the name, so the line reads "Uploading a.txt
    // (12 Kbps)" or "Uploading (0 Kbps)", with a single space in both.
    return verb + (name.isEmpty() ? QString() : " " + name) + " (" + speed + " " + unit + ")";
}

}  // namespace

// Decides which of the three blocks appear and in what order. The status bar text is only prepared
// here; refresh() shows the bar afterwards.
void WYXDialog::prepareBackupDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = true;
    pageIndex = ui->stackedMain->indexOf(ui->pageBackup);
    const ServiceStatus& fileLevel = *m_model->fileLevelStatus;
    const ServiceStatus& diskLevel = *m_model->diskLevelStatus;
    // A suspended file-level backup blanks the next run time even when the disk-level backup is
    // enabled. Otherwise one enabled backup of either kind is enough to show it.
    if (fileLevel.m_suspended)
        setStatusBarText(QString());
    else if (fileLevel.m_enabled || diskLevel.m_enabled)
        setStatusBarText("$nextBackup");
    else
        setStatusBarText(QString());

    const QString serverType = param("serverType");
    ui->labelFLBHeader->setText(serverType == QLatin1String("portal") ? tr("IDS_CLOUD_BACKUP")
                                                                      : tr("IDS_FILE_LEVEL_BACKUP"));
    AgentUtils::setWidgetProperty(ui->frameFLBPic, "connectedTo", serverType);

    // Running offset for the blocks. Each one shown moves it down, and a hidden one leaves it
    // alone, so no gap remains. With a block height of 90 and a separator of 1, the second block
    // starts at 91, or at 0 if the first is hidden.
    int top = 0;
    // In VDI mode the file-level block stays hidden even if that backup is enabled.
    if (m_model->isVdiMode() || !fileLevel.m_enabled)
        ui->widgetFileLevelBackup->hide();
    else
        fillBackupBlock(true, top);
    if (!diskLevel.m_enabled)
        ui->widgetDiskLevelBackup->hide();
    else
        fillBackupBlock(false, top);
    if (!m_model->cloudSyncStatus->m_enabled)
        ui->widgetCumulo->hide();
    else
        fillCumuloBlock(top);
}

// Serves both backups with one body: the widgets are picked by kind first, and everything after
// that is the same. The texts and flags come from getBackupStatusTaskParameters, while the final
// button states are decided here.
void WYXDialog::fillBackupBlock(bool fileLevel, int& top) {
    Ui_WYXDialog& f = *ui;
    QWidget* block = fileLevel ? f.widgetFileLevelBackup : f.widgetDiskLevelBackup;
    QLabel* statusUp = fileLevel ? f.labelFLBStatusUp : f.labelDLBStatusUp;
    QLabel* statusDown = fileLevel ? f.labelFLBStatusDown : f.labelDLBStatusDown;
    QFrame* statusDownPic = fileLevel ? f.frameFLBStatusDownPic : f.frameDLBStatusDownPic;
    QPushButton* backupNow = fileLevel ? f.pushButtonFLBBackupNow : f.pushButtonDLBBackupNow;
    QPushButton* restore = fileLevel ? f.pushButtonFLBRestore : f.pushButtonDLBRestore;
    // The cast gives both branches of the conditional the common base type, so the reference binds
    // to the model's object whichever is chosen.
    const ServiceStatus& status =
        fileLevel ? static_cast<const ServiceStatus&>(*m_model->fileLevelStatus) : *m_model->diskLevelStatus;

    QString lastRunText, statusText;
    ServiceStatus::GeneralLastResult lastResult;
    bool actionsAllowed = false, hasRun = false;
    // Has to run before the buttons are set below, because it also enables the backup-now button
    // by suspension alone. The stricter decision must be the last one.
    getBackupStatusTaskParameters(fileLevel, lastRunText, statusText, lastResult, actionsAllowed, hasRun);
    statusUp->setText(lastRunText);
    // With no status text the line and its picture are both hidden, so a result from an earlier
    // refresh does not stay on screen.
    if (!statusText.isEmpty()) {
        AgentUtils::setTextAndElide(statusDown, statusText, 2, QString());
        AgentUtils::setWidgetProperty(statusDown, "status", resultStyle(lastResult));
        AgentUtils::setWidgetProperty(statusDownPic, "GeneralLastResult", static_cast<int>(lastResult));
        statusDown->show();
        statusDownPic->show();
    } else {
        statusDown->hide();
        statusDownPic->hide();
    }
    backupNow->setEnabled(actionsAllowed && !status.m_suspended && m_model->isAdmin);
    // Restore does not ask about suspension, unlike backup-now: a suspended backup that has run
    // before can still be restored from. It does need an earlier run, which backup-now does not.
    const bool restoreEnabled = actionsAllowed && hasRun && m_model->isAdmin;
    restore->setEnabled(restoreEnabled);
    AgentUtils::setWidgetProperty(restore, "status", restoreEnabled ? "ok" : "disabled");
    block->move(block->x(), top);
    block->show();
    // The separator's height is added for every block shown, the last one included.
    top += block->height() + f.linePageBackupSeparator->height();
}

// Turns the agent's report into display values. The disk-level backup uses its own set of
// parameters, most with a BM prefix. The last run line is settled first; then the backup state may
// replace the status text, the result and the permission to act.
void WYXDialog::getBackupStatusTaskParameters(bool fileLevel, QString& lastRunText, QString& statusText,
                                              ServiceStatus::GeneralLastResult& lastResult, bool& actionsAllowed,
                                              bool& hasRun) {
    // Starts from the block on new actions. The states below can only withdraw the permission,
    // never grant it.
    actionsAllowed = !actionsBlocked;
    lastRunText.clear();
    statusText.clear();
    // Failure is the starting value, so a state or result word that sets nothing else, such as a
    // stopped backup or an unknown word, is shown in the error style.
    lastResult = ServiceStatus::ResultFailed;
    bool readable = false;
    const qint64 reported = param(fileLevel ? "lastRunSeconds" : "BMlastRunSeconds").toLongLong(&readable);
    // A portal's -1 means never; its 0 is a run that ended this second. The
    // local report's 0 means its task could not be read.
    const bool portalRun = fileLevel && param("serverType") == QLatin1String("portal");
    // A 0 counts as a run only for the file-level backup of a portal. A positive value counts for
    // either kind, while -1 and text that is not a number count for neither.
    const bool ran = readable && (reported > 0 || (reported == 0 && portalRun));
    // Adds the time since the report arrived, so the age keeps growing between polls: 120 seconds
    // in a report that is 15 seconds old gives 135.
    const qint64 age = reported + m_model->reportAgeSeconds();
    const QString lastRun = !ran       ? QString()
                            : age == 0 ? TimeFormat::LessThanAMinute()
                                       : TimeFormat::FormatAge(QString::number(age));
    const QString word = param(fileLevel ? "taskStatus" : "BMtaskStatus");
    statusText = param(fileLevel ? "taskResultMsg" : "BMtaskDescription");
    const int state = fileLevel ? m_model->flbState : m_model->dlbState;

    // Needs both a message and a usable time, and must be worked out before the switch. The switch
    // puts its own words into statusText, which would make a backup that has never run look as if
    // it had.
    hasRun = !statusText.isEmpty() && !lastRun.isEmpty();
    lastRunText = hasRun ? tr("IDS_TIME_AGO").arg(lastRun) : tr("IDS_BACKUP_HAS_NOT_YET_RUN");

    bool suspended = false;
    switch (state) {
    // The cloud backup's words are the agent's result codes ("success",
    // "warning", "failure", "partial"); the local backup's are its task's.
    case backupStateIdle:
        // The comparisons are exact and case-sensitive, which is why several spellings of one
        // outcome are listed. A word in none of the lists leaves the agent's message as it is,
        // with the failed result.
        if (word == QLatin1String("completed") || word == QLatin1String("Completed successfully") ||
            word == QLatin1String("Ok") || word == QLatin1String("success")) {
            statusText = tr("IDS_COMPLETED");
            lastResult = ServiceStatus::ResultOk;
        } else if (word == QLatin1String("completed with warnings") || word == QLatin1String("Warning") ||
                   word == QLatin1String("warning")) {
            // The agent's message is kept after the prefix, since it holds the detail. The plain
            // success branch drops it.
            statusText = tr("IDS_COMPLETED_WITH_WARNINGS") + ": " + statusText;
            lastResult = ServiceStatus::ResultWarnings;
        } else if (word == QLatin1String("failed") || word == QLatin1String("PermanentError") ||
                   word == QLatin1String("TransientError") || word == QLatin1String("NotCompleted") ||
                   word == QLatin1String("stopped") || word == QLatin1String("disabled") ||
                   word == QLatin1String("failure") || word == QLatin1String("partial")) {
            // No result is assigned here because lastResult already stands at failed.
            statusText = tr("IDS_FAILED") + ": " + statusText;
        }
        break;
    // Disabled, server not ready and not available withdraw the actions, which turns off both
    // backup-now and restore. Suspended does not, so restore can stay enabled.
    case backupStateDisabled:
        statusText = tr("IDS_BACK_IS_DISABLED");
        actionsAllowed = false;
        break;
    case backupStateSuspended:
        statusText = tr("IDS_BACK_IS_SUSPENDED");
        lastResult = ServiceStatus::ResultSuspended;
        suspended = true;
        break;
    case backupStateServerNotReady:
        statusText = tr("IDS_SERVER_NOT_READY");
        actionsAllowed = false;
        break;
    case backupStateCompleted:
        statusText = tr("IDS_COMPLETED");
        lastResult = ServiceStatus::ResultOk;
        break;
    case backupStateStopped:
        statusText = tr("IDS_STOPPED_USER_REQ");
        break;
    case backupStateNotAvailable:
        // The agent's own message stays as the status text; only the buttons are affected.
        actionsAllowed = false;
        break;
    case backupStateNone:
    case backupStateRunning:
    case backupStateStopping:
    case backupStateRetrying:
    case backupStateWaiting:
        // A task under way is normally shown on the progress page, so one of these states here
        // means the overall state and the backup state disagree. The states are logged together
        // for comparison, and the block still shows the agent's text.
        TRAY_LOG(LogPriorityError, "Unhandled stat: " + QString::number(state) + "\nAgent state: " +
                                       QString::number(m_model->connectionState) +
                                       "\nFLB state: " + QString::number(m_model->flbState) +
                                       "\nDLB state: " + QString::number(m_model->dlbState) +
                                       "\nActive State: " + QString::number(m_model->activeState) +
                                       "\nParam Connected: " + param("connected"));
        break;
    default:
        break;
    }
    QPushButton* unsuspend = fileLevel ? ui->pushButtonFLBUnsuspend : ui->pushButtonDLBUnsuspend;
    // The property marks which of its two actions the button currently offers and is updated on
    // every pass, so a resumed backup loses the suspended look.
    AgentUtils::setWidgetProperty(unsuspend, "status", suspended ? "suspended" : "unsuspended");
    (fileLevel ? ui->pushButtonFLBBackupNow : ui->pushButtonDLBBackupNow)->setEnabled(!suspended);
}

// Shows one of two things in the same widgets: the connection of the mounted drives in VDI mode,
// or the state of the folder sync otherwise. It comes last on the page, so it takes its position
// by value and does not hand one back.
void WYXDialog::fillCumuloBlock(int top) {
    Ui_WYXDialog& f = *ui;
    const CloudSyncStatus& cloud = *m_model->cloudSyncStatus;
    const bool vdi = m_model->isVdiMode();
    QString line;
    if (vdi) {
        const bool mounted = m_mountDrives->isMounted();
        line = mounted ? tr("IDS_CONNECTED") : tr("IDS_NOT_CONNECTED");
        AgentUtils::setWidgetProperty(f.labelCumuloStatusUp, "status", mounted ? "ok" : "error");
        AgentUtils::setWidgetProperty(f.frameCumuloUpPic, "GeneralLastResult",
                                      mounted ? ServiceStatus::ResultOk : ServiceStatus::ResultFailed);
    } else {
        line = cloud.m_statusDetails;
        AgentUtils::setWidgetProperty(f.labelCumuloStatusUp, "status", resultStyle(cloud.m_lastResult));
        AgentUtils::setWidgetProperty(f.frameCumuloUpPic, "GeneralLastResult", static_cast<int>(cloud.m_lastResult));
        // The spinner is a child of the status picture's frame and is shown only while the result
        // is "working", so it goes away at the first refresh with another result.
        spinnerLabel->setVisible(cloud.m_lastResult == ServiceStatus::ResultWorking);
    }
    const bool transfers = cloud.m_lastResult == ServiceStatus::ResultInProgress;
    // With transfers running, the status line gets 1 instead of 4, as the upload and download
    // lines then share the block.
    AgentUtils::setTextAndElide(f.labelCumuloStatusUp, line, transfers ? 1 : 4, QString());

    if (transfers) {
        fillCumuloTransfers();
    } else {
        // These widgets keep their state between refreshes, so the lines of a finished transfer
        // have to be hidden explicitly.
        f.labelCumuloUploading->hide();
        f.frameCumuloUploadingPic->hide();
        f.labelCumuloDownloading->hide();
        f.frameCumuloDownloadingPic->hide();
    }

    if (vdi) {
        // Both branches set the visibility of all three buttons, so a change of mode leaves none
        // behind from the other.
        f.pushButtonCloudUnsuspend->hide();
        f.pushButtonCloudShow->hide();
        f.pushButtonMountDriveShow->show();
    } else {
        AgentUtils::setWidgetProperty(f.pushButtonCloudUnsuspend, "status",
                                      cloud.m_suspended ? "suspended" : "unsuspended");
        f.pushButtonCloudUnsuspend->show();
        // A folder moved away, removed or not chosen opens nothing; the
        // status line says why.
        f.pushButtonCloudShow->setEnabled(m_cloudFolder.isOnDisk());
        f.pushButtonCloudShow->show();
        f.pushButtonMountDriveShow->hide();
    }
    f.widgetCumulo->move(f.widgetCumulo->x(), top);
    f.widgetCumulo->show();
}

// Condenses six counters into at most two lines, one for work going up and one for work coming
// down. Each line shows only its most important activity, not a sum of all of them.
void WYXDialog::fillCumuloTransfers() {
    Ui_WYXDialog& f = *ui;
    const int up = count(m_model, "CloudSyncServiceStatusUploadingFiles");
    const int del = count(m_model, "CloudSyncServiceStatusFilesCheckedForDelete");
    const int scan = count(m_model, "CloudSyncServiceStatusScanningFiles");
    // Files fetched on demand count as downloads, so one of each kind gives 2 and the line shows a
    // number instead of a name.
    const int down = count(m_model, "CloudSyncServiceStatusDownloadingFiles") +
                     count(m_model, "CloudSyncServiceStatusOnDemandFiles");
    const int meta = count(m_model, "CloudSyncServiceStatusDownloadingMetadata");

    const bool upVisible = up + del + scan > 0;
    const bool downVisible = down + meta > 0;
    f.labelCumuloUploading->setVisible(upVisible);
    f.frameCumuloUploadingPic->setVisible(upVisible);
    f.labelCumuloDownloading->setVisible(downVisible);
    f.frameCumuloDownloadingPic->setVisible(downVisible);
    // The download line sits below the upload line or takes its place. With the upload label at y
    // 40 it goes to 57 or to 40. The position is always derived from the upload widgets, which do
    // not move, so repeated refreshes cannot make it drift.
    const int below = upVisible ? 17 : 0;
    f.labelCumuloDownloading->move(f.labelCumuloDownloading->x(), f.labelCumuloUploading->y() + below);
    f.frameCumuloDownloadingPic->move(f.frameCumuloDownloadingPic->x(), f.frameCumuloUploadingPic->y() + below);

    QString upSpeed = param("cloudFolderUpSpeed"), upUnit = tr("IDS_KBIT");
    QString downSpeed = param("cloudFolderDownSpeed"), downUnit = tr("IDS_KBIT");
    // A speed is adjusted only if its line will show it: the delete check, scan and metadata texts
    // carry none.
    if (up != 0) AgentUtils::shrinkBytesString(upSpeed, upUnit, 1);
    if (down != 0) AgentUtils::shrinkBytesString(downSpeed, downUnit, 1);

    // Uploads win over delete checks, and those win over scanning. With no uploads, 5 files
    // checked for delete and 200 being scanned, the line reports the 5. For several uploads, %L1
    // groups the digits by locale, so 1234 appears as 1,234 in English.
    if (up == 1)
        AgentUtils::setTextAndElide(f.labelCumuloUploading,
                                    oneFileLine(tr("IDS_UPLOADING"), param("CloudSyncServiceStatusUploadingFileName"),
                                                upSpeed, upUnit),
                                    1, QString());
    else if (up > 1)
        AgentUtils::setTextAndElide(f.labelCumuloUploading,
                                    tr("IDS_UPLOADING") + " " + QString("%L1").arg(up) + " " + tr("IDS_FILES") + " (" +
                                        upSpeed + " " + upUnit + ")",
                                    1, QString());
    else if (del > 0)
        AgentUtils::setTextAndElide(f.labelCumuloUploading, tr("IDS_FILES_CHECKED_FOR_DELETE").arg(del), 1, QString());
    else if (scan > 0)
        AgentUtils::setTextAndElide(f.labelCumuloUploading, tr("IDS_SCANNING_FILES").arg(scan), 1, QString());

    // A single file is shown by name. The name may still be empty at this point, and oneFileLine
    // then leaves it out.
    if (down == 1) {
        const QString name = param("CloudSyncServiceStatusDownloadingFileName");
        AgentUtils::setTextAndElide(f.labelCumuloDownloading,
                                    oneFileLine(tr("IDS_DOWLOADING"), name, downSpeed, downUnit), 1, QString());
    } else if (down > 1) {
        AgentUtils::setTextAndElide(f.labelCumuloDownloading,
                                    tr("IDS_DOWLOADING") + " " + QString("%L1").arg(down) + " " + tr("IDS_FILES") +
                                        " (" + downSpeed + " " + downUnit + ")",
                                    1, QString());
    } else if (meta > 0) {
        const int totalFiles = count(m_model, "CloudSyncServiceStatusTotalFiles");
        const int metaSize = count(m_model, "CloudSyncServiceStatusMetadataSize");
        const int totalSize = count(m_model, "CloudSyncServiceStatusTotalSize");
        // A total of 0 is treated as unknown, so the count stands alone instead of being set
        // against zero.
        const QString files = totalFiles != 0
                                  ? tr("IDS_FILES_PROCESS_SIZE").arg(shortNumber(meta), shortNumber(totalFiles))
                                  : shortNumber(meta);
        QString sizes;
        // The size part is left out until some metadata has a size. It starts with its own space,
        // so the text has no stray gap without it.
        if (metaSize != 0)
            sizes = " " + (totalSize != 0
                               ? tr("IDS_FILES_PROCESS_SIZE").arg(readableSize(metaSize), readableSize(totalSize))
                               : readableSize(metaSize));
        AgentUtils::setTextAndElide(f.labelCumuloDownloading,
                                    tr("IDS_DOWNLOADING_METADATA").arg("(" + files + " files" + sizes + ")"), 1,
                                    QString());
    }
}
