/*
 * Builds the file manager's menu in steps that are driven by signals. A list request stores the
 * selection and asks for the server parameters; their arrival leads to a look in the status cache,
 * and a missing record makes the menu wait for the status signal and then run the same step once
 * more. The menu sent out gives each entry a new uuid, and a later action message is matched to
 * its action by that uuid. The selection, the parameters, the copied record and the uuid map are
 * shared by these steps, so each step relies on what the earlier ones left there.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenu.h"

#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionAddToBackup.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionBrowseFolderOnline.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionCopyLink.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionExcludeIncludeSync.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionRemoveFromBackup.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionShareThis.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionStopSyncFolder.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncError.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncFolder.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionViewOnlineFileVersion.h"
#include "UNIX_GUI/tray/FsUtils.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QUuid>
#include <QVariantList>

namespace {

void logError(int line, const char* function, const QString& message) {
    GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, "contextmenu", QString::number(line), function,
                                   message);
}

}  // namespace

const QString ContextMenu::APP_ICON_ID = QStringLiteral("appIcon");

ContextMenu::ContextMenu(MessageManager* messages, FileStatusContainer* fileStatus, serviceControler* controller,
                         NotificationManager* notifications, QWidget* parent)
    : MessageHandler(messages),
      controller(controller),
      messageManager(messages),
      statusCache(fileStatus),
      notificationManager(notifications),
      parentWidget(parent) {
    // Both commands come back through handleMessage, which tells them apart by name.
    messageManager->registerHandler("getContextMenuList", this);
    messageManager->registerHandler("contextMenuAction", this);
    connect(messageManager, &MessageManager::messageManagerInitiatedSignal, this,
            &ContextMenu::messageManagerInitiated);
    // The lambda drops the second parameter, so an answer from the controller starts a first pass,
    // with stopQueryInCaseOfError false. Only setContextMenu passes true.
    connect(controller, &serviceControler::getBackupServerParamsResponseSignal, this,
            [this](DataSet params) { getBackupServerParamsResponse(params); });
    createAllCommands();
}

ContextMenu::~ContextMenu() { delete currentStatus; }

// The order of creation is the order of the entries in the menu, since createContextMenuActions
// walks the list from front to back. A new action must be added before the loop at the end, or it
// is neither listed nor connected to actionExecutionFinished.
void ContextMenu::createAllCommands() {
    ownedActions.push_back(std::make_unique<ContextMenuActionSyncError>(controller));
    ownedActions.push_back(std::make_unique<ContextMenuActionAddToBackup>(controller));
    ownedActions.push_back(std::make_unique<ContextMenuActionRemoveFromBackup>(controller));
    ownedActions.push_back(std::make_unique<ContextMenuActionSyncFolder>(controller));
    ownedActions.push_back(
        std::make_unique<ContextMenuActionStopSyncFolder>(controller, notificationManager, parentWidget));
    ownedActions.push_back(
        std::make_unique<ContextMenuActionExcludeIncludeSync>(true, controller, notificationManager, parentWidget));
    ownedActions.push_back(
        std::make_unique<ContextMenuActionExcludeIncludeSync>(false, controller, notificationManager, parentWidget));
    ownedActions.push_back(std::make_unique<ContextMenuActionShareThis>(controller, notificationManager, parentWidget));
    ownedActions.push_back(
        std::make_unique<ContextMenuActionBrowseFolderOnline>(controller, notificationManager, parentWidget));
    ownedActions.push_back(std::make_unique<ContextMenuActionViewOnlineFileVersion>(false, controller,
                                                                                    notificationManager, parentWidget));
    ownedActions.push_back(std::make_unique<ContextMenuActionCopyLink>(controller));
    ownedActions.push_back(std::make_unique<ContextMenuActionViewOnlineFileVersion>(true, controller,
                                                                                    notificationManager, parentWidget));
    for (const auto& action : ownedActions) {
        // This list holds plain pointers for walking and for getActions; ownedActions keeps the
        // objects alive, so nothing may be removed there alone.
        actions.append(action.get());
        connect(action.get(), &ContextMenuAction::actionExecutionFinishedSignal, this,
                &ContextMenu::actionExecutionFinished);
    }
}

// Icons are registered on this signal rather than in the constructor, because registering sends a
// command through the message manager.
void ContextMenu::messageManagerInitiated() { registerAllIcons(); }

void ContextMenu::registerAllIcons() {
    registerIcon(PlatformFactory::GetFsUtils()->getResPath() + "/images/application_icon.icns", APP_ICON_ID);
}

void ContextMenu::registerIcon(QString path, QString iconId) {
    QVariantMap message{{"command", "registerContextMenuIcon"},
                        {"value", QVariantMap{{"path", path}, {"iconId", iconId}}}};
    messageManager->sendCommandRequest(message);
}

bool ContextMenu::handleMessage(QVariantMap message) {
    const QString command = message.value("command").toString();
    if (command == QLatin1String("getContextMenuList")) {
        getContextMenuList(message);
        return true;
    }
    if (command == QLatin1String("contextMenuAction")) return contextMenuAction(message);
    logError(__LINE__, "handleMessage", "Context menu didnt recognize command " + command);
    return false;
}

// True means only that the request was taken. The menu itself is sent later, from
// getBackupServerParamsResponse, and a newer request replaces the stored selection.
bool ContextMenu::getContextMenuList(QVariantMap message) {
    selectedFiles = message.value("value").toStringList();
    controller->getBackupServerParamsRequest();
    return true;
}

void ContextMenu::releaseStatus() {
    // The entries of a menu run on its record: they go together.
    uuidToAction.clear();
    if (currentStatus) currentStatus->deleteLater();
    currentStatus = nullptr;
}

void ContextMenu::sendMenu(bool withEntries) {
    QVariantMap menu = createContextMenuActions(withEntries);
    messageManager->sendCallbackResponse(menu);
}

// Runs once when the parameters arrive and, if the status had to be awaited, a second time from
// setContextMenu. The flag marks that second pass: it sends a menu whether or not a record is
// found, so the wait cannot start over.
void ContextMenu::getBackupServerParamsResponse(DataSet params, bool stopQueryInCaseOfError) {
    serverParams = params;
    if (selectedFiles.size() != 1) {
        sendMenu(false);
        return;
    }
    // The menu is shown unless the agent clearly says no: null parameters, a missing value or an
    // unreadable one leave this true.
    bool showShellExt = true;
    if (params != DataSet::NullDataSet) {
        try {
            params.getOptionalBoolVal("showShellExt", showShellExt);
        } catch (const std::exception&) {
            showShellExt = true;
        }
    }
    if (!showShellExt) {
        sendMenu(false);
        return;
    }
    releaseStatus();
    if (FileStatus* record = statusCache->getDirect(selectedFiles.first())) {
        // The cache only lends its record and may drop it at the next answer, while the entries of
        // this menu can be picked much later, so the menu keeps a copy.
        currentStatus = new FileStatus(*record);
        sendMenu(true);
        return;
    }
    if (!stopQueryInCaseOfError) {
        // A second request during the wait must not connect again, or one signal would call
        // setContextMenu twice and send two menus.
        if (!waitingForStatus) {
            waitingForStatus = true;
            connect(statusCache, &FileStatusContainer::getResponseSignal, this, &ContextMenu::setContextMenu);
        }
        return;
    }
    // With no record even now, currentStatus is null and the menu goes out with an empty list,
    // which still answers the extension.
    sendMenu(true);
}

void ContextMenu::setContextMenu(QString filePath, QString) {
    // Answers for other paths (overlays asked meanwhile) do not end the wait.
    if (selectedFiles.size() != 1 || filePath != selectedFiles.first()) return;
    // Disconnecting must come before the second pass. Without a session on a portal, getRequest
    // emits at once and stores nothing, so a slot still connected would be called again from
    // inside that pass without end.
    disconnect(statusCache, &FileStatusContainer::getResponseSignal, this, &ContextMenu::setContextMenu);
    waitingForStatus = false;
    getBackupServerParamsResponse(serverParams, true);
}

// Makes new uuids for each menu and clears the old ones first, even for an empty menu, so an entry
// of an earlier menu no longer finds its action. Actions that are not shown get no uuid.
QVariantMap ContextMenu::createContextMenuActions(bool withEntries) {
    uuidToAction.clear();
    QVariantList entries;
    if (withEntries && currentStatus) {
        for (ContextMenuAction* action : actions) {
            if (!action->isShown(currentStatus, serverParams)) continue;
            const QString uuid = QUuid::createUuid().toString();
            uuidToAction.insert(uuid, action);
            entries << QVariantMap{{"uuid", uuid},
                                   {"enabled", action->isEnabled(currentStatus, serverParams)},
                                   {"helpText", action->getHelpText()},
                                   {"title", action->getTitle()},
                                   {"iconId", APP_ICON_ID},
                                   {"contextMenuItems", QVariantList()}};
        }
    }
    return QVariantMap{{"command", "menuItems"}, {"value", entries}};
}

bool ContextMenu::contextMenuAction(QVariantMap message) {
    const QVariantMap value = message.value("value").toMap();
    const QStringList files = value.value("files").toStringList();
    // The file list is only counted here. The action works on the path in currentStatus, the
    // record its entry was built from.
    if (files.size() != 1) {
        logError(__LINE__, "contextMenuAction", "Action can not be executed on multiple or zero files + ");
        return false;
    }
    const QString uuid = value.value("uuid").toString();
    ContextMenuAction* action = uuidToAction.value(uuid, nullptr);
    if (!action || !currentStatus) {
        logError(__LINE__, "contextMenuAction", "No action for uuid " + uuid);
        return false;
    }
    action->execute(currentStatus, serverParams);
    return true;
}

// Drops all cached states, since the action may have changed more than its own path, and has the
// clear signal sent. The menu's own copy of the record is not touched.
void ContextMenu::actionExecutionFinished() { statusCache->clearAll(true); }

void ContextMenu::retranslate() {
    for (ContextMenuAction* action : actions) action->retranslate();
}
