/*
 * Serves two menu entries with one class, the include flag choosing the texts, the display rule
 * and the request. Picking an entry connects to the sync response and starts the command helper;
 * makeRequest sends the request, the answer goes to closeBySyncAnswer, and commandFinshed cuts the
 * connection again.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionExcludeIncludeSync.h"

#include "UNIX_GUI/tray/serviceControler.h"

ContextMenuActionExcludeIncludeSync::ContextMenuActionExcludeIncludeSync(bool include, serviceControler* controller,
                                                                         NotificationManager* notificationManager,
                                                                         QWidget* parentWidget)
    : ContextMenuHelperAction(controller, notificationManager, parentWidget,
                              include ? tr("IDS_COMMAND_INCLUDE_IN_SYNC") : tr("IDS_COMMAND_EXCLUDE_FROM_SYNC"),
                              include ? tr("IDS_FAILED_COMMAND_INCLUDE_IN_SYNC")
                                      : tr("IDS_FAILED_COMMAND_EXCLUDE_FROM_SYNC")),
      include(include) {
    retranslate();
}

// Only the title and help text are renewed; the two texts given to the base class are set once, at
// construction.
void ContextMenuActionExcludeIncludeSync::retranslate() {
    title = include ? tr("IDS_CONETXT_MENU_INCLUDE_IN_SYNC") : tr("IDS_CONETXT_MENU_EXCLUDE_FROM_SYNC");
    helpText = QString();
}

bool ContextMenuActionExcludeIncludeSync::isShown(FileStatus* status, DataSet) {
    if (!syncAvailable()) return false;
    if (include) return status->status == QLatin1String("FileIconExcluded");
    // Excluding is for folders below the root: a file or the root folder itself does not get the
    // entry.
    return status->isDir && !status->rootFolder && isSyncedState(status->status);
}

void ContextMenuActionExcludeIncludeSync::execute(FileStatus* status, DataSet) {
    // The connection is made before the helper starts, so that the answer is heard, and it is
    // unique, so picking the entry again does not handle one answer twice.
    connect(controller, &serviceControler::includeInSyncResponseSignal, this,
            &ContextMenuActionExcludeIncludeSync::includeInSyncResponse, Qt::UniqueConnection);
    commandHelper->init(status->path);
}

void ContextMenuActionExcludeIncludeSync::makeRequest() {
    controller->includeInSyncRequest(include, commandHelper->getPath());
}

void ContextMenuActionExcludeIncludeSync::includeInSyncResponse(DataSet res) { closeBySyncAnswer(res); }

void ContextMenuActionExcludeIncludeSync::doAfterCommandFinshedOk(QString) { emit actionExecutionFinishedSignal(); }

// Stops listening, so that later answers on this shared signal, such as those for the opposite
// entry, do not reach this action.
void ContextMenuActionExcludeIncludeSync::commandFinshed() {
    disconnect(controller, &serviceControler::includeInSyncResponseSignal, this,
               &ContextMenuActionExcludeIncludeSync::includeInSyncResponse);
}
