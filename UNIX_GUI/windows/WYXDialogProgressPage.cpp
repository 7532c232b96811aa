// The status window's progress page: a running backup's or restore's
// title, phase, elapsed time, counts, speed and progress bar.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/WYXDialog.h"

#include <algorithm>

// Fills the page from two states: currentState picks the title and whether Cancel is enabled
// again, activeState picks the phase text. Counts, speed and the bar are written through
// fillRunningProgress alone, so in the other phases this method leaves them as they last were.
void WYXDialog::prepareInProgressDialog(bool& statusBarVisible, int& pageIndex) {
    statusBarVisible = true;
    pageIndex = ui->stackedMain->indexOf(ui->pageBackupProgress);
    setStatusBarText("$filesCopied");
    const serviceControler::WYXStat state = m_model->currentState;
    const bool running = state == serviceControler::wyxStatFlbBackupInProgress ||
                         state == serviceControler::wyxStatDlbBackupInProgress ||
                         state == serviceControler::wyxStatRestoreInProgress;
    // Cancel stays disabled after a press until the overall state changes.
    if (running && state != m_model->previousState) ui->pushButtonBackupProgressCancel->setEnabled(true);

    // The order of the tests matters. Restore comes first, so a restore with a portal server is
    // titled as a restore and not as a cloud backup; the portal test then goes before the split
    // into file and disk level.
    QString title;
    if (state == serviceControler::wyxStatRestoreInProgress)
        title = tr("IDS_RESTORE");
    else if (param("serverType") == QLatin1String("portal"))
        title = tr("IDS_CLOUD_BACKUP");
    else if (state == serviceControler::wyxStatFlbBackupInProgress)
        title = tr("IDS_FILE_LEVEL_BACKUP");
    else
        title = tr("IDS_DISK_LEVEL_BACKUP");
    ui->labelBackupProgressHeader->setText(title);

    switch (m_model->activeState) {
    case backupStateWaiting:
        ui->labelBackupProgressStatus->setText(tr("IDS_WAITING"));
        ui->labelBackupProgressElapsedTime->setText(param("elapsedTime", true));
        break;
    case backupStateRetrying: {
        const QString next = param("nextRunSeconds", true);
        // An empty nextRunSeconds takes the plain text, as there is nothing to put into the place
        // that arg fills.
        ui->labelBackupProgressStatus->setText(next.isEmpty() ? tr("IDS_RETRYING") : tr("IDS_RETRY ATTEMPT").arg(next));
        break;
    }
    case backupStateRunning:
        fillRunningProgress(title);
        break;
    case backupStateStopping:
        ui->labelBackupProgressStatus->setText(tr("IDS_CANCELING"));
        break;
    default:
        ui->labelBackupProgressStatus->setText(tr("IDS_UNKNOWN"));
        break;
    }
}

