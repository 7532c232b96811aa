#pragma once
// A module that answers commands of the file-manager extension. It
// registers its commands with the MessageManager in its constructor and
// gets each message as the whole map ("command" and "value"). GUI thread.
#include <QObject>
#include <QVariantMap>

class MessageManager;

class MessageHandler : public QObject {
    Q_OBJECT
public:
    explicit MessageHandler(MessageManager*) {}
    // True when the handler knows the command.
    virtual bool handleMessage(QVariantMap message) = 0;
};
