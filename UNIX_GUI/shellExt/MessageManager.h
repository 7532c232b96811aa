#pragma once
// The file-manager protocol's dispatcher: reads each line of an attached
// connection as a JSON object (the first JSON value of the line; text after
// it is ignored), hands it to the handler registered for its "command", and
// writes the tray's messages as one-line JSON to every identified
// connection.
//
// GUI thread. Borrows the controller and the handlers, which must outlive
// it; registering a command again replaces its handler.
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

class MessageHandler;
class NativityController;

class MessageManager : public QObject {
    Q_OBJECT
public:
    explicit MessageManager(NativityController* controller);

    bool isInitiated() const { return m_initiated; }
    // The map of a line: empty when the line does not start with a JSON object.
    static QVariantMap readMessage(const QString& line);
    static QString writeMessage(const QVariantMap& message);

public slots:
    // Attaches the connection that has just identified itself.
    void init();
    void unload();
    void recvCallbackRequest(QString msg);
    // True when every connection took the answer.
    bool sendCallbackResponse(QVariantMap& jsonSend);
    bool sendCallbackResponse(QString jsonSend);
    // 0 when every connection took the message, -1 otherwise.
    int sendCommandRequest(QVariantMap& jsonSend);
    void registerHandler(QString command, MessageHandler* handler);

signals:
    void messageManagerInitiatedSignal();

private:
    NativityController* m_controller;
    bool m_initiated = false;
    QMap<QString, MessageHandler*> m_handlers;
};
