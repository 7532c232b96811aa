// The wizard's welcome, backup set-up and restore-offer pages.
#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/windows/GifAnimation.h"
#include "UNIX_GUI/wizard/WYXWizard.h"
#include "UNIX_GUI/wizard/WizardAnswer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>

#include <algorithm>
#include <cmath>

namespace {

using S = serviceControler;

// The y position of the first block shown on the welcome page; the backup block moves up to it
// when the Cumulo block is hidden.
constexpr int kWelcomeTop = 130;
constexpr int kTextGap = 4;
constexpr int kSetupContentX = 100;
constexpr int kSetupTopLineWidth = 595;

// General-result values of the files square.
constexpr int kResultNormal = 1;
// Attention stands for nothing selected or more than the quota; error stands for an account quota
// of zero.
constexpr int kResultAttention = 4;
constexpr int kResultError = 5;

// Looked up in the AgentUtils translation context. When a context lacks a key, Qt returns the key
// itself, so the context name matters.
QString byteUnit() { return QCoreApplication::translate("AgentUtils", "IDS_BYTES"); }

// The number and unit run together ("1.5GB"), or null when the size is no
// number the shrinking reads.
QString shrunkSize(const QString& bytes) {
    QString number = bytes;
    QString unit = byteUnit();
    // Both arguments are read and rewritten: they go in as a byte count with the byte unit and
    // come out shortened. Callers test the result with isNull() to notice a failure.
    if (!AgentUtils::shrinkBytesString(number, unit, 1)) return QString();
    return number + unit;
}

// Text that is empty, not a number or out of range counts as 0.
int64_t int64Of(const DataSet& ds, const char* name) {
    return WizardAnswer::text(ds, name).toLongLong();
}

}  // namespace

// Passes no receiver and no callback name, so the wizard does not learn whether the request
// worked.
void WYXWizard::setShowNotifyOnCompleteConfiguration(bool show) {
    m_model->dataRequest(RequestContainer(RequestContainer::AapiConnection, RequestContainer::PutOperation,
                                          "/config/agent/showNotifyOnCompleteConfiguration", DataSet(show), nullptr,
                                          QString()));
}

void WYXWizard::prepareWelcomeDialog(int& pageIndex) {
    // Coming from another state, an earlier quota is forgotten. With -1 the files summary shows
    // that it is calculating until a new quota answer arrives.
    if (m_model->previousState != S::wyxStatWelcome) m_accountQuota = -1;
    pageIndex = indexOf(ui->pageWelcome);
    ui->labelWelcomeCumulo->setText(tr("IDS_CUMULO_USAGE_INFO_MAC"));
    ui->labelWelcomeDragText->setText(tr("IDS_DRAG_FILES_INTO_MAC"));
    // The two texts take the lines they need, the second under the first and
    // as wide, and the Cumulo block grows to hold them.
    QLabel* usage = ui->labelWelcomeCumulo;
    QLabel* drag = ui->labelWelcomeDragText;
    // heightForWidth() is -1 for a label that does not wrap, and the maximum then keeps the
    // present height. The label can grow here but not shrink.
    usage->resize(usage->width(), std::max(usage->height(), usage->heightForWidth(usage->width())));
    // Needs the usage label's new height, so it follows the resize. With that label at y 30 and 52
    // high, its bottom is 81 and this one starts at 85 or lower.
    drag->setGeometry(usage->x(), std::max(drag->y(), usage->geometry().bottom() + kTextGap), usage->width(),
                      std::max(drag->height(), drag->heightForWidth(usage->width())));
    QWidget* cumuloBlock = ui->widgetWelcomeCumulo;
    cumuloBlock->resize(cumuloBlock->width(), std::max(cumuloBlock->height(), drag->geometry().bottom() + kTextGap));

    int nextTop = kWelcomeTop;
    if (m_model->cloudSyncStatus->m_enabled) {
        ui->widgetWelcomeCumulo->move(ui->widgetWelcomeCumulo->x(), kWelcomeTop);
        ui->widgetWelcomeCumulo->show();
        // Uses the height the block was just grown to. A block 150 high puts the backup block at
        // 130 + 150 = 280.
        nextTop += ui->widgetWelcomeCumulo->height();
    } else {
        ui->widgetWelcomeCumulo->hide();
    }
    if (m_model->fileLevelStatus->m_enabled || m_model->diskLevelStatus->m_enabled) {
        ui->widgetWelcomeBackup->move(ui->widgetWelcomeBackup->x(), nextTop);
        ui->widgetWelcomeBackup->show();
        ui->pushButtonWelcomNext->setText(tr("IDS_CONTINUE"));
    } else {
        ui->widgetWelcomeBackup->hide();
        ui->pushButtonWelcomNext->setText(tr("IDS_ALL_DONE"));
    }
    const QString product = productName();
    ui->labelWelcomeBottomText->setText(tr("IDS_WE_WILL_GUIDE_YOU").arg(product));
    ui->labelWelcomeBackup->setText(tr("IDS_CLOUD_BACKUP_USAGE_INFO").arg(product));
    ui->labelSystemTrayShow->setText(tr("IDS_LOOK_FOR_CLOUD_ICON").arg(product));
    ui->frameWelcomInstructions->hide();
}

