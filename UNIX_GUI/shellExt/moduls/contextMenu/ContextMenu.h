#pragma once
// The file manager's context menu. Stand-in until the menu is built: it
// counts its re-translations. GUI thread.
#include <QObject>

class MessageManager;
class FileStatusContainer;
class serviceControler;
class NotificationManager;
class QWidget;

class ContextMenu : public QObject {
    Q_OBJECT
public:
    // All borrowed.
    ContextMenu(MessageManager* messages, FileStatusContainer* fileStatus, serviceControler* controller,
                NotificationManager* notifications, QWidget* parent)
        : m_messages(messages),
          m_fileStatus(fileStatus),
          m_controller(controller),
          m_notifications(notifications),
          m_parent(parent) {}

    void retranslate() { ++m_retranslations; }
    int retranslateCount() const { return m_retranslations; }

private:
    [[maybe_unused]] MessageManager* m_messages;
    [[maybe_unused]] FileStatusContainer* m_fileStatus;
    [[maybe_unused]] serviceControler* m_controller;
    [[maybe_unused]] NotificationManager* m_notifications;
    [[maybe_unused]] QWidget* m_parent;
    int m_retranslations = 0;
};
