#pragma once
// Starts copies of this program in shell-command mode, one at a time.
// Stand-in until the command mode is built: it records the commands it is
// asked to start and how often the running child was let go. GUI thread.
#include <QObject>
#include <QStringList>

#include <utility>
#include <vector>

class ExecShellComand : public QObject {
    Q_OBJECT
public:
    // Ends a running child first, then starts "SHELLEXTCMD <command> <arguments>".
    void executeShellCommand(int command, QStringList arguments) {
        m_started.emplace_back(command, std::move(arguments));
    }
    void closeProcessShellComand() { ++m_closed; }

    const std::vector<std::pair<int, QStringList>>& started() const { return m_started; }
    int closeCount() const { return m_closed; }

signals:
    void customActionsAfterEndSignal();

private:
    std::vector<std::pair<int, QStringList>> m_started;
    int m_closed = 0;
};
