/*
 * Sends one include or exclude request through the controller and closes by its answer. m_include,
 * fixed at construction, selects the request, the texts and the success notification, so the three
 * have to stay in step.
 */
#include "UNIX_GUI/shellExt/commands/CmdIncludeInSync.h"

#include "UNIX_GUI/tray/FsUtils.h"
#include "UNIX_GUI/tray/PlatformFactory.h"

CmdIncludeInSync::CmdIncludeInSync(bool include, QString path) : WYXCommand(std::move(path)), m_include(include) {
    m_title = include ? tr("IDS_COMMAND_INCLUDE_IN_SYNC") : tr("IDS_COMMAND_EXCLUDE_FROM_SYNC");
    m_failureText = include ? tr("IDS_FAILED_COMMAND_INCLUDE_IN_SYNC") : tr("IDS_FAILED_COMMAND_EXCLUDE_FROM_SYNC");
    // Connected at construction, so the answer's slot is in place before makeRequest can send
    // anything.
    connect(&m_controller, &serviceControler::includeInSyncResponseSignal, this,
            &CmdIncludeInSync::includeInSyncResponse);
}

void CmdIncludeInSync::makeRequest() { m_controller.includeInSyncRequest(m_include, m_path); }

void CmdIncludeInSync::includeInSyncResponse(DataSet res) {
    closeByAnswer(res);
}

bool CmdIncludeInSync::getSuccessNotificationId(NotificationDispatcher::NotificationId& id) {
    id = m_include ? NotificationDispatcher::notifyIncludedInSync : NotificationDispatcher::notifyExcludedFromSync;
    return true;
}

// Asks for a refresh of this path in the file manager, since its sync state has just changed.
void CmdIncludeInSync::doAfterCommandFinshedOk() { PlatformFactory::GetFsUtils()->refreshShellPaths({m_path}); }