// Works out done, total and remaining figures first, then the phase and counts from the internal
// status, then speed and bar. A parameter that is empty or not a number converts to 0.
void WYXDialog::fillRunningProgress(const QString& title) {
    Ui_WYXDialog& f = *ui;
    const bool portal = param("serverType") == QLatin1String("portal");
    const qulonglong doneFiles = param(portal ? "ActiveTransferredFiles" : "ActiveSyncedFiles").toULongLong();
    const double doneBytes = param(portal ? "ActiveTransferredSize" : "ActiveSyncedBytes").toDouble();
    const qulonglong totalFiles = param("ActiveChangedFiles").toULongLong();
    const double totalBytes = param("ActiveChangedSize").toDouble();
    // An agent may count more done than in all: nothing is then remaining.
    const qulonglong remainingFiles = totalFiles > doneFiles ? totalFiles - doneFiles : 0;
    // Doubles go negative instead of wrapping, so clamping after the subtraction is enough. The
    // unsigned file counts above must be compared first: 10 - 12 would wrap to a huge number.
    const double remainingBytes = std::max(0.0, totalBytes - doneBytes);

    // The 'g' format with 6 digits turns to an exponent from a million up: 1234567 becomes
    // 1.23457e+06. Number and unit are read back after the call, whatever its result, and joined
    // with no space added here.
    const auto size = [](double bytes) {
        QString number = QString::number(bytes, 'g', 6);
        QString unit = tr("IDS_BYTES");
        AgentUtils::shrinkBytesString(number, unit, 1);
        return number + unit;
    };
    // Exactly 1 takes the singular; 0 takes the plural.
    const auto files = [this](qulonglong n) {
        return m_locale.toString(n) + " " + (n == 1 ? tr("IDS_FILE") : tr("IDS_FILES"));
    };

    f.labelBackupProgressElapsedTime->setText(param("elapsedTime", true));
    QString phase, counts;
    // An empty status converts to 0 and so shows ActiveDescription, as an unlisted number does.
    switch (param("ActiveinternalStatus").toInt()) {
    case 0: phase = param("ActiveDescription"); break;
    case 1: phase = tr("IDS_RUNNIG_IDLE"); break;
    case 2: phase = tr("IDS_RUNNIG_PRE_SCRIPT").arg(title.toLower()); break;
    case 3: phase = tr("IDS_RUNNIG_POST_SCRIPT").arg(title.toLower()); break;
    case 4: phase = tr("IDS_PREPARING"); break;
    case 5: phase = tr("IDS_CREATING_SNAPSHOT"); break;
    case 6: phase = tr("IDS_ANALYZING_LOCAL_FILES"); break;
    case 7: phase = tr("IDS_ANALYZING_CLOUD_FILES"); break;
    // Status 8 and 11 differ in the phase text alone. With 10 files changed and 4 done, the line
    // gives 4 files backed up and 6 remaining.
    case 8:
    case 11:
        phase = param("ActiveinternalStatus").toInt() == 8 ? tr("IDS_BACKINGUP") : tr("IDS_BACKING_UP_TRANSACTION_LOG");
        counts = files(doneFiles) + ", " + size(doneBytes) + " " + tr("IDS_BACKED_UP") + " (" + files(remainingFiles) +
                 ", " + size(remainingBytes) + " " + tr("IDS_REMAINING") + ")";
        break;
    case 9: phase = tr("IDS_BACKINGUP"); break;
    case 10: phase = tr("IDS_RESTORING"); break;
    // Same phase as status 10, but with the done figures; no remaining part is given.
    case 12:
        phase = tr("IDS_RESTORING");
        counts = tr("IDS_RESTORED") + " " + files(doneFiles) + ", " + size(doneBytes);
        break;
    case 13: phase = tr("IDS_CLEANINGUP"); break;
    case 14:
        phase = tr("IDS_COLLECTING_INFO");
        counts = files(totalFiles) + ", " + size(totalBytes);
        break;
    case 15: phase = tr("IDS_ABORTING"); break;
    case 16: phase = tr("IDS_SEEDING"); break;
    case 17: phase = tr("IDS_SYNC_IN_PROCESS"); break;
    default: phase = param("ActiveDescription"); break;
    }
    // Must follow the switch, which may have built counts: a disk-level backup shows its phase
    // without them.
    if (m_model->currentState == serviceControler::wyxStatDlbBackupInProgress) counts.clear();
    f.labelBackupProgressFilesCopied->setText(counts);
    f.labelBackupProgressStatus->setText(phase);

    QString speed = param("throughputMsg");
    QString unit = tr("IDS_KBIT");
    // The empty test comes first, so the helper is not called without a number; its false result
    // also leads to the branch without a speed.
    if (!speed.isEmpty() && AgentUtils::shrinkBytesString(speed, unit, 1)) {
        f.labelBackupProgressSpeed->setText(speed + unit);
        // Counts and speed share the bar's width with 2 pixels between: a bar of 400 and a speed
        // label of 90 leave 308.
        f.labelBackupProgressFilesCopied->setFixedWidth(f.progressBarBackupProgress->width() -
                                                        f.labelBackupProgressSpeed->width() - 2);
    } else {
        f.labelBackupProgressSpeed->clear();
        f.labelBackupProgressFilesCopied->setFixedWidth(f.progressBarBackupProgress->width());
    }
    // QProgressBar ignores a value outside its range, so the bar then stays where it was.
    f.progressBarBackupProgress->setValue(param("percent").toInt());
}