void WYXWizard::on_pushButtonWelcomNext_clicked() {
    // File-level backup leads to the set-up page; without it the wizard finishes here, even if
    // disk-level backup is enabled.
    if (m_model->fileLevelStatus->m_enabled)
        m_model->setSetupWizardStatusRequest("backupSetup");
    else
        m_model->setSetupWizardFinished();
}

void WYXWizard::prepareBackupSetupDialog(int& pageIndex) {
    pageIndex = indexOf(ui->pageBackupSetup);
    // The index is set before this return because refresh() needs it on each call. The rest runs
    // once on entry; repeating it would send the requests again and overwrite an error shown in
    // the encryption text.
    if (m_model->previousState == m_model->currentState) return;
    const bool portal = param("serverType") == QLatin1String("portal");
    const bool noFolder = param("BackupConfStatus") == QLatin1String("NoFolder");
    const QString policy = param("BackupPassphraseProtectionPolicy");
    // The encryption choice belongs to creating a folder, so it appears only where the portal has
    // none yet and the policy does not disable passphrases.
    ui->widgetEncryption->setVisible(portal && noFolder && policy != QLatin1String("Disabled"));
    // Under "Required" with no passphrase yet, createFolderInfoChanged() below disables the set-up
    // button until one is given. Any policy other than these two keeps the type chosen before.
    if (policy == QLatin1String("Required"))
        m_folderType = eSecretKeyEncryption;
    else if (policy == QLatin1String("Disabled"))
        m_folderType = eRecoverableKeyEncryption;
    createFolderInfoChanged(m_folderType, m_passphrase);
    ui->labelRightClickBrand->setText(productName());

    m_model->getScheduleInfoRequest();
    // The files answer may come before the quota answer. It then shows the calculating text, and
    // the next files answer, asked for two seconds later, fills in the figures.
    sendSelectFoldersForBackupRequest();
    m_model->getQuotaDataRequest();

    AgentUtils::setTextAndElide(ui->labelRightClickAddBackup, tr("IDS_ADD_TO_BACKUP"), 1, QString());
    AgentUtils::setTextAndElide(ui->labelRightClickRemoveBackup, tr("IDS_REMOVE_FROM_BACKUP"), 1, QString());
    ui->frameRightClick->hide();
    ui->frameBackupSetupContent->move(kSetupContentX, ui->frameBackupSetupContent->y());
    ui->lineBackupSetupTop->resize(kSetupTopLineWidth, ui->lineBackupSetupTop->height());
}

// Keeps the choice for on_pushButtonSetupBackup_clicked() and shows whether it is complete. A
// secret-key folder without a passphrase is the one case that blocks set-up. It runs on entry to
// the page and again when the interactive modal reports a change.
void WYXWizard::createFolderInfoChanged(E_FolderType folderType, QString passphrase) {
    m_folderType = folderType;
    m_passphrase = passphrase;
    QString text;
    QString status = "ok";
    bool canSetUp = true;
    if (folderType == eRecoverableKeyEncryption) {
        text = tr("IDS_ALLOW_GENERATE_PASSPHRASE").arg(productName());
    } else if (passphrase.isEmpty()) {
        text = tr("IDS_USER_MUST_INSERT_PASSPHRASE");
        status = "error";
        canSetUp = false;
    } else {
        text = tr("IDS_PASSHPHRASE_WAS_CHOSEN");
    }
    ui->labelEncryptionText->setText(text);
    AgentUtils::setWidgetProperty(ui->labelEncryptionText, "status", status);
    ui->pushButtonSetupBackup->setEnabled(canSetUp);
}

void WYXWizard::sendSelectFoldersForBackupRequest() {
    m_model->getSelectFoldersForBackupRequest();
    // A failed request brings no answer: ask again if none comes.
    m_selectFoldersTimer.start(kSelectFoldersUnansweredMs);
}

// Polling ends by itself once the wizard shows another page or finish() has reset the index.
void WYXWizard::selectFoldersForBackupRetry() {
    if (m_currentPageIndex == indexOf(ui->pageBackupSetup)) sendSelectFoldersForBackupRequest();
}

