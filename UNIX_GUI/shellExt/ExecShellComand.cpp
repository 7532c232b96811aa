/*
 * Runs one child process at a time and remembers its argument list, so that a later request can be
 * matched against it. A child is let go either by endChild(), which stops it, or by
 * onFinishedProcess(), when it exits by itself; both clear m_process before they emit the end
 * signal.
 */
#include "UNIX_GUI/shellExt/ExecShellComand.h"

#include <QCoreApplication>

ExecShellComand::ExecShellComand() = default;

ExecShellComand::~ExecShellComand() { endChild(); }

void ExecShellComand::endChild() {
    if (!m_process) return;
    // close() kills the child and waits for it; were this still connected, onFinishedProcess()
    // would run as well and the end signal would fire twice.
    disconnect(m_process.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
               &ExecShellComand::onFinishedProcess);
    m_process->close();
    m_process.reset();
    emit customActionsAfterEndSignal();
}

void ExecShellComand::executeShellCommand(int command, QStringList arguments) {
    endChild();
    m_process = std::make_unique<QProcess>();
    connect(m_process.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &ExecShellComand::onFinishedProcess);
    QStringList list{"SHELLEXTCMD", QString::number(command)};
    list << arguments;
    m_childArguments = list;
    m_process->start(m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program, list,
                     QIODevice::ReadWrite);
}

void ExecShellComand::closeProcessShellComand() { endChild(); }

bool ExecShellComand::raiseChild(int command, const QStringList& arguments) {
    if (!m_process || m_process->state() == QProcess::NotRunning) return false;
    if (m_childArguments != QStringList{"SHELLEXTCMD", QString::number(command)} + arguments) return false;
    // True means that the line was accepted for writing, not that the child has acted on it.
    return m_process->write("raise\n") > 0;
}

void ExecShellComand::onFinishedProcess(int, QProcess::ExitStatus) {
    // Called from the child's own signal: it is released once that returns.
    if (!m_process) return;
    disconnect(m_process.get(), nullptr, this, nullptr);
    m_process.release()->deleteLater();
    emit customActionsAfterEndSignal();
}
