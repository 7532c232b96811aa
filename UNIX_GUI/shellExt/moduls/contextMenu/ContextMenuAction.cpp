/*
 * Holds the tests and helpers that the menu actions share: whether a feature is on, how a server
 * parameter is read without throwing, how a path is sorted into request lists, and how a failed
 * request is reported.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"

#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QFileInfo>
#include <QMessageBox>

bool ContextMenuAction::backupAvailable() const { return controller->fileLevelStatus->m_enabled; }

bool ContextMenuAction::syncAvailable() const { return controller->cloudSyncStatus->m_enabled; }

// FileIconExcluded is not in this group, which keeps the include and exclude entries from showing
// together.
bool ContextMenuAction::isSyncedState(const QString& status) {
    return status == QLatin1String("FileIconSynced") || status == QLatin1String("FileIconNotSynced") ||
           status == QLatin1String("FileIconSyncError");
}

bool ContextMenuAction::flag(const DataSet& params, const char* key) {
    if (params == DataSet::NullDataSet) return false;
    bool value = false;
    try {
        // Both parts are needed: the parameter must be present and also true.
        return params.getOptionalBoolVal(key, value) && value;
    } catch (const std::exception&) {
        return false;
    }
}

QString ContextMenuAction::text(const DataSet& params, const char* key) {
    if (params == DataSet::NullDataSet) return QString();
    std::string value;
    try {
        return params.getOptionalStringVal(key, value) ? QString::fromStdString(value) : QString();
    } catch (const std::exception&) {
        return QString();
    }
}

std::pair<QStringList, QStringList> ContextMenuAction::selectionLists(const QString& path) {
    const QString backend = AgentUtils::nativePathToBackend(path);
    // The disk is asked at the time of the call, so a path that no longer exists goes into the
    // file list.
    if (QFileInfo(path).isDir()) return {QStringList(), QStringList{backend}};
    return {QStringList{backend}, QStringList()};
}

void ContextMenuAction::reportFailure(const DataSet& res, const QString& title, int& pending) {
    if (pending == 0) return;
    // The count goes down before the message box opens, because the box runs its own event loop
    // and another answer may arrive meanwhile.
    --pending;
    if (res == DataSet::NullDataSet || QString::fromUtf8(res.getClass()) != QLatin1String("ErrorReport")) return;
    std::string msg;
    res.getOptionalStringVal("msg", msg);
    QMessageBox::warning(nullptr, title, QString::fromStdString(msg), QMessageBox::Ok);
}