void WYXWizard::getSelectFoldersForBackupResponse(DataSet dsFiles) {
    // The answer is here, so the long wait for a lost one ends; the last line starts the short
    // wait for the next round.
    m_selectFoldersTimer.stop();
    int result = kResultNormal;
    const bool counted = WizardAnswer::text(dsFiles, "status") == QLatin1String("completed");
    // Both halves are needed for a figure: a finished count of the files, and a quota answer of
    // some kind, since -1 means none has come.
    if (!counted || m_accountQuota == -1) {
        ui->labelSelectFilesText->setText(tr("IDS_CALCULATING"));
        m_loadingAnimation->show();
        ui->frameSelectFilesStatus->hide();
    } else {
        const QString filesSizeText = WizardAnswer::text(dsFiles, "filesSize");
        const int64_t filesSize = filesSizeText.toLongLong();
        QString text;
        if (filesSize == 0) {
            text = tr("IDS_NO_FOLDERS_FOR_BACKUP");
            // Tested before the zero quota: an unknown quota is stored as 0 too and would
            // otherwise be reported as no quota at all.
            result = kResultAttention;
        } else if (!m_quotaKnown) {
            const QString size = shrunkSize(filesSizeText);
            text = size.isNull() ? tr("IDS_CALCULATING") : tr("IDS_YOU_WILL_USE") + " " + size;
        } else if (m_accountQuota == 0) {
            text = tr("IDS_NO_CLOUD_QUOTA");
            result = kResultError;
        } else {
            // The sum is made in doubles, so it cannot overflow and the division keeps its
            // fraction; the branch above rules out a zero divisor. Files of 30 GB and others' 20
            // GB against 200 GB give 25 percent.
            const double share =
                (static_cast<double>(filesSize) + static_cast<double>(m_othersUsage)) / m_accountQuota * 100.0;
            const long long percent = std::llround(share);
            text = tr("IDS_YOU_WILL_USE") + " " + QString::number(percent) + "% " + tr("IDS_OF_YOUR") + " " +
                   m_quotaText + " " + tr("IDS_QUOTA");
            // Judged on the rounded figure the user sees: 100.4 shows as 100 and stays normal,
            // 100.5 shows as 101 and asks for attention.
            if (percent > 100) result = kResultAttention;
        }
        ui->labelSelectFilesText->setText(text);
        m_loadingAnimation->hide();
        ui->frameSelectFilesStatus->show();
    }
    AgentUtils::setWidgetProperty(ui->frameSelectFilesStatus, "GeneralLastResult", result);
    // Asks again as long as the page is shown, so the summary follows the count and later changes
    // of the selection.
    if (m_currentPageIndex == indexOf(ui->pageBackupSetup)) m_selectFoldersTimer.start(kSelectFoldersRefreshMs);
}

void WYXWizard::getQuotaDataResponse(DataSet dsQuota) {
    DataSet quota = dsQuota;
    // The quota may come wrapped in "folderData" or directly; both forms are read the same way
    // from here on.
    if (WizardAnswer::has(quota, "folderData")) quota = WizardAnswer::member(quota, "folderData");
    const DataSet portalQuota = WizardAnswer::member(quota, "portalQuotaData");
    if (portalQuota != DataSet::NullDataSet && WizardAnswer::has(portalQuota, "accountQuota")) {
        const QString accountQuota = WizardAnswer::text(portalQuota, "accountQuota");
        m_accountQuota = accountQuota.toLongLong();
        m_quotaKnown = true;
        m_othersUsage = int64Of(portalQuota, "currentOthersUsage");
        const QString shown = shrunkSize(accountQuota);
        m_quotaText = shown.isNull() ? tr("IDS_UNDEFINED") : shown;
        return;
    }
    // 0 rather than -1, so the summary stops waiting; m_quotaKnown then makes it show the size
    // alone, without a percentage.
    m_accountQuota = 0;
    m_quotaKnown = false;
}

void WYXWizard::on_pushButtonSetupBackup_clicked() {
    // When a folder has to be created first, the wizard is not finished here but in
    // createFolderResponse(), once creation has succeeded.
    if (param("serverType") == QLatin1String("portal") && param("BackupConfStatus") == QLatin1String("NoFolder"))
        m_model->createFolderRequest(m_folderType, m_passphrase);
    else
        m_model->setSetupWizardFinished();
}

