#pragma once
// The file manager's context menu: answers "getContextMenuList" with the
// entries its twelve actions offer for one selected path (none for zero or
// several paths, or when the agent hides the menu), waiting for the path's
// status when the cache has no fresh record, and runs the chosen entry of
// the last menu on the record copied for that menu. A new menu forgets the
// previous menu's entries with its record; the extension gets one
// "menuItems" per exchange.
//
// GUI thread. Borrows the message manager, cache, controller, notification
// manager and parent widget; owns its actions.
#include "UNIX_GUI/shellExt/MessageHandler.h"
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuAction.h"
#include "db/DataSet.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

class FileStatusContainer;
class MessageManager;
class NotificationManager;
class QWidget;
class serviceControler;

class ContextMenu : public MessageHandler {
    Q_OBJECT
public:
    static const QString APP_ICON_ID;

    ContextMenu(MessageManager* messages, FileStatusContainer* fileStatus, serviceControler* controller,
                NotificationManager* notifications, QWidget* parent);
    ~ContextMenu() override;

    bool handleMessage(QVariantMap message) override;
    bool getContextMenuList(QVariantMap message);
    QVariantMap createContextMenuActions(bool withEntries);
    bool contextMenuAction(QVariantMap message);
    void registerAllIcons();
    void registerIcon(QString path, QString iconId);
    void retranslate();

    const QList<ContextMenuAction*>& getActions() const { return actions; }

public slots:
    void messageManagerInitiated();
    void getBackupServerParamsResponse(DataSet serverParams, bool stopQueryInCaseOfError = false);
    void setContextMenu(QString filePath, QString iconOverlay);
    void actionExecutionFinished();

private:
    void createAllCommands();
    void sendMenu(bool withEntries);
    void releaseStatus();

    serviceControler* controller;
    MessageManager* messageManager;
    FileStatusContainer* statusCache;
    QList<ContextMenuAction*> actions;
    std::vector<std::unique_ptr<ContextMenuAction>> ownedActions;
    QMap<QString, ContextMenuAction*> uuidToAction;
    QStringList selectedFiles;
    DataSet serverParams;
    // Owned; a replaced record goes with deleteLater, since an action that
    // runs a modal box may still read it.
    FileStatus* currentStatus = nullptr;
    NotificationManager* notificationManager;
    QWidget* parentWidget;
    bool waitingForStatus = false;
};
