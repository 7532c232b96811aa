/*
 * Leads the user from opening an unsynced folder to a started sync in two agent requests.
 * makeRequest takes the lock, checks connection and sync state and asks the user; on consent it
 * requests the list of folders not synced. notSyncedFoldersListResponse picks the entry with the
 * wanted id and sends it back in a start command, and syncStubFolderResponse either closes the
 * command or opens the merge page. The lock is held until destruction and so covers the whole
 * exchange.
 */
#include "UNIX_GUI/shellExt/commands/CmdAccessToStubFolder.h"

#include "UNIX_GUI/shellExt/commands/WYXMessage.h"
#include "cli/FormatXml.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>

CmdAccessToStubFolder::CmdAccessToStubFolder(long long folderId)
    : WYXCommand(QString()), m_folderId(folderId), m_lock(std::make_unique<QLockFile>(lockPath(folderId))) {
    m_folderIsCaching = true;
    m_title = tr("IDS_COMMAND_SYNC_STUB_FOLDER");
    m_failureText = tr("IDS_FAILED_SYNC_STUB_FOLDER");
}

// Does nothing when the lock was not taken, so a command that found it held does not release the
// other one's lock.
CmdAccessToStubFolder::~CmdAccessToStubFolder() { m_lock->unlock(); }

// The id is part of the name, so commands for folders 42 and 43 do not block each other.
QString CmdAccessToStubFolder::lockPath(long long folderId) {
    // The user's own runtime folder: in the shared temporary folder another
    // user could hold the name first.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/zovra-stub-folder-" +
           QString::number(folderId);
}

void CmdAccessToStubFolder::makeRequest() {
    // The lock comes first and does not wait: a second command for the same folder ends without a
    // word, and only the holder goes on to show warnings or the question.
    if (!m_lock->tryLock(0) || !checkConnection() || !checkSyncStatus()) {
        QCoreApplication::quit();
        return;
    }
    WYXMessage box(WYXMessage::CloudFolderEnableAccess, nullptr);
    const int result = box.exec();
    // The question can stay open for long, so connection and sync state may have changed
    // meanwhile. They are checked before the answer is looked at, so a warning can appear even
    // after a refusal.
    if (!checkConnection() || !checkSyncStatus()) {
        QCoreApplication::quit();
        return;
    }
    // Declining is no failure: the command closes with CloseReasonOk and starts nothing.
    if (result != WYXMessage::ResultSyncThisFolder) {
        close(CloseReasonOk, QString());
        return;
    }
    postCloudSync(FormatXml::formatMethodWithNoParams("getNotSyncedFoldersList"), "notSyncedFoldersListResponse");
}

// Shows its own warning when it returns false, as checkSyncStatus does; callers only have to end
// the command.
bool CmdAccessToStubFolder::checkConnection() {
    if (m_controller.isConnected()) return true;
    QMessageBox::warning(nullptr, tr("IDS_CONNECTION_WARNING"), tr("IDS_CAN_NOT_SYN_FOLDER_BECAUSE_CONNECTION"),
                         QMessageBox::Ok);
    return false;
}

bool CmdAccessToStubFolder::checkSyncStatus() {
    if (!m_controller.cloudSyncStatus->m_suspended) return true;
    QMessageBox::warning(nullptr, tr("IDS_SYNC_SUSPENDED_WARNING"),
                         tr("IDS_CAN_NOT_SYN_FOLDER_BECAUSE_SYNC_SUSPENDED"), QMessageBox::Ok);
    return false;
}

void CmdAccessToStubFolder::notSyncedFoldersListResponse(ResponseContainer response, RequestContainer) {
    const DataSet list = response.m_data;
    if (list != DataSet::NullDataSet) {
        for (auto it = list.begin(); !it.atEnd(); ++it) {
            const DataSet entry = (*it).getPathNoThrow("folderEntry");
            long long id = 0;
            // Entries without a folder entry or a readable id are passed over, so one incomplete
            // record does not hide the wanted folder behind it.
            if (entry == DataSet::NullDataSet || !entry.getOptionalInt64Val("id", id) || id != m_folderId) continue;
            postCloudSync(FormatXml::formatStartSyncFolderCommand(entry.clone(), false, false, QString()),
                          "syncStubFolderResponse");
            // Stops at the first match, so that one start request is sent and the error below is
            // not reached.
            return;
        }
    }
    close(CloseReasonError, "Internal Error in the service - Unable to find folder id:" + QString::number(m_folderId));
}

void CmdAccessToStubFolder::syncStubFolderResponse(ResponseContainer response, RequestContainer) {
    // Stays empty when the answer has no data or no code; that matches neither case below and ends
    // as an error.
    std::string rc;
    if (response.m_data != DataSet::NullDataSet) response.m_data.getOptionalStringVal("startSyncingFolderRC", rc);
    if (rc == "OK") {
        close(CloseReasonOk, QString());
        return;
    }
    if (rc == "FolderAlreadyExists") {
        std::string folder;
        response.m_data.getOptionalStringVal("localFolder", folder);
        // The page gets the folder as it is on this computer.
        m_path = QString::fromStdString(folder);
        // The command is not closed here: it stays open for the merge page, which needs m_path set
        // beforehand.
        m_dialog->loadPageStartSyncMerge();
        return;
    }
    close(CloseReasonError, "Internal Error in the service - " + QString::fromStdString(rc));
}
