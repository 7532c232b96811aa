#include "UNIX_GUI/shellExt/ExecShellComand.h"

#include <QCoreApplication>

ExecShellComand::ExecShellComand() = default;

ExecShellComand::~ExecShellComand() { endChild(); }

void ExecShellComand::endChild() {
    if (!m_process) return;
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
    m_process->start(m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program, list,
                     QIODevice::ReadWrite);
}

void ExecShellComand::closeProcessShellComand() { endChild(); }

void ExecShellComand::onFinishedProcess(int, QProcess::ExitStatus) {
    // Called from the child's own signal: it is released once that returns.
    if (!m_process) return;
    disconnect(m_process.get(), nullptr, this, nullptr);
    m_process.release()->deleteLater();
    emit customActionsAfterEndSignal();
}