// Only success without a description finishes the wizard. Success with a description shows that
// text in the encryption block; a failure shows the general message there, and a box as well if a
// reason was given.
void WYXWizard::createFolderResponse(bool success, QString resDesc) {
    if (success && resDesc.isEmpty()) {
        m_model->setSetupWizardFinished();
        return;
    }
    ui->labelEncryptionText->setText(success ? resDesc : tr("IDS_FAILED_TO_ATTACH_FOLDER"));
    AgentUtils::setWidgetProperty(ui->labelEncryptionText, "status", "error");
    if (success || resDesc.isEmpty()) return;
    // The agent's reason tells the user what to change before trying again;
    // it is longer than the block's line, so it stands in a box of its own.
    auto* box = new QMessageBox(QMessageBox::Warning, productName(), tr("IDS_FAILED_TO_ATTACH_FOLDER"),
                                QMessageBox::Ok, this);
    box->setInformativeText(resDesc);
    // open() returns at once, so the box has to outlive this method; it lives on the heap and
    // deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void WYXWizard::on_pushButtonEncryption_clicked() {
    // The choice made in the modal comes back through createFolderInfoChangedSignal.
    m_modalInteractive.setPage(WYXModalInteractive::InitializationRequiredPage, "");
    m_modalInteractive.open();
}

void WYXWizard::on_pushButtonSchedule_clicked() {
    m_modalInteractive.setPage(WYXModalInteractive::SchedulePage, "");
    m_modalInteractive.open();
}

void WYXWizard::on_pushButtonSelectFolders_clicked() {
    m_modalInteractive.setPage(WYXModalInteractive::BackupFilesPage, "");
    m_modalInteractive.open();
}

// Fetches the schedule again, and getScheduleInfoResponse() rewrites the sentence from the agent's
// answer.
void WYXWizard::scheduleInfoChanged() { m_model->getScheduleInfoRequest(); }

// Empty because the files request repeats while the set-up page is shown, so a new selection
// reaches the summary that way.
void WYXWizard::selectFoldersForBackupChanged() {}

void WYXWizard::prepareBeforeRestoreDialog(int& pageIndex) {
    pageIndex = indexOf(ui->pageBeforeRestore);
    // Later refreshes on the same page must not send the request again or disable a button the
    // answer has enabled.
    if (pageIndex == m_currentPageIndex) return;
    // An earlier answer without a backup may have hidden these two labels.
    ui->labelRestoreSize->show();
    ui->labelOfBackedupFiles->show();
    ui->pushButtonContinueToRestore->setEnabled(false);
    // The callback is given by name as a string, so renaming the slot means changing it here too.
    m_model->dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::GetOperation,
                                          "/proc/backup/history", DataSet(""), this, "getBackupSizeCallBack"));
}

// Continue is enabled only for a size that is a number, not zero and can be shortened for display.
// A failed request or an unreadable size shows "?" and leaves it disabled.
void WYXWizard::getBackupSizeCallBack(ResponseContainer theResponse, RequestContainer) {
    if (theResponse.m_result != 0) {
        ui->labelRestoreSize->setText("?");
        return;
    }
    const QString totalSize = WizardAnswer::text(theResponse.m_data, "totalSize");
    bool numeric = false;
    const double value = totalSize.toDouble(&numeric);
    if (!totalSize.isEmpty() && numeric && value != 0) {
        const QString size = shrunkSize(totalSize);
        if (size.isNull()) {
            ui->labelRestoreSize->setText("?");
            return;
        }
        ui->labelRestoreSize->setText(size);
        ui->labelThisComputerHas->setText(tr("IDS_THIS_COMPUTER_HAS"));
        ui->pushButtonContinueToRestore->setEnabled(true);
        return;
    }
    // Reached for a size that is zero, empty or not a number.
    ui->labelThisComputerHas->setText(tr("IDS_THIS_COMPUTER_HAS_NO_BACKUP"));
    ui->labelRestoreSize->hide();
    ui->labelOfBackedupFiles->hide();
}

void WYXWizard::on_pushButtonContinueToRestore_clicked() {
    // Opens nothing itself: when the state becomes wyxStatReplacementRestoreChoose, refresh()
    // opens the restore modal.
    m_model->setSetupWizardStatusRequest("replacementRestoreChoose");
}

void WYXWizard::on_pushButtonSkipRestore_clicked() { m_model->setSetupWizardStatusRequest("backupSetup"); }

// Puts set-up off without marking it finished: it turns on the completion notice, records the time
// and closes the window. The wizard's close button does the last of these alone.
void WYXWizard::on_pushButtonNotNow_clicked() {
    setShowNotifyOnCompleteConfiguration(true);
    m_model->setNotNowLastPressed(QDateTime::currentDateTime());
    close();
}

void WYXWizard::on_pushButtonWizardClose_clicked() { close(); }
