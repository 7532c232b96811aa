#pragma once
// Makes the listed signals end the application's event loop with status 0,
// so that the program shuts down normally. The handler only writes a byte
// to a pipe (all it may do in signal context); the event loop reads it.
// Made on the GUI thread once the application object exists; its
// destruction gives the signals their default action back.
#include <QList>
#include <QObject>

#include <memory>

class QSocketNotifier;

class OsSignalHandler : public QObject {
    Q_OBJECT
public:
    explicit OsSignalHandler(const QList<int>& quitSignals);
    ~OsSignalHandler() override;

private:
    void init(const QList<int>& quitSignals);
    static void quitAction(int);

    QList<int> m_signals;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
